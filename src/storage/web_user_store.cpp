#include "storage/web_user_store.h"

#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS Web_User_Table (userName TEXT PRIMARY KEY, role TEXT NOT NULL, "
    "salt TEXT NOT NULL, iterations INTEGER NOT NULL, hash TEXT NOT NULL);";

std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

SqliteDb open_users(const std::string& path) {
  SqliteDb db = open_store_file(
      path.c_str(), {true, "the console's accounts have their default passwords again"});
  if (!db) return nullptr;
  char* error = nullptr;
  int rc = sqlite3_exec(db.get(), kCreateTable, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    LOGE("web user table cannot be created in %s: %s", path.c_str(), error != nullptr ? error : "");
    sqlite3_free(error);
    note_store_result(path.c_str(), rc);
    return nullptr;
  }
  return db;
}

}  // namespace

WebUserStore::WebUserStore(std::string platformPath) : path_(std::move(platformPath)) {}

WebUserLookup WebUserStore::find(std::string_view userName, WebUserRow& out) const {
  SqliteDb db = open_users(path_);
  if (!db) return WebUserLookup::Failed;
  SqliteStmt stmt = prepare_statement(
      db.get(), "SELECT userName, role, salt, iterations, hash FROM Web_User_Table WHERE userName = ?;");
  if (!stmt) return WebUserLookup::Failed;
  sqlite3_bind_text(stmt.get(), 1, userName.data(), static_cast<int>(userName.size()),
                    SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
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
  SqliteStmt stmt = prepare_statement(db.get(), sql);
  if (!stmt) return false;
  sqlite3_bind_text(stmt.get(), 1, row.userName.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, row.role.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 3, row.salt.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 4, row.iterations);
  sqlite3_bind_text(stmt.get(), 5, row.hash.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    LOGE("web user %s not stored: %s", row.userName.c_str(), sqlite3_errmsg(db.get()));
    note_store_result(path_.c_str(), rc);
    return false;
  }
  return true;
}

bool WebUserStore::save(const WebUserRow& row) const {
  return write(row,
               "INSERT OR REPLACE INTO Web_User_Table (userName, role, salt, iterations, hash) "
               "VALUES (?, ?, ?, ?, ?);");
}

bool WebUserStore::add_if_missing(const WebUserRow& row) const {
  return write(row,
               "INSERT OR IGNORE INTO Web_User_Table (userName, role, salt, iterations, hash) "
               "VALUES (?, ?, ?, ?, ?);");
}
