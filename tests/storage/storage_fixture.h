// Shared by the storage tests: a sandbox with its data folder, records at
// their compiled-in defaults, and small SQLite helpers that reach the files
// directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A file made immutable (chattr +i) while the object lives: it cannot be
// written, renamed or removed, also by root. ok() is false where the file
// system or the process's rights do not allow it (the test then skips).
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) { ok_ = set(true); }
  ~ImmutableFile() { release(); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool ok() const { return ok_; }
  void release() {
    if (ok_) set(false);
    ok_ = false;
  }

 private:
  bool set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

// A size-limited tmpfs mounted on a folder of the test's own sandbox (a
// real full disk), unmounted with the object. ok() is false where the
// process may not mount (the test then skips).
class SmallTmpfs {
 public:
  SmallTmpfs(std::string folder, const std::string& size) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    ok_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool ok() const { return ok_; }

  // Fills what is left of the file system with one file.
  void fill() const {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Gives the room back.
  void free() const { ::unlink(filler().c_str()); }

 private:
  std::string filler() const { return folder_ + "/filler"; }
  std::string folder_;
  bool ok_ = false;
};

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
