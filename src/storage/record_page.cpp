/*
 * Reads a page of a table's newest rows for the stores' page readers. read_newest_rows opens the
 * file read-only, optionally counts rows so the caller's offsetFor picks the start, and hands each
 * row to onRow. The column helpers read single values from the statement onRow receives.
 */
#include "storage/record_page.h"

#include <sqlite3.h>

#include <cstdio>

#include "core/logger.h"
#include "storage/sqlite_helpers.h"

namespace {

// A missing file gives none with `missing` set.
SqliteDb open_page_file(const std::string& path, bool quiet, bool& missing) {
  missing = false;
  // Without quiet, open_database_read_only logs failures and tells a missing file from an
  // unopenable one. The quiet path logs nothing and treats any failure as missing.
  if (!quiet) return open_database_read_only(path.c_str(), &missing);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    missing = true;  // the console shows an empty list either way
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

void report(sqlite3* db, const PageQuery& query) {
  if (!query.quiet) LOGE("SQL error: %s", sqlite3_errmsg(db));
}

}  // namespace

PageRead read_newest_rows(const std::string& hostPath, const char* table, const char* columns,
                          const PageQuery& query, int& total, const std::function<void(sqlite3_stmt*)>& onRow) {
  total = 0;
  bool missing = false;
  SqliteDb db = open_page_file(hostPath, query.quiet, missing);
  // A missing file gives an empty page marked Read with total 0. Only a file that exists but
  // cannot be opened gives Unreadable.
  if (!db) return missing ? PageRead::Read : PageRead::Unreadable;
  // One read transaction: the count and the rows see the same table.
  sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
  // A missing table, or a failed lookup (table_exists returns 0 for both), also gives an empty
  // page marked Read.
  if (table_exists(db.get(), table) != 1) return PageRead::Read;
  int offset = 0;
  if (query.offsetFor) {
    std::string countSql = std::string("SELECT COUNT(*) FROM ") + table + ";";
    SqliteStmt count = prepare_statement(db.get(), countSql.c_str());
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
      report(db.get(), query);
      return PageRead::CountFailed;
    }
    total = sqlite3_column_int(count.get(), 0);
    // For example, with total 45 and limit 10, an offset of 20 reads the 21st to 30th newest rows.
    // If offsetFor returns none, total is kept but no rows are read.
    std::optional<int> first = query.offsetFor(total);
    if (!first) return PageRead::Read;
    offset = *first;
  }
  std::string sql =
      std::string("SELECT ") + columns + " FROM " + table + " ORDER BY rowid DESC LIMIT ? OFFSET ?;";
  SqliteStmt stmt = prepare_statement(db.get(), sql.c_str());
  if (!stmt) {
    report(db.get(), query);
    return PageRead::RowsFailed;
  }
  sqlite3_bind_int(stmt.get(), 1, query.limit);
  sqlite3_bind_int(stmt.get(), 2, offset);
  int read = 0;
  // Because of this check, a negative limit reads no rows even though SQLite would treat it as no
  // limit.
  while (read < query.limit && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    onRow(stmt.get());
    ++read;
  }
  return PageRead::Read;
}

std::optional<int64_t> page_int_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, column);  // a REAL is cut toward zero
}

// NULL gives none. The text is copied only up to its first NUL byte.
std::optional<std::string> page_text_column(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}
