/*
 * Turns each order step into SQL against the order table and the extra-id table, and answers the
 * queries needed at a restart and for reporting. apply opens a new Connection on every call
 * through open_with_table, which creates the order table when it is missing and, once per store,
 * moves ids stored above the signed 32-bit range down to their signed values; it then dispatches
 * on record.step. Rows are matched on the key cardId (case-insensitive), gunNum, startTime and
 * meterStartValue, and the settling step falls back to orderNum together with cardId. Each failing
 * SQLite code passes through Connection::note before it is returned. The free functions at the end
 * send the station's calls to one shared OrderStore.
 */
#include "storage/order_store.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <vector>

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

constexpr const char* kCreateOrderTable =
    "CREATE TABLE IF NOT EXISTS Order_Table  (gunNum INTEGER, orderNum INTEGER, cardId TEXT "
    "COLLATE NOCASE, startTime TEXT, endTime TEXT, startSoc INTEGER, stopSoc INTEGER, chargeTime "
    "INTEGER, vin TEXT, meterStartValue INTEGER, meterEndValue INTEGER, chargeWatt INTEGER, "
    "chargeCost INTEGER, balance INTEGER, payFlag INTEGER, stopReason INTEGER,ack INTEGER);";

// Extra transactionIds of charges bound to another id, until closed.
constexpr const char* kCreateExtraIdTable =
    "CREATE TABLE IF NOT EXISTS Extra_Id_Table (gunNum INTEGER, orderNum INTEGER, cardId TEXT COLLATE NOCASE, "
    "startTime TEXT, meterStartValue INTEGER);";

// read_row depends on this order: rowid is column 0 and stopReason column 16.
constexpr const char* kRowColumns =
    "rowid, gunNum, orderNum, cardId, startTime, endTime, startSoc, stopSoc, chargeTime, vin, "
    "meterStartValue, meterEndValue, chargeWatt, chargeCost, balance, payFlag, stopReason";

// A row with no transactionId yet that is not settled. A NULL or 0 orderNum both count as no id,
// and the IS NULL test is needed because payFlag != 1 is NULL, not true, when payFlag is NULL.
constexpr const char* kUnstarted =
    "(orderNum IS NULL OR orderNum = 0) AND (payFlag != 1 OR payFlag IS NULL)";
// Orders a restart finds without a stop.
constexpr const char* kLeftOpen = "(endTime IS NULL OR endTime = '') AND (payFlag != 1 OR payFlag IS NULL)";
// Rows that have an id and a stop time but are not settled: their stop is still to be reported.
constexpr const char* kUnsettled =
    "orderNum IS NOT NULL AND orderNum != 0 AND endTime IS NOT NULL AND endTime != '' AND "
    "(payFlag != 1 OR payFlag IS NULL)";

// The record's text field up to its NUL, never past the field.
template <size_t N>
std::string_view field_text(const char (&field)[N]) {
  // strnlen never scans past N, so a field filled without a NUL gives all N bytes and nothing
  // beyond them.
  return std::string_view(field, strnlen(field, N));
}

void bind_number(sqlite3_stmt* stmt, int index, int64_t value) {
  sqlite3_bind_int64(stmt, index, value);
}

uint32_t column_u32(sqlite3_stmt* stmt, int column) {
  // The value is read as 64 bits and truncated to 32; a NULL column reads as 0.
  return static_cast<uint32_t>(sqlite3_column_int64(stmt, column));
}

// A transactionId: a signed 32-bit integer.
int32_t column_id(sqlite3_stmt* stmt, int column) {
  // The truncation is modular, so a stored 4294967295 reads as -1.
  return static_cast<int32_t>(sqlite3_column_int64(stmt, column));
}

OrderRow read_row(sqlite3_stmt* stmt) {
  OrderRow row;
  // The indexes follow kRowColumns. settled is true only when payFlag is exactly 1, so NULL or 0
  // both read as unsettled.
  row.rowid = sqlite3_column_int64(stmt, 0);
  row.gunNum = static_cast<uint8_t>(sqlite3_column_int(stmt, 1));
  row.orderNum = column_id(stmt, 2);
  row.cardId = column_text(stmt, 3);
  row.startTime = column_text(stmt, 4);
  row.endTime = column_text(stmt, 5);
  row.startSoc = static_cast<uint8_t>(sqlite3_column_int(stmt, 6));
  row.stopSoc = static_cast<uint8_t>(sqlite3_column_int(stmt, 7));
  row.chargeTime = column_u32(stmt, 8);
  row.vin = column_text(stmt, 9);
  row.meterStartValue = column_u32(stmt, 10);
  row.meterEndValue = column_u32(stmt, 11);
  row.chargeWatt = column_u32(stmt, 12);
  row.chargeCost = column_u32(stmt, 13);
  row.balance = column_u32(stmt, 14);
  row.settled = sqlite3_column_int(stmt, 15) == 1;
  row.stopReason = static_cast<uint16_t>(sqlite3_column_int(stmt, 16));
  return row;
}

// Runs a prepared statement to completion; SQLite's code.
int run(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  // SQLITE_DONE becomes SQLITE_OK so that callers test one success code; SQLITE_ROW from a
  // statement that returns rows comes back unchanged and is treated as a failure.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

class Connection {
 public:
  explicit Connection(const std::string& path) : path_(path) {
    db_ = open_store_file(path.c_str());
    // A failed open leaves db_ empty, which operator bool reports; callers check it before using
    // the connection.
    if (!db_) return;
    // Their results are not examined: a lock met here leaves the modes as
    // the file has them, and the steps still run.
    sqlite3_exec(db_.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  }

  explicit operator bool() const { return static_cast<bool>(db_); }
  sqlite3* get() const { return db_.get(); }

  // SQLite's code, also handed to the damaged-file check.
  int note(int rc) const {
    // Only failures are passed on, with the connection's extended code for its last error.
    if (rc != SQLITE_OK) note_store_result(path_.c_str(), sqlite3_extended_errcode(db_.get()));
    return rc;
  }

  int ensure_table() const {
    // Checking first spares an existing table the CREATE; on failure the message that sqlite3_exec
    // allocated is logged, freed, and the code noted.
    if (table_exists(db_.get(), "Order_Table")) return SQLITE_OK;
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), kCreateOrderTable, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      LOGE("SQL error: %s", message != nullptr ? message : sqlite3_errmsg(db_.get()));
      sqlite3_free(message);
      return note(rc);
    }
    LOGD("订单表 Order_Table 创建成功！");
    return SQLITE_OK;
  }

  SqliteStmt prepare(const char* sql, int* rc) const {
    SqliteStmt stmt = prepare_statement(db_.get(), sql, rc);
    if (!stmt) note(*rc);
    return stmt;
  }

  int exec(const char* sql) const {
    return note(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr));
  }

 private:
  std::string path_;
  SqliteDb db_;
};

// Binds cardId, gunNum, startTime and meterStartValue from `first` on.
void bind_row_key(sqlite3_stmt* stmt, int first, const OrderRecord& r) {
  bind_text(stmt, first, field_text(r.cardId));
  bind_number(stmt, first + 1, r.gunNum);
  bind_text(stmt, first + 2, field_text(r.startTime));
  bind_number(stmt, first + 3, r.meterStartValue);
}

// More than kOrderTableKeep rows: the oldest settled row goes, else the
// oldest row. Part of the step-1 transaction.
int trimOrderTable(const Connection& db) {
  int rc = SQLITE_OK;
  SqliteStmt count = db.prepare("SELECT COUNT(*) FROM Order_Table;", &rc);
  // A count that cannot be prepared skips trimming and returns OK, so the insert still goes ahead.
  if (!count) return SQLITE_OK;  // the insert still runs
  int rows = sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int(count.get(), 0) : 0;
  count.reset();
  // One row goes before each insert once the count exceeds kOrderTableKeep, so the table stays at
  // kOrderTableKeep + 1 rows: at kOrderTableKeep + 1, one is deleted and the new row brings it
  // back.
  if (rows <= kOrderTableKeep) return SQLITE_OK;

  // Settled rows sort first and ties go by insertion order, so the oldest settled row is chosen
  // when there is one; the second column tells the log whether it was settled.
  SqliteStmt oldest = db.prepare(
      "SELECT rowid, payFlag = 1, gunNum, orderNum, startTime FROM Order_Table "
      "ORDER BY CASE WHEN payFlag = 1 THEN 0 ELSE 1 END, rowid LIMIT 1;",
      &rc);
  if (!oldest) return rc;
  rc = sqlite3_step(oldest.get());
  // DONE means an empty table, which is not an error here.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : db.note(rc);
  int64_t rowid = sqlite3_column_int64(oldest.get(), 0);
  if (sqlite3_column_int(oldest.get(), 1) != 1) {
    LOGE("[OrderDB] %d orders, none settled: dropping the oldest unreported order: gunNum=%d "
         "orderNum=%d startTime=%s",
         rows, sqlite3_column_int(oldest.get(), 2), column_id(oldest.get(), 3),
         column_text(oldest.get(), 4).c_str());
  }
  oldest.reset();

  SqliteStmt remove = db.prepare("DELETE FROM Order_Table WHERE rowid = ?;", &rc);
  if (!remove) return rc;
  bind_number(remove.get(), 1, rowid);
  if ((rc = db.note(run(remove.get()))) != SQLITE_OK) return rc;
  LOGD("表内数据超出 1000 行，已删除最早插入的数据。");
  return SQLITE_OK;
}

// True when the order of the record's key has its row already.
int find_order(const Connection& db, const OrderRecord& r, bool& found) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = db.prepare(
      "SELECT 1 FROM Order_Table WHERE cardId = ? COLLATE NOCASE AND gunNum = ? AND startTime = ? AND "
      "meterStartValue = ? LIMIT 1;",
      &rc);
  if (!stmt) return rc;
  bind_row_key(stmt.get(), 1, r);
  rc = sqlite3_step(stmt.get());
  // found is set only when a row came back; ROW and DONE both count as success.
  found = rc == SQLITE_ROW;
  return found || rc == SQLITE_DONE ? SQLITE_OK : db.note(rc);
}

// Opens the order once: a step 1 stored again (tried again after a failure
// whose commit did land, or brought back from Orders.pending) adds no row.
int insertOrder(const Connection& db, const OrderRecord& r) {
  // BEGIN IMMEDIATE takes the write lock before the lookup, so no other writer can add the same
  // key between the check and the insert.
  if (int rc = db.exec("BEGIN IMMEDIATE;"); rc != SQLITE_OK) return rc;
  bool found = false;
  int rc = find_order(db, r, found);
  // When the key already exists, neither the trim nor the insert runs and an empty transaction
  // commits.
  if (rc == SQLITE_OK && !found) rc = trimOrderTable(db);
  if (rc == SQLITE_OK && !found) {
    LOGD("第一次插入数据");
    SqliteStmt stmt = db.prepare(
        "INSERT INTO Order_Table (gunNum, cardId, startTime, startSoc, vin, meterStartValue, "
        "chargeWatt, chargeCost, balance, payFlag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        &rc);
    if (stmt) {
      bind_number(stmt.get(), 1, r.gunNum);
      bind_text(stmt.get(), 2, field_text(r.cardId));
      bind_text(stmt.get(), 3, field_text(r.startTime));
      bind_number(stmt.get(), 4, r.startSoc);
      bind_text(stmt.get(), 5, field_text(r.vin));
      bind_number(stmt.get(), 6, r.meterStartValue);
      bind_number(stmt.get(), 7, r.chargeWatt);
      bind_number(stmt.get(), 8, r.chargeCost);
      bind_number(stmt.get(), 9, r.balance);
      bind_number(stmt.get(), 10, r.payFlag);
      rc = db.note(run(stmt.get()));
    }
  }
  if (rc == SQLITE_OK) rc = db.exec("COMMIT;");
  // Any failure, a failed COMMIT included, rolls back so that no transaction is left open on the
  // connection.
  if (rc != SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  return rc;
}

int updateOrderFirst(const Connection& db, const OrderRecord& r) {
  LOGD("第二次插入数据");
  int rc = SQLITE_OK;
  // The id is set only on a row that has none, so a repeated step cannot replace a stored id; no
  // matching row still returns OK.
  SqliteStmt stmt = db.prepare(
      "UPDATE Order_Table SET orderNum = ? WHERE cardId = ? COLLATE NOCASE AND gunNum = ? AND "
      "startTime = ? AND meterStartValue = ? AND (orderNum IS NULL OR orderNum = 0);",
      &rc);
  if (!stmt) return rc;
  bind_number(stmt.get(), 1, r.orderNum);
  bind_row_key(stmt.get(), 2, r);
  return db.note(run(stmt.get()));
}

int updateOrderSecond(const Connection& db, const OrderRecord& r) {
  LOGD("第三次插入数据");
  // Card ids are masked in log lines.
  std::string card(field_text(r.cardId));
  const char* cardId = masked_value(card.c_str());
  std::string startTime(field_text(r.startTime));
  std::string endTime(field_text(r.endTime));
  int rc = SQLITE_OK;
  // Stop data is written to every row with the key, even one already stopped. A match of zero rows
  // returns OK and is only logged as a warning.
  SqliteStmt stmt = db.prepare(
      "UPDATE Order_Table SET endTime = ?, meterEndValue = ?, stopSoc = ?, chargeTime = ?, "
      "chargeWatt = ?, stopReason = ? WHERE cardId = ? COLLATE NOCASE AND gunNum = ? AND "
      "startTime = ? AND meterStartValue = ?;",
      &rc);
  if (stmt) {
    bind_text(stmt.get(), 1, endTime);
    bind_number(stmt.get(), 2, r.meterEndValue);
    bind_number(stmt.get(), 3, r.stopSoc);
    bind_number(stmt.get(), 4, r.chargeTime);
    bind_number(stmt.get(), 5, r.chargeWatt);
    bind_number(stmt.get(), 6, r.stopReason);
    bind_row_key(stmt.get(), 7, r);
    rc = db.note(run(stmt.get()));
  }
  if (rc != SQLITE_OK) {
    LOGE("[OrderDB] stop order update step failed: rc=%d cardId=%s gunNum=%d startTime=%s "
         "meterStart=%u",
         rc, cardId, r.gunNum, startTime.c_str(), unsigned{r.meterStartValue});
    return rc;
  }
  // sqlite3_changes gives the rows this UPDATE changed on this connection.
  int changed = sqlite3_changes(db.get());
  LOGI("[OrderDB] update stop order: changed=%d cardId=%s gunNum=%d startTime=%s meterStart=%u "
       "endTime=%s meterEnd=%u stopReason=%u chargeTime=%u chargeWatt=%u",
       changed, cardId, r.gunNum, startTime.c_str(), unsigned{r.meterStartValue},
       endTime.c_str(), unsigned{r.meterEndValue}, unsigned{r.stopReason}, unsigned{r.chargeTime},
       unsigned{r.chargeWatt});
  if (changed == 0) {
    LOGW("[OrderDB] stop order update matched 0 rows, key mismatch likely: cardId=%s gunNum=%d "
         "startTime=%s meterStart=%u",
         cardId, r.gunNum, startTime.c_str(), unsigned{r.meterStartValue});
  }
  return SQLITE_OK;
}

// Binds a stop's ?1..?5: gunNum, orderNum, endTime, cardId and
// meterEndValue, as far as the statement has them.
void bind_stop(sqlite3_stmt* stmt, const OrderRecord& r) {
  // The parameter count lets one binder serve statements that use only ?1..?3 and those that also
  // use ?4 and ?5; binding past the count would be out of range.
  const int parameters = sqlite3_bind_parameter_count(stmt);
  bind_number(stmt, 1, r.gunNum);
  bind_number(stmt, 2, r.orderNum);
  bind_text(stmt, 3, field_text(r.endTime));
  if (parameters >= 4) bind_text(stmt, 4, field_text(r.cardId));
  if (parameters >= 5) bind_number(stmt, 5, r.meterEndValue);
}

// Runs a statement over a stop (bind_stop); the rows it changed, or -1
// (rc) when it failed.
int run_settle(const Connection& db, const char* sql, const OrderRecord& r, int& rc) {
  SqliteStmt stmt = db.prepare(sql, &rc);
  if (!stmt) return -1;
  bind_stop(stmt.get(), r);
  if ((rc = db.note(run(stmt.get()))) != SQLITE_OK) return -1;
  // -1 marks a failure so that callers can tell it from zero rows matched.
  return sqlite3_changes(db.get());
}

// Sets `extra` when the stop closed an extra id: it carries its charge's
// start as its end and its meterStart as its meterStop, under the charge's
// idTag, and that charge keeps the id as an extra one or is bound to
// another id. SQLite's code.
int closes_extra_id(const Connection& db, const OrderRecord& r, bool& extra) {
  // Without the extra-id table the first EXISTS is left out, since a statement naming a missing
  // table would not prepare.
  const bool kept = table_exists(db.get(), "Extra_Id_Table");
  const std::string sql =
      std::string("SELECT ") +
      (kept ? "EXISTS (SELECT 1 FROM Extra_Id_Table WHERE gunNum = ?1 AND orderNum = ?2 AND startTime = ?3) OR " : "") +
      "EXISTS (SELECT 1 FROM Order_Table WHERE gunNum = ?1 AND startTime = ?3 AND cardId = ?4 COLLATE NOCASE AND "
      "meterStartValue = ?5 AND orderNum IS NOT NULL AND orderNum NOT IN (0, ?2));";
  int rc = SQLITE_OK;
  SqliteStmt stmt = db.prepare(sql.c_str(), &rc);
  if (!stmt) return rc;
  bind_stop(stmt.get(), r);
  rc = sqlite3_step(stmt.get());
  // The SELECT always yields one row, so any other code is an error and is noted.
  if (rc != SQLITE_ROW) return db.note(rc);
  extra = sqlite3_column_int(stmt.get(), 0) != 0;
  return SQLITE_OK;
}

// The charge its StopTransaction reported: the gun, the transactionId and
// the stop's time, whatever idTag the stop carried. A stop that finds no
// such charge (or carries no time) settles the one finished, unsettled
// order of its gun that its id and idTag name (none when they name
// several), unless it closed an extra id: that deletes the extra id of its own charge (its gun and
// start) and settles no order.
int updateOrderThird(const Connection& db, const OrderRecord& r) {
  LOGD("第四次插入数据");
  int rc = SQLITE_OK;
  // A stop with no end time skips the exact match and uses only the fallback by id and idTag.
  const bool byCharge = !field_text(r.endTime).empty();
  int settled = byCharge ? run_settle(db,
                                      "UPDATE Order_Table SET payFlag = 1 WHERE gunNum = ?1 AND orderNum = ?2 AND "
                                      "endTime = ?3;",
                                      r, rc)
                         : 0;
  if (settled < 0) return rc;
  bool extra = false;
  // The extra-id check runs only when the exact match settled nothing and the stop carried a time.
  if (settled == 0 && byCharge && (rc = closes_extra_id(db, r, extra)) != SQLITE_OK) return rc;
  // Example: gun 1 reports id 7 at time T. The first UPDATE settles the row with gun 1, id 7 and
  // end T; when there is none and no extra id is closed, this lookup settles the single unsettled
  // stopped row on gun 1 with id 7 and the stop's cardId.
  if (settled == 0 && !extra) {
    // Only the one order this id and idTag name: a central system may hand
    // an id out again, and free-mode charges share their idTag.
    settled = run_settle(db,
                         "UPDATE Order_Table SET payFlag = 1 WHERE rowid = (SELECT rowid FROM Order_Table WHERE "
                         "gunNum = ?1 AND orderNum = ?2 AND cardId = ?4 COLLATE NOCASE AND endTime != '' AND "
                         "(payFlag != 1 OR payFlag IS NULL)) AND (SELECT COUNT(*) FROM Order_Table WHERE gunNum = ?1 "
                         "AND orderNum = ?2 AND cardId = ?4 COLLATE NOCASE AND endTime != '' AND (payFlag != 1 OR "
                         "payFlag IS NULL)) = 1;",
                         r, rc);
    if (settled < 0) return rc;
  }
  // Without the extra-id table there is nothing to close, and the settle result stands.
  if (!table_exists(db.get(), "Extra_Id_Table")) return SQLITE_OK;
  int closed = byCharge ? run_settle(db,
                                     "DELETE FROM Extra_Id_Table WHERE gunNum = ?1 AND orderNum = ?2 AND startTime = ?3;",
                                     r, rc)
                        : 0;
  // The delete by id and idTag runs only when neither the timed delete nor a settle changed
  // anything, and it removes a row only when exactly one matches.
  if (closed == 0 && settled == 0) {
    closed = run_settle(db,
                        "DELETE FROM Extra_Id_Table WHERE rowid = (SELECT rowid FROM Extra_Id_Table WHERE gunNum = ?1 "
                        "AND orderNum = ?2 AND cardId = ?4 COLLATE NOCASE) AND (SELECT COUNT(*) FROM Extra_Id_Table "
                        "WHERE gunNum = ?1 AND orderNum = ?2 AND cardId = ?4 COLLATE NOCASE) = 1;",
                        r, rc);
  }
  // A delete that matched nothing still returns OK.
  return closed < 0 ? rc : SQLITE_OK;
}

// Keeps an extra transactionId once (its orderNum and cardId).
int insertExtraId(const Connection& db, const OrderRecord& r) {
  // IF NOT EXISTS makes this a no-op after the first extra id.
  if (int rc = db.exec(kCreateExtraIdTable); rc != SQLITE_OK) return rc;
  int rc = SQLITE_OK;
  // NOT EXISTS on orderNum and cardId stops a repeated step from adding a second row; ?2 and ?3
  // reuse the values bound to those positions.
  SqliteStmt stmt = db.prepare(
      "INSERT INTO Extra_Id_Table (gunNum, orderNum, cardId, startTime, meterStartValue) SELECT ?, ?, ?, ?, ? "
      "WHERE NOT EXISTS (SELECT 1 FROM Extra_Id_Table WHERE orderNum = ?2 AND cardId = ?3 COLLATE NOCASE);",
      &rc);
  if (!stmt) return rc;
  bind_number(stmt.get(), 1, r.gunNum);
  bind_number(stmt.get(), 2, r.orderNum);
  bind_text(stmt.get(), 3, field_text(r.cardId));
  bind_text(stmt.get(), 4, field_text(r.startTime));
  bind_number(stmt.get(), 5, r.meterStartValue);
  return db.note(run(stmt.get()));
}

// A charge the central system refused without a transaction: nothing is
// left to report of it.
int settleRefusedOrder(const Connection& db, const OrderRecord& r) {
  int rc = SQLITE_OK;
  // Only a row still without an id is settled, so a late refusal does not touch a charge that
  // later received an id.
  SqliteStmt stmt = db.prepare(
      "UPDATE Order_Table SET payFlag = 1 WHERE cardId = ? COLLATE NOCASE AND gunNum = ? AND startTime = ? AND "
      "meterStartValue = ? AND (orderNum IS NULL OR orderNum = 0);",
      &rc);
  if (!stmt) return rc;
  bind_row_key(stmt.get(), 1, r);
  return db.note(run(stmt.get()));
}

int updateOrderFourth(const Connection& db, const OrderRecord& r) {
  LOGD("第五次插入数据");
  int rc = SQLITE_OK;
  // Running values update only a row with no stop time, so they cannot overwrite the final values
  // of a stopped order.
  SqliteStmt stmt = db.prepare(
      "UPDATE Order_Table SET meterEndValue = ?, chargeTime = ?, chargeWatt = ? WHERE cardId = ? "
      "COLLATE NOCASE AND gunNum = ? AND startTime = ? AND meterStartValue = ? AND (endTime IS "
      "NULL OR endTime = '');",
      &rc);
  if (!stmt) return rc;
  bind_number(stmt.get(), 1, r.meterEndValue);
  bind_number(stmt.get(), 2, r.chargeTime);
  bind_number(stmt.get(), 3, r.chargeWatt);
  bind_row_key(stmt.get(), 4, r);
  return db.note(run(stmt.get()));
}

int count_where(const std::string& path, const char* condition) {
  // Opening here goes around open_with_table, so the table is never created; a failed open, a
  // missing table or a failed query all count as 0.
  Connection db(path);
  if (!db || !table_exists(db.get(), "Order_Table")) return 0;
  int rc = SQLITE_OK;
  std::string sql = std::string("SELECT COUNT(*) FROM Order_Table WHERE ") + condition + ";";
  SqliteStmt stmt = db.prepare(sql.c_str(), &rc);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_int(stmt.get(), 0);
}

// The rows of a table whose id an earlier build stored unsigned (a
// negative id as its 32-bit pattern) given their signed value; the number
// changed, or -1 on failure.
int sign_ids(const Connection& db, const char* table) {
  if (!table_exists(db.get(), table)) return 0;
  // An id stored between 2147483648 and 4294967295 moves down by 2^32 to its signed value; for
  // example, 4294967295 becomes -1 and 2147483648 becomes -2147483648.
  const std::string sql = std::string("UPDATE ") + table +
                          " SET orderNum = orderNum - 4294967296 WHERE orderNum BETWEEN 2147483648 AND 4294967295;";
  if (db.exec(sql.c_str()) != SQLITE_OK) return -1;
  return sqlite3_changes(db.get());
}

// Both tables' ids signed in one transaction; false when it did not run
// (the next open tries again).
bool sign_stored_ids(const Connection& db) {
  // Both tables are converted in one transaction, so either both change or neither does.
  if (db.exec("BEGIN IMMEDIATE;") != SQLITE_OK) return false;
  const int orders = sign_ids(db, "Order_Table");
  const int extraIds = orders < 0 ? -1 : sign_ids(db, "Extra_Id_Table");
  if (extraIds < 0 || db.exec("COMMIT;") != SQLITE_OK) {
    sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    LOGD("[OrderDB] the stored transactionIds were not checked for their sign now");
    return false;
  }
  // Both counts are nonnegative here, so the sum is positive only when some row changed.
  if (orders + extraIds > 0) {
    LOGI("[OrderDB] negative transactionIds an earlier build stored unsigned are signed now: %d orders, %d extra ids",
         orders, extraIds);
  }
  return true;
}

// Opens, then creates the table when missing and signs the ids an earlier
// build stored unsigned, once; rc set on failure.
std::optional<Connection> open_with_table(const std::string& path, std::atomic<bool>& idsSigned, int& rc) {
  std::optional<Connection> db(std::in_place, path);
  if (!*db) {
    rc = SQLITE_CANTOPEN;
    return std::nullopt;
  }
  rc = db->ensure_table();
  if (rc != SQLITE_OK) return std::nullopt;
  // The flag is set only after a conversion commits, so a failed one runs again on a later open.
  // If two threads both run it, the second finds no id left in the range and changes nothing.
  if (!idsSigned.load() && sign_stored_ids(*db)) idsSigned.store(true);
  return db;
}

// Every row of a query over kRowColumns; false when it failed (rc).
bool read_rows(const Connection& db, const std::string& sql, std::vector<OrderRow>& rows, int& rc) {
  SqliteStmt stmt = db.prepare(sql.c_str(), &rc);
  if (!stmt) return false;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) rows.push_back(read_row(stmt.get()));
  rc = db.note(rc == SQLITE_DONE ? SQLITE_OK : rc);
  return rc == SQLITE_OK;
}

bool read_extra_ids(const Connection& db, std::vector<ExtraIdRow>& ids, int& rc) {
  // A missing table means no extra ids, not an error.
  if (!table_exists(db.get(), "Extra_Id_Table")) return true;
  SqliteStmt stmt = db.prepare(
      "SELECT gunNum, orderNum, cardId, startTime, meterStartValue FROM Extra_Id_Table ORDER BY rowid;", &rc);
  if (!stmt) return false;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    ExtraIdRow id;
    id.gunNum = static_cast<uint8_t>(sqlite3_column_int(stmt.get(), 0));
    id.orderNum = column_id(stmt.get(), 1);
    id.cardId = column_text(stmt.get(), 2);
    id.startTime = column_text(stmt.get(), 3);
    id.meterStartValue = column_u32(stmt.get(), 4);
    ids.push_back(std::move(id));
  }
  rc = db.note(rc == SQLITE_DONE ? SQLITE_OK : rc);
  return rc == SQLITE_OK;
}

}  // namespace

bool OrderKey::same_order(const OrderKey& other) const {
  // Cards compare case-insensitively, like NOCASE in the SQL. When both keys carry a start time,
  // the start time and starting meter decide. Otherwise only an equal nonzero orderNum does, so
  // two keys with neither never match.
  if (gunNum != other.gunNum || strcasecmp(cardId.c_str(), other.cardId.c_str()) != 0) return false;
  if (!startTime.empty() && !other.startTime.empty()) {
    return startTime == other.startTime && meterStartValue == other.meterStartValue;
  }
  return orderNum != 0 && orderNum == other.orderNum;
}

OrderKey key_of(const OrderRecord& record) {
  return OrderKey{record.gunNum, std::string(field_text(record.cardId)), std::string(field_text(record.startTime)),
                  record.meterStartValue, record.orderNum};
}

OrderStore::OrderStore(std::string platformPath) : path_(std::move(platformPath)) {}

int OrderStore::apply(const OrderRecord& record) {
  int rc = SQLITE_OK;
  std::optional<Connection> db = open_with_table(path_, idsSigned_, rc);
  if (!db) return rc;
  // A step value that matches no case falls through and returns OK without changing anything.
  switch (static_cast<OrderStep>(record.step)) {
    case OrderStep::Open: return insertOrder(*db, record);
    case OrderStep::TransactionId: return updateOrderFirst(*db, record);
    case OrderStep::StopData: return updateOrderSecond(*db, record);
    case OrderStep::StopReported: return updateOrderThird(*db, record);
    case OrderStep::RunningValues: return updateOrderFourth(*db, record);
    case OrderStep::ExtraId: return insertExtraId(*db, record);
    case OrderStep::Refused: return settleRefusedOrder(*db, record);
  }
  return SQLITE_OK;
}

int OrderStore::finalize_reboot_orders(const std::string& endTime, uint16_t stopReason,
                                       std::span<const std::optional<uint32_t>> meterAtRestart) {
  int rc = SQLITE_OK;
  std::optional<Connection> db = open_with_table(path_, idsSigned_, rc);
  // The result is the number of rows closed, or -1 when the store cannot be opened or the update
  // fails.
  if (!db) return -1;
  // Never below what was saved, what the order started at, or what its
  // meter reads now: energy is never under-reported.
  constexpr const char* kEnd =
      "MAX(COALESCE(meterEndValue, 0), COALESCE(meterStartValue, 0), "
      "CASE gunNum WHEN 1 THEN COALESCE(?3, 0) WHEN 2 THEN COALESCE(?4, 0) ELSE 0 END)";
  // chargeWatt is the chosen end reading minus the start. Example: start 1000, saved end 1200 and
  // gun 1 reading 1350 give meterEndValue 1350 and chargeWatt 350.
  const std::string sql = std::string("UPDATE Order_Table SET endTime = ?1, stopReason = ?2, meterEndValue = ") +
                          kEnd + ", chargeWatt = " + kEnd + " - COALESCE(meterStartValue, 0) WHERE " +
                          kLeftOpen + ";";
  SqliteStmt stmt = db->prepare(sql.c_str(), &rc);
  if (!stmt) return -1;
  bind_text(stmt.get(), 1, endTime);
  bind_number(stmt.get(), 2, stopReason);
  // Only guns 1 and 2 have a parameter; a reading that is absent, or a span too short, leaves ?3
  // or ?4 unbound, so it is NULL and COALESCE makes it 0.
  for (size_t gun = 0; gun < 2; ++gun) {
    if (gun < meterAtRestart.size() && meterAtRestart[gun]) {
      bind_number(stmt.get(), static_cast<int>(gun) + 3, *meterAtRestart[gun]);
    }
  }
  if (db->note(run(stmt.get())) != SQLITE_OK) return -1;
  return sqlite3_changes(db->get());
}

std::vector<uint8_t> OrderStore::guns_with_open_orders() {
  std::vector<uint8_t> guns;
  Connection db(path_);
  // The table is never created here, and any failure gives an empty list rather than an error.
  if (!db || !table_exists(db.get(), "Order_Table")) return guns;
  int rc = SQLITE_OK;
  const std::string sql = std::string("SELECT DISTINCT gunNum FROM Order_Table WHERE ") + kLeftOpen +
                          " ORDER BY gunNum;";
  SqliteStmt stmt = db.prepare(sql.c_str(), &rc);
  if (!stmt) return guns;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    guns.push_back(static_cast<uint8_t>(sqlite3_column_int(stmt.get(), 0)));
  }
  return guns;
}

std::optional<OrderRow> OrderStore::find(const OrderKey& key, int& rc) {
  std::optional<Connection> db = open_with_table(path_, idsSigned_, rc);
  if (!db) return std::nullopt;
  // With a start time, the start time and starting meter choose the row, and otherwise orderNum
  // does, as in OrderKey::same_order; only the oldest match is returned.
  const bool byStart = !key.startTime.empty();
  const std::string sql = std::string("SELECT ") + kRowColumns +
                          " FROM Order_Table WHERE gunNum = ?1 AND cardId = ?2 COLLATE NOCASE AND " +
                          (byStart ? "startTime = ?3 AND meterStartValue = ?4" : "orderNum = ?5") +
                          " ORDER BY rowid LIMIT 1;";
  SqliteStmt stmt = db->prepare(sql.c_str(), &rc);
  if (!stmt) return std::nullopt;
  bind_number(stmt.get(), 1, key.gunNum);
  bind_text(stmt.get(), 2, key.cardId);
  if (byStart) {
    bind_text(stmt.get(), 3, key.startTime);
    bind_number(stmt.get(), 4, key.meterStartValue);
  } else {
    bind_number(stmt.get(), 5, key.orderNum);
  }
  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    rc = SQLITE_OK;
    return read_row(stmt.get());
  }
  // When no row matches, rc is left OK, so a caller tells not found apart from failure by rc.
  rc = db->note(rc == SQLITE_DONE ? SQLITE_OK : rc);
  return std::nullopt;
}

std::optional<UnreportedOrders> OrderStore::unreported(int& rc) {
  std::optional<Connection> db = open_with_table(path_, idsSigned_, rc);
  if (!db) return std::nullopt;
  // One read transaction: both tables as one moment shows them.
  if ((rc = db->exec("BEGIN;")) != SQLITE_OK) return std::nullopt;
  UnreportedOrders found;
  const bool read = read_rows(*db,
                              std::string("SELECT ") + kRowColumns + " FROM Order_Table WHERE (" + kUnstarted +
                                  ") OR (" + kUnsettled + ") ORDER BY rowid;",
                              found.orders, rc) &&
                    read_extra_ids(*db, found.extraIds, rc);
  sqlite3_exec(db->get(), "COMMIT;", nullptr, nullptr, nullptr);
  if (!read) return std::nullopt;
  for (OrderRow& row : found.orders) {
    // A row with an id whose end meter is below its start is raised to the start, so it never
    // reports negative energy; for example, start 500 and end 0 become 500 and 500.
    if (row.orderNum != 0 && row.meterEndValue < row.meterStartValue) row.meterEndValue = row.meterStartValue;
  }
  return found;
}

int OrderStore::count_unstarted() { return count_where(path_, kUnstarted); }

int OrderStore::count_unsettled() { return count_where(path_, kUnsettled); }

std::vector<OrderRow> OrderStore::all_rows() {
  std::vector<OrderRow> rows;
  Connection db(path_);
  if (!db || !table_exists(db.get(), "Order_Table")) return rows;
  int rc = SQLITE_OK;
  std::string sql = std::string("SELECT ") + kRowColumns + " FROM Order_Table ORDER BY rowid;";
  SqliteStmt stmt = db.prepare(sql.c_str(), &rc);
  if (!stmt) return rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) rows.push_back(read_row(stmt.get()));
  return rows;
}

RecordPage<OrderPageRow> read_order_page(const std::string& hostPath, const PageQuery& query) {
  RecordPage<OrderPageRow> page;
  // The callback's column indexes follow the column list passed with it.
  page.read = read_newest_rows(
      hostPath, "Order_Table",
      "orderNum, gunNum, cardId, startTime, endTime, chargeTime, chargeWatt, chargeCost, payFlag, stopReason", query,
      page.total, [&page](sqlite3_stmt* stmt) {
        page.rows.push_back(OrderPageRow{page_int_column(stmt, 0), page_int_column(stmt, 1),
                                         page_text_column(stmt, 2), page_text_column(stmt, 3),
                                         page_text_column(stmt, 4), page_int_column(stmt, 5),
                                         page_int_column(stmt, 6), page_int_column(stmt, 7),
                                         page_int_column(stmt, 8), page_int_column(stmt, 9)});
      });
  return page;
}

OrderStore& station_order_store() {
  // The store is built once, on the first call, even when several threads make that call together.
  static OrderStore store;
  return store;
}

int Order_Sqlite(const OrderRecord& record) {
  int rc = station_order_store().apply(record);
  // Only a failure to open maps to 1; OK stays 0 and every other SQLite code passes through
  // unchanged.
  return rc == SQLITE_CANTOPEN ? 1 : rc;
}

int finalizeRebootOrders(const char* endTime, uint16_t stopReason,
                         std::span<const std::optional<uint32_t>> meterAtRestart) {
  // A null endTime is stored as an empty string.
  return station_order_store().finalize_reboot_orders(endTime != nullptr ? endTime : "", stopReason,
                                                      meterAtRestart);
}

int countUnstartedOrders() { return station_order_store().count_unstarted(); }

int countUnsettledOrders() { return station_order_store().count_unsettled(); }
