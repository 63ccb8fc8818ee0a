/*
 * Writes each log text into a SQLite table for the local day and drops day tables dated too far
 * from the current date. Each store opens the file, creates the day's table when needed, inserts
 * the text as a bound parameter, and then prunes across every table in the file. Pruning therefore
 * happens only as part of a store. Table names come either from get_log_table_name or from passing
 * table_date's character check, which is why they go into SQL unquoted.
 */
#include "storage/log_store.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/logger.h"
#include "host/wall_clock.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

// The date of a day table; false for any other name. Only names made of
// the prefix, digits and underscores qualify, so a name can go into SQL.
bool table_date(const std::string& name, int& year, int& month, int& day) {
  int consumed = 0;
  // %n records how many characters were matched, and the size check after it rejects a name with
  // anything after the day. %4d and %2d also accept fewer digits, so "log_1_2_3" qualifies.
  if (std::sscanf(name.c_str(), "log_%4d_%2d_%2d%n", &year, &month, &day, &consumed) != 3) {
    return false;
  }
  if (static_cast<size_t>(consumed) != name.size()) return false;
  // This character check after the prefix rejects the signs and spaces that %d would accept,
  // leaving only digits and underscores.
  for (char c : name.substr(4)) {
    if (c != '_' && (c < '0' || c > '9')) return false;
  }
  return true;
}

bool create_log_table(sqlite3* db, const std::string& table) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table +
                    " (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  timestamp DATETIME DEFAULT "
                    "CURRENT_TIMESTAMP,\n  log TEXT NOT NULL\n);";
  // A failed create is only logged here. The insert that follows then fails and is reported on its
  // own.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    LOGE("创建表 %s 失败: %s", table.c_str(), sqlite3_errmsg(db));
    return false;
  }
  return true;
}

bool insert_log(sqlite3* db, const char* path, const std::string& table, const char* text) {
  std::string sql = "INSERT INTO " + table + " (log) VALUES (?);";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  if (!stmt) {
    LOGE("准备语句失败: %s", sqlite3_errmsg(db));
    // A failed prepare passes the connection's extended code to note_store_result; a failed step
    // passes the step's own code.
    note_store_result(path, sqlite3_extended_errcode(db));
    return false;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text during the bind.
  sqlite3_bind_text(stmt.get(), 1, text, -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    LOGE("插入日志失败: %s", sqlite3_errmsg(db));
    note_store_result(path, rc);
    return false;
  }
  return true;
}

}  // namespace

std::string get_log_table_name(std::time_t now) {
  struct tm local {};
  // localtime_r uses the process's time zone, so a new table begins at local midnight.
  localtime_r(&now, &local);
  char name[32] = {};
  std::snprintf(name, sizeof name, "log_%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return name;
}

void delete_old_log_tables(sqlite3* db, std::time_t now) {
  LOGD("删除超过7天的日志表");
  std::vector<std::string> names;
  int count = 0;
  if (get_all_table_names(db, names, count) != 0) {
    LOGE("获取表名失败");
    return;
  }
  for (const std::string& name : names) {
    int year = 0;
    int month = 0;
    int day = 0;
    if (!table_date(name, year, month, day)) continue;
    LOGD("处理表：%s", name.c_str());
    struct tm midnight {};
    midnight.tm_year = year - 1900;
    midnight.tm_mon = month - 1;
    midnight.tm_mday = day;
    midnight.tm_isdst = 0;
    std::time_t start = mktime(&midnight);
    // trunc rounds toward zero: 7.9 days becomes 7 and the table is kept, while 8.0 becomes 8 and
    // it is dropped. A table 8 days ahead gives -8 and is dropped too.
    int days = static_cast<int>(std::trunc(std::difftime(now, start) / 86400.0));
    LOGD("表与当前日期相差：%d 天", days);
    if (std::abs(days) <= kLogKeepDays) continue;
    std::string sql = "DROP TABLE IF EXISTS " + name + ";";
    LOGD("删除执行 SQL: %s", sql.c_str());
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
      LOGD("成功删除表 %s。", name.c_str());
    } else {
      LOGE("删除表 %s 失败: %s", name.c_str(), sqlite3_errmsg(db));
    }
  }
}

int store_log_message_at(const char* text, std::time_t now, const char* path) {
  SqliteDb db = open_store_file(path);
  if (!db) return -1;
  std::string table = get_log_table_name(now);
  LOGD("table_name : %s", table.c_str());
  LOGD("日至数据 : %s", text != nullptr ? text : "");
  create_log_table(db.get(), table);
  if (insert_log(db.get(), path, table, text != nullptr ? text : "")) {
    LOGD("日志成功存储到表 %s.", table.c_str());
  } else {
    LOGE("插入日志失败到表 %s.", table.c_str());
  }
  // Pruning runs after every store, whether or not the insert succeeded.
  delete_old_log_tables(db.get(), now);
  return 0;
}

int store_log_message(const char* text) {
  return store_log_message_at(text, host::station_time());
}
