/*
 * Keeps file-transfer requests (upload, download, display download) in three tables of the
 * transfer store file, and keeps two marker tables alongside them. Storing a request deletes every
 * row of its table and inserts the new one in one transaction, with a row id above any the table
 * has held. Readers take the newest row together with its bookkeeping columns (attempts, earliest
 * next attempt, running flag), and later calls update or delete that row by its id. Every call
 * opens its own private-file connection through open_store_file, creates a request table on
 * demand, and passes failures to note_store_result so that a damaged file is checked whole at its
 * next open. redact_transfer_locations rewrites the locations in a copy of the file.
 */
#include "storage/transfer_store.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/auth_entry.h"  // begin_write, commit_write, rollback_write
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

// insert takes the row id as its first parameter, then the request's values in the order
// bind_request binds them.
struct TableLayout {
  const char* name;
  const char* create;  // "CREATE TABLE IF NOT EXISTS <name> (...)"
  const char* insert;
};

// Indexed by TransferTable's value through layout_of, so the order must match the enum and
// kRequestColumns: upload, download, display download.
constexpr TableLayout kLayouts[] = {
    {"Update_File_Url_Table",
     "CREATE TABLE IF NOT EXISTS Update_File_Url_Table (Location TEXT NOT NULL, Retries INT NULL, "
     "Retry_Interval INT NULL, startTime TEXT NOT NULL,stopTime TEXT NULL);",
     "INSERT INTO Update_File_Url_Table (rowid, Location, Retries, Retry_Interval, startTime, stopTime) VALUES "
     "(?, ?, ?, ?, ?, ?);"},
    {"Downloaded_Url_Table",
     "CREATE TABLE IF NOT EXISTS Downloaded_Url_Table (Location TEXT NOT NULL, Retries INT NULL, "
     "Retry_Interval INT NULL, Time TEXT NOT NULL);",
     "INSERT INTO Downloaded_Url_Table (rowid, Location, Retries, Retry_Interval, Time) VALUES (?, ?, ?, ?, ?);"},
    {"Downloaded_Disp_Url_Table", "CREATE TABLE IF NOT EXISTS Downloaded_Disp_Url_Table (Location TEXT NOT NULL);",
     "INSERT INTO Downloaded_Disp_Url_Table (rowid, Location) VALUES (?, ?);"},
};

const TableLayout& layout_of(TransferTable table) { return kLayouts[static_cast<uint32_t>(table)]; }

// Columns added to every request table after its declaration: the
// attempts started, the earliest next one (station-clock seconds) and
// whether an attempt started on the row has not ended.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"Attempts", "Attempts INT NOT NULL DEFAULT 0"},
    {"Not_Before", "Not_Before INT NOT NULL DEFAULT 0"},
    {"Running", "Running INT NOT NULL DEFAULT 0"},
};

// Marker tables carry no requests, so they need no insert statement.
struct MarkerLayout {
  const char* name;
  const char* create;
};

// Any marker other than UpdateLog maps to Board_Upgrade_Success.
const MarkerLayout& marker_of(TransferMarker marker) {
  static constexpr MarkerLayout kMarkers[] = {
      {"UPdate_log",
       "CREATE TABLE IF NOT EXISTS UPdate_log ( id           INTEGER PRIMARY KEY AUTOINCREMENT, filename     "
       "TEXT    NOT NULL, timestamp    TEXT    NOT NULL, status       TEXT    NOT NULL);"},
      {"Board_Upgrade_Success",
       "CREATE TABLE IF NOT EXISTS Board_Upgrade_Success (id INTEGER PRIMARY KEY AUTOINCREMENT,timestamp TEXT NOT "
       "NULL DEFAULT CURRENT_TIMESTAMP,status TEXT NOT NULL);"},
  };
  return kMarkers[marker == TransferMarker::UpdateLog ? 0 : 1];
}

constexpr size_t kTimeTextMax = 29;  // the record's char[30]

// Each operation opens and closes its own connection, so a damaged file is moved aside before the
// operation runs.
SqliteDb open_transfer_db() {
  StoreFileOptions options;
  options.privateFile = true;  // locations may carry FTP credentials
  return open_store_file(kUpdateFirmwareDbPath, options);
}

std::string delete_all_statement(const TableLayout& layout) {
  return std::string("DELETE FROM ") + layout.name + ";";
}

// Rows of the table, or -1 ("Failed to prepare statement: %s").
int get_record_count(sqlite3* db, const TableLayout& layout) {
  // A failed step also gives -1, but only a failed prepare is logged.
  const std::string sql = std::string("SELECT COUNT(*) FROM ") + layout.name + ";";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  if (!stmt) {
    LOGI("Failed to prepare statement: %s", sqlite3_errmsg(db));
    return -1;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(stmt.get(), 0);
}

// The table as its declaration makes it, with the added columns.
int create_request_table(sqlite3* db, const TableLayout& layout) {
  // IF NOT EXISTS leaves an existing table as it is, so the loop below adds whichever bookkeeping
  // columns that table lacks.
  int rc = sqlite3_exec(db, layout.create, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Each column is checked first, so a table that already has all three runs no ALTER.
  for (const auto& [name, declaration] : kAddedColumns) {
    if (column_exists(db, layout.name, name)) continue;
    const std::string add = std::string("ALTER TABLE ") + layout.name + " ADD COLUMN " + declaration + ";";
    rc = sqlite3_exec(db, add.c_str(), nullptr, nullptr, nullptr);
    // Another connection may have added it meanwhile.
    if (rc != SQLITE_OK && !column_exists(db, layout.name, name)) return rc;
  }
  return SQLITE_OK;
}

// Binds the row id and the request's values in the insert's order.
int bind_request(sqlite3_stmt* stmt, int64_t rowId, const Curl_Msgs& request) {
  // Parameter 1 is always the row id. A download fills parameters 2 to 5, an upload 2 to 6, and a
  // display download only 2, matching the placeholders of each table's insert.
  int rc = sqlite3_bind_int64(stmt, 1, rowId);
  if (rc != SQLITE_OK) return rc;
  if (const auto* d = std::get_if<DownloadConfig>(&request)) {
    rc = bind_text(stmt, 2, d->location);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, d->retries);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 4, d->retryInterval);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 5, d->retrieveDate);
    return rc;
  }
  if (const auto* u = std::get_if<UploadConfig>(&request)) {
    rc = bind_text(stmt, 2, u->location);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, u->retries);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 4, u->retryInterval);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 5, u->startTime);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 6, u->stopTime);
    return rc;
  }
  // Otherwise the request must hold a DispDownloadConfig.
  return bind_text(stmt, 2, std::get<DispDownloadConfig>(request).location);
}

// A row id above every row's: the row a transfer is working on keeps its
// id, so a newer request is never taken for it.
int64_t next_row_id(sqlite3* db, const TableLayout& layout) {
  // For example, rows 3 and 7 give 8, and an empty table gives 1. Any failure gives -1.
  const std::string sql = std::string("SELECT IFNULL(MAX(rowid), 0) + 1 FROM ") + layout.name + ";";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

// The delete of every row and the insert, in one transaction.
int replace_request(sqlite3* db, const TableLayout& layout, const Curl_Msgs& request) {
  // The count and the next id are read inside the transaction, so they belong to the same
  // transaction as the delete and insert.
  int rc = begin_write(db);
  if (rc != SQLITE_OK) return rc;
  const int count = get_record_count(db, layout);
  const int64_t rowId = next_row_id(db, layout);
  if (count < 0 || rowId < 0) {
    rollback_write(db);
    return SQLITE_ERROR;
  }
  // The id still comes from MAX(rowid) taken before the delete. For example, with one row whose id
  // is 5, the old row goes and the new one gets 6, not 1.
  if (count > 0) {
    LOGI("Table has %d records. Deleting all records...", count);
    const std::string sql = delete_all_statement(layout);
    LOGI("buff : %s", sql.c_str());
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      rollback_write(db);
      return rc;
    }
    LOGI("All records deleted.");
  } else {
    LOGI("Table has no records. Inserting new data...");
  }
  LOGI("%s", layout.insert);
  // A failed prepare leaves its code in rc, so binding and stepping are skipped and the
  // transaction is rolled back.
  SqliteStmt stmt = prepare_statement(db, layout.insert, &rc);
  if (stmt) rc = bind_request(stmt.get(), rowId, request);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt.get());
    // DONE is turned into SQLITE_OK so that the commit runs.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = commit_write(db);
  // This also covers a failed commit.
  if (rc != SQLITE_OK) rollback_write(db);
  return rc;
}

// Returns 0 when the request is stored, -1 when the file cannot be opened, and 1 when the table or
// the write fails.
int store_request(TransferTable table, const Curl_Msgs& request) {
  SqliteDb db = open_transfer_db();
  if (!db) return -1;
  LOGI("Opened database successfully");
  const TableLayout& layout = layout_of(table);
  int rc = create_request_table(db.get(), layout);
  if (rc == SQLITE_OK) rc = replace_request(db.get(), layout, request);
  if (rc != SQLITE_OK) {
    // A damage code here makes the next open check the whole file.
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("The %s request was not stored: %s", layout.name, sqlite3_errmsg(db.get()));
    return 1;
  }
  LOGI("Data inserted successfully");
  return 0;
}

// The stored value is cut to 32 bits. For example, -1 becomes 4294967295.
uint32_t column_u32(sqlite3_stmt* stmt, int column) {
  return static_cast<uint32_t>(sqlite3_column_int64(stmt, column));
}

// Texts longer than 29 characters keep only their first 29, so they fit the request's char[30]
// with its terminator.
std::string time_text(sqlite3_stmt* stmt, int column) {
  std::string text = column_text(stmt, column);
  if (text.size() > kTimeTextMax) text.resize(kTimeTextMax);
  return text;
}

// The columns a row is read by: its bookkeeping, then (from column
// kFirstRequestColumn) the request's.
constexpr int kFirstRequestColumn = 4;
// For a download, the result is "SELECT rowid, Attempts, Not_Before, Running, Location, Retries,
// Retry_Interval, Time FROM Downloaded_Url_Table ORDER BY rowid DESC LIMIT 1;".
std::string select_newest(TransferTable table) {
  // Indexed by TransferTable like kLayouts. The column order must match what read_request reads
  // from column 4 onward.
  static constexpr const char* kRequestColumns[] = {
      "Location, Retries, Retry_Interval, startTime, stopTime",  // Upload
      "Location, Retries, Retry_Interval, Time",                 // Download
      "Location",                                                 // DisplayDownload
  };
  return std::string("SELECT rowid, Attempts, Not_Before, Running, ") +
         kRequestColumns[static_cast<uint32_t>(table)] + " FROM " + layout_of(table).name +
         " ORDER BY rowid DESC LIMIT 1;";
}

// The request of a row read by select_newest.
Curl_Msgs read_request(TransferTable table, sqlite3_stmt* stmt) {
  // Request columns start at 4, after rowid, Attempts, Not_Before and Running.
  constexpr int c = kFirstRequestColumn;
  switch (table) {
    case TransferTable::Download: {
      DownloadConfig d;
      d.location = column_text(stmt, c);
      d.retries = column_u32(stmt, c + 1);
      d.retryInterval = column_u32(stmt, c + 2);
      d.retrieveDate = time_text(stmt, c + 3);
      return d;
    }
    case TransferTable::DisplayDownload: {
      DispDownloadConfig d;
      d.location = column_text(stmt, c);
      LOGI("Download - Location: %s", url_for_log(d.location).c_str());
      return d;
    }
    // Upload leaves the switch, so the code after it builds an UploadConfig for this case and for
    // any value not listed.
    case TransferTable::Upload:
      break;
  }
  UploadConfig u;
  u.location = column_text(stmt, c);
  u.retries = column_u32(stmt, c + 1);
  u.retryInterval = column_u32(stmt, c + 2);
  u.startTime = time_text(stmt, c + 3);
  u.stopTime = time_text(stmt, c + 4);
  return u;
}

// Runs an update of one row: 1 when it changed the row, 0 when the row is
// gone, -1 on failure.
int update_row(TransferTable table, const std::string& setClause, int64_t rowId, std::optional<int64_t> value) {
  SqliteDb db = open_transfer_db();
  if (!db) return -1;
  // setClause may use ?2, which is bound only when value is given. defer_transfer uses it for
  // Not_Before.
  const std::string sql = std::string("UPDATE ") + layout_of(table).name + " SET " + setClause + " WHERE rowid = ?1;";
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db.get(), sql.c_str(), &rc);
  if (stmt) rc = sqlite3_bind_int64(stmt.get(), 1, rowId);
  if (rc == SQLITE_OK && value) rc = sqlite3_bind_int64(stmt.get(), 2, *value);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  // rc carries any prepare or bind failure too, so every failure path ends here.
  if (rc != SQLITE_DONE) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("Row %lld of %s not updated: %s", static_cast<long long>(rowId), layout_of(table).name,
         sqlite3_errmsg(db.get()));
    return -1;
  }
  // sqlite3_changes counts the rows this UPDATE changed. It is 0 when the row id no longer exists,
  // for example after a newer request replaced the row.
  return sqlite3_changes(db.get()) > 0 ? 1 : 0;
}

}  // namespace

const char* transfer_table_name(TransferTable table) { return layout_of(table).name; }

// Returns store_request's 0, 1 or -1.
int Downloaded_Firmware_Sqlite(const DownloadConfig& request) {
  return store_request(TransferTable::Download, request);
}

int Downloaded_Firmware_Disp_Sqlite(const DispDownloadConfig& request) {
  LOGD("data_msgs->location: %s", url_for_log(request.location).c_str());
  return store_request(TransferTable::DisplayDownload, request);
}

int Update_File_Sqlite(const UploadConfig& request) { return store_request(TransferTable::Upload, request); }

// Returns 0 with out filled, 1 when the table has no row, and -1 on failure. Creating the table
// first makes a table that was never written read as empty, not as an error.
int pending_transfer(TransferTable table, StoredTransfer& out) {
  const TableLayout& layout = layout_of(table);
  SqliteDb db = open_transfer_db();
  if (!db) {
    LOGI("Can't open database: %s", kUpdateFirmwareDbPath);
    return -1;
  }
  if (int rc = create_request_table(db.get(), layout); rc != SQLITE_OK) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGI("Error creating table %s: %s", layout.name, sqlite3_errmsg(db.get()));
    return -1;
  }
  // The newest row: the writers keep one, and it is the latest request.
  SqliteStmt stmt = prepare_statement(db.get(), select_newest(table).c_str());
  if (!stmt) {
    LOGI("Failed to prepare statement: %s", sqlite3_errmsg(db.get()));
    return -1;
  }
  const int rc = sqlite3_step(stmt.get());
  // No row means no pending request.
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGI("Error getting record count for table %s: %s", layout.name, sqlite3_errmsg(db.get()));
    return -1;
  }
  LOGI("Table '%s' is not empty. Fetching data... ", layout.name);
  // out is assigned only once the whole StoredTransfer is built, so a failed allocation leaves it
  // unchanged.
  try {
    // The fields are the row id, attempts, the earliest next attempt, a running flag (any non-zero
    // value means true), and the request.
    out = StoredTransfer{sqlite3_column_int64(stmt.get(), 0), column_u32(stmt.get(), 1),
                         sqlite3_column_int64(stmt.get(), 2), sqlite3_column_int(stmt.get(), 3) != 0,
                         read_request(table, stmt.get())};
  } catch (const std::bad_alloc&) {
    LOGI("Memory allocation failed");
    return -1;
  }
  return 0;
}

int Update_Firmware_is_table_empty(TransferTable table, std::unique_ptr<Curl_Msgs>& request) {
  // Reset first, so request is null on every non-zero return, including 1 for an empty table.
  request.reset();
  StoredTransfer stored;
  const int rc = pending_transfer(table, stored);
  if (rc != 0) return rc;
  try {
    request = std::make_unique<Curl_Msgs>(std::move(stored.request));
  } catch (const std::bad_alloc&) {
    LOGI("Memory allocation failed");
    return -1;
  }
  return 0;
}

// Marks the start of an attempt. Returns update_row's 1 (changed), 0 (row gone) or -1.
int note_transfer_attempt(TransferTable table, int64_t rowId) {
  return update_row(table, "Attempts = Attempts + 1, Running = 1", rowId, std::nullopt);
}

// Ends the attempt and sets the earliest time the next one may start.
int defer_transfer(TransferTable table, int64_t rowId, int64_t notBefore) {
  return update_row(table, "Not_Before = ?2, Running = 0", rowId, notBefore);
}

// Returns 0 also when the table or the row is already gone, 1 when the delete fails, and -1 when
// the file cannot be opened.
int clear_transfer(TransferTable table, int64_t rowId) {
  SqliteDb db = open_transfer_db();
  if (!db) return -1;
  if (!table_exists(db.get(), transfer_table_name(table))) return 0;
  const std::string sql = std::string("DELETE FROM ") + transfer_table_name(table) + " WHERE rowid = ?1;";
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db.get(), sql.c_str(), &rc);
  if (stmt) rc = sqlite3_bind_int64(stmt.get(), 1, rowId);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("Row %lld of %s not deleted: %s", static_cast<long long>(rowId), transfer_table_name(table),
         sqlite3_errmsg(db.get()));
    return 1;
  }
  return 0;
}

// Keeps the table but empties it, so next_row_id then gives 1.
int Clear_Url_Table_Sqlite(TransferTable table) {
  SqliteDb db = open_transfer_db();
  if (!db) return -1;
  if (!table_exists(db.get(), transfer_table_name(table))) return 0;
  const std::string sql = delete_all_statement(layout_of(table));
  LOGI("buff : %s", sql.c_str());
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("Rows of %s not deleted: %s", transfer_table_name(table), sqlite3_errmsg(db.get()));
    return 1;
  }
  return 0;
}

// True whenever the table exists afterwards, including when it already existed.
bool create_marker_table(TransferMarker marker) {
  const MarkerLayout& layout = marker_of(marker);
  SqliteDb db = open_transfer_db();
  if (!db) {
    LOGE("Failed to open database: %s", kUpdateFirmwareDbPath);
    return false;
  }
  if (int rc = sqlite3_exec(db.get(), layout.create, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("Failed to create %s table: %s", layout.name, sqlite3_errmsg(db.get()));
    return false;
  }
  LOGI("%s table is ready", layout.name);
  return true;
}

// Returns 0 only when the table was dropped. A missing table and a failure both give 1.
int drop_marker_table(TransferMarker marker) {
  const MarkerLayout& layout = marker_of(marker);
  SqliteDb db = open_transfer_db();
  if (!db) {
    LOGE("Failed to open database: %s", kUpdateFirmwareDbPath);
    return 1;
  }
  if (!table_exists(db.get(), layout.name)) {
    LOGI("%s table does not exist, no need to delete", layout.name);
    return 1;
  }
  const std::string sql = std::string("DROP TABLE ") + layout.name + ";";
  if (int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    note_store_result(kUpdateFirmwareDbPath, rc);
    LOGE("Failed to delete %s table: %s", layout.name, sqlite3_errmsg(db.get()));
    return 1;
  }
  LOGI("%s table deleted", layout.name);
  return 0;
}

bool marker_table_exists(TransferMarker marker) {
  SqliteDb db = open_transfer_db();
  // False both when the file cannot be opened and when table_exists gives anything other than 1.
  return db && table_exists(db.get(), marker_of(marker).name) == 1;
}

int drop_rename_log_table() { return drop_marker_table(TransferMarker::UpdateLog); }

// Works on a copy at a host path through open_database, so no damaged-file handling applies. Each
// Location is replaced with its url_for_log form inside one transaction.
int redact_transfer_locations(const std::string& hostPath) {
  SqliteDb db = open_database(hostPath.c_str());
  if (!db) return SQLITE_CANTOPEN;
  int rc = begin_write(db.get());
  // rc is checked first, so a failed begin_write skips every table, and any failure stops the loop
  // with rc still set for the rollback.
  for (const TableLayout& layout : kLayouts) {
    if (rc != SQLITE_OK) break;
    if (!table_exists(db.get(), layout.name)) continue;
    // Every row is read before any is written, so the updates never run while the select is still
    // stepping over the same table.
    std::vector<std::pair<int64_t, std::string>> rows;
    const std::string select = std::string("SELECT rowid, Location FROM ") + layout.name + ";";
    SqliteStmt stmt = prepare_statement(db.get(), select.c_str(), &rc);
    while (stmt && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(stmt.get(), 0), url_for_log(column_text(stmt.get(), 1)));
    }
    // A failed prepare leaves its code in rc and a null statement, so this break also covers it.
    if (rc != SQLITE_DONE) break;
    // DONE becomes SQLITE_OK so that the updates and the next table run.
    rc = SQLITE_OK;
    const std::string update = std::string("UPDATE ") + layout.name + " SET Location = ? WHERE rowid = ?;";
    SqliteStmt write = prepare_statement(db.get(), update.c_str(), &rc);
    for (const auto& [rowid, location] : rows) {
      // Stops at the first failed step, or at once when the update could not be prepared.
      if (!write || rc != SQLITE_OK) break;
      // The statement is reset before each reuse so that it can be bound and stepped again.
      sqlite3_reset(write.get());
      bind_text(write.get(), 1, location);
      sqlite3_bind_int64(write.get(), 2, rowid);
      rc = sqlite3_step(write.get());
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
  }
  // Commits only when every table was read and rewritten. Any other code rolls back all of them.
  if (rc == SQLITE_OK) rc = commit_write(db.get());
  if (rc != SQLITE_OK) {
    rollback_write(db.get());
    return rc;
  }
  // The old texts would stay in the freed pages otherwise.
  return sqlite3_exec(db.get(), "VACUUM;", nullptr, nullptr, nullptr);
}
