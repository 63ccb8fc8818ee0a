/*
 * Persists charging profiles in one SQLite table behind ChargingProfileStore, whose mutex guards a
 * connection that stays open between calls. A store runs one transaction: it creates the table if
 * needed, clears TxProfile rows, reads the remaining rows newest first, deletes those the new row
 * replaces or that have expired, and then inserts the new row or aborts when too many rows remain.
 * Removal builds a DELETE from the given criteria with every value bound as a parameter, and a
 * listing reads the same rows without their rowids. db_trim_records caps any table by deleting its
 * lowest rowids.
 */
#include "storage/charging_profile_store.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "core/logger.h"
#include "storage/auth_entry.h"
#include "storage/sqlite_helpers.h"

namespace {

// The column order here matches kInsert's parameter order ?1 to ?14 and the SELECT's result order,
// which read_row reads by position.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS charging_profile_Table (connectorId INTEGER NOT NULL, transactionId INTEGER "
    "NOT NULL, chargingProfileId INTEGER NOT NULL, stackLevel INTEGER NOT NULL, chargingProfilePurpose TEXT "
    "NOT NULL, chargingProfileKind TEXT NOT NULL, recurrencyKind TEXT DEFAULT NULL, validFrom TEXT DEFAULT "
    "NULL, validTo TEXT DEFAULT NULL, duration INTEGER DEFAULT NULL, startSchedule TEXT DEFAULT NULL, "
    "chargingRateUnit TEXT NOT NULL, cjson TEXT DEFAULT NULL, minChargingRate INTEGER DEFAULT NULL);";

constexpr const char* kInsert =
    "INSERT INTO charging_profile_Table (connectorId, transactionId, chargingProfileId, stackLevel, "
    "chargingProfilePurpose, chargingProfileKind, recurrencyKind, validFrom, validTo, duration, startSchedule, "
    "chargingRateUnit, cjson, minChargingRate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14);";

// rowid comes last, at index 14, so columns 0 to 13 line up with read_row. Ordering by rowid DESC
// lists the most recently inserted row first.
constexpr const char* kSelectInstalled =
    "SELECT connectorId, transactionId, chargingProfileId, stackLevel, chargingProfilePurpose, "
    "chargingProfileKind, recurrencyKind, validFrom, validTo, duration, startSchedule, chargingRateUnit, cjson, "
    "minChargingRate, rowid FROM charging_profile_Table WHERE chargingProfilePurpose <> 'TxProfile' ORDER BY "
    "rowid DESC;";

// Numbers are read with sqlite3_column_int, so a NULL duration becomes 0.
ChargingProfileRow read_row(sqlite3_stmt* stmt) {
  ChargingProfileRow row;
  row.connectorId = sqlite3_column_int(stmt, 0);
  row.transactionId = sqlite3_column_int(stmt, 1);
  row.chargingProfileId = sqlite3_column_int(stmt, 2);
  row.stackLevel = sqlite3_column_int(stmt, 3);
  row.chargingProfilePurpose = column_text(stmt, 4);
  row.chargingProfileKind = column_text(stmt, 5);
  row.recurrencyKind = column_text(stmt, 6);
  row.validFrom = column_text(stmt, 7);
  row.validTo = column_text(stmt, 8);
  row.duration = sqlite3_column_int(stmt, 9);
  row.startSchedule = column_text(stmt, 10);
  row.chargingRateUnit = column_text(stmt, 11);
  row.cjson = column_text(stmt, 12);
  row.minChargingRate = sqlite3_column_double(stmt, 13);
  return row;
}

// Runs a prepared statement to its end; SQLite's code.
int run(sqlite3_stmt* stmt) {
  // Steps only once. A DELETE or INSERT ends in SQLITE_DONE, and a statement that yields a row
  // also counts as success, but only its first row is reached.
  const int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Prepares, binds the numbers and texts in order (?1, ?2, ...) and runs a
// statement; SQLite's code. `changes` takes the rows it changed.
int run_bound(sqlite3* db, const char* sql, const std::vector<int64_t>& numbers,
              const std::vector<std::string>& texts = {}, int* changes = nullptr) {
  // Parameters are numbered across both vectors, numbers first. For example, numbers {4, 1} with
  // texts {"TxDefaultProfile"} bind ?1=4, ?2=1 and ?3="TxDefaultProfile".
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, sql, &rc);
  if (!stmt) return rc;
  int index = 1;
  for (int64_t number : numbers) sqlite3_bind_int64(stmt.get(), index++, number);
  for (const std::string& text : texts) bind_text(stmt.get(), index++, text);
  rc = run(stmt.get());
  // Read from the connection after the step, so it counts the rows changed by this statement.
  if (changes != nullptr) *changes = sqlite3_changes(db);
  return rc;
}

// Binds the 14 fields in kInsert's order. minChargingRate is bound as a double into the column
// declared INTEGER.
int insert_charging_profile(sqlite3* db, const ChargingProfileRow& row) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, kInsert, &rc);
  if (!stmt) return rc;
  sqlite3_stmt* s = stmt.get();
  sqlite3_bind_int(s, 1, row.connectorId);
  sqlite3_bind_int(s, 2, row.transactionId);
  sqlite3_bind_int(s, 3, row.chargingProfileId);
  sqlite3_bind_int(s, 4, row.stackLevel);
  bind_text(s, 5, row.chargingProfilePurpose);
  bind_text(s, 6, row.chargingProfileKind);
  bind_text(s, 7, row.recurrencyKind);
  bind_text(s, 8, row.validFrom);
  bind_text(s, 9, row.validTo);
  sqlite3_bind_int(s, 10, row.duration);
  bind_text(s, 11, row.startSchedule);
  bind_text(s, 12, row.chargingRateUnit);
  bind_text(s, 13, row.cjson);
  sqlite3_bind_double(s, 14, row.minChargingRate);
  return run(s);
}

// The stored row that `row` replaces: the same id, or the same stack level
// and purpose on the same connector.
bool replaced_by(const ChargingProfileRow& stored, const ChargingProfileRow& row) {
  // Example: stored id 3, connector 1, stack level 0, purpose "TxDefaultProfile", and new id 7,
  // connector 1, level 0, purpose "txdefaultprofile". The purposes match regardless of case, so
  // the stored row is replaced.
  return stored.chargingProfileId == row.chargingProfileId ||
         (stored.connectorId == row.connectorId && stored.stackLevel == row.stackLevel &&
          strcasecmp(stored.chargingProfilePurpose.c_str(), row.chargingProfilePurpose.c_str()) == 0);
}

// Every row with its rowid, newest first; SQLite's code.
int read_rows(sqlite3* db, std::vector<std::pair<int64_t, ChargingProfileRow>>& rows) {
  // Appends to `rows` and does not clear it, so callers pass an empty vector.
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, kSelectInstalled, &rc);
  if (!stmt) return rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    rows.emplace_back(sqlite3_column_int64(stmt.get(), 14), read_row(stmt.get()));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs `work` in one write transaction; SQLite's code (rolled back and
// handed to the damaged-file check on failure). `work` may answer
// SQLITE_ABORT to roll back without a fault.
template <class Work>
int in_transaction(StoreConnection& connection, sqlite3* db, Work work) {
  // Any failure, including SQLITE_ABORT from `work`, rolls back every step. Only codes other than
  // SQLITE_ABORT reach the connection's note.
  int rc = begin_write(db);
  if (rc == SQLITE_OK) rc = work();
  if (rc == SQLITE_OK) rc = commit_write(db);
  if (rc == SQLITE_OK) return rc;
  rollback_write(db);
  if (rc != SQLITE_ABORT) connection.note(rc);
  return rc;
}

}  // namespace

ChargingProfileStore::ChargingProfileStore(std::string platformPath)
    : connection_(std::move(platformPath), {.journal = StoreJournal::WalDurable}) {}

// Example with maxProfiles 2 and rows id 1 and id 2. A new id 2 deletes the old id 2, so staying
// is 1 and the insert goes ahead. A new id 3 at a fresh stack level finds staying at 2 and is
// refused, and the rollback also restores any expired rows deleted on the way.
ProfileStoreResult ChargingProfileStore::store(const ChargingProfileRow& row, const ProfileStoreLimits& limits) {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  if (db == nullptr) return ProfileStoreResult::Failed;
  const int rc = in_transaction(connection_, db, [&] {
    int step = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
    if (step != SQLITE_OK) {
      LOGE("Failed to create charging table: %s", kChargingProfileTable);
      return step;
    }
    // Clears TxProfile rows that older files may hold, so they neither count toward the limit nor
    // get listed.
    step = run_bound(db, "DELETE FROM charging_profile_Table WHERE chargingProfilePurpose = 'TxProfile';", {});
    std::vector<std::pair<int64_t, ChargingProfileRow>> rows;
    if (step == SQLITE_OK) step = read_rows(db, rows);
    uint32_t staying = 0;
    for (const auto& [rowid, stored] : rows) {
      // After a failed deletion the loop stops, and the error falls through to the check below.
      if (step != SQLITE_OK) break;
      const bool replaced = replaced_by(stored, row);
      // An empty `expired` function means no stored row ever expires.
      if (!replaced && !(limits.expired && limits.expired(stored))) {
        ++staying;
        continue;
      }
      LOGI("charging profile %d (connector %d, stack level %d, %s) %s", stored.chargingProfileId,
           stored.connectorId, stored.stackLevel, stored.chargingProfilePurpose.c_str(),
           replaced ? "replaced" : "expired");
      step = run_bound(db, "DELETE FROM charging_profile_Table WHERE rowid = ?1;", {rowid});
    }
    if (step != SQLITE_OK) {
      LOGE("Failed to insert charging configuration data");
      return step;
    }
    // Counted after the replacements and expiries, so a profile that replaces a row never counts
    // against the slot it frees.
    if (staying >= limits.maxProfiles) {
      LOGW("charging profile %d not stored: %u profiles are installed, MaxChargingProfilesInstalled is %u",
           row.chargingProfileId, staying, limits.maxProfiles);
      return SQLITE_ABORT;
    }
    step = insert_charging_profile(db, row);
    if (step != SQLITE_OK) LOGE("Failed to insert charging configuration data");
    return step;
  });
  // SQLITE_ABORT comes only from the limit check above, so it maps to Full.
  if (rc == SQLITE_ABORT) return ProfileStoreResult::Full;
  if (rc != SQLITE_OK) {
    LOGE("charging profile %d not stored (%s): the table stays as it was", row.chargingProfileId,
         sqlite3_errstr(rc));
    return ProfileStoreResult::Failed;
  }
  return ProfileStoreResult::Stored;
}

// Only fixed column names enter the SQL text, and every value is bound. With only
// chargingProfileId and purpose given, the text reads "... AND chargingProfileId = ?1 AND
// lower(chargingProfilePurpose) = lower(?2)". With no criteria, WHERE 1=1 matches every row.
int ChargingProfileStore::remove(const ProfileMatch& match) {
  std::string sql = "DELETE FROM charging_profile_Table WHERE 1=1 ";
  std::vector<int64_t> numbers;
  std::vector<std::string> texts;
  auto number = [&](const std::optional<int32_t>& value, const char* column) {
    if (!value) return;
    numbers.push_back(*value);
    sql += std::string(" AND ") + column + " = ?" + std::to_string(numbers.size());
  };
  number(match.chargingProfileId, "chargingProfileId");
  number(match.connectorId, "connectorId");
  number(match.stackLevel, "stackLevel");
  if (match.purpose) {
    texts.push_back(*match.purpose);
    sql += " AND lower(chargingProfilePurpose) = lower(?" + std::to_string(numbers.size() + 1) + ")";
  }
  sql += ";";
  LOGD("[manage_charging_profile_deletion] SQL: %s", sql.c_str());

  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  if (db == nullptr) {
    LOGE("[manage_charging_profile_deletion] Failed to open database");
    return -1;
  }
  // With no table yet, it answers 0 and does not create one.
  if (!table_exists(db, kChargingProfileTable)) return 0;
  int deleted = 0;
  const int rc = in_transaction(connection_, db, [&] { return run_bound(db, sql.c_str(), numbers, texts, &deleted); });
  if (rc != SQLITE_OK) {
    LOGE("[manage_charging_profile_deletion] Deletion failed: %s", sqlite3_errstr(rc));
    return -1;
  }
  LOGI("[manage_charging_profile_deletion] Deletion succeeded");
  return deleted;
}

std::optional<std::vector<ChargingProfileRow>> ChargingProfileStore::installed() {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection_.use();
  if (db == nullptr) return std::nullopt;
  // The snapshot object is held across both the table check and the read below.
  ReadSnapshot snapshot(db);
  std::vector<std::pair<int64_t, ChargingProfileRow>> rows;
  if (!table_exists(db, kChargingProfileTable)) return std::vector<ChargingProfileRow>{};
  if (const int rc = read_rows(db, rows); rc != SQLITE_OK) {
    LOGE("load charging profiles failed: %s", sqlite3_errmsg(db));
    connection_.note(rc);
    return std::nullopt;
  }
  std::vector<ChargingProfileRow> out;
  out.reserve(rows.size());
  for (auto& entry : rows) out.push_back(std::move(entry.second));
  return out;
}

// A function-local static, built on first use.
ChargingProfileStore& station_charging_profiles() {
  static ChargingProfileStore store;
  return store;
}

// Example: 120 rows with cap 100 gives excess 20, so the 20 lowest rowids are deleted. A negative
// cap counts as 0 and deletes every row. The count and the delete are separate statements, and no
// transaction is opened here.
int db_trim_records(sqlite3* db, const char* table, int cap) {
  const std::string name = quote_identifier(table);
  SqliteStmt count = prepare_statement(db, ("SELECT COUNT(*) FROM " + name + ";").c_str());
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
    LOGE("删除旧记录失败: %s", sqlite3_errmsg(db));
    return -1;
  }
  const int64_t rows = sqlite3_column_int64(count.get(), 0);
  const int64_t excess = rows - std::max(cap, 0);
  if (excess <= 0) return 0;
  LOGD("记录超出 %d 条，删除最早的 %d 条记录...", cap, static_cast<int>(excess));
  std::fflush(stdout);
  const std::string sql =
      "DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name + " ORDER BY rowid ASC LIMIT ?1);";
  if (run_bound(db, sql.c_str(), {excess}) != SQLITE_OK) {
    LOGE("删除旧记录失败: %s", sqlite3_errmsg(db));
    return -1;
  }
  return static_cast<int>(excess);
}
