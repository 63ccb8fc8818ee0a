// The export of the records to the SD card on a sandbox with the card's
// stand-in: what the archives hold and are named, the space rule at its
// boundary, a card missing, full or taken out during the copy, hostile
// serial numbers, and the card's lock shared with the upgrade task.
#include "upgrade/record_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/command_runner.h"
#include "host/sd_slot.h"
#include "storage/config_store.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "upgrade/logs_task.h"
#include "upgrade/sd_card.h"
#include "upgrade/tar_archive.h"
#include "support/test_support.h"
#include "upgrade_test_support.h"

using namespace upgrade_test;

namespace {

// The export time passed to every export; it appears unchanged in each archive's name, so the
// tests build the expected names from it.
constexpr const char* kTime = "2024-05-01_12-34-56.789Z";

// Each test starts with a loaded configuration holding two passwords, an orders database with one
// row and a web-users file, so an export has data to pack and data that must stay out of it.
class SdRecordExport : public UpgradeSandbox {
 protected:
  void SetUp() override {
    UpgradeSandbox::SetUp();
    ConfigRecords records;
    // Two passwords are set here so that the first test can search the logs archive's bytes for
    // both and expect neither.
    std::snprintf(records.ParameterConf.OpeartorPwd, sizeof records.ParameterConf.OpeartorPwd, "op-secret-1");
    std::snprintf(records.ParameterConf.passwd, sizeof records.ParameterConf.passwd, "apn-secret-3");
    ASSERT_EQ(load_configuration_at_power_on(records), 0);
    SqliteDb orders = open_database(root("/var/ocpp_data/Orders.db").c_str());
    ASSERT_EQ(execute_sql(orders.get(), "CREATE TABLE Order_Table (n INTEGER); INSERT INTO Order_Table VALUES (1);"),
              0);
    // This file must stay out of the logs archive: the first test expects only Orders.db and
    // Storage.db in it.
    write_file(root("/var/ocpp_data/web_users.db"), "console password hashes");
  }
  // Unmounting at the end keeps a card left mounted by a failing test from changing the next
  // test's results.
  void TearDown() override { sd_umount(); }

  // Inserting a card means creating its device folder in the sandbox, and removing that folder
  // takes the card out.
  void insert() { fs::create_directories(card()); }
  std::string card() const { return root("/dev/mmcblk0p1"); }
  // Control files next to the card's folder: the free-KB file overrides what the card reports, and
  // the fault file makes the next write fail as "full" or "pull".
  void set_free_kb(int64_t kb) { write_file(card() + host::kSdFreeKbSuffix, std::to_string(kb)); }
  void fail_next_write(const std::string& how) { write_file(card() + host::kSdWriteFaultSuffix, how); }

  // The names of the files on the card (hidden ones too), sorted.
  std::vector<std::string> on_card() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload keeps a missing card folder from throwing, so an absent card gives
    // an empty list.
    for (const auto& entry : fs::directory_iterator(card(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The list is unsorted; the tests only check that it is empty, that is, that the temporary
  // archive was removed.
  std::vector<std::string> in_tmp() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root("/tmp"), ec)) names.push_back(entry.path().filename().string());
    return names;
  }
  static std::vector<std::string> members(const std::string& archive) {
    testing_support::ChildProcess tar({"/usr/bin/tar", "-tf", archive});
    EXPECT_EQ(tar.wait(), 0) << tar.err();
    std::vector<std::string> names;
    std::string listed = tar.out();
    // Each newline-terminated line of tar's listing is one member name; a last line without a
    // newline would not be counted.
    for (size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1) {
      names.push_back(listed.substr(start, end - start));
    }
    return names;
  }
  size_t seen(const std::string& text) const { return log_.count(text); }
  // With the default serial, the names take the form Orders_ABC123_ followed by the time and
  // ".tar".
  static int export_orders(const std::string& serial = "ABC123") {
    return Export_SDcard(kOrdersExportSource, serial, kTime, kExportOrders);
  }
};

TEST_F(SdRecordExport, TheOrdersAndTheDataFolderGoToTheCardAsCheckedArchives) {
  insert();
  // The card is mounted before the exports run, so an export must also handle a card that is
  // already mounted and still leave it unmounted at the end.
  ASSERT_TRUE(sd_mount()) << "another user left the card mounted";
  ASSERT_EQ(export_orders(), 0);
  ASSERT_EQ(Export_SDcard(kLogsExportSource, "ABC123", kTime, kExportLogs), 0);

  const std::string orders = std::string("Orders_ABC123_") + kTime + ".tar";
  const std::string logs = std::string("Logs_ABC123_") + kTime + ".tar";
  // on_card sorts the names, so the Logs archive comes before the Orders archive.
  EXPECT_EQ(on_card(), (std::vector<std::string>{logs, orders}));
  EXPECT_EQ(members(card() + "/" + orders), std::vector<std::string>{"Orders.db"});
  // The logs archive packs a folder, so its members carry a "./" prefix, and the web-users file is
  // not among them.
  EXPECT_EQ(members(card() + "/" + logs),
            (std::vector<std::string>{"./Orders.db", "./Storage.db"}))
      << "the console's users stay on the station";
  const std::string bytes = testing_support::read_file(card() + "/" + logs);
  for (const char* secret : {"op-secret-1", "apn-secret-3"}) EXPECT_EQ(bytes.find(secret), std::string::npos);
  EXPECT_TRUE(in_tmp().empty());
  EXPECT_FALSE(sd_is_mounted());
  // symlink_status does not follow links, so this checks that the mount point is still a real
  // directory after the unmount.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root("/mnt/sdCard"))));
  for (const std::string& line :
       {std::string("Export file will be: /tmp/") + orders, std::string("mount_sdcard OK"), std::string("compress_data OK"),
        std::string("copy_to_sd OK"), std::string("verify_copy OK"), std::string("SD card unmounted"),
        "Temporary file removed: /tmp/" + orders, "Export_SDcard SUCCESS → /tmp/" + orders}) {
    // EXPECT_GE rather than an exact count, because the two exports can each log the steps they
    // share.
    EXPECT_GE(seen(line), 1u) << line;
  }
}

// The card needs the archive's KB (rounded down) + 1024 KB free.
TEST_F(SdRecordExport, TheSpaceRuleHoldsAtItsBoundary) {
  insert();
  ASSERT_EQ(export_orders(), 0);
  // The size comes from one real export and is rounded down by the integer division: a 5000-byte
  // archive counts as 4 KB, so the card then needs 1028 KB free.
  const int64_t archiveKb = static_cast<int64_t>(fs::file_size(card() + "/" + on_card().at(0))) / 1024;
  fs::remove_all(card());
  struct Case {
    int64_t spare;
    int result;
  };
  // With 1023 spare KB the card is one KB short and the export fails; with exactly 1024 it
  // succeeds; with 0 it fails.
  for (const Case c : {Case{1023, -1}, Case{1024, 0}, Case{0, -1}}) {
    insert();
    set_free_kb(archiveKb + c.spare);
    testing_support::CapturedStderr err;
    EXPECT_EQ(export_orders(), c.result) << c.spare;
    const std::string told = err.take();
    // The refusal message must appear exactly when the export fails, and never on a success.
    EXPECT_EQ(told.find("SD free space insufficient\n") != std::string::npos, c.result != 0) << told;
    EXPECT_EQ(on_card().size(), c.result == 0 ? 1u : 0u) << c.spare;
    EXPECT_TRUE(in_tmp().empty()) << c.spare;
    EXPECT_FALSE(sd_is_mounted());
    fs::remove_all(card());
  }
}

// insert() is not called, so no card folder exists.
TEST_F(SdRecordExport, WithoutACardNothingIsMade) {
  testing_support::CapturedStderr err;
  EXPECT_EQ(export_orders(), -1);
  EXPECT_NE(err.take().find("Export_SDcard: SD card not detected\n"), std::string::npos);
  EXPECT_TRUE(in_tmp().empty());
  EXPECT_FALSE(sd_is_mounted());
}

TEST_F(SdRecordExport, WrongArgumentsAreRefusedBeforeTheCardIsTouched) {
  insert();
  struct Case {
    const char* source;
    const char* time;
    int type;
    std::string told;
  };
  // Type 2 is accepted in the first three cases, whose messages concern other arguments; only type
  // 3 is refused as a type.
  for (const Case& c : {Case{"", kTime, 2, "Export_SDcard: invalid parameters\n"},
                        Case{kOrdersExportSource, "", 2, "Export_SDcard: invalid parameters\n"},
                        Case{"/var/ocpp_data/none.db", kTime, 2,
                             "Export_SDcard: src_path does not exist → /var/ocpp_data/none.db\n"},
                        Case{kOrdersExportSource, kTime, 3, "Export_SDcard: invalid export type\n"}}) {
    testing_support::CapturedStderr err;
    EXPECT_EQ(Export_SDcard(c.source, "ABC123", c.time, c.type), -1);
    EXPECT_NE(err.take().find(c.told), std::string::npos) << c.told;
  }
  // Although a card is in the slot, none of the refusals wrote to it or left it mounted.
  EXPECT_TRUE(on_card().empty());
  EXPECT_FALSE(sd_is_mounted());
}

// Serial numbers come from the web console: they only ever name a file
// in the card's root, and nothing runs.
TEST_F(SdRecordExport, AHostileSerialNumberOnlyNamesAFile) {
  insert();
  struct Case {
    const char* serial;
    const char* part;
  };
  // Each character outside the kept set becomes "_", and an empty serial becomes "unknown". For
  // example, in "../../etc" the six leading dots and slashes become "______", which gives
  // "______etc".
  for (const Case c : {Case{"a;touch /tmp/pwn", "a_touch__tmp_pwn"}, Case{"$(reboot)", "__reboot_"},
                       Case{"../../etc", "______etc"}, Case{"", "unknown"}}) {
    ASSERT_EQ(export_orders(c.serial), 0) << c.serial;
    EXPECT_TRUE(exists(card() + "/Orders_" + c.part + "_" + kTime + ".tar")) << c.serial;
  }
  EXPECT_EQ(on_card().size(), 4u);
  EXPECT_FALSE(exists(root("/tmp/pwn")));
  // Checked both in the sandbox and in the real /tmp, in case a shell ran the serial outside the
  // sandbox.
  EXPECT_FALSE(exists("/tmp/pwn"));
  // Nothing but the card's mount and unmount reached a program.
  const std::string commands = testing_support::read_file(host::command_log_path());
  for (size_t start = 0, end; (end = commands.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = commands.substr(start, end - start);
    // Every line of the command log must contain "mount", which covers both mount and umount.
    EXPECT_TRUE(line.find("mount") != std::string::npos) << line;
  }
}

// A card that is full or taken out during the copy: a failure, and no
// file under the archive's name.
TEST_F(SdRecordExport, ACopyThatFailsLeavesNoFileUnderTheFinalName) {
  insert();
  fail_next_write("full");
  {
    testing_support::CapturedStderr err;
    EXPECT_EQ(export_orders(), -1);
    EXPECT_NE(err.take().find("copy_to_sd failed\n"), std::string::npos);
  }
  // The "full" fault must leave neither the final archive nor its partial copy on the card.
  EXPECT_TRUE(on_card().empty()) << "neither the archive nor its partial copy";
  EXPECT_TRUE(in_tmp().empty());
  EXPECT_FALSE(sd_is_mounted());

  // The "pull" fault takes the card out during the copy: its folder disappears, and what was on it
  // ends up in the folder with the pulled suffix, where no file may carry the .tar name.
  fail_next_write("pull");
  EXPECT_EQ(export_orders(), -1);
  EXPECT_FALSE(exists(card())) << "taken out";
  for (const auto& entry : fs::directory_iterator(card() + host::kSdPulledSuffix)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tar")) << "at most a partial copy on the card";
  }
  EXPECT_TRUE(in_tmp().empty());
  EXPECT_FALSE(sd_is_mounted());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root("/mnt/sdCard"))));

  insert();
  // A new card after a pulled one exports normally, so the failed copy leaves nothing behind that
  // blocks the slot.
  EXPECT_EQ(export_orders(), 0) << "the next card works";
}

// The export waits while the upgrade task has the card, and never fails
// for it.
TEST_F(SdRecordExport, TheExportWaitsForTheCardsOtherUser) {
  insert();
  // The test thread holds the card lock, so the export thread must block when it reaches the card.
  std::unique_lock held = sd_card_lock();
  // The result starts at 1, which is neither of the results export_orders gives in these tests (0
  // or -1), so 1 means it has not returned yet.
  std::atomic<int> result{1};
  std::atomic<pid_t> exporterThread{0};
  std::jthread exporter([&] {
    // gettid gives the kernel thread id that wait_until_blocked inspects.
    exporterThread = gettid();
    result = export_orders();
  });
  EXPECT_TRUE(testing_support::wait_until([&] { return exporterThread.load() != 0; }));
  EXPECT_TRUE(testing_support::wait_until_blocked(exporterThread.load())) << "the export waits";
  EXPECT_EQ(result.load(), 1) << "still waiting";
  held.unlock();
  exporter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(SdRecordExport, FreeSpaceIsAskedOfTheMountedCardOnly) {
  insert();
  // Before the mount the free space is -1, even though a card is inserted.
  EXPECT_EQ(sd_free_kb(), -1);
  ASSERT_TRUE(sd_mount());
  EXPECT_GT(sd_free_kb(), 0) << "the file system's own answer";
  // 2^40 KB is above the cap, so the reported value is clamped to kSdFreeKbCap; a small override
  // such as 5 is returned as it is.
  set_free_kb(int64_t{1} << 40);
  EXPECT_EQ(sd_free_kb(), kSdFreeKbCap);
  set_free_kb(5);
  EXPECT_EQ(sd_free_kb(), 5);
  // file_size gives -1 for a missing file instead of failing.
  EXPECT_EQ(file_size("/var/ocpp_data/none"), -1);
  EXPECT_GT(file_size("/var/ocpp_data/Orders.db"), 0);
}

}  // namespace
