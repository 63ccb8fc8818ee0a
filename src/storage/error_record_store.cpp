/*
 * Appends error records to an SQLite file named by the caller and reads them back. An insert opens
 * the file and creates Error_Record_Table when it is absent. Then, in one immediate transaction,
 * it drops the oldest row once the count exceeds kErrorRecordKeep and adds the new row, so the
 * table stays bounded. Failures are logged and their code goes through note_store_result. Readers
 * return every row in rowid order, or a page through read_newest_rows.
 */
#include "storage/error_record_store.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

constexpr const char* kTable = "Error_Record_Table";

struct SqliteFreer {
  void operator()(char* text) const { sqlite3_free(text); }
};

// strnlen bounded by N stops at the array's end when a field fills it without a terminator, and
// only that length is bound.
template <size_t N>
std::string_view field_text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Reads the connection's latest message, so it must run before another statement on db replaces
// it.
int fail(sqlite3* db, const char* path, int rc) {
  LOGE("SQL error: %s", sqlite3_errmsg(db));
  return note_store_result(path, rc);
}

int create_error_record_table(sqlite3* db, const char* path) {
  // Checked first so that the creation message is logged only when the table was really created.
  if (table_exists(db, kTable)) return SQLITE_OK;
  int rc = sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS Error_Record_Table  (gunNum INTEGER, startTime "
                        "TEXT, errorCode INTEGER, errorDescription TEXT);",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db, path, rc);
  LOGD("故障表 Error_Record_Table 创建成功！");
  return SQLITE_OK;
}

// One row at most goes per insert, so the table holds at most 1001 rows.
int trim_error_record_table(sqlite3* db, const char* path) {
  SqliteStmt count = prepare_statement(db, "SELECT COUNT(*) FROM Error_Record_Table;");
  if (!count) {
    LOGE("Failed to prepare count query: %s", sqlite3_errmsg(db));
    // A count that cannot be prepared skips the trim, and the insert still goes ahead.
    return SQLITE_OK;
  }
  int rows = sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : 0;
  // Releases the count statement before the DELETE runs on the same connection.
  count.reset();
  if (rows <= kErrorRecordKeep) return SQLITE_OK;
  // Deletes exactly one row, the one with the lowest rowid.
  int rc = sqlite3_exec(db,
                        "DELETE FROM Error_Record_Table WHERE rowid = (SELECT rowid FROM "
                        "Error_Record_Table ORDER BY rowid ASC LIMIT 1);",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db, path, rc);
  LOGD("table is over 1000 lines,delete old line");
  return SQLITE_OK;
}

int insert_error_record_row(sqlite3* db, const char* path, const Error_Record& record) {
  LOGD("insertErrorRecord");
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db,
                                      "INSERT INTO Error_Record_Table (gunNum, startTime, "
                                      "errorCode, errorDescription) VALUES (?, ?, ?, ?);",
                                      &rc);
  if (!stmt) return fail(db, path, rc);
  std::string_view startTime = field_text(record.startTime);
  std::string_view description = field_text(record.errorDescription);
  sqlite3_bind_int(stmt.get(), 1, record.gunNum);
  sqlite3_bind_text(stmt.get(), 2, startTime.data(), static_cast<int>(startTime.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt.get(), 3, record.errCode);
  sqlite3_bind_text(stmt.get(), 4, description.data(), static_cast<int>(description.size()),
                    SQLITE_TRANSIENT);
  // sqlite3_expanded_sql returns the statement with its bound values in memory that SqliteFreer
  // releases; when it returns null, the plain SQL text is logged.
  std::unique_ptr<char, SqliteFreer> shown(sqlite3_expanded_sql(stmt.get()));
  LOGD("sqlite :%s", shown ? shown.get() : sqlite3_sql(stmt.get()));
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) return fail(db, path, rc);
  return SQLITE_OK;
}

}  // namespace

int insert_error_record(const Error_Record& record, const char* path) {
  SqliteDb db = open_store_file(path);
  if (!db) return SQLITE_CANTOPEN;
  // A failed creation returns before any transaction is opened.
  if (int rc = create_error_record_table(db.get(), path); rc != SQLITE_OK) return rc;
  // The trim and the insert stand or fall together.
  if (int rc = sqlite3_exec(db.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return fail(db.get(), path, rc);
  }
  int rc = trim_error_record_table(db.get(), path);
  if (rc == SQLITE_OK) rc = insert_error_record_row(db.get(), path, record);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    // fail's result is dropped here, so the COMMIT's own code is returned after the rollback
    // below.
    if (rc != SQLITE_OK) fail(db.get(), path, rc);
  }
  // Undoes the trim as well when the insert or the commit failed.
  if (rc != SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  return rc;
}

int insertErrorRecord(const Error_Record& record) {
  int rc = insert_error_record(record);
  // Only a file that cannot be opened becomes 1; every other SQLite code passes through, with 0 on
  // success.
  return rc == SQLITE_CANTOPEN ? 1 : rc;
}

std::vector<ErrorRecordRow> read_error_records(const char* path) {
  std::vector<ErrorRecordRow> rows;
  SqliteDb db = open_store_file(path);
  // A missing file or table gives an empty list, not an error.
  if (!db || !table_exists(db.get(), kTable)) return rows;
  SqliteStmt stmt = prepare_statement(
      db.get(),
      "SELECT rowid, gunNum, startTime, errorCode, errorDescription FROM Error_Record_Table "
      "ORDER BY rowid;");
  if (!stmt) return rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int(stmt.get(), 1),
                    column_text(stmt.get(), 2), sqlite3_column_int(stmt.get(), 3),
                    column_text(stmt.get(), 4)});
  }
  return rows;
}

RecordPage<ErrorRecordPageRow> read_error_record_page(const std::string& hostPath, const PageQuery& query) {
  RecordPage<ErrorRecordPageRow> page;
  page.read = read_newest_rows(hostPath, "Error_Record_Table", "gunNum, startTime, errorCode, errorDescription",
                               query, page.total, [&page](sqlite3_stmt* stmt) {
                                 // Indexes 0 to 3 follow the order of the column string passed to
                                 // read_newest_rows.
                                 page.rows.push_back(ErrorRecordPageRow{page_int_column(stmt, 0),
                                                                        page_text_column(stmt, 1),
                                                                        page_int_column(stmt, 2),
                                                                        page_text_column(stmt, 3)});
                               });
  return page;
}
