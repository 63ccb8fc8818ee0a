// Shared by the storage tests: a sandbox with its data folder, records at
// their compiled-in defaults, and small SQLite helpers that reach the files
// directly.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/sandbox.h"
#include "storage/config_columns.h"
#include "storage/config_records.h"
#include "support/test_support.h"

namespace storage_test {

// Runs SQL on its own connection; the first row's columns joined by '|'
// ("NULL" for NULL), or "error: ..." when it fails.
inline std::string sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return "error: open";
  }
  std::string result;
  const char* tail = text.c_str();
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK) {
      result = std::string("error: ") + sqlite3_errmsg(db);
      break;
    }
    if (stmt == nullptr) break;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      result.clear();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) result += '|';
        const unsigned char* value = sqlite3_column_text(stmt, i);
        result += value != nullptr ? reinterpret_cast<const char*>(value) : "NULL";
      }
    } else if (rc != SQLITE_DONE) {
      result = std::string("error: ") + sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      break;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The first stored column whose field differs between two views, or "".
inline std::string first_difference(const ConfigView& a, const ConfigView& b) {
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const auto& column : list) {
      if (column.field == nullptr) continue;
      FieldRef x = column.field(a);
      FieldRef y = column.field(b);
      bool same = x.kind == FieldKind::Text
                      ? strncmp(static_cast<const char*>(x.data), static_cast<const char*>(y.data),
                                x.size) == 0
                      : std::memcmp(x.data, y.data, x.size) == 0;
      if (!same) return column.name;
    }
  }
  return "";
}

// The first stored column in which the records differ from the compiled-in
// defaults, or "".
inline std::string difference_from_defaults(ConfigRecords& records) {
  auto defaults = std::make_unique<ConfigRecords>();
  return first_difference(view_of(records), view_of(*defaults));
}

// A sandbox root with "/var/ocpp_data", set as this process's root, and
// the records a test works on, at their compiled-in values.
class StorageSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dataFolder());
    reset_records();
  }

  void reset_records() { *records_ = ConfigRecords{}; }

  std::string dataFolder() const { return dir_.path() + "/var/ocpp_data"; }
  std::string dbPath() const { return dataFolder() + "/Storage.db"; }
  std::string sql(const std::string& text) const { return storage_test::sql(dbPath(), text); }
  // The same on another file of the data folder ("Orders.db").
  std::string sql_in(const std::string& file, const std::string& text) const {
    return storage_test::sql(dataFolder() + "/" + file, text);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<ConfigRecords> records_ = std::make_unique<ConfigRecords>();
  PARAMETER_STRUCT& ParameterConf = records_->ParameterConf;
  OCPP_CLIENT& Ocpp_Client = records_->Ocpp_Client;
};

}  // namespace storage_test
