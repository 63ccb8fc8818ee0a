// What the authorization stores share: an idTag with its idTagInfo, the
// decision whether it may charge, and the look-up and store of one entry
// in a table of (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE, status,
// expiryDate, parentIdTag). Used by the local authorization list
// (local_list_store.h) and the cards bound at the station
// (bound_card_store.h); the authorization cache has its own layout.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

struct AuthEntry {
  std::string idTag;
  std::string status;  // as the central system sent it ("Accepted", "Blocked", ...)
  std::optional<std::string> expiryDate;  // ISO-8601 text
  std::optional<std::string> parentIdTag;
};

enum class AuthDecision {
  Authorized,   // status exactly "Accepted", expiry absent, empty or not past
  NotFound,
  Expired,
  NotAccepted,
};

// True when the entry lets its idTag charge now (an unreadable expiry
// never expires).
bool entry_permits(const AuthEntry& entry);

// The decision for a look-up's result, logged as "[Authorization] ..."
// (level INFO).
AuthDecision decide_authorization(const std::optional<AuthEntry>& entry);

// Reads the idTag's entry (letter case ignored) from `table`, logging the
// statement and the values read. None when there is no such entry or the
// query fails (rc then holds SQLite's code, else SQLITE_OK).
std::optional<AuthEntry> select_auth_entry(sqlite3* db, const std::string& table,
                                           const std::string& idTag, int& rc);

// The entry in the current row of a statement whose columns are idTag,
// status, expiryDate, parentIdTag.
AuthEntry read_auth_entry(sqlite3_stmt* stmt);

// Stores the entry in `table`, replacing one whose idTag differs only in
// letter case (the stored idTag takes the new case). expiryDate and
// parentIdTag are written only when given. SQLITE_OK or SQLite's code.
int upsert_auth_entry(sqlite3* db, const std::string& table, const AuthEntry& entry);

// Deletes the idTag's entry (letter case ignored). SQLITE_OK (also when
// there was none) or SQLite's code.
int delete_auth_entry(sqlite3* db, const std::string& table, const std::string& idTag);

// A table or column name as an SQL identifier in double quotes.
std::string quote_identifier(const std::string& name);

// Keeps the statements run while it lives on one view of the file (a read
// transaction): a table that one statement found is still there for the
// next, even when a replacement commits in between.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite3* db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  sqlite3* db_;
};

// Runs BEGIN IMMEDIATE / COMMIT / ROLLBACK; SQLite's code.
int begin_write(sqlite3* db);
int commit_write(sqlite3* db);
void rollback_write(sqlite3* db);
