/*
 * Loads and saves the configuration records in Storage.db. At power-on the code narrows the data
 * folder, opens the file, creates any missing table and migrates the columns to match the constant
 * lists, filling added columns from the records. It then either loads each table's row into the
 * records or inserts the defaults when the table is empty. Saves share one kept-open connection
 * under a mutex and update both tables from a copy of the records inside one transaction, with an
 * optional filter choosing the columns. Columns are migrated before the load, so the records must
 * already hold the values that new columns should take.
 */
#include "storage/config_store.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"
#include "storage/auth_entry.h"
#include "storage/config_tables.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

// Releases strings allocated by SQLite, such as the result of sqlite3_expanded_sql below.
struct SqliteFreer {
  void operator()(char* text) const { sqlite3_free(text); }
};
using SqliteText = std::unique_ptr<char, SqliteFreer>;

struct TableColumn {
  std::string name;
  std::string type;
};

// Table and column names reach the SQL text only from the constant lists;
// anything else is refused rather than quoted.
bool is_identifier(const char* name) {
  // Example: "OCPP_Configuration" passes, while "", "1abc" and "a-b" are refused.
  if (name == nullptr || *name == '\0' || std::isdigit(static_cast<unsigned char>(*name))) {
    return false;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  }
  return true;
}

int read_table_info(sqlite3* db, const char* table, std::vector<TableColumn>& columns) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, "SELECT name, type FROM pragma_table_info(?1);", &rc);
  if (!stmt) {
    LOGE("Failed to prepare PRAGMA: %s", sqlite3_errmsg(db));
    return rc;
  }
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(stmt.get(), column);
      return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
    };
    columns.push_back({text(0), text(1)});
  }
  if (rc != SQLITE_DONE) {
    LOGE("Failed to prepare PRAGMA: %s", sqlite3_errmsg(db));
    return rc;
  }
  return SQLITE_OK;
}

// Runs one ALTER statement; on failure logs "Failed to `what` column" with
// the column name and SQLite's message and returns the code.
int run_alter(sqlite3* db, const std::string& sql, const char* what, const char* column) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    LOGE("Failed to %s column %s: %s", what, column, message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
  }
  return rc;
}

// Narrows the data folder to its owner: Storage.db holds passwords.
void restrict_data_folder() {
  // Acts only on an existing directory and calls chmod only when group or other permission bits
  // are set. For example, mode 0755 becomes 0700.
  std::string folder = host::platform_path(kDataFolder);
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    LOGW("cannot restrict %s to its owner", kDataFolder);
  }
}

// A damaged file is kept aside and a fresh one started (store_file.h).
// At power-on an empty or unreadable file counts as damaged as well: the
// configuration it held is gone, which must not pass without a word.
SqliteDb open_storage_db(const char* freshMeaning = nullptr) {
  return open_store_file(kStorageDbPath,
                         {.privateFile = true, .freshMeaning = freshMeaning, .mustHoldData = true});
}

// The saves' connection, kept open between saves. Commits are synced: a
// change answered as saved is on the storage medium.
struct SaveConnection {
  std::mutex mutex;
  // This connection is separate from the one opened at power-on and uses a durable WAL journal.
  StoreConnection connection{kStorageDbPath, {.privateFile = true, .journal = StoreJournal::WalDurable}};
};

SaveConnection& save_connection() {
  static SaveConnection instance;
  return instance;
}

using LoadFn = int (*)(sqlite3*, ConfigRecords&);

// Example: a table holding one row loads it into the records, and an empty table gets the defaults
// inserted. When the count step fails, count stays 0 and defaults are inserted, while a failed
// prepare returns 0 and does neither. The count statement is reset before load or insert runs
// other statements.
int init_table(sqlite3* db, const char* table, ConfigRecords& records, LoadFn load,
               LoadFn insert, const char* emptyText) {
  std::string sql = std::string("SELECT COUNT(*) FROM ") + table + ";";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  if (!stmt) {
    LOGE("查询数据行数失败: %s", sqlite3_errmsg(db));
    return 0;
  }
  int count = sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
  stmt.reset();
  if (count > 0) {
    LOGD("已有数据，提取并填充结构体...");
    return load(db, records);
  }
  LOGD("%s", emptyText);
  return insert(db, records);
}

}  // namespace

// Returns -1 for a list that is not one of the two tables, an out-of-range index or a column with
// no field. Otherwise it returns SQLite's code. The UPDATE has no WHERE clause, so every row of
// the table takes the value.
int update_column_from_config(sqlite3* db, size_t index, std::span<const ConfigColumn> list,
                              ConfigRecords& records) {
  const char* table = table_of(list);
  if (table == nullptr || index >= list.size() || list[index].field == nullptr) return -1;
  const ConfigColumn& column = list[index];
  ConfigView view = view_of(records);
  if (!view_covers(view, list)) return SQLITE_MISUSE;

  std::string sql = std::string("UPDATE ") + table + " SET " + column.name + " =?;";
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (stmt) rc = bind_field(stmt.get(), 1, column.field(view));
  if (!stmt || rc != SQLITE_OK) {
    LOGE("SQL error: %s", sqlite3_errmsg(db));
    return rc;
  }
  // Secrets are shown only as their placeholder.
  SqliteText shown(column.secret ? nullptr : sqlite3_expanded_sql(stmt.get()));
  LOGD("updata column sql:%s", shown ? shown.get() : sql.c_str());
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    LOGE("SQL error: %s", sqlite3_errmsg(db));
    return rc;
  }
  LOGD("column date update successfully.");
  return SQLITE_OK;
}

// Each listed column is matched by exact name first, then regardless of case. Example: the table
// has "ServerPort TEXT" while the list says INTEGER, so the column is dropped, re-added as INTEGER
// and filled from the records. Table columns absent from the list are left as they are.
int sync_table_columns(sqlite3* db, const char* table, std::span<const ConfigColumn> list,
                       ConfigRecords& records) {
  if (!is_identifier(table)) {
    LOGE("refusing to migrate a table named \"%s\"", table != nullptr ? table : "");
    return SQLITE_MISUSE;
  }
  std::vector<TableColumn> present;
  if (int rc = read_table_info(db, table, present); rc != SQLITE_OK) return rc;

  for (size_t i = 0; i < list.size(); ++i) {
    const ConfigColumn& entry = list[i];
    if (!is_identifier(entry.name)) return SQLITE_MISUSE;
    auto found = std::find_if(present.begin(), present.end(),
                              [&](const TableColumn& c) { return c.name == entry.name; });
    if (found == present.end()) {
      found = std::find_if(present.begin(), present.end(), [&](const TableColumn& c) {
        return strcasecmp(c.name.c_str(), entry.name) == 0;
      });
    }
    bool missing = found == present.end();
    if (!missing && strcasecmp(found->type.c_str(), entry.type) != 0) {
      LOGD("colType: %s ", found->type.c_str());
      std::string drop = std::string("ALTER TABLE ") + table + " DROP COLUMN " + entry.name + ";";
      LOGD("Drop sql: %s ", drop.c_str());
      if (int rc = run_alter(db, drop, "drop", entry.name);
          rc != SQLITE_OK) {
        return rc;
      }
      LOGD("Dropped column: %s ", entry.name);
      // Keeps `present` in step with the table so that the add below treats the column as new.
      present.erase(found);
      missing = true;
    }
    if (!missing) continue;

    std::string add = std::string("ALTER TABLE ") + table + " ADD COLUMN " + entry.name + " " +
                      entry.type + ";";
    if (int rc = run_alter(db, add, "add", entry.name);
        rc != SQLITE_OK) {
      return rc;
    }
    LOGD("Added column: %s %s", entry.name, entry.type);
    present.push_back({entry.name, entry.type});
    // A failed fill is only logged. The added column stays and the migration goes on.
    if (update_column_from_config(db, i, list, records) != 0) {
      LOGW("Failed to update the column data: %s", sqlite3_errmsg(db));
    } else {
      LOGD("Column data updated successfully");
    }
  }
  return SQLITE_OK;
}

int init_storage_table(sqlite3* db, ConfigRecords& records) {
  return init_table(db, kStorageTableName, records, load_storage_table, insert_storage_defaults,
                    "数据为空，插入系统默认值...");
}

int init_ocpp_configuration_table(sqlite3* db, ConfigRecords& records) {
  return init_table(db, kOcppConfigurationTableName, records, load_ocpp_configuration_table,
                    insert_ocpp_configuration_defaults, "数据为空，插入OCPP默认值...");
}

int load_configuration_at_power_on(ConfigRecords& records) {
  LOGD("上电查询配置数据");
  restrict_data_folder();
  SqliteDb db = open_storage_db("the configuration starts from the defaults");
  // Answers 1 when the file cannot be opened and a table-creation code when creation fails. The
  // results of the migration and load steps below are not checked, so it otherwise answers 0.
  if (!db) return 1;

  if (!table_exists(db.get(), kStorageTableName)) {
    if (int rc = create_storage_table(db.get()); rc != SQLITE_OK) return rc;
  }
  if (!table_exists(db.get(), kOcppConfigurationTableName)) {
    if (int rc = create_ocpp_configuration_table(db.get()); rc != SQLITE_OK) return rc;
  }
  // Before the load: added columns are filled from the compiled-in values.
  sync_table_columns(db.get(), kOcppConfigurationTableName, OcppConfigurationColumns, records);
  sync_table_columns(db.get(), kStorageTableName, storage_schema_columns, records);

  init_storage_table(db.get(), records);
  init_ocpp_configuration_table(db.get(), records);
  return 0;
}

namespace {

// True when the write takes at least one column of the list.
bool writes_any(std::span<const ConfigColumn> list, const ColumnFilter& only) {
  // An empty filter takes every stored column. A non-empty filter takes those it accepts, and
  // columns with a null field never count.
  return std::any_of(list.begin(), list.end(),
                     [&](const ConfigColumn& c) { return c.field != nullptr && (!only || only(c)); });
}

}  // namespace

int save_storage_data(const ConfigRecords& records, const ColumnFilter& only) {
  // The views bind through mutable field references; the save binds a copy.
  auto copy = std::make_unique<ConfigRecords>(records);
  SaveConnection& save = save_connection();
  std::lock_guard lock(save.mutex);
  sqlite3* db = save.connection.use();
  if (db == nullptr) {
    LOGE("无法打开数据库！");
    return 0;
  }
  // Both tables in one commit (one sync); a table whose update fails keeps
  // its row, the other is still saved.
  int failed = begin_write(db);
  if (failed != SQLITE_OK) {
    LOGE("保存 StorageData 失败：%s", sqlite3_errmsg(db));
    LOGE("保存 OCPP_Configuration 失败：%s", sqlite3_errmsg(db));
    save.connection.note(failed);
    return 0;
  }
  ConfigView view = view_of(*copy);
  if (!writes_any(storage_schema_columns, only)) {
    // Nothing of this table changed.
  } else if (int rc = update_storage_table(db, view, only); rc != SQLITE_OK) {
    LOGE("保存 StorageData 失败：%s", sqlite3_errmsg(db));
    // Keeps the first failure code. An OCPP failure below only sets it when the storage table
    // succeeded.
    failed = rc;
  } else {
    LOGD("保存 StorageData 成功！");
  }
  if (!writes_any(OcppConfigurationColumns, only)) {
    // Nothing of this table changed.
  } else if (int rc = update_ocpp_configuration_table(db, view, only); rc != SQLITE_OK) {
    LOGE("保存 OCPP_Configuration 失败：%s", sqlite3_errmsg(db));
    if (failed == SQLITE_OK) failed = rc;
  } else {
    LOGD("保存 OCPP_Configuration 成功！");
  }
  if (int rc = commit_write(db); rc != SQLITE_OK) {
    LOGE("保存配置提交失败：%s", sqlite3_errmsg(db));
    // After a failed commit the rollback undoes both tables, so neither update is kept.
    rollback_write(db);
    failed = rc;
  }
  // Passed on every outcome, success included.
  save.connection.note(failed);
  return failed == SQLITE_OK ? 1 : 0;
}
