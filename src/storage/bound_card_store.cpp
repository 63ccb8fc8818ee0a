/*
 * Keeps the cards bound at the station in the table offline_user_tags, each stored as "Accepted"
 * with no expiry or parent, and evicts the oldest binding when the table is full. Every call opens
 * its own handle with open_store_file and checks that the table exists. add creates the table on
 * demand and runs delete, eviction and upsert in one write transaction. check turns a lookup into
 * an AuthDecision through decide_authorization, and the two functions at the end map results to 0
 * or -1.
 */
#include "storage/bound_card_store.h"

#include "core/log_mask.h"
#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"

namespace {

constexpr const char* kTable = "offline_user_tags";

int create_offline_tag_table(sqlite3* db) {
  // The layout matches what the shared select, delete and upsert helpers expect: idTag unique
  // without regard to case, then status, expiryDate, parentIdTag.
  int rc = sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS offline_user_tags (idTag TEXT NOT NULL COLLATE "
                        "NOCASE UNIQUE, status TEXT NOT NULL, expiryDate TEXT, parentIdTag TEXT);",
                        nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    LOGI("[create_table] Failed to create table offline_user_tags: %s", sqlite3_errmsg(db));
    return rc;
  }
  LOGI("[create_table] Table offline_user_tags created successfully");
  return SQLITE_OK;
}

// Makes room for one more card: with kBoundCardLimit or more rows the
// oldest binding goes (one per binding).
int evict_oldest(sqlite3* db) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(
      db,
      "DELETE FROM offline_user_tags WHERE idTag = (SELECT idTag FROM offline_user_tags ORDER BY "
      "rowid ASC LIMIT 1) AND (SELECT COUNT(*) FROM offline_user_tags) > ?;",
      &rc);
  if (stmt) {
    // Binding kBoundCardLimit - 1 makes the test count > limit - 1, that is count ≥ limit. The
    // lowest rowid is the earliest binding still stored, and only one row goes per call.
    sqlite3_bind_int(stmt.get(), 1, kBoundCardLimit - 1);
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) LOGI("[insert_tag] Failed to clean old data: %s", sqlite3_errmsg(db));
  return rc;
}

}  // namespace

BoundCards::BoundCards(std::string platformPath) : path_(std::move(platformPath)) {}

bool BoundCards::add(const std::string& idTag) {
  if (idTag.empty()) {
    LOGE("Tag is null or invalid");
    return false;
  }
  SqliteDb db = open_store_file(path_.c_str());
  if (!db) {
    LOGE("Failed to open local database");
    return false;
  }
  // The table is created only here; the other methods treat a missing table as having no cards.
  if (!table_exists(db.get(), kTable) && create_offline_tag_table(db.get()) != SQLITE_OK) {
    LOGE("Failed to create offline user tag table: %s", sqlite3_errmsg(db.get()));
    return false;
  }
  // Bound again: deleted first, so it becomes the newest.
  int rc = begin_write(db.get());
  // The delete runs before the eviction, so re-binding a card that is already stored in a full
  // table removes only that card and evicts nobody.
  if (rc == SQLITE_OK) rc = delete_auth_entry(db.get(), kTable, idTag);
  if (rc == SQLITE_OK) rc = evict_oldest(db.get());
  // A card is always stored as "Accepted" with expiry and parent left NULL, so read back they are
  // absent and the expiry test in check never refuses it.
  if (rc == SQLITE_OK) rc = upsert_auth_entry(db.get(), kTable, {idTag, "Accepted", {}, {}});
  if (rc == SQLITE_OK) rc = commit_write(db.get());
  if (rc != SQLITE_OK) {
    rollback_write(db.get());
    LOGE("Failed to write tag: %s", masked_value(idTag.c_str()));
    return false;
  }
  LOGI("Successfully wrote tag: %s", masked_value(idTag.c_str()));
  return true;
}

bool BoundCards::remove(const std::string& idTag) {
  SqliteDb db = open_store_file(path_.c_str());
  if (!db || !table_exists(db.get(), kTable)) return false;
  if (delete_auth_entry(db.get(), kTable, idTag) != SQLITE_OK) {
    LOGE("Failed to unbind tag: %s", masked_value(idTag.c_str()));
    return false;
  }
  // sqlite3_changes counts the rows of the last statement on this handle, so an idTag that matched
  // nothing, an empty one included, gives false.
  bool removed = sqlite3_changes(db.get()) > 0;
  if (removed) LOGI("Unbound tag: %s", masked_value(idTag.c_str()));
  return removed;
}

std::vector<AuthEntry> BoundCards::list() {
  std::vector<AuthEntry> cards;
  SqliteDb db = open_store_file(path_.c_str());
  if (!db || !table_exists(db.get(), kTable)) return cards;
  SqliteStmt stmt = prepare_statement(
      db.get(), "SELECT idTag, status, expiryDate, parentIdTag FROM offline_user_tags ORDER BY rowid ASC;");
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) cards.push_back(read_auth_entry(stmt.get()));
  LOGI("There are %zu records in offline_user_tags", cards.size());
  return cards;
}

std::optional<AuthEntry> BoundCards::find(const std::string& idTag) {
  SqliteDb db = open_store_file(path_.c_str());
  if (!db) {
    LOGI("[Database] Failed to open");
    return std::nullopt;
  }
  if (!table_exists(db.get(), kTable)) {
    LOGI("[Database] No available table");
    return std::nullopt;
  }
  LOGI("[Database] Using table: %s", kTable);
  // rc is discarded: a failed query and a missing card both give none.
  int rc = SQLITE_OK;
  return select_auth_entry(db.get(), kTable, idTag, rc);
}

AuthDecision BoundCards::check(const std::string& idTag) {
  if (idTag.empty()) {
    LOGI("[Authorization] Empty idTag");
    return AuthDecision::NotFound;
  }
  return decide_authorization(find(idTag));
}

int BoundCards::count() {
  SqliteDb db = open_store_file(path_.c_str());
  // Returns -1 also when the table was never created, not 0.
  if (!db || !table_exists(db.get(), kTable)) return -1;
  SqliteStmt stmt = prepare_statement(db.get(), "SELECT COUNT(*) FROM offline_user_tags;");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    LOGI("[count_tags] sqlite3_step did not return ROW: %s", sqlite3_errmsg(db.get()));
    return -1;
  }
  return sqlite3_column_int(stmt.get(), 0);
}

BoundCards& station_bound_cards() {
  // Built on the first call with the default path.
  static BoundCards cards;
  return cards;
}

int Write_offline_user_tag(const char* idTag) {
  // A null pointer becomes "", which add rejects, so the result is -1.
  return station_bound_cards().add(idTag != nullptr ? idTag : "") ? 0 : -1;
}

int Obtain_offline_idTag_permission(const char* idTag) {
  // Returns 0 only for Authorized; NotFound, Expired and NotAccepted all give -1.
  return station_bound_cards().check(idTag != nullptr ? idTag : "") == AuthDecision::Authorized ? 0 : -1;
}
