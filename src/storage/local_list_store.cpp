/*
 * Keeps the local authorization list as one SQLite table whose name carries the list version.
 * Every call holds the list's mutex and works through one persistent StoreConnection. Both kinds
 * of write go through in_transaction, which opens a write transaction, runs the replacement or
 * differential work, counts the resulting table against maxEntries, and then commits or rolls
 * back, noting SQLite failures on the connection. Reads take a ReadSnapshot and treat the file's
 * first table as the list only when its name starts with "_"; any other first table reads as no
 * list.
 */
#include "storage/local_list_store.h"

#include <cstdlib>

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/sqlite_helpers.h"

namespace {

// Version 42 gives "_42". in_transaction refuses versions below 1 before any name is built, so the
// name holds only "_" and digits and goes into SQL unquoted.
std::string table_of(int version) { return "_" + std::to_string(version); }

// The name of the file's first table, the list when it begins with "_".
std::optional<std::string> first_table(sqlite3* db) {
  // LIMIT 1 with no ORDER BY takes whichever table SQLite lists first. A replace, or a
  // differential with no list yet, drops every other table, which leaves the list as the only
  // table.
  SqliteStmt stmt = prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table' LIMIT 1;");
  if (!stmt) {
    LOGI("Failed to query the first table in the database: %s", sqlite3_errmsg(db));
    return std::nullopt;
  }
  // No row means the file has no tables. A NULL name becomes an empty string, which list_table
  // rejects.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  const unsigned char* name = sqlite3_column_text(stmt.get(), 0);
  return std::string(name != nullptr ? reinterpret_cast<const char*>(name) : "");
}

std::optional<std::string> list_table(sqlite3* db) {
  std::optional<std::string> name = first_table(db);
  if (!name || name->empty() || (*name)[0] != '_') return std::nullopt;
  return name;
}

int drop_all_tables(sqlite3* db) {
  std::vector<std::string> names;
  int count = 0;
  if (get_all_table_names(db, names, count) != 0) {
    LOGI("Failed to get table name");
    return SQLITE_ERROR;
  }
  for (const std::string& name : names) {
    if (name.rfind("sqlite_", 0) == 0) continue;  // SQLite's own
    std::string sql = "DROP TABLE IF EXISTS " + quote_identifier(name) + ";";
    LOGI("Executing SQL: %s", sql.c_str());
    if (int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      LOGI("Failed to delete table %s: %s", name.c_str(), sqlite3_errmsg(db));
      // The first failing drop stops the loop, and in_transaction then rolls back the drops
      // already done.
      return rc;
    }
    LOGI("Successfully deleted table %s.", name.c_str());
  }
  return SQLITE_OK;
}

int create_table(sqlite3* db, int version) {
  // UNIQUE with COLLATE NOCASE makes "abc" and "ABC" the same key in this table.
  std::string sql = "CREATE TABLE IF NOT EXISTS " + table_of(version) +
                    " (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE, status TEXT NOT NULL, "
                    "expiryDate TEXT, parentIdTag TEXT);";
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    LOGI("[create_table] Failed to create table _%d: %s", version, sqlite3_errmsg(db));
    return rc;
  }
  LOGI("[create_table] Table _%d created successfully", version);
  return SQLITE_OK;
}

// Stores the entries in order; in a differential update an entry without
// idTagInfo removes its idTag. SQLite's code of the first failure.
int store_entries(sqlite3* db, const std::string& table, const std::vector<LocalListEntry>& entries,
                  bool differential) {
  for (const LocalListEntry& entry : entries) {
    int rc = SQLITE_OK;
    // These entries are skipped without failing: an empty idTag, an info with an empty status,
    // and, in a full replacement, an entry without info.
    if (entry.idTag.empty() || (entry.info && entry.info->status.empty()) ||
        (!entry.info && !differential)) {
      LOGI("Invalid data, skipping insertion");
      continue;
    }
    if (entry.info) {
      // The row is keyed by the entry's own idTag; whatever info->idTag holds is overwritten.
      AuthEntry stored = *entry.info;
      stored.idTag = entry.idTag;
      rc = upsert_auth_entry(db, table, stored);
    } else {
      rc = delete_auth_entry(db, table, entry.idTag);
      if (rc == SQLITE_OK) LOGI("[LocalList] removed idTag %s", masked_value(entry.idTag.c_str()));
    }
    // The first failing upsert or delete stops the loop, and the rollback undoes any entries
    // already written.
    if (rc != SQLITE_OK) {
      LOGI("Insert failed, aborting operation");
      return rc;
    }
  }
  return SQLITE_OK;
}

// The number of entries of the table; none when it cannot be counted (rc).
std::optional<size_t> count_entries(sqlite3* db, const std::string& table, int& rc) {
  const std::string sql = "SELECT COUNT(*) FROM " + quote_identifier(table) + ";";
  SqliteStmt stmt = prepare_statement(db, sql.c_str(), &rc);
  if (!stmt) return std::nullopt;
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return std::nullopt;
  // A successful count resets rc to SQLITE_OK. On failure rc keeps the prepare or step code for
  // in_transaction.
  rc = SQLITE_OK;
  return static_cast<size_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Runs `work` in one write transaction; false (and rolled back) on failure,
// and when the list of `version` would then hold more than maxEntries.
template <class Work>
bool in_transaction(StoreConnection& connection, const char* what, int version, size_t maxEntries, Work work) {
  // This check comes before the connection is used, so a refused version opens nothing and notes
  // nothing.
  if (version <= 0) {
    LOGW("[LocalList] list version %d refused: versions start at 1", version);
    return false;
  }
  sqlite3* db = connection.use();
  if (db == nullptr) return false;
  int rc = begin_write(db);
  if (rc == SQLITE_OK) rc = work(db);
  if (rc == SQLITE_OK) {
    // The limit is checked after the work, inside the transaction, so it counts entries that were
    // already stored and survived. For example, 40 stored entries plus 10 new distinct idTags with
    // maxEntries 48 gives 50, and the whole update is rolled back.
    const std::optional<size_t> count = count_entries(db, table_of(version), rc);
    // If the count cannot be taken, rc keeps its error, so the commit is skipped and the failure
    // path rolls back.
    if (count && *count > maxEntries) {
      LOGW("[LocalList] %s with version %d would leave %zu entries, more than %zu: the list stays as it was",
           what, version, *count, maxEntries);
      // An over-limit rollback is not passed to connection.note.
      rollback_write(db);
      return false;
    }
  }
  if (rc == SQLITE_OK) rc = commit_write(db);
  if (rc == SQLITE_OK) return true;
  LOGE("[LocalList] %s with version %d failed (%s): the list stays as it was", what, version,
       sqlite3_errstr(rc));
  rollback_write(db);
  // Only failed SQLite steps reach connection.note, and only after the rollback.
  connection.note(rc);
  return false;
}

}  // namespace

LocalList::LocalList(std::string platformPath)
    : connection_(std::move(platformPath), {.journal = StoreJournal::WalDurable}) {}

bool LocalList::replace(int version, const std::vector<LocalListEntry>& entries, size_t maxEntries) {
  std::lock_guard lock(mutex_);
  return in_transaction(connection_, "replacing the list", version, maxEntries, [&](sqlite3* db) {
    // The drop, the create and the fill share one transaction, so a failure at any of them leaves
    // the old table intact.
    int rc = drop_all_tables(db);
    if (rc == SQLITE_OK) rc = create_table(db, version);
    if (rc == SQLITE_OK) rc = store_entries(db, table_of(version), entries, false);
    return rc;
  });
}

bool LocalList::apply_differential(int version, const std::vector<LocalListEntry>& entries, size_t maxEntries) {
  std::lock_guard lock(mutex_);
  return in_transaction(connection_, "updating the list", version, maxEntries, [&](sqlite3* db) {
    const std::string table = table_of(version);
    std::optional<std::string> current = list_table(db);
    int rc = SQLITE_OK;
    // With no list table yet, every other table is dropped and the new version's table is created,
    // so the differential starts from an empty list.
    if (!current) {
      rc = drop_all_tables(db);
      if (rc == SQLITE_OK) rc = create_table(db, version);
    } else if (*current != table) {
      std::string sql = "ALTER TABLE " + quote_identifier(*current) + " RENAME TO " + table + ";";
      LOGI("Executing SQL: %s", sql.c_str());
      rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Here store_entries is told the update is differential, so an entry without info deletes its
    // idTag.
    if (rc == SQLITE_OK) rc = store_entries(db, table, entries, true);
    return rc;
  });
}

int LocalList::version() {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  // -1 means only that no connection could be made. A file without tables answers 0.
  if (db == nullptr) return -1;
  std::optional<std::string> name = first_table(db);
  if (!name) {
    LOGI("No table found");
    return 0;
  }
  if (name->empty() || (*name)[0] != '_') {
    LOGI("Invalid table name format, cannot extract numeric part");
    return 0;
  }
  // atoi reads the digits after "_": "_17" gives 17, "_5x" gives 5 and "_abc" gives 0.
  int version = std::atoi(name->c_str() + 1);
  LOGI("Converted table number: %d", version);
  return version;
}

std::optional<AuthEntry> LocalList::find(const std::string& idTag) {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  if (db == nullptr) {
    LOGI("[Database] Failed to open");
    return std::nullopt;
  }
  // The snapshot keeps the table lookup and the row read within one read transaction.
  ReadSnapshot snapshot(db);
  std::optional<std::string> table = list_table(db);
  if (!table) {
    LOGI("[Database] No available table");
    return std::nullopt;
  }
  LOGI("[Database] Using table: %s", table->c_str());
  int rc = SQLITE_OK;
  std::optional<AuthEntry> entry = select_auth_entry(db, *table, idTag, rc);
  // The code of every outcome, success included, is passed to the connection.
  connection_.note(rc);
  return entry;
}

AuthDecision LocalList::check(const std::string& idTag) {
  // An empty idTag is refused before the file is touched.
  if (idTag.empty()) {
    LOGI("[Authorization] Empty idTag");
    return AuthDecision::NotFound;
  }
  // No list, no matching entry and a failed read all reach decide_authorization as none.
  return decide_authorization(find(idTag));
}

std::vector<AuthEntry> LocalList::entries() {
  std::vector<AuthEntry> all;
  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  if (db == nullptr) return all;
  ReadSnapshot snapshot(db);
  std::optional<std::string> table = list_table(db);
  if (!table) return all;
  std::string sql = "SELECT idTag, status, expiryDate, parentIdTag FROM " +
                    quote_identifier(*table) + " ORDER BY rowid;";
  SqliteStmt stmt = prepare_statement(db, sql.c_str());
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) all.push_back(read_auth_entry(stmt.get()));
  return all;
}

LocalList& station_local_list() {
  // It is built on first use with the default path, and C++ runs that construction only once even
  // when first calls come at the same time.
  static LocalList list;
  return list;
}

int Obtain_idTag_permission(const char* idTag) {
  // A null idTag is treated as empty, which check answers NotFound, so it gives -1 like every
  // decision other than Authorized.
  return station_local_list().check(idTag != nullptr ? idTag : "") == AuthDecision::Authorized ? 0
                                                                                                : -1;
}
