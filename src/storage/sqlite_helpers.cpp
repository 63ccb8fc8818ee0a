#include "storage/sqlite_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/logger.h"
#include "host/wall_clock.h"

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> t_busyDeadline;

int busy_timeout_ms() {
  if (!t_busyDeadline) return kBusyTimeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_busyDeadline -
                                                                         std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kBusyTimeoutMs));
}

}  // namespace

BusyDeadline::BusyDeadline(std::chrono::steady_clock::time_point deadline) : previous_(t_busyDeadline) {
  t_busyDeadline = deadline;
}

BusyDeadline::~BusyDeadline() { t_busyDeadline = previous_; }

SqliteDb open_database(const char* path) {
  // An empty name would open a private temporary database instead.
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "无法打开数据库: %s\n", "unable to open database file");
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(path, &raw);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "无法打开数据库: %s\n", raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), busy_timeout_ms());
  return db;
}

SqliteDb open_private_database(const char* path) {
  // An empty file is a valid empty database; creating it here fixes its mode
  // (SQLite gives its journal files the same mode). No descriptor is opened
  // for it: closing one would drop every lock this process's connections
  // hold on the file.
  if (path == nullptr || *path == '\0') return open_database(path);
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

int execute_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::printf("SQL error: %s\n", message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return 1;
  }
  return 0;
}

int get_all_table_names(sqlite3* db, std::vector<std::string>& names, int& count) {
  SqliteStmt stmt = prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table';");
  if (!stmt) {
    std::fprintf(stderr, "无法查询表名: %s\n", sqlite3_errmsg(db));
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
    std::fprintf(stderr, "内存分配失败\n");
    names.clear();
    return -1;
  }
  count = static_cast<int>(names.size());
  return 0;
}

int table_exists(sqlite3* db, const char* name) {
  SqliteStmt stmt =
      prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1;");
  if (!stmt) {
    std::fprintf(stderr, "查询表是否存在失败: %s\n", sqlite3_errmsg(db));
    return 0;
  }
  sqlite3_bind_text(stmt.get(), 1, name != nullptr ? name : "", -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return 1;
  if (rc != SQLITE_DONE) std::fprintf(stderr, "查询表是否存在失败: %s\n", sqlite3_errmsg(db));
  return 0;
}

namespace {

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

int parse_iso8601_time(const char* text, int64_t* out) {
  constexpr size_t kBaseLength = 19;
  if (text == nullptr || std::strlen(text) < kBaseLength) return 0;
  char base[kBaseLength + 1];
  std::memcpy(base, text, kBaseLength);
  base[kBaseLength] = '\0';
  struct tm tm {};
  const char* end = strptime(base, "%Y-%m-%dT%H:%M:%S", &tm);
  if (end != base + kBaseLength) return 0;

  const char* p = text + kBaseLength;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p;
  }
  bool zoned = false;
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    zoned = true;
    ++p;
  } else {
    const char* plus = std::strrchr(p, '+');
    const char* minus = std::strrchr(p, '-');
    const char* sign = plus != nullptr && minus != nullptr ? std::max(plus, minus)
                       : plus != nullptr                   ? plus
                                                           : minus;
    if (sign != nullptr) {
      // The checks stop at the terminating NUL, which is neither digit nor ':'.
      int hours = 0;
      int minutes = 0;
      if (is_digit(sign[1]) && is_digit(sign[2]) && sign[3] == ':' && is_digit(sign[4]) &&
          is_digit(sign[5])) {
        hours = two_digits(sign + 1);
        minutes = two_digits(sign + 4);
        p = sign + 6;
      } else if (is_digit(sign[1]) && is_digit(sign[2]) && is_digit(sign[3]) &&
                 is_digit(sign[4])) {
        hours = two_digits(sign + 1);
        minutes = two_digits(sign + 3);
        p = sign + 5;
      } else {
        return 0;
      }
      offset = int64_t{hours} * 3600 + int64_t{minutes} * 60;
      if (*sign == '-') offset = -offset;
      zoned = true;
    }
  }
  if (*p != '\0') return 0;

  int64_t seconds = zoned ? static_cast<int64_t>(timegm(&tm)) - offset
                          : static_cast<int64_t>(mktime(&tm));
  if (out != nullptr) *out = seconds;
  return 1;
}

int isExpired(const char* expiry) {
  if (expiry == nullptr || *expiry == '\0') return 0;
  int64_t when = 0;
  if (!parse_iso8601_time(expiry, &when)) {
    LOGI("expiryDate 格式错误: %s", expiry);
    return 0;
  }
  return static_cast<int64_t>(host::station_time()) > when ? 1 : 0;
}
