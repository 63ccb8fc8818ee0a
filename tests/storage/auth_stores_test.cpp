// The local authorization list, the authorization cache and the cards
// bound at the station.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/auth_cache_store.h"
#include "storage/bound_card_store.h"
#include "storage/local_list_store.h"
#include "storage/sqlite_helpers.h"
#include "storage/store_file.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

// The card id lives only in the LocalListEntry's first member; the AuthEntry's own idTag is left
// empty.
LocalListEntry listed(const std::string& idTag, const std::string& status,
                      std::optional<std::string> expiry = std::nullopt,
                      std::optional<std::string> parent = std::nullopt) {
  return {idTag, AuthEntry{"", status, std::move(expiry), std::move(parent)}};
}

// An entry with no AuthEntry, which tells apply_differential to remove that card.
LocalListEntry removal(const std::string& idTag) { return {idTag, std::nullopt}; }

// Example: one Accepted card ABC with no dates gives "ABC:Accepted:-:-"; entries are joined by
// single spaces.
std::string describe(const std::vector<AuthEntry>& entries) {
  std::string text;
  for (const AuthEntry& e : entries) {
    if (!text.empty()) text += ' ';
    text += e.idTag + ":" + e.status + ":" + e.expiryDate.value_or("-") + ":" + e.parentIdTag.value_or("-");
  }
  return text;
}

class AuthStores : public StorageSandbox {
 protected:
  // Returns whatever op wrote to stderr, so a test can look for a log line.
  std::string logged(const std::function<void()>& op) {
    testing::internal::CaptureStderr();
    op();
    return testing::internal::GetCapturedStderr();
  }
  std::string tables(const std::string& file) const {
    // The names of all tables in the file, space-separated; the list tables are expected to be
    // named "_" plus the version.
    return sql_in(file, "SELECT group_concat(name, ' ') FROM sqlite_master WHERE type = 'table'");
  }

  LocalList list_;
  AuthCache cache_;
  BoundCards cards_;
};

// --- local authorization list -------------------------------------------

TEST_F(AuthStores, FullListReplacesTheTableAndTheLaterOfTwoCasesWins) {
  EXPECT_EQ(list_.version(), 0) << "no file";
  ASSERT_TRUE(list_.replace(2, {listed("OLD", "Accepted")}));
  // "abc" and "ABC" are the same card and the later one, Blocked, wins. The empty id, the empty
  // status and the removal with no data are dropped, leaving only ABC in table "_3".
  ASSERT_TRUE(list_.replace(3, {listed("abc", "Accepted"), listed("ABC", "Blocked"), listed("", "Accepted"),
                                listed("NOSTATUS", ""), removal("NOINFO")}));
  EXPECT_EQ(tables("user_tags.db"), "_3");
  EXPECT_EQ(describe(list_.entries()), "ABC:Blocked:-:-");
  EXPECT_EQ(list_.version(), 3);
  // The lookup ignores letter case and logs why it refuses.
  std::string log = logged([&] { EXPECT_EQ(list_.check("aBc"), AuthDecision::NotAccepted); });
  EXPECT_NE(log.find("[Authorization] Status is not Accepted"), std::string::npos) << log;
  // OLD is gone: a full list replaces the earlier one rather than merging with it.
  EXPECT_EQ(list_.check("OLD"), AuthDecision::NotFound);

  // An empty full list is valid; it still gets its own table "_7".
  ASSERT_TRUE(list_.replace(7, {}));
  EXPECT_EQ(list_.version(), 7);
  EXPECT_EQ(tables("user_tags.db"), "_7");
  EXPECT_EQ(list_.check("ABC"), AuthDecision::NotFound);

  // Versions 0 and -1 are refused by both kinds of update and leave version 7 in place.
  EXPECT_FALSE(list_.replace(0, {listed("X", "Accepted")}));
  EXPECT_FALSE(list_.apply_differential(-1, {listed("X", "Accepted")}));
  EXPECT_EQ(list_.version(), 7);
}

struct ExpiryCase {
  const char* status;
  std::optional<std::string> expiry;
  AuthDecision decision;
  const char* line;
};

TEST_F(AuthStores, ListDecisionsByStatusAndExpiry) {
  const ExpiryCase cases[] = {
      {"Accepted", "2099-01-01T00:00:00Z", AuthDecision::Authorized, "Authorized successfully"},
      {"Accepted", "2000-01-01T00:00:00Z", AuthDecision::Expired, "Authorization expired"},
      {"Accepted", std::nullopt, AuthDecision::Authorized, "Authorized successfully"},
      {"Accepted", "", AuthDecision::Authorized, "Authorized successfully"},
      {"Accepted", "not a date", AuthDecision::Expired, "Authorization expired"},  // unreadable: passed
      {"accepted", std::nullopt, AuthDecision::NotAccepted, "Status is not Accepted"},
      {"Blocked", "2099-01-01T00:00:00Z", AuthDecision::NotAccepted, "Status is not Accepted"},
      {"Expired", std::nullopt, AuthDecision::NotAccepted, "Status is not Accepted"},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.expiry.value_or("(none)"));
    // Every case stores "CARD" with version 1 and checks it as "card", so each case overwrites the
    // previous one.
    ASSERT_TRUE(list_.replace(1, {listed("CARD", c.status, c.expiry, "PARENT")}));
    std::string log = logged([&] { EXPECT_EQ(list_.check("card"), c.decision); });
    EXPECT_NE(log.find(std::string("[Authorization] ") + c.line), std::string::npos) << log;
    // Obtain_idTag_permission returns 0 exactly when the list decision is Authorized.
    EXPECT_EQ(Obtain_idTag_permission("card") == 0, c.decision == AuthDecision::Authorized);
  }
  // Without the file, check reports NotFound and logs the missing table instead of failing.
  std::filesystem::remove(dataFolder() + "/user_tags.db");
  std::string log = logged([&] { EXPECT_EQ(list_.check("CARD"), AuthDecision::NotFound); });
  EXPECT_NE(log.find("[Database] No available table"), std::string::npos) << log;
}

TEST_F(AuthStores, DifferentialUpdateAddsUpdatesAndRemoves) {
  ASSERT_TRUE(list_.replace(1, {listed("KEEP", "Accepted"), listed("CHANGE", "Accepted"),
                                listed("DROP", "Accepted", "2099-01-01T00:00:00Z")}));
  // "change" updates CHANGE in place and takes the new letter case, "drop" removes DROP, and
  // removing a card that was never listed is ignored. The result keeps list order: KEEP, change,
  // then NEW appended.
  ASSERT_TRUE(list_.apply_differential(2, {listed("change", "Blocked", "2030-01-01T00:00:00Z", "P"),
                                           removal("drop"), listed("NEW", "Accepted"),
                                           removal("NEVER-LISTED")}));
  EXPECT_EQ(list_.version(), 2);
  EXPECT_EQ(tables("user_tags.db"), "_2");
  EXPECT_EQ(describe(list_.entries()),
            "KEEP:Accepted:-:- change:Blocked:2030-01-01T00:00:00Z:P NEW:Accepted:-:-");
  EXPECT_EQ(list_.check("KEEP"), AuthDecision::Authorized);
  EXPECT_EQ(list_.check("DROP"), AuthDecision::NotFound);

  // Without a list yet, a differential update starts one.
  std::filesystem::remove(dataFolder() + "/user_tags.db");
  // Version 5 is accepted even though no earlier version exists.
  ASSERT_TRUE(list_.apply_differential(5, {listed("FIRST", "Accepted")}));
  EXPECT_EQ(list_.version(), 5);
  EXPECT_EQ(describe(list_.entries()), "FIRST:Accepted:-:-");
}

// While lists are replaced again and again, a card in every list is never
// refused: each replacement is one transaction.
TEST_F(AuthStores, ACardInBothListsIsNeverRefusedDuringAReplacement) {
  ASSERT_TRUE(list_.replace(1, {listed("BOTH", "Accepted")}));
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::atomic<int> refused{0};
  testing::internal::CaptureStderr();
  std::thread checker([&] {
    // The checker uses its own LocalList, as a second reader of the same file would.
    LocalList reader;
    while (!done) {
      if (reader.check("BOTH") != AuthDecision::Authorized) ++refused;
      ++checks;
    }
  });
  for (int version = 2; version <= 40; ++version) {
    std::vector<LocalListEntry> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(listed("C" + std::to_string(version * 100 + i), "Accepted"));
    // Example: version 25 puts BOTH at index 5, so its row position changes with every
    // replacement.
    entries.insert(entries.begin() + version % 20, listed("BOTH", "Accepted"));
    ASSERT_TRUE(list_.replace(version, entries));
  }
  // The writes may finish before the checker thread has done much, so the test waits until more
  // than 50 checks have run.
  ASSERT_TRUE(testing_support::wait_until([&] { return checks.load() > 50; }));
  done = true;
  checker.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.load(), 0) << "of " << checks.load() << " checks";
  EXPECT_EQ(list_.version(), 40);
}

TEST_F(AuthStores, AReplacementThatCannotWriteLeavesTheOldList) {
  ASSERT_TRUE(list_.replace(4, {listed("OLD", "Accepted")}));
  SqliteDb holder = open_database((dataFolder() + "/user_tags.db").c_str());
  // BEGIN IMMEDIATE takes the write lock on another connection, so the store's writes fail with
  // "database is locked".
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string log = logged([&] {
    EXPECT_FALSE(list_.replace(5, {listed("NEW", "Accepted")}));
    EXPECT_FALSE(list_.apply_differential(5, {listed("NEW", "Accepted")}));
  });
  EXPECT_NE(log.find("[LocalList] replacing the list with version 5 failed (database is locked): "
                     "the list stays as it was"),
            std::string::npos)
      << log;
  // The lock is released before reading back, so the reads see the old version 4 list.
  sqlite3_exec(holder.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
  EXPECT_EQ(list_.version(), 4);
  EXPECT_EQ(describe(list_.entries()), "OLD:Accepted:-:-");
}

// --- authorization cache --------------------------------------------------

TEST_F(AuthStores, CachePutFindValidAndClear) {
  EXPECT_FALSE(cache_.is_valid("04A1B2C3"));
  ASSERT_TRUE(cache_.put("04A1B2C3", "Accepted", std::nullopt, "2099-01-01T00:00:00.000Z"));
  // Storing stamps cachedAt with the current time, one second of slack covering a clock tick
  // between the two statements; an absent parent is stored as an empty string.
  EXPECT_EQ(sql_in("AuthorizationCache.db",
                   "SELECT idTag, status, parentIdTag, expiryDate, cachedAt = datetime('now') OR "
                   "cachedAt = datetime('now', '-1 second') FROM AuthorizationCache"),
            "04A1B2C3|Accepted||2099-01-01T00:00:00.000Z|1");
  EXPECT_TRUE(cache_.is_valid("04a1b2c3"));

  // A status that cannot be cached leaves the entry as it was.
  EXPECT_TRUE(cache_.put("04A1B2C3", "ConcurrentTx"));
  ASSERT_TRUE(cache_.find("04A1B2C3"));
  EXPECT_EQ(cache_.find("04A1B2C3")->entry.status, "Accepted");
  // An empty idTag or an empty status is refused.
  EXPECT_FALSE(cache_.put("", "Accepted"));
  EXPECT_FALSE(cache_.put("X", ""));

  // Stored again in another case: one entry, the new case and values.
  ASSERT_TRUE(cache_.put("04a1b2c3", "Accepted", "PARENT", "2000-01-01T00:00:00Z"));
  EXPECT_EQ(sql_in("AuthorizationCache.db", "SELECT count(*), idTag, parentIdTag FROM AuthorizationCache"),
            "1|04a1b2c3|PARENT");
  // The earlier expiry date makes the entry invalid; a Blocked status is invalid too, while an
  // empty expiry counts as never expiring.
  EXPECT_FALSE(cache_.is_valid("04A1B2C3")) << "past expiry";
  ASSERT_TRUE(cache_.put("B", "Blocked"));
  EXPECT_FALSE(cache_.is_valid("B"));
  ASSERT_TRUE(cache_.put("E", "Accepted", std::nullopt, ""));
  EXPECT_TRUE(cache_.is_valid("E"));
  // Only the 04a1b2c3 entry, with its 2000 expiry, is past; B and E stay, so the count is 2.
  EXPECT_EQ(cache_.purge_expired(), 1);
  EXPECT_EQ(cache_.count(), 2);

  // clear succeeds whether or not there is anything to delete.
  EXPECT_TRUE(cache_.clear());
  EXPECT_EQ(cache_.count(), 0);
  EXPECT_TRUE(cache_.clear()) << "clearing an empty cache";
}

struct EvictionCase {
  const char* what;
  const char* seedChange;  // SQL run on the 30 seeded entries
  const char* gone;
};

TEST_F(AuthStores, CacheEvictsNotAcceptedFirstThenTheOldestThenTheSmallestIdTag) {
  const EvictionCase cases[] = {
      {"all Accepted: the oldest", "", "T05"},
      {"one Blocked: that one", "UPDATE AuthorizationCache SET status = 'Blocked' WHERE idTag = 'T20';", "T20"},
      {"equal times: the smallest idTag", "UPDATE AuthorizationCache SET cachedAt = '2020-01-01 00:00:00';",
       "T00"},
      {"an empty time counts as newest",
       "UPDATE AuthorizationCache SET cachedAt = '' WHERE idTag = 'T05';"
       "UPDATE AuthorizationCache SET cachedAt = '2020-01-01 00:00:00' WHERE idTag != 'T05';",
       "T00"},
  };
  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty cache so the seed rows are the only ones.
    ASSERT_TRUE(cache_.clear());
    // cachedAt distinct, T05 the oldest.
    std::string seed = "INSERT INTO AuthorizationCache VALUES ";
    for (int i = 0; i < 30; ++i) {
      char row[160];
      // Example: T03 gets 08:13:00 and T05 gets 08:00:00, making T05 the single oldest row.
      std::snprintf(row, sizeof row, "%s('T%02d', 'Accepted', '', '', '2026-03-10 08:%02d:00')",
                    i > 0 ? ", " : "", i, i == 5 ? 0 : 10 + i);
      seed += row;
    }
    ASSERT_EQ(sql_in("AuthorizationCache.db", seed + ";" + c.seedChange), "");
    // The cache already holds 30 entries, so storing NEW evicts exactly one and the count stays
    // 30.
    ASSERT_TRUE(cache_.put("NEW", "Accepted"));
    EXPECT_EQ(cache_.count(), 30);
    EXPECT_FALSE(cache_.find(c.gone));
    EXPECT_TRUE(cache_.find("NEW"));
  }
}

TEST_F(AuthStores, CacheOfTheEarlierLayoutIsConverted) {
  ASSERT_EQ(sql_in("AuthorizationCache.db",
                   "CREATE TABLE AuthorizationCache (idTag TEXT NOT NULL COLLATE NOCASE UNIQUE, status "
                   "TEXT NOT NULL, parentIdTag TEXT, expiryDate TEXT, timestamp TEXT);"
                   "INSERT INTO AuthorizationCache VALUES ('A', 'Accepted', '', '', '2025-01-01 10:00:00'),"
                   "('B', 'Blocked', '', '', '');"),
            "");
  // The first call on the old-layout file converts it; the lookup ignores letter case.
  EXPECT_TRUE(cache_.is_valid("a"));
  EXPECT_EQ(sql_in("AuthorizationCache.db",
                   "SELECT group_concat(name, ',') FROM pragma_table_info('AuthorizationCache')"),
            "idTag,status,parentIdTag,expiryDate,cachedAt");
  // The old timestamp values move into cachedAt unchanged, and an empty one is filled in rather
  // than left empty.
  EXPECT_EQ(cache_.find("A")->cachedAt, "2025-01-01 10:00:00");
  EXPECT_FALSE(cache_.find("B")->cachedAt.empty());
  // The conversion leaves no extra table behind.
  EXPECT_EQ(tables("AuthorizationCache.db"), "AuthorizationCache");
}

// The cache and the list keep their files open between calls; what they
// stored is there for the stores of the next start.
TEST_F(AuthStores, CacheAndListAreThereAfterTheirFilesAreOpenedAgain) {
  {
    AuthCache cache;
    LocalList list;
    ASSERT_TRUE(cache.put("KEPT", "Accepted", "PARENT"));
    ASSERT_TRUE(list.replace(9, {listed("KEPT", "Accepted")}));
    ASSERT_TRUE(list.apply_differential(10, {listed("MORE", "Blocked")}));
  }
  // Clears the per-process record of checked store files, so the new stores open the files as a
  // restarted program would.
  reset_store_file_checks();  // as a new process
  AuthCache cache;
  LocalList list;
  EXPECT_TRUE(cache.is_valid("kept"));
  EXPECT_EQ(cache.find("KEPT")->entry.parentIdTag, "PARENT");
  EXPECT_EQ(list.version(), 10);
  EXPECT_EQ(describe(list.entries()), "KEPT:Accepted:-:- MORE:Blocked:-:-");
}

// --- cards bound at the station ----------------------------------------------

TEST_F(AuthStores, BoundCardsAuthorizeInAnyLetterCase) {
  // Before any card is bound there is no table: check gives NotFound and count gives -1.
  std::string log = logged([&] { EXPECT_EQ(cards_.check("04A1B2C3"), AuthDecision::NotFound); });
  EXPECT_NE(log.find("[Database] No available table"), std::string::npos) << log;
  EXPECT_EQ(cards_.count(), -1);

  // Write_offline_user_tag returns 0 and logs the id only as "***"; the row gets status Accepted
  // and NULL expiry and parent.
  log = logged([&] { EXPECT_EQ(Write_offline_user_tag("04A1B2C3"), 0); });
  EXPECT_NE(log.find("Successfully wrote tag: ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("04A1B2C3"), std::string::npos) << "card ids are masked: " << log;
  EXPECT_EQ(sql_in("offline_user_tags.db", "SELECT idTag, status, expiryDate, parentIdTag FROM offline_user_tags"),
            "04A1B2C3|Accepted|NULL|NULL");
  log = logged([&] { EXPECT_EQ(Obtain_offline_idTag_permission("04a1b2c3"), 0); });
  EXPECT_NE(log.find("[Authorization] Authorized successfully"), std::string::npos) << log;

  // A 20-character id is bound and listed last, as the newest binding.
  const std::string twenty = "0123456789ABCDEF0123";
  ASSERT_TRUE(cards_.add(twenty));
  EXPECT_EQ(cards_.check(twenty), AuthDecision::Authorized);
  EXPECT_EQ(cards_.list().back().idTag, twenty);

  // A status changed directly in the file is honoured by the next check.
  ASSERT_EQ(sql_in("offline_user_tags.db", "UPDATE offline_user_tags SET status = 'Blocked' WHERE idTag = '04A1B2C3'"), "");
  log = logged([&] { EXPECT_EQ(cards_.check("04A1B2C3"), AuthDecision::NotAccepted); });
  EXPECT_NE(log.find("[Authorization] Status is not Accepted"), std::string::npos) << log;
  ASSERT_EQ(sql_in("offline_user_tags.db",
                   "UPDATE offline_user_tags SET status = 'Accepted', expiryDate = '2001-01-01T00:00:00Z' "
                   "WHERE idTag = '04A1B2C3'"),
            "");
  EXPECT_EQ(cards_.check("04A1B2C3"), AuthDecision::Expired);

  EXPECT_FALSE(cards_.add(""));
  // Removal ignores letter case; a second removal finds nothing and returns false.
  EXPECT_TRUE(cards_.remove("04a1b2c3"));
  EXPECT_FALSE(cards_.remove("04a1b2c3"));
  EXPECT_EQ(cards_.check("04A1B2C3"), AuthDecision::NotFound);
  EXPECT_EQ(cards_.count(), 1);
}

TEST_F(AuthStores, FiftyCardsAtMostOldestBindingGoesFirst) {
  testing::internal::CaptureStderr();
  // Fifty cards fill the store; stderr is captured only to keep the log quiet.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cards_.add("CARD" + std::to_string(i)));
  ASSERT_TRUE(cards_.add("CARD0"));  // bound again: now the newest
  ASSERT_TRUE(cards_.add("CARD50"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cards_.count(), 50);
  std::vector<AuthEntry> bound = cards_.list();
  ASSERT_EQ(bound.size(), 50u);
  // Re-adding CARD0 leaves CARD1 as the oldest binding, CARD50 evicts it, and CARD2 is now first.
  EXPECT_EQ(bound.front().idTag, "CARD2");
  EXPECT_EQ(bound[48].idTag, "CARD0");
  EXPECT_EQ(bound.back().idTag, "CARD50");
  EXPECT_EQ(cards_.check("CARD1"), AuthDecision::NotFound);
  EXPECT_EQ(cards_.check("CARD0"), AuthDecision::Authorized);
}

}  // namespace
