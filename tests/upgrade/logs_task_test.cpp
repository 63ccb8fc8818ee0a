// LogsTask: the export of the records to an SD card once per insertion,
// a failed export retried after a pause, and a task that sleeps while it
// has nothing to do.
#include "upgrade/logs_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "storage/event_log.h"
#include "storage/sqlite_helpers.h"
#include "storage/storage_queue.h"
#include "support/test_support.h"
#include "upgrade/diagnostics_archive.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

struct ExportCall {
  std::string source;
  std::string serial;
  std::string time;
  int type;
};

// The SD-card layer as LogsTask sees it: a card in the slot or not, and
// exports that succeed or fail.
struct FakeCard {
  std::atomic<bool> present{false};
  std::atomic<int> result{0};
  std::atomic<int> presenceAsked{0};
  std::mutex mutex;
  std::vector<ExportCall> calls;

  LogsTaskSeams seams() {
    return {.sd_card_present =
                [this] {
                  ++presenceAsked;
                  return present.load();
                },
            .Export_SDcard =
                [this](const std::string& source, const std::string& serial, const std::string& time, int type) {
                  std::lock_guard lock(mutex);
                  calls.push_back({source, serial, time, type});
                  return result.load();
                }};
  }
  std::vector<ExportCall> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The export lines of the printed text (the storage writer prints too).
std::string export_lines(const std::string& printed) {
  std::string lines;
  size_t start = 0;
  for (size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = printed.substr(start, end - start + 1);
    if (line.find(" EXPORT ") != std::string::npos) lines += line;
  }
  return lines;
}

class LogsTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    before_ = std::make_unique<ConfigRecords>(configuration_snapshot());
    set_serial("ABC123", "CP-1");
    wire_logs_task(card_.seams());
    logs_task_reset();
    // The event log's texts go to this test's sandbox, and only this test's.
    SqliteQueue().reset();
    ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &writer_), 0);
  }
  void TearDown() override {
    event_log_set_gate(false);
    vTaskDelete(&writer_);
    SqliteQueue().reopen();  // the next test may post before its writer runs
    logs_task_reset();
    change_configuration_unsaved([this](ConfigRecords& c) { c = *before_; });
  }

  static void set_serial(const char* sn, const char* chargeId) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      std::snprintf(c.ParameterConf.Sn, sizeof c.ParameterConf.Sn, "%s", sn);
      std::snprintf(c.ParameterConf.ChargeId, sizeof c.ParameterConf.ChargeId, "%s", chargeId);
      c.Ocpp_Client.chargePointSerialNumber[0] = '\0';
    });
  }

  testing_support::TempDir root_;
  FakeCard card_;
  TaskHandle writer_;
  std::unique_ptr<ConfigRecords> before_;
};

TEST_F(LogsTaskTest, ACardGetsTheOrdersAndTheDataFolderOncePerInsertion) {
  const auto t0 = steady_clock::now();
  testing_support::CapturedStdout capturedOut;
  EXPECT_EQ(logs_task_cycle(t0), std::nullopt) << "no card, gate closed: nothing to come back for";
  EXPECT_EQ(card_.count(), 0u);

  card_.present = true;
  EXPECT_EQ(logs_task_cycle(t0), std::nullopt);
  const std::vector<ExportCall> calls = card_.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].source, "/var/ocpp_data/Orders.db");
  EXPECT_EQ(calls[0].type, 2);
  EXPECT_EQ(calls[1].source, "/var/ocpp_data");
  EXPECT_EQ(calls[1].type, 1);
  for (const ExportCall& call : calls) {
    EXPECT_EQ(call.serial, "ABC123");
    EXPECT_TRUE(std::regex_match(call.time, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}Z)"))) << call.time;
  }
  for (int i = 0; i < 20; ++i) logs_task_cycle(t0 + seconds(i));
  EXPECT_EQ(card_.count(), 0u) << "the card stays: nothing more";

  card_.present = false;
  logs_task_cycle(t0);
  card_.present = true;
  logs_task_cycle(t0);
  EXPECT_EQ(card_.taken().size(), 2u) << "inserted again: one more pair";
  const std::string out = export_lines(capturedOut.take());
  EXPECT_EQ(out, "ORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\nORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\n");
}

TEST_F(LogsTaskTest, AFailedExportIsTriedAgainAfterAPauseWhileTheCardStays) {
  const auto t0 = steady_clock::now();
  card_.present = true;
  card_.result = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(logs_task_cycle(t0), t0 + kExportRetryPause);
  EXPECT_EQ(card_.taken().size(), 2u);
  EXPECT_EQ(logs_task_cycle(t0 + milliseconds(100)), t0 + kExportRetryPause) << "not on every pass";
  EXPECT_EQ(logs_task_cycle(t0 + kExportRetryPause - milliseconds(1)), t0 + kExportRetryPause);
  EXPECT_EQ(card_.count(), 0u);

  card_.result = 0;
  EXPECT_EQ(logs_task_cycle(t0 + kExportRetryPause), std::nullopt);
  EXPECT_EQ(card_.taken().size(), 2u);
  const std::string out = export_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(out, "ORDER EXPORT fail\nERROR RECORD EXPORT fail\nORDER EXPORT SUCCESS\nERROR RECORD EXPORT SUCCESS\n");

  // Removed while a retry waits: the next card starts afresh at once.
  card_.result = -1;
  card_.present = false;
  logs_task_cycle(t0);
  card_.present = true;
  logs_task_cycle(t0);
  card_.present = false;
  EXPECT_EQ(logs_task_cycle(t0 + seconds(1)), std::nullopt);
  card_.present = true;
  card_.result = 0;
  logs_task_cycle(t0 + seconds(1));
  EXPECT_EQ(card_.taken().size(), 4u);
}

TEST_F(LogsTaskTest, ArchivesAreNamedAfterASafeSerialNumberThatIsNeverEmpty) {
  struct Case {
    const char* sn;
    const char* chargeId;
    const char* serial;
  };
  for (const Case& c : {Case{"a;touch /tmp/pwn", "CP-1", "a_touch__tmp_pwn"}, Case{"$(reboot)", "CP-1", "__reboot_"},
                        Case{"", "CP-1/../x", "CP-1____x"}, Case{"", "", kUnknownSerialNumber}}) {
    set_serial(c.sn, c.chargeId);
    logs_task_reset();
    card_.present = true;
    logs_task_cycle(steady_clock::now());
    const std::vector<ExportCall> calls = card_.taken();
    ASSERT_EQ(calls.size(), 2u) << c.sn;
    EXPECT_EQ(calls[0].serial, c.serial) << c.sn;
    EXPECT_EQ(archive_serial_number(), c.serial) << c.sn;
  }
}

TEST_F(LogsTaskTest, TheGateKeepsTheTaskOnItsCycleOnlyWhileOpen) {
  const auto t0 = steady_clock::now();
  event_log_set_gate(true);
  EXPECT_EQ(logs_task_cycle(t0), t0 + milliseconds(kLogsTaskCycleMs));
  card_.present = true;
  card_.result = -1;
  EXPECT_EQ(logs_task_cycle(t0), t0 + milliseconds(kLogsTaskCycleMs)) << "the sooner of the two";
  event_log_set_gate(false);
  EXPECT_EQ(logs_task_cycle(t0 + milliseconds(100)), t0 + kExportRetryPause);
}

// The station's task: it passes once at its start, then sleeps until the
// gate opens or a card comes, and stores the event log's texts.
TEST_F(LogsTaskTest, TheTaskSleepsUntilTheGateOpensOrACardComes) {
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(LogsTask, "LogsTask", nullptr, 0, &task), 0);
  ASSERT_TRUE(testing_support::wait_until([&] { return card_.presenceAsked.load() >= 1; }, seconds(10)));

  card_.present = true;
  LogsTaskWakeup().notify();  // as the SD-card layer does
  ASSERT_TRUE(testing_support::wait_until([&] { return card_.count() == 2; }, seconds(10)));

  event_log_set_gate(true);
  const std::string logs = root_.path() + "/var/ocpp_data/Logs.db";
  auto announced = [&] {
    if (!SqliteQueue().wait_all_written(seconds(1)) || !std::filesystem::exists(logs)) return false;
    SqliteDb db = open_database(logs.c_str());
    SqliteStmt rows = prepare_statement(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE 'log_%';");
    return rows && sqlite3_step(rows.get()) == SQLITE_ROW;
  };
  ASSERT_TRUE(testing_support::wait_until(announced, seconds(10))) << "the gate opened wakes the task";
  const int asked = card_.presenceAsked.load();
  ASSERT_TRUE(testing_support::wait_until([&] { return card_.presenceAsked.load() >= asked + 3; }, seconds(10)))
      << "a pass every 100 ms while the gate is open";
  event_log_set_gate(false);
  vTaskDelete(&task);
  EXPECT_EQ(card_.count(), 2u) << "one pair for the one insertion";
}

}  // namespace
