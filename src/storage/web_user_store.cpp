/*
 * Keeps the web console's accounts in an SQLite table and opens the file afresh on every call
 * through open_users. When the table is missing, open_users creates it, and if a damaged copy of
 * the file lies beside it, also creates the Web_User_Reset mark in the same transaction. The
 * public methods then read or write single rows with bound statements. needs_new_passwords reports
 * whether the mark holds a row, and set_new_passwords writes the new rows and drops the mark
 * together, so the mark goes only once the passwords are stored.
 */
#include "storage/web_user_store.h"

#include <filesystem>
#include <system_error>

#include "core/logger.h"
#include "host/sandbox.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

// userName is the primary key, so each user has at most one row and find reads at most one.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS Web_User_Table (userName TEXT PRIMARY KEY, role TEXT NOT NULL, "
    "salt TEXT NOT NULL, iterations INTEGER NOT NULL, hash TEXT NOT NULL);";
// One row while the accounts need new passwords.
constexpr const char* kCreateMark =
    "CREATE TABLE IF NOT EXISTS Web_User_Reset (since TEXT); "
    "INSERT INTO Web_User_Reset (since) VALUES (datetime('now'));";
// Used by save: a row for an existing user is replaced whole, so its role, salt, iterations and
// hash change together.
constexpr const char* kInsertRow =
    "INSERT OR REPLACE INTO Web_User_Table (userName, role, salt, iterations, hash) "
    "VALUES (?, ?, ?, ?, ?);";
// Used by add_if_missing and for the others in set_new_passwords: an existing user's row, and its
// password, stays untouched.
constexpr const char* kInsertMissingRow =
    "INSERT OR IGNORE INTO Web_User_Table (userName, role, salt, iterations, hash) "
    "VALUES (?, ?, ?, ?, ?);";

// True when a damaged copy of the file is kept beside it.
bool damaged_copy_beside(const std::string& platformPath) {
  // Damaged copies are sought by name in the file's own directory, after the path is turned into a
  // host path: for web_users.db, any entry named web_users.db.damaged-<anything> counts.
  const std::filesystem::path file(host::platform_path(platformPath));
  const std::string prefix = file.filename().string() + ".damaged-";
  std::error_code error;
  // With the error_code overload, a directory that cannot be read gives an empty iteration, so the
  // answer is then false and no mark is made.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

SqliteDb open_users(const std::string& path) {
  SqliteDb db = open_store_file(
      path.c_str(), {.privateFile = true,
                     .freshMeaning = "the console takes no log-in but the one that sets new passwords"});
  if (!db) return nullptr;
  // An existing table ends the check here, so a damaged copy found on a later start does not set
  // the mark again, and the mark that set_new_passwords drops stays dropped.
  if (table_exists(db.get(), "Web_User_Table")) return db;
  // A new table: the first start, or a file started afresh after damage,
  // whose accounts must get new passwords before any log-in.
  const bool afterDamage = damaged_copy_beside(path);
  int rc = exec(db.get(), "BEGIN IMMEDIATE;");
  if (rc == SQLITE_OK) rc = exec(db.get(), kCreateTable);
  if (rc == SQLITE_OK && afterDamage) rc = exec(db.get(), kCreateMark);
  if (rc == SQLITE_OK) rc = exec(db.get(), "COMMIT;");
  if (rc != SQLITE_OK) {
    LOGE("web user table cannot be created in %s: %s", path.c_str(), sqlite3_errmsg(db.get()));
    // After the rollback the caller gets no connection and fails; the next call tries to create
    // the table again.
    exec(db.get(), "ROLLBACK;");
    note_store_result(path.c_str(), rc);
    return nullptr;
  }
  if (afterDamage) {
    LOGE("%s was started afresh after damage: the console's accounts need new passwords", path.c_str());
  }
  return db;
}

void bind_row(sqlite3_stmt* stmt, const WebUserRow& row) {
  // SQLITE_TRANSIENT makes SQLite copy each text, so the row's strings need not outlive the
  // statement.
  sqlite3_bind_text(stmt, 1, row.userName.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, row.role.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, row.salt.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 4, row.iterations);
  sqlite3_bind_text(stmt, 5, row.hash.c_str(), -1, SQLITE_TRANSIENT);
}

// Runs one row statement; SQLite's code.
int write_row(sqlite3* db, const WebUserRow& row, const char* sql) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql, &rc);
  if (!stmt) return rc;
  bind_row(stmt.get(), row);
  rc = sqlite3_step(stmt.get());
  // SQLITE_DONE, the normal end of an INSERT, is turned into SQLITE_OK so callers test for a
  // single success code.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

WebUserStore::WebUserStore(std::string platformPath) : path_(std::move(platformPath)) {}

WebUserLookup WebUserStore::find(std::string_view userName, WebUserRow& out) const {
  SqliteDb db = open_users(path_);
  if (!db) return WebUserLookup::Failed;
  SqliteStmt stmt = prepare_statement(
      db.get(), "SELECT userName, role, salt, iterations, hash FROM Web_User_Table WHERE userName = ?;");
  if (!stmt) return WebUserLookup::Failed;
  // The name is bound with its explicit length, so a string_view that is not NUL-terminated is
  // read correctly.
  sqlite3_bind_text(stmt.get(), 1, userName.data(), static_cast<int>(userName.size()),
                    SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  // No row means the user is unknown; this is neither logged nor reported as a store failure.
  if (rc == SQLITE_DONE) return WebUserLookup::Missing;
  if (rc != SQLITE_ROW) {
    LOGE("web user lookup failed: %s", sqlite3_errmsg(db.get()));
    note_store_result(path_.c_str(), rc);
    return WebUserLookup::Failed;
  }
  out.userName = column_text(stmt.get(), 0);
  out.role = column_text(stmt.get(), 1);
  out.salt = column_text(stmt.get(), 2);
  out.iterations = static_cast<uint32_t>(sqlite3_column_int64(stmt.get(), 3));
  out.hash = column_text(stmt.get(), 4);
  return WebUserLookup::Found;
}

bool WebUserStore::write(const WebUserRow& row, const char* sql) const {
  SqliteDb db = open_users(path_);
  if (!db) return false;
  int rc = write_row(db.get(), row, sql);
  if (rc != SQLITE_OK) {
    LOGE("web user %s not stored: %s", row.userName.c_str(), sqlite3_errmsg(db.get()));
    note_store_result(path_.c_str(), rc);
    return false;
  }
  return true;
}

bool WebUserStore::save(const WebUserRow& row) const { return write(row, kInsertRow); }

// Under INSERT OR IGNORE an existing row also counts as success, which is why true means the user
// has a row afterwards.
bool WebUserStore::add_if_missing(const WebUserRow& row) const { return write(row, kInsertMissingRow); }

std::optional<bool> WebUserStore::needs_new_passwords() const {
  SqliteDb db = open_users(path_);
  if (!db) return std::nullopt;
  // Without the mark table no reset is pending; the table exists only between the marking in
  // open_users and set_new_passwords.
  if (!table_exists(db.get(), "Web_User_Reset")) return false;
  SqliteStmt stmt = prepare_statement(db.get(), "SELECT COUNT(*) FROM Web_User_Reset;");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int(stmt.get(), 0) > 0;
}

bool WebUserStore::set_new_passwords(const WebUserRow& row, const WebUserRow* others, size_t count) const {
  SqliteDb db = open_users(path_);
  if (!db) return false;
  int rc = exec(db.get(), "BEGIN IMMEDIATE;");
  if (rc == SQLITE_OK) rc = write_row(db.get(), row, kInsertRow);
  // Stops at the first failing row; `others` is read only for i below count, so it may be null
  // when count is 0.
  for (size_t i = 0; i < count && rc == SQLITE_OK; ++i) rc = write_row(db.get(), others[i], kInsertMissingRow);
  // The mark is dropped inside the same transaction, so when any row fails everything rolls back
  // and the accounts still need new passwords.
  if (rc == SQLITE_OK) rc = exec(db.get(), "DROP TABLE IF EXISTS Web_User_Reset;");
  if (rc == SQLITE_OK) rc = exec(db.get(), "COMMIT;");
  if (rc != SQLITE_OK) {
    LOGE("new web passwords not stored: %s", sqlite3_errmsg(db.get()));
    exec(db.get(), "ROLLBACK;");
    note_store_result(path_.c_str(), rc);
    return false;
  }
  return true;
}
