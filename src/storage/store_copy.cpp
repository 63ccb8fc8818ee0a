/*
 * Copies SQLite store files for archives that leave the station, and strips secrets from such
 * copies. backup_database opens an existing source read-write and a fresh destination, then copies
 * the source with SQLite's online backup in steps of 64 pages. It waits on a busy or locked source
 * for about the busy time-out, and it removes the destination file whenever the copy fails.
 * blank_configuration_secrets empties every secret column of two configuration column lists in a
 * single write transaction, then rebuilds the file with VACUUM.
 */
#include "storage/store_copy.h"

#include <unistd.h>

#include <span>

#include "storage/auth_entry.h"  // quote_identifier
#include "storage/config_columns.h"
#include "storage/sqlite_helpers.h"

namespace {

constexpr int kBackupPagesPerStep = 64;
constexpr int kBackupRetryMs = 20;
// The number of 20 ms sleeps that add up to kBusyTimeoutMs (integer division), so a busy source is
// waited for about as long as the usual busy time-out.
constexpr int kBackupRetryLimit = kBusyTimeoutMs / kBackupRetryMs;

// An existing file only; read and write, so a journal a crash left is
// rolled back as any connection would.
SqliteDb open_existing(const std::string& hostPath) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // The handle is wrapped before rc is checked: sqlite3_open_v2 can hand back a connection even
  // when it fails, and that connection must still be closed.
  SqliteDb owned(db);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return owned;
}

// Runs one UPDATE per secret column, so one missing column does not stop the others. A table that
// table_exists does not report as 1 has nothing to blank and counts as success.
int blank_secret_columns(sqlite3* db, std::span<const ConfigColumn> columns) {
  const char* table = table_of(columns);
  if (table == nullptr || table_exists(db, table) != 1) return SQLITE_OK;
  for (const ConfigColumn& column : columns) {
    if (!column.secret) continue;
    const std::string sql =
        "UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column.name) + " = '';";
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // A copy made before the column was added has nothing to blank.
    if (rc != SQLITE_OK && std::string(sqlite3_errmsg(db)).find("no such column") == std::string::npos) {
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace

int backup_database(const std::string& sourceHostPath, const std::string& destHostPath) {
  SqliteDb source = open_existing(sourceHostPath);
  if (!source) return SQLITE_CANTOPEN;
  // Starts as SQLITE_CANTOPEN, so a destination that open_database cannot open yields that code.
  int rc = SQLITE_CANTOPEN;
  {
    SqliteDb dest = open_database(destHostPath.c_str());
    if (dest) {
      // A failed init leaves its error on the destination connection, so the code is read from
      // there.
      sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", source.get(), "main");
      if (backup == nullptr) {
        rc = sqlite3_errcode(dest.get());
      } else {
        int retries = 0;
        // SQLITE_OK means more pages remain, and BUSY or LOCKED sleep 20 ms and try the step
        // again. DONE or any other code ends the loop. retries counts every busy step over the
        // whole copy, not just consecutive ones.
        do {
          rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
          if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (++retries > kBackupRetryLimit) break;
            sqlite3_sleep(kBackupRetryMs);
          }
        } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
        // finish is always called so that the backup's resources are released. Its code replaces
        // only DONE, so an earlier step error is kept.
        const int finished = sqlite3_backup_finish(backup);
        if (rc == SQLITE_DONE) rc = finished;
        // A standalone file: no write-ahead log beside the copy.
        if (rc == SQLITE_OK) rc = sqlite3_exec(dest.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
      }
    }
  }
  // Any failure removes the destination, whether the failure is a half-written copy or a
  // journal-mode change that did not take.
  if (rc != SQLITE_OK) ::unlink(destHostPath.c_str());
  return rc;
}

int blank_configuration_secrets(const std::string& hostPath) {
  // open_database is used rather than open_store_file, so a damaged copy is not moved aside here.
  SqliteDb db = open_database(hostPath.c_str());
  if (!db) return SQLITE_CANTOPEN;
  // Both column lists are blanked inside one transaction, so a failure in either rolls back both.
  int rc = begin_write(db.get());
  if (rc == SQLITE_OK) rc = blank_secret_columns(db.get(), storage_schema_columns);
  if (rc == SQLITE_OK) rc = blank_secret_columns(db.get(), OcppConfigurationColumns);
  if (rc == SQLITE_OK) rc = commit_write(db.get());
  if (rc != SQLITE_OK) {
    rollback_write(db.get());
    return rc;
  }
  // VACUUM cannot run inside a transaction, so it follows the commit. If it fails, its code is
  // returned, but the blanked values stay committed.
  return sqlite3_exec(db.get(), "VACUUM;", nullptr, nullptr, nullptr);
}
