// The charging-profile store in charging.db: rows as received, bounded by
// each store, deleted by criteria, read newest first.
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
    return sql_in("charging.db",
                  "SELECT coalesce(group_concat(chargingProfileId || '@' || connectorId, ' '), '') FROM (SELECT * FROM "
                  "charging_profile_Table ORDER BY rowid)");
  }
  std::vector<int> newest_ids(int count) {
    const std::optional<std::vector<ChargingProfileRow>> rows = store_.newest(count);
    if (!rows) return {-1};
    std::vector<int> ids;
    for (const ChargingProfileRow& row : *rows) ids.push_back(row.chargingProfileId);
    return ids;
  }

  ProfileStoreLimits limits_;
  ChargingProfileStore store_;
};

TEST_F(ChargingProfiles, TheTableKeepsTheNewestProfilesAndARepeatedIdIsAnotherRow) {
  EXPECT_TRUE(store_.newest(2).value().empty()) << "no table yet";
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(store_.store(profile(id, 1), limits_)) << id;
  EXPECT_EQ(rows(), "2@1 3@1");
  ASSERT_TRUE(store_.store(profile(3, 1), limits_));
  EXPECT_EQ(rows(), "3@1 3@1") << "a repeated id replaces nothing";

  limits_.maxProfiles = 10;
  for (int id = 4; id <= 6; ++id) ASSERT_TRUE(store_.store(profile(id), limits_));
  EXPECT_EQ(newest_ids(3), (std::vector<int>{6, 5, 4}));
  EXPECT_EQ(newest_ids(10), (std::vector<int>{6, 5, 4, 3, 3}));
  EXPECT_EQ(newest_ids(0), std::vector<int>{});

  const ChargingProfileRow stored = store_.newest(1).value().at(0);
  EXPECT_EQ(stored.chargingProfilePurpose, "TxDefaultProfile");
  EXPECT_EQ(stored.cjson, R"([{"startPeriod":0,"limit":16}])");
  EXPECT_EQ(stored.transactionId, -1);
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
  ASSERT_TRUE(store_.store(row, limits_));
  const ChargingProfileRow back = store_.newest(1).value().at(0);
  EXPECT_EQ(back.connectorId, 2);
  EXPECT_EQ(back.transactionId, 17);
  EXPECT_EQ(back.stackLevel, 3);
  EXPECT_EQ(back.chargingProfileKind, "Recurring");
  EXPECT_EQ(back.recurrencyKind, "Weekly");
  EXPECT_EQ(back.validFrom, row.validFrom);
  EXPECT_EQ(back.validTo, row.validTo);
  EXPECT_EQ(back.duration, 86400);
  EXPECT_EQ(back.startSchedule, row.startSchedule);
  EXPECT_DOUBLE_EQ(back.minChargingRate, 6.5);
  EXPECT_EQ(sql_in("charging.db", "SELECT sql FROM sqlite_master WHERE name = 'charging_profile_Table'"),
            "CREATE TABLE charging_profile_Table (connectorId INTEGER NOT NULL, transactionId INTEGER NOT NULL, "
            "chargingProfileId INTEGER NOT NULL, stackLevel INTEGER NOT NULL, chargingProfilePurpose TEXT NOT NULL, "
            "chargingProfileKind TEXT NOT NULL, recurrencyKind TEXT DEFAULT NULL, validFrom TEXT DEFAULT NULL, "
            "validTo TEXT DEFAULT NULL, duration INTEGER DEFAULT NULL, startSchedule TEXT DEFAULT NULL, "
            "chargingRateUnit TEXT NOT NULL, cjson TEXT DEFAULT NULL, minChargingRate INTEGER DEFAULT NULL)");
}

TEST_F(ChargingProfiles, AStorePrunesUnitsAndStackLevelsTheStationNoLongerTakes) {
  limits_.maxProfiles = 10;
  ASSERT_TRUE(store_.store(profile(1, 0, "TxDefaultProfile", 3), limits_));
  ASSERT_TRUE(store_.store(profile(2, 0, "TxDefaultProfile", 1, "a"), limits_));
  // A profile of stack level 5 with a highest level of 3 is not kept: the
  // store refuses it and the table stays.
  EXPECT_FALSE(store_.store(profile(3, 0, "TxDefaultProfile", 5), limits_));
  EXPECT_EQ(rows(), "1@0 2@0");
  // A lower highest level prunes the rows above it at the next store.
  limits_.maxStackLevel = 2;
  ASSERT_TRUE(store_.store(profile(4, 0, "TxDefaultProfile", 0), limits_));
  EXPECT_EQ(rows(), "2@0 4@0");
  // Switched to "Power": the next store removes every "A" row.
  limits_.allowedUnit = "power";
  ASSERT_TRUE(store_.store(profile(5, 0, "TxDefaultProfile", 0, "W"), limits_));
  EXPECT_EQ(rows(), "5@0");
  EXPECT_FALSE(store_.store(profile(6, 0, "TxDefaultProfile", 0, "A"), limits_));
  EXPECT_EQ(rows(), "5@0");
  // An unknown setting prunes no unit.
  limits_.allowedUnit = "Energy";
  ASSERT_TRUE(store_.store(profile(7, 0, "TxDefaultProfile", 0, "A"), limits_));
  EXPECT_EQ(rows(), "5@0 7@0");
}

TEST_F(ChargingProfiles, TxProfileRowsOfOlderFilesAreNeitherReadNorKept) {
  ASSERT_TRUE(store_.store(profile(1), limits_));
  sql_in("charging.db",
         "INSERT INTO charging_profile_Table (connectorId, transactionId, chargingProfileId, stackLevel, "
         "chargingProfilePurpose, chargingProfileKind, chargingRateUnit) VALUES (1, 5, 9, 0, 'TxProfile', "
         "'Absolute', 'A')");
  EXPECT_EQ(newest_ids(5), std::vector<int>{1});
  ASSERT_TRUE(store_.store(profile(2), limits_));
  EXPECT_EQ(rows(), "1@0 2@0");
}

TEST_F(ChargingProfiles, DeletionTakesTheRowsMatchingEveryCriterion) {
  EXPECT_EQ(store_.remove({}), 0) << "no table";
  limits_.maxProfiles = 10;
  ASSERT_TRUE(store_.store(profile(1, 0, "ChargePointMaxProfile", 0), limits_));
  ASSERT_TRUE(store_.store(profile(2, 2, "TxDefaultProfile", 1), limits_));
  ASSERT_TRUE(store_.store(profile(3, 2, "TxDefaultProfile", 2), limits_));
  ASSERT_TRUE(store_.store(profile(4, 0, "TxDefaultProfile", 1), limits_));

  EXPECT_EQ(store_.remove(by_id(999)), 0);
  EXPECT_EQ(store_.remove(by_connector(2, 2)), 1);
  EXPECT_EQ(rows(), "1@0 2@2 4@0");
  EXPECT_EQ(store_.remove(by_connector(2)), 1) << "only connector 2's rows";
  EXPECT_EQ(rows(), "1@0 4@0");
  EXPECT_EQ(store_.remove(by_purpose("'; DROP TABLE charging_profile_Table; --")), 0) << "the purpose is bound";
  EXPECT_EQ(store_.remove(by_purpose("chargepointmaxprofile")), 1) << "any case";
  EXPECT_EQ(rows(), "4@0");
  ASSERT_TRUE(store_.store(profile(5), limits_));
  EXPECT_EQ(store_.remove({}), 2) << "no criterion: all";
  EXPECT_EQ(rows(), "");
}

TEST_F(ChargingProfiles, AFileThatCannotBeOpenedFailsEveryCall) {
  // The data folder is a file: charging.db cannot be made.
  std::filesystem::remove_all(dataFolder());
  { std::ofstream(dataFolder()) << "not a folder"; }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(store_.store(profile(1), limits_));
  EXPECT_EQ(store_.remove({}), -1);
  EXPECT_FALSE(store_.newest(2).has_value());
  testing::internal::GetCapturedStderr();
}

TEST_F(ChargingProfiles, TrimmingDeletesTheOldestRowsBeyondTheCap) {
  SqliteDb db = open_database((dataFolder() + "/trim.db").c_str());
  ASSERT_TRUE(db);
  ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3), (4), (5);"), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(db_trim_records(db.get(), "t", 2), 3);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("记录超出 2 条，删除最早的 3 条记录..."), std::string::npos);
  EXPECT_EQ(db_trim_records(db.get(), "t", 2), 0);
  EXPECT_EQ(sql_in("trim.db", "SELECT group_concat(n, ' ') FROM t"), "4 5");
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_trim_records(db.get(), "missing", 2), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("删除旧记录失败"), std::string::npos);
}

}  // namespace
