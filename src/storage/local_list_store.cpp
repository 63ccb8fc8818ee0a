#include "storage/local_list_store.h"

#include <cstdlib>

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

std::string table_of(int version) { return "_" + std::to_string(version); }

// The name of the file's first table, the list when it begins with "_".
std::optional<std::string> first_table(sqlite3* db) {
  SqliteStmt stmt = prepare_statement(db, "SELECT name FROM sqlite_master WHERE type='table' LIMIT 1;");
  if (!stmt) {
    LOGI("Failed to query the first table in the database: %s", sqlite3_errmsg(db));
    return std::nullopt;
  }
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
      return rc;
    }
    LOGI("Successfully deleted table %s.", name.c_str());
  }
  return SQLITE_OK;
}

int create_table(sqlite3* db, int version) {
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
    if (entry.idTag.empty() || (entry.info && entry.info->status.empty()) ||
        (!entry.info && !differential)) {
      LOGI("Invalid data, skipping insertion");
      continue;
    }
    if (entry.info) {
      AuthEntry stored = *entry.info;
      stored.idTag = entry.idTag;
      rc = upsert_auth_entry(db, table, stored);
    } else {
      rc = delete_auth_entry(db, table, entry.idTag);
      if (rc == SQLITE_OK) LOGI("[LocalList] removed idTag %s", masked_value(entry.idTag.c_str()));
    }
    if (rc != SQLITE_OK) {
      LOGI("Insert failed, aborting operation");
      return rc;
    }
  }
  return SQLITE_OK;
}

// Runs `work` in one write transaction; false (and rolled back) on failure.
template <class Work>
bool in_transaction(sqlite3* db, const char* what, int version, Work work) {
  int rc = begin_write(db);
  if (rc == SQLITE_OK) rc = work();
  if (rc == SQLITE_OK) rc = commit_write(db);
  if (rc == SQLITE_OK) return true;
  LOGE("[LocalList] %s with version %d failed (%s): the list stays as it was", what, version,
       sqlite3_errstr(rc));
  rollback_write(db);
  return false;
}

// The file to write a list of `version` into; none for a version below 1.
SqliteDb open_for(int version, const std::string& path) {
  if (version <= 0) {
    LOGW("[LocalList] list version %d refused: versions start at 1", version);
    return nullptr;
  }
  return open_store_file(path.c_str());
}

}  // namespace

LocalList::LocalList(std::string platformPath) : path_(std::move(platformPath)) {}

bool LocalList::replace(int version, const std::vector<LocalListEntry>& entries) {
  SqliteDb db = open_for(version, path_);
  if (!db) return false;
  return in_transaction(db.get(), "replacing the list", version, [&] {
    int rc = drop_all_tables(db.get());
    if (rc == SQLITE_OK) rc = create_table(db.get(), version);
    if (rc == SQLITE_OK) rc = store_entries(db.get(), table_of(version), entries, false);
    return rc;
  });
}

bool LocalList::apply_differential(int version, const std::vector<LocalListEntry>& entries) {
  SqliteDb db = open_for(version, path_);
  if (!db) return false;
  return in_transaction(db.get(), "updating the list", version, [&] {
    const std::string table = table_of(version);
    std::optional<std::string> current = list_table(db.get());
    int rc = SQLITE_OK;
    if (!current) {
      rc = drop_all_tables(db.get());
      if (rc == SQLITE_OK) rc = create_table(db.get(), version);
    } else if (*current != table) {
      std::string sql = "ALTER TABLE " + quote_identifier(*current) + " RENAME TO " + table + ";";
      LOGI("Executing SQL: %s", sql.c_str());
      rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = store_entries(db.get(), table, entries, true);
    return rc;
  });
}

int LocalList::version() {
  SqliteDb db = open_store_file(path_.c_str());
  if (!db) return -1;
  std::optional<std::string> name = first_table(db.get());
  if (!name) {
    LOGI("No table found");
    return 0;
  }
  if (name->empty() || (*name)[0] != '_') {
    LOGI("Invalid table name format, cannot extract numeric part");
    return 0;
  }
  int version = std::atoi(name->c_str() + 1);
  LOGI("Converted table number: %d", version);
  return version;
}

std::optional<AuthEntry> LocalList::find(const std::string& idTag) {
  SqliteDb db = open_store_file(path_.c_str());
  if (!db) {
    LOGI("[Database] Failed to open");
    return std::nullopt;
  }
  ReadSnapshot snapshot(db.get());
  std::optional<std::string> table = list_table(db.get());
  if (!table) {
    LOGI("[Database] No available table");
    return std::nullopt;
  }
  LOGI("[Database] Using table: %s", table->c_str());
  int rc = SQLITE_OK;
  return select_auth_entry(db.get(), *table, idTag, rc);
}

AuthDecision LocalList::check(const std::string& idTag) {
  if (idTag.empty()) {
    LOGI("[Authorization] Empty idTag");
    return AuthDecision::NotFound;
  }
  return decide_authorization(find(idTag));
}

std::vector<AuthEntry> LocalList::entries() {
  std::vector<AuthEntry> all;
  SqliteDb db = open_store_file(path_.c_str());
  if (!db) return all;
  ReadSnapshot snapshot(db.get());
  std::optional<std::string> table = list_table(db.get());
  if (!table) return all;
  std::string sql = "SELECT idTag, status, expiryDate, parentIdTag FROM " +
                    quote_identifier(*table) + " ORDER BY rowid;";
  SqliteStmt stmt = prepare_statement(db.get(), sql.c_str());
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) all.push_back(read_auth_entry(stmt.get()));
  return all;
}

LocalList& station_local_list() {
  static LocalList list;
  return list;
}

int Obtain_idTag_permission(const char* idTag) {
  return station_local_list().check(idTag != nullptr ? idTag : "") == AuthDecision::Authorized ? 0
                                                                                                : -1;
}
