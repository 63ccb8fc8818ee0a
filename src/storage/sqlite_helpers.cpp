/*
 * Opens SQLite files and wraps common statement work for the stores. Each open applies a busy
 * timeout taken from a per-thread deadline, which BusyDeadline sets for its scope. The other
 * helpers prepare, bind and read statements, run plain SQL with logging, look up tables and
 * columns, and compare an ISO 8601 time with the station clock.
 */
#include "storage/sqlite_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/iso8601_time.h"
#include "core/logger.h"
#include "host/wall_clock.h"

namespace {

// The deadline is per thread, so one thread's BusyDeadline never shortens another thread's opens.
// With none set, the plain kBusyTimeoutMs is used.
thread_local std::optional<std::chrono::steady_clock::time_point> t_busyDeadline;

// Returns the time left, clamped to 0..kBusyTimeoutMs. A deadline 200 ms away gives 200 when
// kBusyTimeoutMs is larger. A passed deadline gives 0, so a locked file fails at once.
int busy_timeout_ms() {
  if (!t_busyDeadline) return kBusyTimeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_busyDeadline -
                                                                         std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kBusyTimeoutMs));
}

SqliteDb open_with_flags(const char* path, int flags) {
  // An empty name would open a private temporary database instead.
  if (path == nullptr || *path == '\0') {
    LOGE("无法打开数据库: %s", "unable to open database file");
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    LOGE("无法打开数据库: %s", raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  // The timeout is fixed at open, so a BusyDeadline set later does not affect this connection.
  sqlite3_busy_timeout(db.get(), busy_timeout_ms());
  return db;
}

}  // namespace

// Keeps the outer deadline, so nested scopes restore it when they end.
BusyDeadline::BusyDeadline(std::chrono::steady_clock::time_point deadline) : previous_(t_busyDeadline) {
  t_busyDeadline = deadline;
}

BusyDeadline::~BusyDeadline() { t_busyDeadline = previous_; }

SqliteDb open_database(const char* path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// missing is true only when stat reports ENOENT. Any other stat failure still attempts the open.
SqliteDb open_database_read_only(const char* path, bool* missing) {
  struct stat info {};
  bool absent = path != nullptr && *path != '\0' && ::stat(path, &info) != 0 && errno == ENOENT;
  if (missing != nullptr) *missing = absent;
  return absent ? nullptr : open_with_flags(path, SQLITE_OPEN_READONLY);
}

SqliteDb open_private_database(const char* path) {
  // An empty file is a valid empty database; creating it here fixes its mode
  // (SQLite gives its journal files the same mode). No descriptor is opened
  // for it: closing one would drop every lock this process's connections
  // hold on the file.
  if (path == nullptr || *path == '\0') return open_database(path);
  // An existing file is also set to 0600. Any other mknod failure leaves the mode unchanged and
  // the open still goes ahead.
  if (::mknod(path, S_IFREG | 0600, 0) == 0 || errno == EEXIST) ::chmod(path, 0600);
  return open_database(path);
}

SqliteStmt prepare_statement(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* raw = nullptr;
  int result = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (rc != nullptr) *rc = result;
  SqliteStmt stmt(raw);
  if (result != SQLITE_OK) return nullptr;
  return stmt;
}

// The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept. It is read after
// sqlite3_column_text so it counts the UTF-8 form.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// An empty view may carry a null pointer, which SQLite would bind as NULL, so "" is passed to bind
// empty text. SQLITE_TRANSIENT makes SQLite copy the bytes.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text(stmt, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

int execute_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    LOGE("SQL error: %s", message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return 1;
  }
  return 0;
}

// The first pass counts the rows. After the reset, the second pass stops at that count.
int get_all_table_names(sqlite3* db, std::vector<std::string>& names, int& count) {
  SqliteStmt stmt = prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table';");
  if (!stmt) {
    LOGE("无法查询表名: %s", sqlite3_errmsg(db));
    return -1;
  }
  int rows = 0;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) ++rows;
  try {
    names.clear();
    names.reserve(static_cast<size_t>(rows));
    sqlite3_reset(stmt.get());
    while (sqlite3_step(stmt.get()) == SQLITE_ROW && names.size() < static_cast<size_t>(rows)) {
      const unsigned char* name = sqlite3_column_text(stmt.get(), 0);
      names.emplace_back(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    }
  } catch (const std::bad_alloc&) {
    LOGE("内存分配失败");
    names.clear();
    return -1;
  }
  count = static_cast<int>(names.size());
  return 0;
}

// Returns 0 both for an absent table and for a failed query, so callers cannot tell the two apart.
int table_exists(sqlite3* db, const char* name) {
  SqliteStmt stmt =
      prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1;");
  if (!stmt) {
    LOGE("查询表是否存在失败: %s", sqlite3_errmsg(db));
    return 0;
  }
  sqlite3_bind_text(stmt.get(), 1, name != nullptr ? name : "", -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return 1;
  if (rc != SQLITE_DONE) LOGE("查询表是否存在失败: %s", sqlite3_errmsg(db));
  return 0;
}

bool column_exists(sqlite3* db, const char* table, const char* column) {
  SqliteStmt stmt = prepare_statement(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2;");
  if (!stmt) return false;
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, column, -1, SQLITE_TRANSIENT);
  return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

// A null or empty expiry is never expired. Text that does not parse counts as expired.
int isExpired(const char* expiry) {
  if (expiry == nullptr || *expiry == '\0') return 0;
  if (!parse_iso8601_time(expiry)) {
    LOGW("expiryDate 格式错误: %s (counts as passed)", expiry);
    return 1;
  }
  return iso8601_time_passed(expiry, static_cast<int64_t>(host::station_time())) ? 1 : 0;
}
