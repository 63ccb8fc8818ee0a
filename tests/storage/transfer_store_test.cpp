/*
 * These tests cover the store of pending transfer requests (firmware download, file upload,
 * display firmware download), which lives in one SQLite file under a fresh sandbox root for each
 * test. Requests go in through the store's write calls and come back through
 * Update_Firmware_is_table_empty or pending_transfer. Some tests open the file directly, adding a
 * trigger, an older table layout or a bare row, to reach states the store's own calls never write.
 * The tests also check the file's owner-only mode, the marker tables, and the removal of
 * credentials from a copy of the file.
 */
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
  // Each test gets its own temporary root, so the database file starts out absent and no rows
  // carry over between tests; the root must be set before any platform path is resolved.
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    fs::create_directories(root_.path() + "/var/ocpp_data");
  }
  static std::string db_path() { return host::platform_path(kUpdateFirmwareDbPath); }
  // Opens a separate connection for each call; returns -1 when the count cannot be prepared or
  // stepped (for example, when the table does not exist), so that case cannot be mistaken for a
  // count of 0.
  static int rows(const char* table) {
    SqliteDb db = open_database(db_path().c_str());
    SqliteStmt stmt = prepare_statement(db.get(), (std::string("SELECT COUNT(*) FROM ") + table).c_str());
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
  }
  testing_support::TempDir root_;
};

// A return of 0 means a request was found; if the pointer is still null, a default T is returned,
// and std::get throws if the stored request is of another kind than T.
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
  // Storing the second request deleted the first, so exactly one row remains rather than two.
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
  // The check runs on the file the store itself created, so the mode comes from the store and not
  // from this test.
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Clear_Url_Table_Sqlite(TransferTable::Download), 0);
  std::unique_ptr<Curl_Msgs> none;
  // On an empty table the call returns 1 and leaves the pointer null.
  EXPECT_EQ(Update_Firmware_is_table_empty(TransferTable::Download, none), 1);
  EXPECT_EQ(none, nullptr);
}

TEST_F(TransferStore, AFailedReplacementKeepsTheEarlierRequest) {
  ASSERT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "http://h/keep.bin"}), 0);
  {
    // This connection closes at the end of the block, before the store writes again.
    SqliteDb db = open_database(db_path().c_str());
    // The insert fails after the delete.
    ASSERT_EQ(execute_sql(db.get(), "CREATE TRIGGER refuse BEFORE INSERT ON Downloaded_Url_Table "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
  }
  // A return of 1 signals the failed insert; the old row surviving shows that the delete and the
  // insert commit or roll back together.
  EXPECT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "http://h/new.bin"}), 1);
  EXPECT_EQ(pending<DownloadConfig>(TransferTable::Download).location, "http://h/keep.bin");
}

TEST_F(TransferStore, AnEmptyOrMissingTableHoldsNoRequestAndUnreadableValuesReadAsEmpty) {
  std::unique_ptr<Curl_Msgs> request;
  // Neither the file nor the table exists yet, and that counts as empty (1), not as an error.
  EXPECT_EQ(Update_Firmware_is_table_empty(TransferTable::Upload, request), 1);
  {
    SqliteDb db = open_database(db_path().c_str());
    // The row sets only Location, so Time and Retries are NULL and must read back as an empty
    // string and 0.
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

// The transfer thread counts its attempt on the row it read, defers it and
// deletes it by its id: a request that replaced the row meanwhile is
// neither counted, nor deferred, nor deleted.
TEST_F(TransferStore, AttemptsAreCountedOnTheRowReadAndANewerRequestIsLeftAlone) {
  ASSERT_EQ(Downloaded_Firmware_Sqlite({1, 60, "2030-01-01T00:00:00.000Z", "http://h/a.bin"}), 0);
  StoredTransfer first;
  ASSERT_EQ(pending_transfer(TransferTable::Download, first), 0);
  EXPECT_EQ(first.attempts, 0u);
  EXPECT_EQ(first.notBefore, 0);
  EXPECT_FALSE(first.running);
  // Returns 1 when the row with this id was found: its attempt count goes up and it is marked as
  // running.
  EXPECT_EQ(note_transfer_attempt(TransferTable::Download, first.rowId), 1);
  StoredTransfer running;
  ASSERT_EQ(pending_transfer(TransferTable::Download, running), 0);
  EXPECT_TRUE(running.running) << "an attempt under way: a restart sees it was cut short";
  // Sets the not-before time and ends the running mark on the same row.
  EXPECT_EQ(defer_transfer(TransferTable::Download, first.rowId, 1714567000), 1);
  StoredTransfer again;
  ASSERT_EQ(pending_transfer(TransferTable::Download, again), 0);
  EXPECT_EQ(again.rowId, first.rowId);
  EXPECT_EQ(again.attempts, 1u) << "counted in the file: a restart sees it";
  EXPECT_EQ(again.notBefore, 1714567000);
  EXPECT_FALSE(again.running) << "the attempt is over";

  // A newer request replaces the row while its transfer runs.
  ASSERT_EQ(Downloaded_Firmware_Sqlite({0, 0, "2030-01-01T00:00:00.000Z", "http://h/b.bin"}), 0);
  // The id read earlier no longer exists, so each of the three calls matches no row and returns 0.
  EXPECT_EQ(note_transfer_attempt(TransferTable::Download, first.rowId), 0);
  EXPECT_EQ(defer_transfer(TransferTable::Download, first.rowId, 1), 0);
  EXPECT_EQ(clear_transfer(TransferTable::Download, first.rowId), 0);
  StoredTransfer newer;
  ASSERT_EQ(pending_transfer(TransferTable::Download, newer), 0);
  EXPECT_NE(newer.rowId, first.rowId);
  EXPECT_EQ(std::get<DownloadConfig>(newer.request).location, "http://h/b.bin");
  EXPECT_EQ(newer.attempts, 0u);
  EXPECT_EQ(clear_transfer(TransferTable::Download, newer.rowId), 0);
  // After its own row is cleared, the table is empty and pending_transfer returns 1.
  EXPECT_EQ(pending_transfer(TransferTable::Download, newer), 1);
}

TEST_F(TransferStore, ATableOfAnEarlierLayoutGetsItsBookkeepingColumnsAndKeepsItsRow) {
  // The declared columns only, and the layout that counted attempts
  // before an attempt under way was marked.
  struct Case {
    const char* sql;
    uint32_t attempts;
    int64_t notBefore;
  };
  // The first layout lacks all the bookkeeping columns and must read as 0 attempts and 0
  // not-before. The second lacks only the running mark and keeps its 1 attempt and its time.
  const Case cases[] = {
      {"CREATE TABLE Update_File_Url_Table (Location TEXT NOT NULL, Retries INT NULL, "
       "Retry_Interval INT NULL, startTime TEXT NOT NULL,stopTime TEXT NULL);"
       "INSERT INTO Update_File_Url_Table VALUES ('ftp://h/up', 2, 30, '', '');",
       0, 0},
      {"CREATE TABLE Update_File_Url_Table (Location TEXT NOT NULL, Retries INT NULL, "
       "Retry_Interval INT NULL, startTime TEXT NOT NULL,stopTime TEXT NULL, "
       "Attempts INT NOT NULL DEFAULT 0, Not_Before INT NOT NULL DEFAULT 0);"
       "INSERT INTO Update_File_Url_Table VALUES ('ftp://h/up', 2, 30, '', '', 1, 1714567000);",
       1, 1714567000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    // Removing the file makes each case start from its own layout alone.
    fs::remove(db_path());
    {
      SqliteDb db = open_database(db_path().c_str());
      ASSERT_EQ(execute_sql(db.get(), c.sql), 0);
    }
    StoredTransfer row;
    ASSERT_EQ(pending_transfer(TransferTable::Upload, row), 0);
    EXPECT_EQ(row.attempts, c.attempts);
    EXPECT_EQ(row.notBefore, c.notBefore);
    EXPECT_FALSE(row.running);
    const auto& upload = std::get<UploadConfig>(row.request);
    EXPECT_EQ(upload.location, "ftp://h/up");
    EXPECT_EQ(upload.retries, 2u);
    EXPECT_EQ(upload.retryInterval, 30u);
    EXPECT_EQ(note_transfer_attempt(TransferTable::Upload, row.rowId), 1);
    ASSERT_EQ(pending_transfer(TransferTable::Upload, row), 0);
    // The count written back (0+1, then 1+1) proves the added columns can be written as well as
    // read.
    EXPECT_EQ(row.attempts, c.attempts + 1);
    EXPECT_TRUE(row.running);
  }
}

TEST_F(TransferStore, MarkersAreMadeOnceAndDroppedOnce) {
  // Dropping returns 1 when the table is absent and 0 when a table was dropped; creating an
  // existing marker succeeds again and does not fail.
  EXPECT_EQ(drop_rename_log_table(), 1);
  EXPECT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  EXPECT_TRUE(create_marker_table(TransferMarker::UpdateLog));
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
  // The whole file is scanned as raw bytes, so no copy of the old user and password may stay
  // anywhere in it. Only the user-info part of each location becomes ***, and host, port and path
  // are kept.
  ASSERT_EQ(redact_transfer_locations(copy), SQLITE_OK);
  const std::string bytes = testing_support::read_file(copy);
  EXPECT_EQ(bytes.find("p@ss"), std::string::npos);
  EXPECT_EQ(bytes.find("topsecret"), std::string::npos);
  EXPECT_NE(bytes.find("ftp://***@127.0.0.1:2121/up"), std::string::npos);
  EXPECT_NE(bytes.find("https://***@h/fw.bin"), std::string::npos);
}

}  // namespace
