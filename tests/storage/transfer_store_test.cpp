#include "storage/transfer_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "host/sandbox.h"
#include "storage/sqlite_helpers.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class TransferStore : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    fs::create_directories(root_.path() + "/var/ocpp_data");
  }
  static std::string db_path() { return host::platform_path(kUpdateFirmwareDbPath); }
  static int rows(const char* table) {
    SqliteDb db = open_database(db_path().c_str());
    SqliteStmt stmt = prepare_statement(db.get(), (std::string("SELECT COUNT(*) FROM ") + table).c_str());
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
  }
  testing_support::TempDir root_;
};

template <class T>
T pending(TransferTable table) {
  std::unique_ptr<Curl_Msgs> request;
  EXPECT_EQ(Update_Firmware_is_table_empty(table, request), 0);
  return request ? std::get<T>(*request) : T{};
}

TEST_F(TransferStore, ANewRequestReplacesTheOldOneOfItsKindAndSurvivesAsStoredText) {
  DownloadConfig first{3, 60, "2030-01-01T00:00:00.000Z", "http://127.0.0.1:8000/a.bin"};
  ASSERT_EQ(Downloaded_Firmware_Sqlite(first), 0);
  // A quote and SQL in the location are text, stored exactly.
  DownloadConfig second{0, 0, "2020-01-01T00:00:00.000Z", "http://127.0.0.1:8000/a'b_OCPP.bin');DROP TABLE x;--"};
  ASSERT_EQ(Downloaded_Firmware_Sqlite(second), 0);
  EXPECT_EQ(rows("Downloaded_Url_Table"), 1);
  const DownloadConfig read = pending<DownloadConfig>(TransferTable::Download);
  EXPECT_EQ(read.location, second.location);
  EXPECT_EQ(read.retrieveDate, second.retrieveDate);
  EXPECT_EQ(read.retries, 0u);

  ASSERT_EQ(Update_File_Sqlite({0, 0, "", "", "ftp://diag:p@ss@127.0.0.1:2121/up"}), 0);
  ASSERT_EQ(Downloaded_Firmware_Disp_Sqlite({0, "http://h/V2.0_DISP.bin"}), 0);
  EXPECT_EQ(pending<UploadConfig>(TransferTable::Upload).location, "ftp://diag:p@ss@127.0.0.1:2121/up");
  EXPECT_EQ(pending<DispDownloadConfig>(TransferTable::DisplayDownload).location, "http://h/V2.0_DISP.bin");

  // Owner only: locations may carry credentials.
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Clear_Url_Table_Sqlite(TransferTable::Download), 0);
  std::unique_ptr<Curl_Msgs> none;
  EXPECT_EQ(Update_Firmware_is_table_empty(TransferTable::Download, none), 1);
  EXPECT_EQ(none, nullptr);
}

TEST_F(TransferStore, AFailedReplacementKeepsTheEarlierRequest) {
  ASSERT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "http://h/keep.bin"}), 0);
  {
    SqliteDb db = open_database(db_path().c_str());
    // The insert fails after the delete.
    ASSERT_EQ(execute_sql(db.get(), "CREATE TRIGGER refuse BEFORE INSERT ON Downloaded_Url_Table "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
  }
  EXPECT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "http://h/new.bin"}), 1);
  EXPECT_EQ(pending<DownloadConfig>(TransferTable::Download).location, "http://h/keep.bin");
}

TEST_F(TransferStore, AnEmptyOrMissingTableHoldsNoRequestAndUnreadableValuesReadAsEmpty) {
  std::unique_ptr<Curl_Msgs> request;
  EXPECT_EQ(Update_Firmware_is_table_empty(TransferTable::Upload, request), 1);
  {
    SqliteDb db = open_database(db_path().c_str());
    ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE IF NOT EXISTS Downloaded_Url_Table (Location TEXT NOT NULL, "
                                    "Retries INT NULL, Retry_Interval INT NULL, Time TEXT);"
                                    "INSERT INTO Downloaded_Url_Table (Location) VALUES ('http://h/x');"),
              0);
  }
  const DownloadConfig read = pending<DownloadConfig>(TransferTable::Download);
  EXPECT_EQ(read.location, "http://h/x");
  EXPECT_EQ(read.retrieveDate, "");
  EXPECT_EQ(read.retries, 0u);
}

TEST_F(TransferStore, MarkersAreMadeOnceAndDroppedOnce) {
  EXPECT_EQ(drop_rename_log_table(), 1);
  EXPECT_TRUE(create_rename_log_table());
  EXPECT_TRUE(create_rename_log_table());
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog));
  EXPECT_FALSE(marker_table_exists(TransferMarker::BoardUpgradeSuccess));
  EXPECT_EQ(drop_rename_log_table(), 0);
  EXPECT_EQ(drop_rename_log_table(), 1);
  EXPECT_TRUE(create_marker_table(TransferMarker::BoardUpgradeSuccess));
  EXPECT_EQ(drop_marker_table(TransferMarker::BoardUpgradeSuccess), 0);
}

TEST_F(TransferStore, ACopyLeavingTheStationKeepsNoCredentials) {
  ASSERT_EQ(Update_File_Sqlite({0, 0, "", "", "ftp://diag:p@ss@127.0.0.1:2121/up"}), 0);
  ASSERT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "https://u:topsecret@h/fw.bin"}), 0);
  const std::string copy = root_.path() + "/copy.db";
  fs::copy_file(db_path(), copy);
  ASSERT_EQ(redact_transfer_locations(copy), SQLITE_OK);
  const std::string bytes = testing_support::read_file(copy);
  EXPECT_EQ(bytes.find("p@ss"), std::string::npos);
  EXPECT_EQ(bytes.find("topsecret"), std::string::npos);
  EXPECT_NE(bytes.find("ftp://***@127.0.0.1:2121/up"), std::string::npos);
  EXPECT_NE(bytes.find("https://***@h/fw.bin"), std::string::npos);
}

}  // namespace
