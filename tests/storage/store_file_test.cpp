// Damaged database files: kept aside under a time-stamped name, logged at
// ERR, and replaced by a fresh file; never written over.
#include "storage/store_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storage/auth_cache_store.h"
#include "storage/config_store.h"
#include "storage/error_record_store.h"
#include "storage/local_list_store.h"
#include "storage/log_store.h"
#include "storage/order_store.h"
#include "storage_fixture.h"

namespace {

namespace fs = std::filesystem;
using storage_test::StorageSandbox;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string garbage() {
  std::string bytes(8192, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  return bytes;
}

class StoreFile : public StorageSandbox {
 protected:
  // Files in the data folder whose names start with `name` + ".damaged-".
  std::vector<std::string> kept(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dataFolder())) {
      std::string file = entry.path().filename().string();
      if (file.rfind(name + ".damaged-", 0) == 0) found.push_back(file);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Runs `op` and returns what it logged on standard error.
  std::string logged(const std::function<void()>& op) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    op();
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }

  int power_on() {
    reset_records();
    return load_configuration_at_power_on(*records_);
  }
};

// The ERR line in the log format, and the name the file is kept under.
void expect_kept_line(const std::string& log, const std::string& file, const std::string& keptAs) {
  std::regex line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[ERR\\] src/storage/store_file\\.cpp:"
                  "\\w+:\\d+ - /var/ocpp_data/" +
                  file + " is damaged \\([^)]*\\): kept as " + keptAs +
                  ", a fresh one is started");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_TRUE(std::regex_match(keptAs, std::regex(std::regex_replace(file, std::regex("\\."), "\\.") +
                                                  "\\.damaged-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d")))
      << keptAs;
}

TEST_F(StoreFile, GarbageStorageDbIsKeptAsideAndTheDefaultsStart) {
  const std::string damaged = garbage();
  write_all(dbPath(), damaged);
  int rc = -1;
  std::string log = logged([&] { rc = power_on(); });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(kept("Storage.db").size(), 1u);
  std::string keptAs = kept("Storage.db")[0];
  expect_kept_line(log, "Storage.db", keptAs);
  EXPECT_NE(log.find("[WARN] "), std::string::npos);
  EXPECT_NE(log.find("/var/ocpp_data/Storage.db is a fresh file: the configuration starts from "
                     "the defaults"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_all(dataFolder() + "/" + keptAs), damaged) << "kept byte for byte";
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM STORAGE_File_Url_Table), (SELECT ChargeId FROM "
                "STORAGE_File_Url_Table), (SELECT count(*) FROM OCPP_Configuration)"),
            "1|ACTSRU-VANTIS|1");
  EXPECT_EQ(storage_test::difference_from_defaults(*records_), "");
  struct stat st {};
  ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start loads the fresh file and keeps nothing more aside.
  log = logged([&] { rc = power_on(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kept("Storage.db").size(), 1u);
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
}

TEST_F(StoreFile, TruncatedStorageDbIsKeptAsideAndTheDefaultsStart) {
  ASSERT_EQ(logged([&] { power_on(); }).find("[ERR]"), std::string::npos);
  std::strcpy(ParameterConf.ChargeId, "CHANGED");
  ASSERT_EQ(save_storage_data(*records_), 1);
  std::string whole = read_all(dbPath());
  ASSERT_GT(whole.size(), 8192u);
  const std::string truncated = whole.substr(0, whole.size() / 2);
  write_all(dbPath(), truncated);

  // A new process: the first open checks the file whole.
  reset_store_file_checks();
  int rc = -1;
  std::string log = logged([&] { rc = power_on(); });
  EXPECT_EQ(rc, 0);
  // The saves' connection is still open here: its log files go aside with
  // the file.
  std::vector<std::string> aside = kept("Storage.db");
  ASSERT_FALSE(aside.empty());
  for (size_t i = 1; i < aside.size(); ++i) {
    EXPECT_TRUE(aside[i] == aside[0] + "-shm" || aside[i] == aside[0] + "-wal") << aside[i];
  }
  expect_kept_line(log, "Storage.db", aside[0]);
  EXPECT_EQ(read_all(dataFolder() + "/" + aside[0]), truncated);
  EXPECT_STREQ(ParameterConf.ChargeId, "ACTSRU-VANTIS");
  EXPECT_EQ(sql("SELECT ChargeId FROM STORAGE_File_Url_Table"), "ACTSRU-VANTIS");
}

// A Storage.db that is empty or cannot be read at power-on lost the
// configuration: kept aside and logged at ERR like any damaged file, never
// taken silently as a fresh start. The other stores take an empty file as
// an empty database.
TEST_F(StoreFile, AnEmptyOrUnreadableStorageDbIsKeptAsideAtPowerOn) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"zero length", [](const std::string& path) { write_all(path, ""); }, "the file is empty"},
      {"a folder in its place", [](const std::string& path) { fs::create_directory(path); },
       "header cannot be read: Is a directory"},
      {"a link to itself", [](const std::string& path) { fs::create_symlink("Storage.db", path); },
       "the file cannot be read: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kept("Storage.db")) fs::remove_all(dataFolder() + "/" + name);
    fs::remove_all(dbPath());
    c.make(dbPath());
    reset_store_file_checks();
    int rc = -1;
    std::string log = logged([&] { rc = power_on(); });
    EXPECT_EQ(rc, 0);
    std::vector<std::string> aside = kept("Storage.db");
    ASSERT_EQ(aside.size(), 1u) << log;
    EXPECT_NE(log.find(std::string("[ERR] ")), std::string::npos) << log;
    EXPECT_NE(log.find("/var/ocpp_data/Storage.db is damaged (" + std::string(c.reason) + "): kept as " + aside[0]),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Storage.db is a fresh file: the configuration starts from the defaults"), std::string::npos);
    EXPECT_EQ(sql("SELECT ChargeId FROM STORAGE_File_Url_Table"), "ACTSRU-VANTIS");
  }

  // An empty Orders.db is an empty database, nothing to keep aside.
  write_all(dataFolder() + "/Orders.db", "");
  reset_store_file_checks();
  std::string log = logged([] { EXPECT_EQ(OrderStore().count_unsettled(), 0); });
  EXPECT_TRUE(kept("Orders.db").empty()) << log;
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
}

struct StoreCase {
  const char* file;
  std::function<bool()> writeOne;  // true when the store's write succeeded
  std::function<std::string(const std::string& path)> count;
};

// Every store keeps a damaged file aside and writes into a fresh one.
TEST_F(StoreFile, EveryStoreStartsAFreshFileBesideADamagedOne) {
  auto count = [](const char* table) {
    return [table](const std::string& path) {
      return storage_test::sql(path, std::string("SELECT count(*) FROM ") + table);
    };
  };
  OrderRecord order;
  order.step = static_cast<uint8_t>(OrderStep::Open);
  order.gunNum = 1;
  const StoreCase cases[] = {
      {"Orders.db", [&] { return Order_Sqlite(order) == 0; }, count("Order_Table")},
      {"error_record.db", [] { return insertErrorRecord(Error_Record{}) == 0; },
       count("Error_Record_Table")},
      {"Logs.db",
       [] {
         return store_log_message_at("x", 1773100800) == 0;  // 2026-03-10
       },
       [](const std::string& path) {
         return storage_test::sql(path, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'log_2026%'");
       }},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dataFolder() + "/" + c.file;
    write_all(path, garbage());
    // A journal of the damaged file goes aside with it.
    write_all(path + "-wal", "wal of the damaged file");
    bool written = false;
    std::string log = logged([&] { written = c.writeOne(); });
    EXPECT_TRUE(written);
    std::vector<std::string> aside = kept(c.file);
    ASSERT_EQ(aside.size(), 2u);
    expect_kept_line(log, c.file, aside[0]);
    EXPECT_EQ(aside[1], aside[0] + "-wal");
    EXPECT_EQ(read_all(dataFolder() + "/" + aside[1]), "wal of the damaged file");
    EXPECT_EQ(c.count(path), "1");
  }
}

struct KeptCase {
  const char* file;
  std::function<bool(int round)> write;  // true when the store's write succeeded
  const char* count;                      // SQL counting what the writes left
};

// The stores that keep their file open between operations: their file is
// in write-ahead-log mode, and a file damaged in place while it is open is
// still kept aside (with its log, not written over) before the next write
// goes into a fresh file.
TEST_F(StoreFile, AStoreKeepingItsFileOpenStillKeepsADamagedOneAside) {
  AuthCache cache;
  LocalList list;
  const KeptCase cases[] = {
      {"AuthorizationCache.db", [&](int round) { return cache.put("TAG" + std::to_string(round), "Accepted"); },
       "SELECT count(*) FROM AuthorizationCache"},
      {"user_tags.db",
       [&](int round) { return list.apply_differential(round, {{"TAG", AuthEntry{"", "Accepted", {}, {}}}}); },
       "SELECT count(*) FROM _2"},
      {"Storage.db",
       [&](int round) {
         if (round == 1 && power_on() != 0) return false;
         ParameterConf.MaxCurrent = static_cast<uint32_t>(100 + round);
         if (round == 1) return save_storage_data(*records_) == 1;
         // The fresh file has no tables until the next start creates them.
         return save_storage_data(*records_) == 0 && load_configuration_at_power_on(*records_) == 0 &&
                save_storage_data(*records_) == 1;
       },
       "SELECT count(*) FROM STORAGE_File_Url_Table WHERE MaxCurrent = 102"},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dataFolder() + "/" + c.file;
    bool written = false;
    ASSERT_EQ(logged([&] { written = c.write(1); }).find("[ERR]"), std::string::npos);
    ASSERT_TRUE(written);
    EXPECT_EQ(storage_test::sql(path, "PRAGMA journal_mode"), "wal");
    ASSERT_TRUE(fs::exists(path + "-wal")) << "the store's connection is open";

    write_all(path, garbage());
    std::string log = logged([&] { written = c.write(2); });
    EXPECT_TRUE(written);
    std::vector<std::string> aside = kept(c.file);
    ASSERT_FALSE(aside.empty());
    expect_kept_line(log, c.file, aside[0]);
    EXPECT_EQ(read_all(dataFolder() + "/" + aside[0]), garbage()) << "not written over";
    EXPECT_TRUE(fs::exists(dataFolder() + "/" + aside[0] + "-wal")) << "its log goes with it";
    EXPECT_EQ(storage_test::sql(path, c.count), "1");
  }
}

TEST_F(StoreFile, DamageFoundLaterIsKeptAsideUnderAnotherName) {
  const std::string path = dataFolder() + "/Orders.db";
  OrderRecord order;
  order.step = static_cast<uint8_t>(OrderStep::Open);
  ASSERT_EQ(Order_Sqlite(order), 0);

  // Damaged after this process checked it: the header read at the next
  // open finds it; a second damage within the same second gets its own name.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    write_all(path, garbage());
    std::string log = logged([&] { EXPECT_EQ(Order_Sqlite(order), 0); });
    EXPECT_NE(log.find("[ERR]"), std::string::npos) << log;
  }
  std::vector<std::string> aside = kept("Orders.db");
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(read_all(dataFolder() + "/" + aside[0]), garbage());
  EXPECT_EQ(read_all(dataFolder() + "/" + aside[1]), garbage());
}

TEST_F(StoreFile, ANameAlreadyTakenGetsANumber) {
  const std::string path = dataFolder() + "/Orders.db";
  // Retried when the clock turns a second between the two names.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string first = damaged_file_name(path);
    write_all(first, "taken");
    std::string second = damaged_file_name(path);
    if (second.rfind(first, 0) != 0) continue;
    EXPECT_EQ(second, first + "-2");
    return;
  }
  FAIL() << "the clock turned a second three times";
}

TEST_F(StoreFile, ABusyFileIsNotDamaged) {
  const std::string path = dataFolder() + "/error_record.db";
  ASSERT_EQ(insertErrorRecord(Error_Record{}), 0);
  reset_store_file_checks();
  SqliteDb holder = open_database(path.c_str());
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN EXCLUSIVE; INSERT INTO Error_Record_Table (gunNum) VALUES (5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  int rc = SQLITE_OK;
  std::string log = logged([&] { rc = insert_error_record(Error_Record{}); });
  EXPECT_EQ(rc & 0xff, SQLITE_BUSY);
  EXPECT_TRUE(kept("error_record.db").empty());
  EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
  sqlite3_exec(holder.get(), "COMMIT;", nullptr, nullptr, nullptr);
  EXPECT_EQ(insert_error_record(Error_Record{}), SQLITE_OK);
  EXPECT_EQ(storage_test::sql(path, "SELECT count(*) FROM Error_Record_Table"), "3");
}

struct HeaderCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* reason;  // why it is kept aside; none when it opens in place
};

// What the header read at every open finds, in a file checked whole before.
TEST_F(StoreFile, TheHeaderReadAtEachOpenSeparatesDamagedFiles) {
  std::string magic("SQLite format 3", 16);
  const HeaderCase cases[] = {
      {"missing", [](const std::string&) {}, nullptr},
      {"empty", [](const std::string& path) { write_all(path, ""); }, nullptr},
      {"short header", [&](const std::string& path) { write_all(path, magic + std::string(40, '\0')); },
       "file is not a database"},
      {"another magic", [](const std::string& path) { write_all(path, std::string(4096, 'x')); },
       "file is not a database"},
      {"a directory", [](const std::string& path) { fs::create_directory(path); },
       "header cannot be read: Is a directory"},
  };
  const std::string path = dataFolder() + "/Orders.db";
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dataFolder())) fs::remove_all(entry.path());
    ASSERT_TRUE(open_store_file("/var/ocpp_data/Orders.db"));
    fs::remove(path);
    c.make(path);

    SqliteDb db;
    std::string log = logged([&] { db = open_store_file("/var/ocpp_data/Orders.db"); });
    ASSERT_TRUE(db);
    EXPECT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(x);", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> aside = kept("Orders.db");
    if (c.reason == nullptr) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    expect_kept_line(log, "Orders.db", aside[0]);
    EXPECT_NE(log.find(std::string("is damaged (") + c.reason + ")"), std::string::npos) << log;
  }
}

using testing_support::LockProbe;
using testing_support::kSqliteReservedByte;

struct HolderCase {
  const char* file;
  StoreFileOptions options;
  bool checkedBefore;  // the file was checked whole in this process already
};

// Opening a store file while another connection of this process is in a
// write transaction on it leaves that connection's locks in place: another
// process must not write the file under it.
TEST_F(StoreFile, OpeningAFileKeepsTheLocksOfAConnectionOnIt) {
  const HolderCase cases[] = {
      {"Orders.db", {}, false},
      {"Orders.db", {}, true},
      {"Storage.db", {.privateFile = true}, false},
      {"Storage.db", {.privateFile = true}, true},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.checkedBefore ? " checked before" : " first open"));
    reset_store_file_checks();
    const std::string path = dataFolder() + "/" + c.file;
    const std::string platformPath = std::string("/var/ocpp_data/") + c.file;
    fs::remove(path);
    LockProbe probe(path);
    ASSERT_TRUE(probe.open());
    ASSERT_EQ(storage_test::sql(path, "CREATE TABLE IF NOT EXISTS t(x);"), "");
    if (c.checkedBefore) {
      ASSERT_TRUE(open_store_file(platformPath.c_str(), c.options));
    }

    SqliteDb holder = open_database(path.c_str());
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(probe.write_lock_conflicts(kSqliteReservedByte)) << "the writer holds its lock";

    // From another thread, as the stores' threads do.
    bool opened = false;
    std::thread other([&] { opened = static_cast<bool>(open_store_file(platformPath.c_str(), c.options)); });
    other.join();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(probe.write_lock_conflicts(kSqliteReservedByte)) << "the writer's lock was dropped";

    EXPECT_EQ(sqlite3_exec(holder.get(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    holder.reset();
    EXPECT_EQ(storage_test::sql(path, "SELECT count(*) FROM t"), "1");
    EXPECT_TRUE(kept(c.file).empty());
  }
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// SQLite keeps a descriptor open while this process holds locks on its
// file; opening the file again and again reuses it rather than piling up
// descriptors.
TEST_F(StoreFile, OpeningAHeldFileAgainAndAgainKeepsItsDescriptorsBounded) {
  auto setup = [](sqlite3* db) {
    return sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(x);", nullptr, nullptr, nullptr);
  };
  StoreConnection held{"/var/ocpp_data/Storage.db", {.privateFile = true, .journal = StoreJournal::WalDurable}, setup};
  ASSERT_NE(held.use(), nullptr);
  ASSERT_EQ(sqlite3_exec(held.use(), "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(open_store_file("/var/ocpp_data/Storage.db", {.privateFile = true}));
  const size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(open_store_file("/var/ocpp_data/Storage.db", {.privateFile = true}));
    ASSERT_NE(held.use(), nullptr);
  }
  EXPECT_LE(open_descriptors(), before + 2);
}

}  // namespace
