/*
 * Checks the SQLite helpers used by the stores, and isExpired, the test of expiry-date texts
 * against the station clock. The isExpired cases run under a pinned time zone or an overridden
 * station clock, and an unreadable date must leave a warning in the log ring. The fixture cases
 * open dbPath() in the sandbox and cover the helpers' behaviour. They check that table names are
 * bound rather than spliced into SQL, that execute_sql reports errors, and that missing folders
 * and missing files are handled without creating anything. They also cover the read-only and
 * owner-only opens, and how a writer waits for another connection's lock.
 */
#include "storage/sqlite_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/logger.h"
#include "host/wall_clock.h"
#include "storage_fixture.h"
#include "support/test_support.h"

namespace {

using storage_test::StorageSandbox;

// Central European time with daylight saving, so that zone-less texts and
// the daylight-saving flag are tested against a known zone.
void pin_time_zone() {
  // POSIX rule: UTC+1 standard time and CEST in summer, switching on the last Sunday of March and
  // on the last Sunday of October at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

// Formats an instant as UTC with a trailing Z, for example now+60 becomes a second-precision text
// one minute ahead.
std::string utc_text(std::time_t when) {
  struct tm tm {};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

TEST(IsExpired, APastOrUnreadableMomentExpiresAndNoDateNever) {
  pin_time_zone();
  std::time_t now = host::station_time();
  struct Case {
    std::string text;
    int expired;
  };
  // An empty text means no date and never expires. Readable past moments, with or without an
  // offset, expire. A one-digit offset such as +2, or an impossible date like 30 February, is
  // unreadable and also counts as expired.
  const Case cases[] = {
      {"", 0},
      {utc_text(now + 60), 0},
      {utc_text(now - 60), 1},
      {"2099-01-01T00:00:00Z", 0},
      {"2000-01-01T00:00:00+01:00", 1},
      {"2024-05-01T12:30:00+2", 1},
      {"2099-02-30T00:00:00Z", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(isExpired(c.text.c_str()), c.expired) << c.text;
  // A null pointer is treated like an empty text, as no date.
  EXPECT_EQ(isExpired(nullptr), 0);
}

TEST(IsExpired, FollowsTheStationClockTestsMove) {
  static constexpr auto kAt = [] { return host::WallClock::from_time_t(1714566600); };  // 2024-05-01T12:30:00Z
  host::set_station_clock(kAt);
  EXPECT_EQ(isExpired("2024-05-01T12:29:59Z"), 1);
  // A moment equal to the station clock is not yet expired, while one second earlier is.
  EXPECT_EQ(isExpired("2024-05-01T12:30:00Z"), 0);
  host::set_station_clock(nullptr);
  // Once the override is cleared, the same 2024 text is judged against the running clock and has
  // expired.
  EXPECT_EQ(isExpired("2024-05-01T12:30:00Z"), 1);
}

TEST(IsExpired, UnreadableTextLogsTheFormatError) {
  EXPECT_EQ(isExpired("2024-05-01T12:30:00+2"), 1);
  // Sized for the whole ring so that log_ring_dump can copy every line; the zero fill ends the
  // text.
  std::string lines(kLogRingLines * kLogLineSize, '\0');
  log_ring_dump(lines.data(), lines.size());
  EXPECT_NE(lines.find("[WARN]"), std::string::npos);
  EXPECT_NE(lines.find("expiryDate 格式错误: 2024-05-01T12:30:00+2"),
            std::string::npos);
}

class SqliteHelpers : public StorageSandbox {
 protected:
  SqliteDb open() { return open_database(dbPath().c_str()); }
};

TEST_F(SqliteHelpers, TableExistsBindsTheName) {
  SqliteDb db = open();
  ASSERT_TRUE(db);
  ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE a(x); CREATE TABLE b(y);"), 0);
  EXPECT_EQ(table_exists(db.get(), "a"), 1);
  EXPECT_EQ(table_exists(db.get(), "missing"), 0);
  // Injection-shaped names are looked up literally and match nothing. The recheck of "a" and the
  // master count of 2 show that no table was dropped.
  EXPECT_EQ(table_exists(db.get(), "a' OR '1'='1"), 0);
  EXPECT_EQ(table_exists(db.get(), "x'); DROP TABLE a; --"), 0);
  EXPECT_EQ(table_exists(db.get(), "a"), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master"), "2");
}

TEST_F(SqliteHelpers, TableNamesIncludeSqliteSequence) {
  SqliteDb db = open();
  ASSERT_EQ(execute_sql(db.get(),
                        "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                        "INSERT INTO t(v) VALUES (1); CREATE TABLE u(z);"),
            0);
  std::vector<std::string> names;
  // Starts at −1 so the test can tell that the helper wrote the count.
  int count = -1;
  ASSERT_EQ(get_all_table_names(db.get(), names, count), 0);
  EXPECT_EQ(count, 3);
  // The AUTOINCREMENT insert creates sqlite_sequence, listed between t and u in creation order.
  EXPECT_EQ(names, (std::vector<std::string>{"t", "sqlite_sequence", "u"}));
}

TEST_F(SqliteHelpers, ExecuteSqlReportsErrors) {
  SqliteDb db = open();
  testing::internal::CaptureStderr();
  // Statements run in order: t is created and kept even though the second statement fails, making
  // the call return 1.
  EXPECT_EQ(execute_sql(db.get(), "CREATE TABLE t(x); INSERT INTO nowhere VALUES (1);"), 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("SQL error: no such table: nowhere\n"), std::string::npos);
  EXPECT_EQ(table_exists(db.get(), "t"), 1);
}

TEST_F(SqliteHelpers, OpenFailsWithoutTheDataFolder) {
  std::filesystem::remove_all(dataFolder());
  testing::internal::CaptureStderr();
  SqliteDb db = open();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(db);
  EXPECT_NE(err.find("无法打开数据库: unable to open database file\n"), std::string::npos);
  // open_database must not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(dataFolder()));
}

TEST_F(SqliteHelpers, ReadOnlyOpenLeavesAMissingFileMissingAndNeverWrites) {
  bool missing = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_database_read_only(dbPath().c_str(), &missing));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing file is no failure";
  EXPECT_TRUE(missing);
  EXPECT_FALSE(std::filesystem::exists(dbPath()));

  { SqliteDb db = open(); ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES (7);"), 0); }
  SqliteDb reader = open_database_read_only(dbPath().c_str(), &missing);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(missing);
  EXPECT_EQ(table_exists(reader.get(), "t"), 1);
  // The reader rejects writes with SQLITE_READONLY, and the row written earlier is still 7.
  EXPECT_EQ(sqlite3_exec(reader.get(), "DELETE FROM t;", nullptr, nullptr, nullptr), SQLITE_READONLY);
  EXPECT_EQ(sql("SELECT x FROM t"), "7");
}

TEST_F(SqliteHelpers, PrivateDatabaseIsOwnerOnly) {
  { SqliteDb db = open_private_database(dbPath().c_str()); }
  struct stat st {};
  ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqliteHelpers, WriterWaitsForAnotherConnectionsLock) {
  SqliteDb holder = open();
  ASSERT_EQ(execute_sql(holder.get(), "CREATE TABLE t(x); BEGIN EXCLUSIVE;"), 0);
  SqliteDb writer = open();
  // The lock goes once the writer has met it and waits in its busy
  // time-out, however the machine paces the two threads.
  const pid_t writerThread = gettid();
  std::atomic<bool> releasedWhileWaiting{false};
  std::jthread release([&] {
    releasedWhileWaiting = testing_support::wait_until_blocked(writerThread);
    execute_sql(holder.get(), "COMMIT;");
  });
  // Returning 0 means the insert waited through the busy time-out until COMMIT released the
  // exclusive lock.
  EXPECT_EQ(execute_sql(writer.get(), "INSERT INTO t VALUES (1);"), 0);
  release.join();
  EXPECT_TRUE(releasedWhileWaiting.load()) << "the writer waited for the lock";
  EXPECT_EQ(sql("SELECT count(*) FROM t"), "1");
}

}  // namespace
