// The charging-profile store in charging.db: rows as received, installed
// by OCPP 1.6's rules, deleted by criteria, read newest first.
#include "storage/charging_profile_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

// Criteria left unset in ProfileMatch are not used in the match.
ProfileMatch by_id(int id) {
  ProfileMatch match;
  match.chargingProfileId = id;
  return match;
}
ProfileMatch by_connector(int connector, std::optional<int> stack = std::nullopt) {
  ProfileMatch match;
  match.connectorId = connector;
  match.stackLevel = stack;
  return match;
}
ProfileMatch by_purpose(const char* purpose) {
  ProfileMatch match;
  match.purpose = purpose;
  return match;
}

// Defaults: connector 0, TxDefaultProfile, stack level 0, unit A, kind Absolute and a one-period
// schedule of 16.
ChargingProfileRow profile(int id, int connector = 0, const char* purpose = "TxDefaultProfile", int stack = 0,
                           const char* unit = "A") {
  ChargingProfileRow row;
  row.connectorId = connector;
  row.chargingProfileId = id;
  row.stackLevel = stack;
  row.chargingProfilePurpose = purpose;
  row.chargingProfileKind = "Absolute";
  row.chargingRateUnit = unit;
  row.cjson = R"([{"startPeriod":0,"limit":16}])";
  return row;
}

class ChargingProfiles : public StorageSandbox {
 protected:
  // "id@connector" of every row in rowid order.
  std::string rows() const {
    // coalesce gives "" for an empty table, where group_concat alone would give NULL.
    return sql_in("charging.db",
                  "SELECT coalesce(group_concat(chargingProfileId || '@' || connectorId, ' '), '') FROM (SELECT * FROM "
                  "charging_profile_Table ORDER BY rowid)");
  }
  std::vector<int> installed_ids() {
    const std::optional<std::vector<ChargingProfileRow>> rows = store_.installed();
    // {-1} stands for installed() returning no value.
    if (!rows) return {-1};
    std::vector<int> ids;
    for (const ChargingProfileRow& row : *rows) ids.push_back(row.chargingProfileId);
    return ids;
  }

  ProfileStoreLimits limits_;
  ChargingProfileStore store_;
};

// A profile replaces the one with its id, or with its stack level and
// purpose on its connector; beyond the maximum it is refused and nothing
// changes.
TEST_F(ChargingProfiles, AProfileReplacesItsIdOrItsStackLevelAndPurposeAndNeverPassesTheMaximum) {
  using R = ProfileStoreResult;
  // With no table, installed() gives an empty list, not a failure.
  EXPECT_TRUE(store_.installed().value().empty()) << "no table yet";
  limits_.maxProfiles = 3;
  struct Step {
    const char* what;
    ChargingProfileRow row;
    R result;
    const char* rows;
  };
  // With a maximum of 3: profile 3 has profile 2's connector, stack level and purpose, so it
  // replaces it. Id 4 again replaces row 4 even on another connector, and the new row goes to the
  // end. "txdefaultprofile" matches 3@2 despite its case. Profile 8 (connector 0, stack 1,
  // TxDefaultProfile) matches 4@0, giving "6@2 1@0 8@0".
  const Step steps[] = {
      {"a station limit", profile(1, 0, "ChargePointMaxProfile"), R::Stored, "1@0"},
      {"a default for connector 2", profile(2, 2), R::Stored, "1@0 2@2"},
      {"same stack level and purpose on connector 2", profile(3, 2), R::Stored, "1@0 3@2"},
      {"the same on connector 1 is another", profile(4, 1), R::Stored, "1@0 3@2 4@1"},
      {"a fourth", profile(5, 0, "TxDefaultProfile", 1), R::Full, "1@0 3@2 4@1"},
      {"id 4 again, elsewhere", profile(4, 0, "TxDefaultProfile", 1), R::Stored, "1@0 3@2 4@0"},
      {"the purpose in another case", profile(6, 2, "txdefaultprofile"), R::Stored, "1@0 4@0 6@2"},
      {"another stack level on connector 2", profile(7, 2, "TxDefaultProfile", 1), R::Full, "1@0 4@0 6@2"},
      {"id 1 at another stack level", profile(1, 0, "ChargePointMaxProfile", 2), R::Stored, "4@0 6@2 1@0"},
      {"a unit and stack level the settings may not take stay", profile(8, 0, "TxDefaultProfile", 1, "W"), R::Stored,
       "6@2 1@0 8@0"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(store_.store(step.row, limits_), step.result) << step.what;
    EXPECT_EQ(rows(), step.rows) << step.what;
  }
  // Newest first means the reverse of row order.
  EXPECT_EQ(installed_ids(), (std::vector<int>{8, 1, 6})) << "newest first";
  limits_.maxProfiles = 1;
  // Lowering the maximum deletes nothing, but a new profile that replaces none is refused as Full.
  EXPECT_EQ(installed_ids().size(), 3u) << "a lower maximum drops nothing installed";
  EXPECT_EQ(store_.store(profile(9), limits_), R::Full);

  const ChargingProfileRow stored = store_.installed().value().at(0);
  EXPECT_EQ(stored.chargingProfilePurpose, "TxDefaultProfile");
  EXPECT_EQ(stored.cjson, R"([{"startPeriod":0,"limit":16}])");
  // A profile not tied to a transaction reads back with transactionId -1.
  EXPECT_EQ(stored.transactionId, -1);
}

// Rows the caller finds expired go at the next store and leave room.
TEST_F(ChargingProfiles, ExpiredProfilesGoAtTheNextStoreAndCountForNothing) {
  limits_.maxProfiles = 2;
  // The store asks the caller whether a row is expired; here only validTo "past" counts.
  limits_.expired = [](const ChargingProfileRow& row) { return row.validTo == "past"; };
  ChargingProfileRow old = profile(1, 1);
  old.validTo = "past";
  // An already-expired profile is still stored; it is removed only when the next store runs.
  ASSERT_EQ(store_.store(old, limits_), ProfileStoreResult::Stored);
  EXPECT_EQ(rows(), "1@1");
  ASSERT_EQ(store_.store(profile(2, 2), limits_), ProfileStoreResult::Stored);
  EXPECT_EQ(rows(), "2@2");
  EXPECT_EQ(store_.store(profile(3, 0), limits_), ProfileStoreResult::Stored);
  EXPECT_EQ(rows(), "2@2 3@0");
  // 2@2 and 3@0 fill the maximum of 2, and profile 4 matches neither, so it is Full.
  EXPECT_EQ(store_.store(profile(4, 1), limits_), ProfileStoreResult::Full);
}

TEST_F(ChargingProfiles, EveryFieldIsStoredAndReadBack) {
  ChargingProfileRow row = profile(42, 2, "ChargePointMaxProfile", 3);
  row.transactionId = 17;
  row.chargingProfileKind = "Recurring";
  row.recurrencyKind = "Weekly";
  row.validFrom = "2025-01-01T00:00:00Z";
  row.validTo = "2099-12-31T23:59:59Z";
  row.duration = 86400;
  row.startSchedule = "2025-01-06T00:00:00Z";
  row.minChargingRate = 6.5;
  ASSERT_EQ(store_.store(row, limits_), ProfileStoreResult::Stored);
  const ChargingProfileRow back = store_.installed().value().at(0);
  EXPECT_EQ(back.connectorId, 2);
  EXPECT_EQ(back.transactionId, 17);
  EXPECT_EQ(back.stackLevel, 3);
  EXPECT_EQ(back.chargingProfileKind, "Recurring");
  EXPECT_EQ(back.recurrencyKind, "Weekly");
  EXPECT_EQ(back.validFrom, row.validFrom);
  EXPECT_EQ(back.validTo, row.validTo);
  EXPECT_EQ(back.duration, 86400);
  EXPECT_EQ(back.startSchedule, row.startSchedule);
  // minChargingRate is declared INTEGER, yet 6.5 comes back because SQLite keeps a value that is
  // not a whole number as REAL.
  EXPECT_DOUBLE_EQ(back.minChargingRate, 6.5);
  EXPECT_EQ(sql_in("charging.db", "SELECT sql FROM sqlite_master WHERE name = 'charging_profile_Table'"),
            "CREATE TABLE charging_profile_Table (connectorId INTEGER NOT NULL, transactionId INTEGER NOT NULL, "
            "chargingProfileId INTEGER NOT NULL, stackLevel INTEGER NOT NULL, chargingProfilePurpose TEXT NOT NULL, "
            "chargingProfileKind TEXT NOT NULL, recurrencyKind TEXT DEFAULT NULL, validFrom TEXT DEFAULT NULL, "
            "validTo TEXT DEFAULT NULL, duration INTEGER DEFAULT NULL, startSchedule TEXT DEFAULT NULL, "
            "chargingRateUnit TEXT NOT NULL, cjson TEXT DEFAULT NULL, minChargingRate INTEGER DEFAULT NULL)");
}

TEST_F(ChargingProfiles, TxProfileRowsOfOlderFilesAreNeitherReadNorKept) {
  ASSERT_EQ(store_.store(profile(1), limits_), ProfileStoreResult::Stored);
  // A TxProfile row written straight into the file imitates one left by an older program.
  sql_in("charging.db",
         "INSERT INTO charging_profile_Table (connectorId, transactionId, chargingProfileId, stackLevel, "
         "chargingProfilePurpose, chargingProfileKind, chargingRateUnit) VALUES (1, 5, 9, 0, 'TxProfile', "
         "'Absolute', 'A')");
  EXPECT_EQ(installed_ids(), std::vector<int>{1});
  // The next store deletes the TxProfile row, so only 1@0 and 2@0 remain.
  ASSERT_EQ(store_.store(profile(2, 0, "TxDefaultProfile", 1), limits_), ProfileStoreResult::Stored);
  EXPECT_EQ(rows(), "1@0 2@0");
}

TEST_F(ChargingProfiles, DeletionTakesTheRowsMatchingEveryCriterion) {
  // Deleting from a missing table removes 0 rows and is not an error.
  EXPECT_EQ(store_.remove({}), 0) << "no table";
  limits_.maxProfiles = 10;
  ASSERT_EQ(store_.store(profile(1, 0, "ChargePointMaxProfile", 0), limits_), ProfileStoreResult::Stored);
  ASSERT_EQ(store_.store(profile(2, 2, "TxDefaultProfile", 1), limits_), ProfileStoreResult::Stored);
  ASSERT_EQ(store_.store(profile(3, 2, "TxDefaultProfile", 2), limits_), ProfileStoreResult::Stored);
  ASSERT_EQ(store_.store(profile(4, 0, "TxDefaultProfile", 1), limits_), ProfileStoreResult::Stored);

  EXPECT_EQ(store_.remove(by_id(999)), 0);
  // Connector 2 at stack level 2 matches only profile 3.
  EXPECT_EQ(store_.remove(by_connector(2, 2)), 1);
  EXPECT_EQ(rows(), "1@0 2@2 4@0");
  EXPECT_EQ(store_.remove(by_connector(2)), 1) << "only connector 2's rows";
  EXPECT_EQ(rows(), "1@0 4@0");
  // The purpose is passed as a value, so this SQL-looking text matches no row and the table
  // survives.
  EXPECT_EQ(store_.remove(by_purpose("'; DROP TABLE charging_profile_Table; --")), 0) << "the purpose is bound";
  EXPECT_EQ(store_.remove(by_purpose("chargepointmaxprofile")), 1) << "any case";
  EXPECT_EQ(rows(), "4@0");
  ASSERT_EQ(store_.store(profile(5), limits_), ProfileStoreResult::Stored);
  // 4@0 and 5@0 are left, so an empty match deletes both.
  EXPECT_EQ(store_.remove({}), 2) << "no criterion: all";
  EXPECT_EQ(rows(), "");
}

TEST_F(ChargingProfiles, AFileThatCannotBeOpenedFailsEveryCall) {
  // The data folder is a file: charging.db cannot be made.
  std::filesystem::remove_all(dataFolder());
  { std::ofstream(dataFolder()) << "not a folder"; }
  testing::internal::CaptureStderr();
  // Replacing the data folder with a file makes every call fail: store gives Failed, remove gives
  // -1 and installed gives no value.
  EXPECT_EQ(store_.store(profile(1), limits_), ProfileStoreResult::Failed);
  EXPECT_EQ(store_.remove({}), -1);
  EXPECT_FALSE(store_.installed().has_value());
  testing::internal::GetCapturedStderr();
}

TEST_F(ChargingProfiles, TrimmingDeletesTheOldestRowsBeyondTheCap) {
  SqliteDb db = open_database((dataFolder() + "/trim.db").c_str());
  ASSERT_TRUE(db);
  ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3), (4), (5);"), 0);
  testing::internal::CaptureStderr();
  // Five rows with a cap of 2: the three oldest go and the count is returned; a second call
  // removes 0, and a missing table gives -1 with a log line.
  EXPECT_EQ(db_trim_records(db.get(), "t", 2), 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("记录超出 2 条，删除最早的 3 条记录..."), std::string::npos);
  EXPECT_EQ(db_trim_records(db.get(), "t", 2), 0);
  EXPECT_EQ(sql_in("trim.db", "SELECT group_concat(n, ' ') FROM t"), "4 5");
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_trim_records(db.get(), "missing", 2), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("删除旧记录失败"), std::string::npos);
}

}  // namespace
