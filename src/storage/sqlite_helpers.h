// Common SQLite helpers of every store: owned connections and statements,
// running SQL texts, listing and testing tables, and reading ISO-8601
// expiry times.
//
// Every connection opened here waits up to kBusyTimeoutMs (or until the
// thread's BusyDeadline) for a lock held by another connection instead of
// failing at once.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kBusyTimeoutMs = 2000;

// While one lives on a thread, the connections that thread opens wait for
// a lock only until `deadline` (never longer than kBusyTimeoutMs): a stop
// that must end in time. They nest; the innermost holds.
class BusyDeadline {
 public:
  explicit BusyDeadline(std::chrono::steady_clock::time_point deadline);
  ~BusyDeadline();
  BusyDeadline(const BusyDeadline&) = delete;
  BusyDeadline& operator=(const BusyDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// An owned connection; closed when it goes out of scope.
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
// An owned prepared statement; finalized when it goes out of scope.
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Opens (and creates when missing) the database file at a host path.
// On failure prints "无法打开数据库: %s\n" with SQLite's error text on
// standard error and returns none.
SqliteDb open_database(const char* path);

// Opens an existing database file for reading only: a missing file stays
// missing (none, with `missing` set when given, nothing printed); any other
// failure prints as open_database does. Busy time-out as above.
SqliteDb open_database_read_only(const char* path, bool* missing = nullptr);

// Like open_database, but a missing file is first created with mode 0600
// and an existing one is narrowed to 0600: for files that hold secrets.
SqliteDb open_private_database(const char* path);

// Prepares one statement; none on failure (the connection keeps the error).
SqliteStmt prepare_statement(sqlite3* db, const char* sql, int* rc = nullptr);

// A text column of the current row, whole (NUL bytes included); "" for NULL.
std::string column_text(sqlite3_stmt* stmt, int column);

// Binds the text whole (NUL bytes included), copied; an empty text binds "".
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text);

// Runs an SQL text that may hold several statements. 0 on success; 1 after
// printing "SQL error: %s\n" with SQLite's message on standard output.
int execute_sql(sqlite3* db, const char* sql);

// The names of all tables of the file, SQLite's own included, in the order
// SQLite returns them. 0, or -1 after "无法查询表名: %s\n" (or
// "内存分配失败\n") on standard error.
int get_all_table_names(sqlite3* db, std::vector<std::string>& names, int& count);

// 1 when a table of that name exists, else 0 (also after a failed query,
// which prints "查询表是否存在失败: %s\n" on standard error).
int table_exists(sqlite3* db, const char* name);

// True when the table has a column of that name (false also when the
// table is missing or the query fails).
bool column_exists(sqlite3* db, const char* table, const char* column);

// 1 when the expiry date (core/iso8601_time.h) names a moment strictly
// before now. An empty or missing text gives 0 (no expiry); one that cannot
// be read has passed: 1, logged "expiryDate 格式错误: %s" (WARN).
int isExpired(const char* expiry);
