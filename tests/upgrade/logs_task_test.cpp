// LogsTask: the export of the records to an SD card once per insertion,
// a failed export retried after a pause, and a task that sleeps while it
// has nothing to do.
#include "upgrade/logs_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "host/sd_slot.h"
#include "storage/configuration.h"
#include "storage/event_log.h"
#include "storage/sqlite_helpers.h"
#include "storage/storage_queue.h"
#include "support/test_support.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/record_export.h"
#include "upgrade/sd_card.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace fs = std::filesystem;

// One archive the task left on the card.
struct ExportCall {
  // The path the archive was taken from, recovered from the name's prefix: Orders maps to
  // kOrdersExportSource and Logs to kLogsExportSource.
  std::string source;
  std::string serial;
  // The UTC stamp taken from the name, shaped like "2024-05-01_12-34-56.789Z".
  std::string time;
  // kExportOrders or kExportLogs; the first test expects these to be 2 and 1.
  int type;
};

// The sandbox's card slot: a card in it or not, with room for the archives
// or none.
class CardSlot {
 public:
  // The card is a folder under the sandbox root, and its presence is whether that folder exists.
  explicit CardSlot(const std::string& root) : card_(root + kSdDevicePath) {}
  ~CardSlot() { sd_umount(); }

  void set_present(bool present) {
    // The error_code overloads never throw, so setting the same state twice is harmless.
    std::error_code ec;
    if (present) {
      fs::create_directories(card_, ec);
    } else {
      fs::remove_all(card_, ec);
    }
  }
  // A full card refuses every archive.
  void set_full(bool full) {
    std::error_code ec;
    if (full) {
      // A "0" in the free-space file beside the card path makes the card full; removing the file
      // in the other branch drops that limit.
      std::ofstream(card_ + host::kSdFreeKbSuffix) << "0";
    } else {
      fs::remove(card_ + host::kSdFreeKbSuffix, ec);
    }
  }
  // The archives written since the last call (taken off the card), the
  // orders' before the data folder's of one moment.
  std::vector<ExportCall> taken() {
    std::vector<ExportCall> calls;
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing card folder sets ec and leaves the loop empty, so taken() then returns nothing.
    for (const auto& entry : fs::directory_iterator(card_, ec)) files.push_back(entry.path());
    // Pairs compare the stamp first and then is-Logs, so at equal stamps Orders (false) sorts
    // before Logs (true).
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      return std::make_pair(time_of(a), a.filename().string().starts_with("Logs")) <
             std::make_pair(time_of(b), b.filename().string().starts_with("Logs"));
    });
    // Group 1 is the kind, group 2 the serial and group 3 the stamp; the stamp must match its
    // exact shape, so a serial that holds underscores still parses.
    static const std::regex name(R"((Orders|Logs)_(.*)_(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}Z)\.tar)");
    for (const fs::path& file : files) {
      std::smatch m;
      const std::string base = file.filename().string();
      // Files not shaped like archives are skipped and stay on the card.
      if (!std::regex_match(base, m, name)) continue;
      const bool orders = m[1] == "Orders";
      calls.push_back({orders ? kOrdersExportSource : kLogsExportSource, m[2], m[3], orders ? kExportOrders : kExportLogs});
      // Removing each parsed archive means the next taken() or count() sees only newer ones.
      fs::remove(file, ec);
    }
    return calls;
  }
  size_t count() {
    size_t n = 0;
    std::error_code ec;
    // Counts the .tar files but leaves them in place, unlike taken().
    for (const auto& entry : fs::directory_iterator(card_, ec)) n += entry.path().extension() == ".tar" ? 1 : 0;
    return n;
  }

 private:
  // The file time at the end of an archive's name ("..._2024-05-01_12-34-56.789Z.tar").
  static std::string time_of(const fs::path& file) {
    const std::string base = file.stem().string();
    // 24 is the length of a stamp like "2024-05-01_12-34-56.789Z", and stem() has already dropped
    // ".tar"; a shorter name sorts by its whole stem.
    constexpr size_t kTimeLength = 24;
    return base.size() >= kTimeLength ? base.substr(base.size() - kTimeLength) : base;
  }
  std::string card_;
};

// The export lines of the printed text (the storage writer prints too).
std::string export_lines(const std::string& printed) {
  std::string lines;
  size_t start = 0;
  // Only lines ending in '\n' are kept, each with its newline, so a trailing partial line is
  // dropped and the result reads like the expected strings.
  for (size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = printed.substr(start, end - start + 1);
    // The spaces on both sides match "ORDER EXPORT fail" and "ERROR RECORD EXPORT SUCCESS" but not
    // a word that only contains EXPORT.
    if (line.find(" EXPORT ") != std::string::npos) lines += line;
  }
  return lines;
}

class LogsTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    // The folders the task and the storage writer use, created under the sandbox root.
    for (const char* folder : {"/var/ocpp_data", "/tmp", "/mnt/sdCard", "/proc", "/dev"}) {
      std::filesystem::create_directories(root_.path() + folder);
    }
    // An empty Orders database with one table gives the orders export a real source file.
    SqliteDb orders = open_database((root_.path() + kOrdersExportSource).c_str());
    ASSERT_EQ(execute_sql(orders.get(), "CREATE TABLE Order_Table (n INTEGER);"), 0);
    // Saved here and put back in TearDown, because set_serial changes the configuration without
    // saving it.
    before_ = std::make_unique<ConfigRecords>(configuration_snapshot());
    set_serial("ABC123", "CP-1");
    logs_task_reset();
    // The event log's texts go to this test's sandbox, and only this test's.
    SqliteQueue().reset();
    ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &writer_), 0);
  }
  void TearDown() override {
    event_log_set_gate(false);
    // The gate is closed before the writer is deleted.
    vTaskDelete(&writer_);
    SqliteQueue().reopen();  // the next test may post before its writer runs
    logs_task_reset();
    change_configuration_unsaved([this](ConfigRecords& c) { c = *before_; });
  }

  // Clearing chargePointSerialNumber leaves Sn, then ChargeId, to decide the archive serial;
  // snprintf cuts each text to fit its field.
  static void set_serial(const char* sn, const char* chargeId) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      std::snprintf(c.ParameterConf.Sn, sizeof c.ParameterConf.Sn, "%s", sn);
      std::snprintf(c.ParameterConf.ChargeId, sizeof c.ParameterConf.ChargeId, "%s", chargeId);
      c.Ocpp_Client.chargePointSerialNumber[0] = '\0';
    });
  }

  testing_support::TempDir root_;
  // Declared after root_, so it is built from root_'s path and destroyed before root_.
  CardSlot card_{root_.path()};
  TaskHandle writer_;
  std::unique_ptr<ConfigRecords> before_;
};

TEST_F(LogsTaskTest, ACardGetsTheOrdersAndTheDataFolderOncePerInsertion) {
  const auto t0 = steady_clock::now();
  testing_support::CapturedStdout capturedOut;
  // logs_task_cycle returns when it wants its next pass, or nullopt when nothing is pending.
  EXPECT_EQ(logs_task_cycle(t0), std::nullopt) << "no card, gate closed: nothing to come back for";
  EXPECT_EQ(card_.count(), 0u);

  card_.set_present(true);
  EXPECT_EQ(logs_task_cycle(t0), std::nullopt);
  const std::vector<ExportCall> calls = card_.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].source, "/var/ocpp_data/Orders.db");
  // 2 is kExportOrders and 1 is kExportLogs.
  EXPECT_EQ(calls[0].type, 2);
  EXPECT_EQ(calls[1].source, "/var/ocpp_data");
  EXPECT_EQ(calls[1].type, 1);
  for (const ExportCall& call : calls) {
    EXPECT_EQ(call.serial, "ABC123");
    EXPECT_TRUE(std::regex_match(call.time, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}Z)"))) << call.time;
  }
  // Twenty passes over twenty seconds with the same card inserted must write nothing more.
  for (int i = 0; i < 20; ++i) logs_task_cycle(t0 + seconds(i));
  EXPECT_EQ(card_.count(), 0u) << "the card stays: nothing more";

  card_.set_present(false);
  // A pass that sees the card gone makes the next card a new insertion.
  logs_task_cycle(t0);
  card_.set_present(true);
  logs_task_cycle(t0);
  EXPECT_EQ(card_.taken().size(), 2u) << "inserted again: one more pair";
  const std::string out = export_lines(capturedOut.take());
  EXPECT_EQ(out, "ORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\nORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\n");
}

TEST_F(LogsTaskTest, AFailedExportIsTriedAgainAfterAPauseWhileTheCardStays) {
  const auto t0 = steady_clock::now();
  card_.set_present(true);
  card_.set_full(true);
  std::optional<testing_support::CapturedStdout> capture;
  capture.emplace();
  // The export lines printed since the last look.
  auto printed = [&capture] {
    std::string out = capture->take();
    capture.emplace();
    return export_lines(out);
  };
  // A full card makes both exports fail, and the cycle asks to come back one pause after t0.
  EXPECT_EQ(logs_task_cycle(t0), t0 + kExportRetryPause);
  EXPECT_EQ(printed(), "ORDER EXPORT fail\nERROR RECORD EXPORT fail\n");
  EXPECT_EQ(card_.count(), 0u);
  // Passes before the pause is over keep the same deadline and do not retry.
  EXPECT_EQ(logs_task_cycle(t0 + milliseconds(100)), t0 + kExportRetryPause) << "not on every pass";
  EXPECT_EQ(logs_task_cycle(t0 + kExportRetryPause - milliseconds(1)), t0 + kExportRetryPause);
  EXPECT_EQ(printed(), "");
  // A retry that fails again is not printed again.
  EXPECT_EQ(logs_task_cycle(t0 + kExportRetryPause), t0 + 2 * kExportRetryPause);
  EXPECT_EQ(printed(), "") << "the failure is printed once per card";

  card_.set_full(false);
  // Once the card has room, the retry succeeds and nothing is left pending.
  EXPECT_EQ(logs_task_cycle(t0 + 2 * kExportRetryPause), std::nullopt);
  EXPECT_EQ(card_.taken().size(), 2u);
  EXPECT_EQ(printed(), "ORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\n");

  // Removed while a retry waits: the next card starts afresh at once.
  card_.set_full(true);
  card_.set_present(false);
  logs_task_cycle(t0);
  card_.set_present(true);
  logs_task_cycle(t0);
  EXPECT_EQ(printed(), "ORDER EXPORT fail\nERROR RECORD EXPORT fail\n");
  card_.set_present(false);
  // With the card gone and the gate closed, nothing is left to come back for.
  EXPECT_EQ(logs_task_cycle(t0 + seconds(1)), std::nullopt);
  card_.set_present(true);
  card_.set_full(false);
  logs_task_cycle(t0 + seconds(1));
  EXPECT_EQ(card_.taken().size(), 2u);
  EXPECT_EQ(printed(), "ORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\n");
}

TEST_F(LogsTaskTest, ArchivesAreNamedAfterASafeSerialNumberThatIsNeverEmpty) {
  struct Case {
    const char* sn;
    const char* chargeId;
    const char* serial;
  };
  // Each character outside the kept set becomes '_': ";", " " and "/" in the first case, "$", "("
  // and ")" in the second; an empty Sn falls back to ChargeId, and both empty give
  // kUnknownSerialNumber.
  for (const Case& c : {Case{"a;touch /tmp/pwn", "CP-1", "a_touch__tmp_pwn"}, Case{"$(reboot)", "CP-1", "__reboot_"},
                        Case{"", "CP-1/../x", "CP-1____x"}, Case{"", "", kUnknownSerialNumber}}) {
    set_serial(c.sn, c.chargeId);
    // The reset makes each round's card a fresh insertion.
    logs_task_reset();
    card_.set_present(true);
    logs_task_cycle(steady_clock::now());
    const std::vector<ExportCall> calls = card_.taken();
    ASSERT_EQ(calls.size(), 2u) << c.sn;
    EXPECT_EQ(calls[0].serial, c.serial) << c.sn;
    // The serial in the archive name matches what archive_serial_number reports.
    EXPECT_EQ(archive_serial_number(), c.serial) << c.sn;
  }
}

TEST_F(LogsTaskTest, TheGateKeepsTheTaskOnItsCycleOnlyWhileOpen) {
  const auto t0 = steady_clock::now();
  event_log_set_gate(true);
  // An open gate puts the task on its kLogsTaskCycleMs cycle even without a card.
  EXPECT_EQ(logs_task_cycle(t0), t0 + milliseconds(kLogsTaskCycleMs));
  card_.set_present(true);
  card_.set_full(true);
  EXPECT_EQ(logs_task_cycle(t0), t0 + milliseconds(kLogsTaskCycleMs)) << "the sooner of the two";
  event_log_set_gate(false);
  // With the gate closed only the retry deadline is left, and a pass at +100 ms does not retry.
  EXPECT_EQ(logs_task_cycle(t0 + milliseconds(100)), t0 + kExportRetryPause);
}

// The station's task: it passes once at its start, then sleeps until the
// gate opens or a card comes, and stores the event log's texts.
TEST_F(LogsTaskTest, TheTaskSleepsUntilTheGateOpensOrACardComes) {
  TaskHandle task;
  // The real task loop, on its own thread, not driven step by step through logs_task_cycle.
  ASSERT_EQ(xTaskCreate(LogsTask, "LogsTask", nullptr, 0, &task), 0);
  ASSERT_TRUE(testing_support::wait_until([&] { return logs_task_passes() >= 1; }, seconds(10)));

  card_.set_present(true);
  LogsTaskWakeup().notify();  // as the SD-card layer does
  ASSERT_TRUE(testing_support::wait_until([&] { return card_.count() == 2; }, seconds(10)));

  event_log_set_gate(true);
  const std::string logs = root_.path() + "/var/ocpp_data/Logs.db";
  // True once the writer queue is drained and Logs.db has a table whose name starts with "log_".
  auto announced = [&] {
    if (!SqliteQueue().wait_all_written(seconds(1)) || !std::filesystem::exists(logs)) return false;
    SqliteDb db = open_database(logs.c_str());
    SqliteStmt rows = prepare_statement(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE 'log_%';");
    return rows && sqlite3_step(rows.get()) == SQLITE_ROW;
  };
  ASSERT_TRUE(testing_support::wait_until(announced, seconds(10))) << "the gate opened wakes the task";
  const uint64_t asked = logs_task_passes();
  // Three more passes after the announcement show the task is back on its cycle.
  ASSERT_TRUE(testing_support::wait_until([&] { return logs_task_passes() >= asked + 3; }, seconds(10)))
      << "a pass every 100 ms while the gate is open";
  event_log_set_gate(false);
  vTaskDelete(&task);
  // Opening the gate did not cause a second export for the same card.
  EXPECT_EQ(card_.count(), 2u) << "one pair for the one insertion";
}

}  // namespace
