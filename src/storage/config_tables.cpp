/*
 * Builds the SQL for the two configuration tables from their column lists and moves values between
 * records and statements. A list entry with a field accessor is a stored column, reached through a
 * ConfigView, and only those entries take part in inserts, updates and loads. Each of these first
 * checks with view_covers that the view reaches every record the list needs. Each then builds its
 * statement and binds or reads values in the same walk over the list, so names, placeholders and
 * indexes stay aligned.
 */
#include "storage/config_tables.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/logger.h"
#include "storage/sqlite_helpers.h"

namespace {

using Columns = std::span<const ConfigColumn>;

// Entries without a field still get a column here. The constraint follows the type with nothing
// between, so a non-empty constraint carries its own leading space: "Id", "INTEGER", " PRIMARY
// KEY" gives "Id INTEGER PRIMARY KEY".
std::string create_sql(const char* table, Columns list) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table + " (";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += list[i].name;
    sql += ' ';
    sql += list[i].type;
    sql += list[i].constraint;
  }
  return sql + ");";
}

// A stored column that `only` keeps (every stored column without one).
bool written(const ConfigColumn& column, const ColumnFilter& only) {
  return column.field != nullptr && (!only || only(column));
}

// The stored column names joined by ", ", each followed by `suffix`.
std::string stored_names(Columns list, const char* suffix, const ColumnFilter& only = {}) {
  std::string names;
  for (const auto& column : list) {
    if (!written(column, only)) continue;
    if (!names.empty()) names += ", ";
    names += column.name;
    names += suffix;
  }
  return names;
}

// Skips the same entries that stored_names skips without a filter, so an insert has as many values
// as columns; inserts never filter.
std::string placeholders(Columns list) {
  std::string marks;
  for (const auto& column : list) {
    if (column.field == nullptr) continue;
    marks += marks.empty() ? "?" : ", ?";
  }
  return marks;
}

// Prepares `sql`, binds every stored field of the list in order and runs
// it. SQLITE_OK, or SQLite's code (its message stays on the connection).
int run_bound(sqlite3* db, const std::string& sql, const ConfigView& view, Columns list,
              const ColumnFilter& only = {}) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (!stmt) return rc;
  // SQLite parameters count from 1, and index advances only for written columns, matching the "?"
  // order that stored_names produced with the same filter.
  int index = 1;
  for (const auto& column : list) {
    if (!written(column, only)) continue;
    rc = bind_field(stmt.get(), index++, column.field(view));
    if (rc != SQLITE_OK) return rc;
  }
  rc = sqlite3_step(stmt.get());
  // A finished write ends with SQLITE_DONE, which is mapped to SQLITE_OK so that callers test a
  // single success code.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int insert_row(sqlite3* db, const char* table, const ConfigView& view, Columns list) {
  if (!view_covers(view, list)) return SQLITE_MISUSE;
  std::string sql = std::string("INSERT INTO ") + table + " (" + stored_names(list, "") +
                    ") VALUES (" + placeholders(list) + ");";
  int rc = run_bound(db, sql, view, list);
  if (rc != SQLITE_OK) LOGE("SQL error: %s", sqlite3_errmsg(db));
  return rc;
}

int update_rows(sqlite3* db, const char* table, const ConfigView& view, Columns list,
                const char* doneText, const ColumnFilter& only = {}) {
  if (!view_covers(view, list)) return SQLITE_MISUSE;
  std::string names = stored_names(list, " = ?", only);
  // When the filter keeps no stored column, "UPDATE t SET ;" would not parse, so no statement runs
  // and the update counts as success.
  if (names.empty()) return SQLITE_OK;
  std::string sql = std::string("UPDATE ") + table + " SET " + names + ";";
  int rc = run_bound(db, sql, view, list, only);
  if (rc != SQLITE_OK) {
    LOGE("SQL error: %s", sqlite3_errmsg(db));
    return rc;
  }
  // The save writes the single row the power-on load left; without it
  // nothing is stored.
  if (sqlite3_changes(db) == 0) LOGW("%s has no row: the configuration was not stored", table);
  LOGD("%s", doneText);
  return SQLITE_OK;
}

int load_row(sqlite3* db, const char* table, const ConfigView& view, Columns list) {
  if (!view_covers(view, list)) return 0;
  std::string sql =
      std::string("SELECT ") + stored_names(list, "") + " FROM " + table + " LIMIT 1;";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  if (!stmt) {
    LOGE("查询数据失败: %s", sqlite3_errmsg(db));
    return 0;
  }
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    // Result columns count from 0, unlike bind parameters; the walk matches the SELECT list built
    // by stored_names.
    int index = 0;
    for (const auto& column : list) {
      if (column.field != nullptr) load_field(stmt.get(), index++, column.field(view));
    }
  } else if (rc != SQLITE_DONE) {
    LOGE("查询数据失败: %s", sqlite3_errmsg(db));
    return 0;
  }
  // Reached with a row loaded or with an empty table (SQLITE_DONE), where the record keeps all its
  // values.
  return 1;
}

}  // namespace

bool view_covers(const ConfigView& view, Columns list) {
  if (view.conf == nullptr) return false;
  // The list is told apart by its data pointer, so only a span starting at
  // OcppConfigurationColumns' first entry takes the fuller check; any other list needs only conf.
  if (list.data() != OcppConfigurationColumns.data()) return true;
  bool covered = view.ocpp != nullptr && view.usability != nullptr;
  for (auto* availability : view.availability) covered = covered && availability != nullptr;
  if (!covered) LOGE("the configuration view reaches no OCPP record");
  return covered;
}

int bind_field(sqlite3_stmt* stmt, int index, const FieldRef& field) {
  switch (field.kind) {
    case FieldKind::Text: {
      // The length stops at field.size, so a text filling its field without a terminator ends
      // there; SQLITE_TRANSIENT makes SQLite copy the bytes before the record can change.
      const char* text = static_cast<const char*>(field.data);
      return sqlite3_bind_text(stmt, index, text, static_cast<int>(strnlen(text, field.size)),
                               SQLITE_TRANSIENT);
    }
    case FieldKind::U8:
      return sqlite3_bind_int(stmt, index, *static_cast<const uint8_t*>(field.data));
    case FieldKind::U16:
      return sqlite3_bind_int(stmt, index, *static_cast<const uint16_t*>(field.data));
    case FieldKind::U32:
      // Values above 2^31-1 are stored as negative numbers: 4294967295 becomes -1, and
      // load_field's cast back to uint32_t restores 4294967295.
      return sqlite3_bind_int(stmt, index,
                              static_cast<int32_t>(*static_cast<const uint32_t*>(field.data)));
    case FieldKind::Bool:
      return sqlite3_bind_int(stmt, index, *static_cast<const uint8_t*>(field.data) != 0 ? 1 : 0);
  }
  return SQLITE_MISUSE;
}

void load_field(sqlite3_stmt* stmt, int column, const FieldRef& field) {
  if (field.kind == FieldKind::Text) {
    // NULL and the exact text "0" leave the field holding whatever it had, such as its compiled-in
    // default.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr || std::strcmp(text, "0") == 0) return;
    // A text longer than the field can only come from another writer; cut it.
    size_t length = strnlen(text, field.size - 1);
    char* target = static_cast<char*>(field.data);
    // With field size 8 and stored "ABCDEFGHIJ", length is 7 and the field becomes "ABCDEFG" plus
    // a terminator; memset also clears bytes left from a longer old value.
    std::memset(target, 0, field.size);
    std::memcpy(target, text, length);
    return;
  }
  // Narrower kinds keep only the low bits of SQLite's 32-bit value: 70000 in a U16 field becomes
  // 4464, and 300 in a U8 field becomes 44.
  int value = sqlite3_column_int(stmt, column);
  switch (field.kind) {
    case FieldKind::U8:
      *static_cast<uint8_t*>(field.data) = static_cast<uint8_t>(value);
      break;
    case FieldKind::U16:
      *static_cast<uint16_t*>(field.data) = static_cast<uint16_t>(value);
      break;
    case FieldKind::U32:
      *static_cast<uint32_t*>(field.data) = static_cast<uint32_t>(value);
      break;
    case FieldKind::Bool:
      *static_cast<uint8_t*>(field.data) = value != 0 ? 1 : 0;
      break;
    case FieldKind::Text:
      break;
  }
}

int create_storage_table(sqlite3* db) {
  std::string sql = create_sql(kStorageTableName, storage_schema_columns);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is freed whether or not exec set it, since sqlite3_free accepts null.
    LOGE("SQL 执行错误: %s", message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
  }
  return rc;
}

int create_ocpp_configuration_table(sqlite3* db) {
  std::string sql = create_sql(kOcppConfigurationTableName, OcppConfigurationColumns);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    LOGE("SQL error: %s", message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return rc;
  }
  LOGD("订单表 OCPP_Configuration 创建成功！");
  return SQLITE_OK;
}

int insert_storage_defaults(sqlite3* db, ConfigRecords& records) {
  return insert_row(db, kStorageTableName, view_of(records), storage_schema_columns);
}

int insert_ocpp_configuration_defaults(sqlite3* db, ConfigRecords& records) {
  ConfigView view = view_of(records);
  if (view.ocpp != nullptr) {
    // The precision set to the field's size keeps the log inside the array even when the text
    // fills it without a terminator.
    LOGD("MeterValuesSampledData %.*s",
                static_cast<int>(sizeof view.ocpp->MeterValuesSampledData),
                view.ocpp->MeterValuesSampledData);
  }
  return insert_row(db, kOcppConfigurationTableName, view, OcppConfigurationColumns);
}

int update_storage_table(sqlite3* db, const ConfigView& view, const ColumnFilter& only) {
  return update_rows(db, kStorageTableName, view, storage_schema_columns,
                     "StorageData configuration updated successfully.", only);
}

int update_ocpp_configuration_table(sqlite3* db, const ConfigView& view, const ColumnFilter& only) {
  return update_rows(db, kOcppConfigurationTableName, view, OcppConfigurationColumns,
                     "OCPP configuration updated successfully.", only);
}

// Without a filter, every stored column is written.
int update_storage_table(sqlite3* db, ConfigRecords& records) {
  return update_storage_table(db, view_of(records));
}

int update_ocpp_configuration_table(sqlite3* db, ConfigRecords& records) {
  return update_ocpp_configuration_table(db, view_of(records));
}

int load_storage_table(sqlite3* db, ConfigRecords& records) {
  return load_row(db, kStorageTableName, view_of(records), storage_schema_columns);
}

int load_ocpp_configuration_table(sqlite3* db, ConfigRecords& records) {
  return load_row(db, kOcppConfigurationTableName, view_of(records), OcppConfigurationColumns);
}
