/*
 * Holds the parts the authorization stores share. It turns a statement row into an AuthEntry,
 * decides from an entry whether its idTag may charge, and runs case-insensitive select, delete and
 * upsert on a table the caller names, quoted through quote_identifier. upsert_auth_entry deletes
 * before inserting and leaves atomicity to a surrounding begin_write and commit_write or
 * rollback_write. ReadSnapshot brackets several reads in one BEGIN and COMMIT.
 */
#include "storage/auth_entry.h"

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/sqlite_helpers.h"

namespace {

std::optional<std::string> optional_text(sqlite3_stmt* stmt, int column) {
  // SQL NULL gives a null pointer and so none. The text is copied because SQLite's pointer is only
  // good until the next step.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

const char* shown(const std::optional<std::string>& text) {
  return text ? text->c_str() : "NULL";
}

// SQLITE_ROW is returned as it is, so a statement that yields a row counts as a failure here.
int step_done(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

bool entry_permits(const AuthEntry& entry) {
  // Exact, case-sensitive match: "accepted" does not permit.
  if (entry.status != "Accepted") return false;
  // An absent expiry permits; a present one permits only when isExpired gives exactly 0.
  return !entry.expiryDate || isExpired(entry.expiryDate->c_str()) == 0;
}

AuthDecision decide_authorization(const std::optional<AuthEntry>& entry) {
  if (!entry) {
    LOGI("[Authorization] IDTag record not found");
    return AuthDecision::NotFound;
  }
  if (entry->status != "Accepted") {
    LOGI("[Authorization] Status is not Accepted");
    return AuthDecision::NotAccepted;
  }
  // Status is already Accepted here, so a false from entry_permits can only come from the expiry.
  if (!entry_permits(*entry)) {
    LOGI("[Authorization] Authorization expired");
    return AuthDecision::Expired;
  }
  LOGI("[Authorization] Authorized successfully");
  return AuthDecision::Authorized;
}

AuthEntry read_auth_entry(sqlite3_stmt* stmt) {
  AuthEntry entry;
  // A NULL idTag or status becomes "", while a NULL expiryDate or parentIdTag stays absent.
  entry.idTag = optional_text(stmt, 0).value_or("");
  entry.status = optional_text(stmt, 1).value_or("");
  entry.expiryDate = optional_text(stmt, 2);
  entry.parentIdTag = optional_text(stmt, 3);
  return entry;
}

std::string quote_identifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    // Each embedded double quote is doubled, e.g. a"b becomes "a""b", so the name cannot end the
    // identifier early.
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::optional<AuthEntry> select_auth_entry(sqlite3* db, const std::string& table,
                                           const std::string& idTag, int& rc) {
  std::string sql = "SELECT idTag, status, expiryDate, parentIdTag FROM " +
                    quote_identifier(table) + " WHERE idTag = ? COLLATE NOCASE;";
  LOGI("[SQL] %s", sql.c_str());
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (!stmt) {
    LOGI("[SQL] Failed to prepare query: %s", sqlite3_errmsg(db));
    return std::nullopt;
  }
  bind_text(stmt.get(), 1, idTag);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    // A miss sets rc to SQLITE_OK, so callers tell "not found" from a failure by rc alone.
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    return std::nullopt;
  }
  rc = SQLITE_OK;
  AuthEntry entry = read_auth_entry(stmt.get());
  LOGI("[Data] status: %s", entry.status.c_str());
  LOGI("[Data] expiryDate: %s", shown(entry.expiryDate));
  LOGI("[Data] parentIdTag: %s", entry.parentIdTag ? masked_value(entry.parentIdTag->c_str()) : "NULL");
  return entry;
}

int delete_auth_entry(sqlite3* db, const std::string& table, const std::string& idTag) {
  std::string sql = "DELETE FROM " + quote_identifier(table) + " WHERE idTag = ? COLLATE NOCASE;";
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (!stmt) {
    LOGI("[insert_tag] delete prepare failed: %s", sqlite3_errmsg(db));
    return rc;
  }
  bind_text(stmt.get(), 1, idTag);
  // SQLITE_OK also when no row matched.
  if ((rc = step_done(stmt.get())) != SQLITE_OK) {
    LOGI("[insert_tag] delete failed: %s", sqlite3_errmsg(db));
  }
  return rc;
}

int upsert_auth_entry(sqlite3* db, const std::string& table, const AuthEntry& entry) {
  // Deleting first, ignoring case, lets the insert store the new letter case. Without it, the ON
  // CONFLICT update would keep the old idTag text.
  if (int rc = delete_auth_entry(db, table, entry.idTag); rc != SQLITE_OK) return rc;
  const bool expiry = entry.expiryDate.has_value();
  const bool parent = entry.parentIdTag.has_value();
  // Optional columns are named and bound only when present. With the expiry absent and the parent
  // present, this gives "(idTag, status, parentIdTag) VALUES (?, ?, ?)", and the parent binds at
  // index 3. After the delete, an omitted column is NULL.
  std::string sql = "INSERT INTO " + quote_identifier(table) + " (idTag, status" +
                    (expiry ? ", expiryDate" : "") + (parent ? ", parentIdTag" : "") +
                    ") VALUES (?, ?" + (expiry ? ", ?" : "") + (parent ? ", ?" : "") +
                    ") ON CONFLICT(idTag) DO UPDATE SET status=excluded.status" +
                    (expiry ? ", expiryDate=excluded.expiryDate" : "") +
                    (parent ? ", parentIdTag=excluded.parentIdTag" : "") + ";";
  LOGI("[insert_tag] ➜ SQL: %s", sql.c_str());
  LOGI("[insert_tag] ➜ 参数: tag=%s, status=%s, expiryDate=%s, parentIdTag=%s",
       masked_value(entry.idTag.c_str()), entry.status.c_str(), shown(entry.expiryDate),
       entry.parentIdTag ? masked_value(entry.parentIdTag->c_str()) : "NULL");
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (!stmt) {
    LOGI("[insert_tag] Failed to prepare SQL statement: %s", sqlite3_errmsg(db));
    return rc;
  }
  int index = 1;
  bind_text(stmt.get(), index++, entry.idTag);
  bind_text(stmt.get(), index++, entry.status);
  if (expiry) bind_text(stmt.get(), index++, *entry.expiryDate);
  if (parent) bind_text(stmt.get(), index++, *entry.parentIdTag);
  if ((rc = step_done(stmt.get())) != SQLITE_OK) {
    LOGI("[insert_tag] Failed to execute SQL: %s", sqlite3_errmsg(db));
    return rc;
  }
  LOGI("[insert_tag] Successfully inserted/updated tag: %s", masked_value(entry.idTag.c_str()));
  return SQLITE_OK;
}

// BEGIN is deferred: the snapshot starts at the first statement run and lasts until the
// destructor's COMMIT. Both results are ignored.
ReadSnapshot::ReadSnapshot(sqlite3* db) : db_(db) {
  sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
}

ReadSnapshot::~ReadSnapshot() { sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr); }

// IMMEDIATE takes the write lock at once, so another writer cannot act between the caller's delete
// and insert.
int begin_write(sqlite3* db) { return sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr); }

int commit_write(sqlite3* db) { return sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr); }

void rollback_write(sqlite3* db) { sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr); }
