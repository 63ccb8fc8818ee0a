// Fault records in error_record.db and the daily log tables of Logs.db.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "storage/error_record_store.h"
#include "storage/log_store.h"
#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

// snprintf with "%s" copies the texts as given and truncates them to the record's fixed char
// arrays.
Error_Record fault(uint8_t gun, uint8_t code, const char* text,
                   const char* when = "2026-03-10T08:00:00.000Z") {
  Error_Record r;
  r.gunNum = gun;
  r.errCode = code;
  std::snprintf(r.startTime, sizeof r.startTime, "%s", when);
  std::snprintf(r.errorDescription, sizeof r.errorDescription, "%s", text);
  return r;
}

// Each helper runs raw SQL on one database of the sandbox data folder and returns the result as
// text.
class RecordStores : public StorageSandbox {
 protected:
  std::string faults(const std::string& text) const { return sql_in("error_record.db", text); }
  std::string logs(const std::string& text) const { return sql_in("Logs.db", text); }
};

TEST_F(RecordStores, FaultTextsAreStoredExactly) {
  testing::internal::CaptureStderr();
  // The first insert creates the table, which the stderr trace shows under the function
  // create_error_record_table, and then logs the INSERT it runs.
  EXPECT_EQ(insertErrorRecord(fault(0, 7, "Coupure d'alim.")), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[DEBUG] src/storage/error_record_store.cpp:create_error_record_table:"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" - 故障表 Error_Record_Table 创建成功！\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - insertErrorRecord\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sqlite :INSERT INTO Error_Record_Table"), std::string::npos) << out;
  EXPECT_EQ(insertErrorRecord(fault(1, 9, "Erreur comm. compteur MID")), 0);
  // Quotes and SQL fragments must be stored as plain text. The later count of three rows shows
  // that no table was dropped.
  EXPECT_EQ(insertErrorRecord(fault(2, 0, "x'); DROP TABLE Error_Record_Table; --")), 0);

  // Rows come back in insertion order, so index 0 is the first fault inserted.
  std::vector<ErrorRecordRow> rows = read_error_records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].gunNum, 0);
  EXPECT_EQ(rows[0].errorCode, 7);
  EXPECT_EQ(rows[0].startTime, "2026-03-10T08:00:00.000Z");
  EXPECT_EQ(rows[0].errorDescription, "Coupure d'alim.");
  EXPECT_EQ(rows[1].errorDescription, "Erreur comm. compteur MID");
  EXPECT_EQ(rows[2].errorDescription, "x'); DROP TABLE Error_Record_Table; --");
  EXPECT_EQ(faults("SELECT errorDescription FROM Error_Record_Table WHERE errorCode = 7"),
            "Coupure d'alim.");
}

TEST_F(RecordStores, FaultTableKeepsAThousandAndOneRows) {
  // Seeds 1000 rows with rowids 1 to 1000, so the next insert reaches 1001 rows without any
  // deletion.
  faults("CREATE TABLE Error_Record_Table  (gunNum INTEGER, startTime TEXT, errorCode INTEGER, "
         "errorDescription TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
         "INSERT INTO Error_Record_Table SELECT 0, 't', i, 'seed' FROM n;");
  EXPECT_EQ(insertErrorRecord(fault(0, 11, "Erreur comm. lecteur RFID")), 0);
  EXPECT_EQ(faults("SELECT count(*), min(rowid) FROM Error_Record_Table"), "1001|1");
  testing::internal::CaptureStderr();
  // At 1001 rows the store announces an over-limit deletion. Afterwards the count is still 1001
  // and the lowest rowid moves from 1 to 2, so only the oldest row went.
  EXPECT_EQ(insertErrorRecord(fault(0, 11, "Erreur comm. lecteur RFID")), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("table is over 1000 lines,delete old line"),
            std::string::npos);
  EXPECT_EQ(faults("SELECT count(*), min(rowid) FROM Error_Record_Table"), "1001|2");
}

TEST_F(RecordStores, FaultStoreWithoutItsFolder) {
  std::filesystem::remove_all(dataFolder());
  testing::internal::CaptureStderr();
  // Without its folder the fault store reports 1. Stderr is captured only to keep the test output
  // quiet.
  EXPECT_EQ(insertErrorRecord(fault(0, 7, "x")), 1);
  testing::internal::GetCapturedStderr();
}

// Local time of day `day` of March 2026 at `hour`.
std::time_t march(int day, int hour = 12) {
  struct tm t {};
  // tm_year counts from 1900 and tm_mon from zero, so 126 and 2 mean March 2026. An isdst of -1
  // lets mktime decide daylight saving.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST_F(RecordStores, LogTextsGoToTheTableOfTheirDayAndOldDaysAreDropped) {
  // UTC pins the day boundaries, so march(10, 23) still falls on the 10th.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(get_log_table_name(march(10)), "log_2026_03_10");
  // Around the 10th, log_2026_03_02 and log_2026_03_19 must be dropped while 03_03 and 03_18 stay.
  // Names that carry no date (log_, log_archive, other) are never touched.
  logs("CREATE TABLE log_2026_03_02 (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME "
       "DEFAULT CURRENT_TIMESTAMP, log TEXT NOT NULL);"
       "CREATE TABLE log_2026_03_03 (x);"
       "CREATE TABLE log_2026_03_18 (x);"
       "CREATE TABLE log_2026_03_19 (x);"
       "CREATE TABLE log_ (x);"
       "CREATE TABLE log_archive (x);"
       "CREATE TABLE other (x);");

  testing::internal::CaptureStderr();
  EXPECT_EQ(store_log_message_at("it's 'quoted'; DROP TABLE other; --", march(10, 23)), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("table_name : log_2026_03_10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("日志成功存储到表 log_2026_03_10.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("删除执行 SQL: DROP TABLE IF EXISTS log_2026_03_02;\n"), std::string::npos) << out;
  // The difference is printed as table day minus current day, −8 for log_2026_03_02.
  EXPECT_NE(out.find("表与当前日期相差：-8 天\n"), std::string::npos) << out;

  EXPECT_EQ(logs("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                 "type = 'table' AND name != 'sqlite_sequence' ORDER BY name)"),
            "log_ log_2026_03_03 log_2026_03_10 log_2026_03_18 log_archive other");
  // The new day table starts at id 1, fills its timestamp by default and keeps the quoted text
  // verbatim.
  EXPECT_EQ(logs("SELECT id, log, timestamp IS NOT NULL FROM log_2026_03_10"),
            "1|it's 'quoted'; DROP TABLE other; --|1");
}

TEST_F(RecordStores, LogStoreWithoutItsFolder) {
  std::filesystem::remove_all(dataFolder());
  testing::internal::CaptureStderr();
  // The log store reports a missing folder as −1, where the fault store returns 1.
  EXPECT_EQ(store_log_message("x"), -1);
  testing::internal::GetCapturedStderr();
}

}  // namespace
