/*
 * Keeps the OCPP authorization cache in one SQLite file behind a StoreConnection, with a table of
 * limited size and eviction on insert. ensure_auth_cache_schema is handed to the connection as its
 * set-up hook and brings an older table to the current layout. The AuthCache methods take the
 * file-wide mutex, get the handle from connection_.use(), run statements through run_bound or
 * auth_cache_exec, and pass SQLite's code through connection_.note. Writes go through
 * in_transaction, and put trims the table before inserting, so each insert leaves at most
 * kAuthCacheCapacity rows.
 */
#include "storage/auth_cache_store.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/logger.h"
#include "storage/sqlite_helpers.h"

namespace {

// Held by every operation for its whole work on the file.
std::mutex auth_cache_mutex;

// COLLATE NOCASE makes the UNIQUE constraint and plain comparisons on idTag ignore ASCII letter
// case, so "abc" and "ABC" cannot both be stored.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS AuthorizationCache (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE, "
    "status TEXT NOT NULL, parentIdTag TEXT, expiryDate TEXT, cachedAt TEXT);";

// Runs one statement without values; SQLite's code, printed on failure.
int auth_cache_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  // sqlite3_exec allocates message only on an error; it is freed once it has been logged.
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    LOGE("AuthorizationCache SQL failed: %s (%s)", sql,
                 message != nullptr ? message : "unknown");
    sqlite3_free(message);
  }
  return rc;
}

// Runs a prepared statement bound with `texts` to completion.
int run_bound(sqlite3* db, const char* sql, const std::vector<std::string>& texts) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql, &rc);
  if (stmt) {
    for (size_t i = 0; i < texts.size(); ++i) {
      // Placeholders are numbered from 1, so texts[0] binds the first ?. SQLITE_TRANSIENT makes
      // SQLite copy each text before the step.
      sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(stmt.get());
    // One step is enough for DELETE and INSERT; a SELECT would stop at its first row, which also
    // counts as success.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) LOGE("AuthorizationCache SQL failed: %s (%s)", sql, sqlite3_errmsg(db));
  return rc;
}

// Rebuilds a table of the earlier layout (a "timestamp" column) in one
// transaction, each row's cachedAt taken from its timestamp.
int rebuild_auth_cache_table(sqlite3* db) {
  // The steps run inside one transaction, so a failure at any step rolls back and the old table
  // stays as it was. The copy prefers a non-empty cachedAt, then a non-empty timestamp, then the
  // current time.
  const char* steps[] = {
      "BEGIN TRANSACTION;",
      "CREATE TABLE IF NOT EXISTS AuthorizationCache_new (idTag TEXT NOT NULL COLLATE NOCASE "
      "UNIQUE, status TEXT NOT NULL, parentIdTag TEXT, expiryDate TEXT, cachedAt TEXT);",
      "INSERT OR REPLACE INTO AuthorizationCache_new (idTag, status, parentIdTag, expiryDate, "
      "cachedAt) SELECT idTag, status, parentIdTag, expiryDate, CASE WHEN cachedAt IS NOT NULL AND "
      "cachedAt != '' THEN cachedAt WHEN timestamp IS NOT NULL AND timestamp != '' THEN timestamp "
      "ELSE datetime('now') END FROM AuthorizationCache;",
      "DROP TABLE AuthorizationCache;",
      "ALTER TABLE AuthorizationCache_new RENAME TO AuthorizationCache;",
      "COMMIT;",
  };
  for (const char* sql : steps) {
    if (int rc = auth_cache_exec(db, sql); rc != SQLITE_OK) {
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return rc;
    }
  }
  return SQLITE_OK;
}

// Order matters. cachedAt is added before the rebuild because the rebuild's SELECT names cachedAt,
// and a table with only timestamp would make that statement fail. The rebuild runs only while a
// timestamp column exists, and the rebuilt table has none. The final UPDATE fills every NULL or
// empty cachedAt with the current time.
int ensure_auth_cache_schema(sqlite3* db) {
  if (!table_exists(db, "AuthorizationCache")) {
    if (int rc = auth_cache_exec(db, kCreateTable); rc != SQLITE_OK) return rc;
  }
  if (!column_exists(db, "AuthorizationCache", "cachedAt")) {
    if (int rc = auth_cache_exec(db, "ALTER TABLE AuthorizationCache ADD COLUMN cachedAt TEXT;");
        rc != SQLITE_OK) {
      return rc;
    }
  }
  if (column_exists(db, "AuthorizationCache", "timestamp")) {
    if (int rc = rebuild_auth_cache_table(db); rc != SQLITE_OK) return rc;
  }
  return auth_cache_exec(db,
                         "UPDATE AuthorizationCache SET cachedAt = CASE WHEN cachedAt IS NULL OR "
                         "cachedAt = '' THEN datetime('now') ELSE cachedAt END;");
}

// count is left unchanged on failure.
int count_auth_cache(sqlite3* db, int& count) {
  SqliteStmt stmt = prepare_statement(db, "SELECT COUNT(*) FROM AuthorizationCache;");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return SQLITE_ERROR;
  count = sqlite3_column_int(stmt.get(), 0);
  return SQLITE_OK;
}

// Makes room for one entry: evicts in eviction order while 30 or more remain.
int trim_auth_cache(sqlite3* db) {
  int count = 0;
  // Counts again after each deletion, so a table holding more than the capacity is cut down one
  // row per pass. With 30 rows, one row is deleted; 29 < 30 ends the loop, and the insert that
  // follows brings the table back to 30.
  for (;;) {
    if (int rc = count_auth_cache(db, count); rc != SQLITE_OK) return rc;
    if (count < kAuthCacheCapacity) return SQLITE_OK;
    // ORDER BY puts rows that are not Accepted first (0 sorts before 1), then the earliest
    // cachedAt text. NULL or empty is replaced by a far-future text, so it sorts last, and idTag
    // breaks ties. LIMIT 1 deletes exactly one row.
    int rc = auth_cache_exec(
        db,
        "DELETE FROM AuthorizationCache WHERE idTag IN (    SELECT idTag FROM AuthorizationCache "
        "    ORDER BY         CASE WHEN status = 'Accepted' THEN 1 ELSE 0 END ASC,         CASE "
        "WHEN cachedAt IS NULL OR cachedAt = '' THEN '9999-12-31 23:59:59' ELSE cachedAt END ASC, "
        "        idTag ASC     LIMIT 1);");
    if (rc != SQLITE_OK) return rc;
  }
}

// Runs `work` in one write transaction; SQLite's code.
template <class Work>
int in_transaction(sqlite3* db, Work work) {
  // BEGIN IMMEDIATE takes the write lock at the start, so no other connection can write between
  // work's reads and its writes.
  int rc = auth_cache_exec(db, "BEGIN IMMEDIATE;");
  if (rc == SQLITE_OK) rc = work();
  if (rc == SQLITE_OK) rc = auth_cache_exec(db, "COMMIT;");
  // Any failure, including a failed COMMIT, rolls back, so none of work's changes remain.
  if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return rc;
}

}  // namespace

// Opens with the WalRelaxed journal and ensure_auth_cache_schema as the set-up hook.
AuthCache::AuthCache(std::string platformPath)
    : connection_(std::move(platformPath), {.journal = StoreJournal::WalRelaxed}, ensure_auth_cache_schema) {}

bool AuthCache::is_cacheable_status(const std::string& status) {
  return status == "Accepted" || status == "Blocked" || status == "Expired" || status == "Invalid";
}

bool AuthCache::put(const std::string& idTag, const std::string& status,
                    const std::optional<std::string>& parentIdTag,
                    const std::optional<std::string>& expiryDate) {
  if (idTag.empty() || status.empty()) return false;
  // A status outside the four cacheable names returns true without locking or touching the file.
  if (!is_cacheable_status(status)) return true;
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  if (db == nullptr) return false;
  return connection_.note(in_transaction(db, [&] {
           // Deleting the old entry first, ignoring case, lets the insert store the new letter
           // case. The removed entry also no longer counts toward the trim, so updating a tag in a
           // full table evicts nothing.
           int rc = run_bound(db, "DELETE FROM AuthorizationCache WHERE idTag = ? COLLATE NOCASE;", {idTag});
           if (rc == SQLITE_OK) rc = trim_auth_cache(db);
           if (rc == SQLITE_OK) {
             rc = run_bound(db,
                            "INSERT OR REPLACE INTO AuthorizationCache (idTag, status, parentIdTag, "
                            "expiryDate, cachedAt) VALUES (?, ?, ?, ?, datetime('now'));",
                            {idTag, status, parentIdTag.value_or(""), expiryDate.value_or("")});
           }
           return rc;
         })) == SQLITE_OK;
}

std::optional<CachedAuth> AuthCache::find(const std::string& idTag) {
  if (idTag.empty()) return std::nullopt;
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  if (db == nullptr) return std::nullopt;
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(
      db,
      "SELECT idTag, status, expiryDate, parentIdTag, cachedAt FROM AuthorizationCache WHERE "
      "idTag = ? COLLATE NOCASE;",
      &rc);
  if (!stmt) {
    connection_.note(rc);
    return std::nullopt;
  }
  sqlite3_bind_text(stmt.get(), 1, idTag.data(), static_cast<int>(idTag.size()), SQLITE_TRANSIENT);
  // SQLITE_DONE is a plain miss and is not passed to note; any other code is.
  if (rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) connection_.note(rc);
    return std::nullopt;
  }
  // read_auth_entry reads columns 0 to 3, which this SELECT orders as idTag, status, expiryDate,
  // parentIdTag; cachedAt, at column 4, is read here.
  CachedAuth cached{read_auth_entry(stmt.get()), {}};
  const unsigned char* at = sqlite3_column_text(stmt.get(), 4);
  if (at != nullptr) cached.cachedAt = reinterpret_cast<const char*>(at);
  return cached;
}

std::vector<CachedAuth> AuthCache::entries() {
  std::vector<CachedAuth> all;
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  if (db == nullptr) return all;
  SqliteStmt stmt = prepare_statement(
      db, "SELECT idTag, status, expiryDate, parentIdTag, cachedAt FROM AuthorizationCache ORDER BY rowid;");
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    CachedAuth cached{read_auth_entry(stmt.get()), {}};
    const unsigned char* at = sqlite3_column_text(stmt.get(), 4);
    if (at != nullptr) cached.cachedAt = reinterpret_cast<const char*>(at);
    all.push_back(std::move(cached));
  }
  return all;
}

// find takes the mutex itself; no lock is held while entry_permits checks the result.
bool AuthCache::is_valid(const std::string& idTag) {
  std::optional<CachedAuth> cached = find(idTag);
  return cached && entry_permits(cached->entry);
}

bool AuthCache::clear() {
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  return db != nullptr && connection_.note(auth_cache_exec(db, "DELETE FROM AuthorizationCache;")) == SQLITE_OK;
}

int AuthCache::purge_expired() {
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  if (db == nullptr) return -1;
  std::vector<std::string> expired;
  SqliteStmt stmt = prepare_statement(
      db,
      "SELECT idTag, expiryDate FROM AuthorizationCache WHERE expiryDate IS NOT NULL AND "
      "expiryDate != '';");
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const char* tag = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const char* expiry = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    // Only a result of exactly 1 from isExpired marks a tag; any other result keeps the row.
    if (tag != nullptr && isExpired(expiry) == 1) expired.emplace_back(tag);
  }
  stmt.reset();
  // Tags are collected first and deleted afterwards in one transaction. The count returned is the
  // number collected, and a SELECT that fails to prepare gives an empty list and 0.
  int rc = in_transaction(db, [&] {
    for (const std::string& tag : expired) {
      int rc = run_bound(db, "DELETE FROM AuthorizationCache WHERE idTag = ? COLLATE NOCASE;", {tag});
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  });
  return connection_.note(rc) == SQLITE_OK ? static_cast<int>(expired.size()) : -1;
}

int AuthCache::count() {
  std::lock_guard lock(auth_cache_mutex);
  sqlite3* db = connection_.use();
  int count = 0;
  // Returns -1 when there is no handle or the count fails, so 0 means a real empty table.
  return db != nullptr && connection_.note(count_auth_cache(db, count)) == SQLITE_OK ? count : -1;
}

AuthCache& station_auth_cache() {
  // A function-local static, built on the first call with the default path and kept for the rest
  // of the process.
  static AuthCache cache;
  return cache;
}
