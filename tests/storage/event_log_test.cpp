// The event log with its gate opened: what it stores in Logs.db through the
// storage writer, and what it leaves alone.
#include "storage/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gun_events.h"
#include "core/task.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "storage/storage_queue.h"
#include "storage_fixture.h"

namespace {

using std::chrono::seconds;

// Fixture for the event log tests: each test starts with the gate closed, every event bit of every
// gun cleared, two guns configured and a storage writer task running, with stderr captured for the
// whole test.
class EventLogTest : public storage_test::StorageSandbox {
 protected:
  void SetUp() override {
    StorageSandbox::SetUp();
    clear_bits();
    set_gun_count(2);
    // The writer task stores what log_ posts to the queue; texts() waits on that queue, so the
    // task has to exist before any test posts.
    ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &writer_), 0);
    // The capture stays open through the test; out() and TearDown each take it and restart or
    // close it, since gtest captures one stream at a time.
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    logged_ += testing::internal::GetCapturedStderr();
    vTaskDelete(&writer_);
    SqliteQueue().reopen();  // the next test may post before its writer runs
    // Gate, bits and gun count belong to the process, not the fixture, so they are reset on the
    // way out too.
    clear_bits();
    set_gun_count(2);
  }

  static void clear_bits() {
    event_log_set_gate(false);
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      // These four bit words are all the log reads; clearing every bit of every gun up to kMaxGuns
      // leaves no bit from an earlier test.
      for (uint8_t kind : {GunEventSession, GunEventChargeCause, GunEventLogControl, GunEventFaultLog}) {
        GunEventClearBits(gun, kind, 0xFFFFFFFF);
      }
    }
  }
  static void set_gun_count(uint8_t count) {
    // The log reads GunNum to decide whether gun B is logged, as GunBIsLoggedOnATwoGunStationOnly
    // shows.
    change_configuration_unsaved([count](ConfigRecords& c) { c.ParameterConf.GunNum = count; });
  }
  // Reads all 32 bits of one gun's word of that kind; the tests use it to prove which bits the log
  // left set or cleared.
  static uint32_t word(uint8_t gun, uint8_t kind) { return GunEventWaitBits(gun, kind, 0xFFFFFFFF, 0, 0); }

  void passes(int n) {
    // The result of each pass is ignored here; tests that care call pass() directly.
    for (int i = 0; i < n; ++i) log_.pass();
  }

  // Every text of Logs.db's daily tables in the order stored, once the
  // writer has stored everything posted.
  std::vector<std::string> texts() {
    // A timeout fails the test but still goes on to read whatever was stored.
    EXPECT_TRUE(SqliteQueue().wait_all_written(seconds(20)));
    std::vector<std::string> out;
    const std::string file = dataFolder() + "/Logs.db";
    // A missing file gives an empty list, which the closed-gate test expects along with the file's
    // absence.
    if (!std::filesystem::exists(file)) return out;
    SqliteDb db = open_database(file.c_str());
    // Tables are read in name order and rows by id, so the list follows the order stored across
    // tables.
    SqliteStmt tables = prepare_statement(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE 'log_%' ORDER BY name;");
    std::vector<std::string> names;
    // A statement that failed to prepare is empty and reads as no rows.
    while (tables && sqlite3_step(tables.get()) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0)));
    }
    for (const std::string& name : names) {
      SqliteStmt rows = prepare_statement(db.get(), ("SELECT log FROM \"" + name + "\" ORDER BY id;").c_str());
      while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0)));
      }
    }
    return out;
  }

  // Returns everything printed since SetUp, then restarts the capture so later output and TearDown
  // still find it open.
  std::string out() {
    logged_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return logged_;
  }

  EventLog log_;
  TaskHandle writer_;
  std::string logged_;
};

using Texts = std::vector<std::string>;

// With the gate closed the log must not consume LOG_RESET, the fault trigger or the charge cause,
// however many passes run.
TEST_F(EventLogTest, WithTheGateClosedNothingIsWrittenAndNoBitTouched) {
  GunEventSetBits(0, GunEventLogControl, LOG_RESET);
  GunEventSetBits(0, GunEventFaultLog, FAULTLOG_TRIGGER);
  GunEventSetBits(0, GunEventChargeCause, CAUSE_FAULT_STOP | 0x20);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(log_.pass());
  EXPECT_EQ(log_.step(0), EventLogStep::NotAnnounced);
  EXPECT_EQ(texts(), Texts{});
  EXPECT_FALSE(std::filesystem::exists(dataFolder() + "/Logs.db")) << "Logs.db is never created";
  EXPECT_EQ(word(0, GunEventLogControl), LOG_RESET);
  EXPECT_EQ(word(0, GunEventFaultLog), FAULTLOG_TRIGGER);
  EXPECT_EQ(word(0, GunEventChargeCause), CAUSE_FAULT_STOP | 0x20);
}

// A whole session of gun A with the gate open: the announcement, a charge
// ended by a fault, the fault logged once when it begins and once when it
// ends; the charging flow's and the fault scan's bits stay theirs.
TEST_F(EventLogTest, TheGateOpenedRecordsTheAnnouncementAndEachFaultEpisodeOnce) {
  event_log_set_gate(true);
  EXPECT_TRUE(log_.pass());
  EXPECT_EQ(log_.step(0), EventLogStep::WaitingForCharge);
  EXPECT_EQ(log_.step(1), EventLogStep::Charging) << "moved on by gun A's announcement, then its own step";
  passes(1);
  // One more pass moves gun A from waiting to charging.
  EXPECT_EQ(log_.step(0), EventLogStep::Charging);

  // A fault stops the charge: the fault scan's bits and the fault-log trigger.
  GunEventSetBits(0, GunEventChargeCause, CAUSE_START_CARD | CAUSE_FAULT_STOP);
  GunEventSetBits(0, GunEventSession, SESSION_FAULT);
  GunEventSetBits(0, GunEventFaultLog, FAULTLOG_TRIGGER);
  // Thirty passes see the trigger, yet the expected texts below hold one fault line per episode.
  passes(30);
  EXPECT_EQ(log_.step(0), EventLogStep::ChargeEnded) << "waits for the gun to clear its fault stop";
  EXPECT_EQ(word(0, GunEventChargeCause), CAUSE_START_CARD | CAUSE_FAULT_STOP) << "only read, never cleared";
  EXPECT_EQ(word(0, GunEventSession), SESSION_FAULT);
  // The counter stays at zero while the fault is still set.
  EXPECT_EQ(log_.fault_counter(0), 0u);

  // The fault ends: the gun clears its bits.
  GunEventClearBits(0, GunEventSession, SESSION_FAULT);
  GunEventClearBits(0, GunEventChargeCause, CAUSE_START_CARD | CAUSE_FAULT_STOP);
  passes(30);
  EXPECT_EQ(log_.step(0), EventLogStep::Charging) << "back to waiting, then a new charge";
  EXPECT_EQ(word(0, GunEventFaultLog), 0u) << "the trigger is cleared with the recovery";
  // The recovery sets the counter back to kFaultCounterStart.
  EXPECT_EQ(log_.fault_counter(0), kFaultCounterStart);

  // A second episode is logged again, each edge once.
  GunEventSetBits(0, GunEventSession, SESSION_FAULT);
  GunEventSetBits(0, GunEventFaultLog, FAULTLOG_TRIGGER);
  passes(10);
  GunEventClearBits(0, GunEventSession, SESSION_FAULT);
  passes(10);
  // The announcement, then a begin and end pair for each of the two episodes.
  EXPECT_EQ(texts(), (Texts{"Charging pile landing system", "A gun 故障信息:u8LightingFlag,", "A gun 故障解除:",
                            "A gun 故障信息:u8LightingFlag,", "A gun 故障解除:"}));
  // out() holds the console lines of the whole test, including those never written to Logs.db.
  const std::string printed = out();
  EXPECT_NE(printed.find("logmsg=Charging pile landing system\n"), std::string::npos);
  EXPECT_NE(printed.find("故障logmsg=A gun 故障信息:u8LightingFlag,\n"), std::string::npos);
  EXPECT_NE(printed.find("收到结束充电标志位\n"), std::string::npos);
  EXPECT_NE(printed.find("切换到等待充电状态\n"), std::string::npos);
}

TEST_F(EventLogTest, GunBIsLoggedOnATwoGunStationOnly) {
  event_log_set_gate(true);
  GunEventSetBits(1, GunEventSession, SESSION_FAULT);
  GunEventSetBits(1, GunEventFaultLog, FAULTLOG_TRIGGER);
  // With one gun, B's fault is not logged, though B's step still moves with A's announcement.
  set_gun_count(1);
  passes(5);
  EXPECT_EQ(log_.step(1), EventLogStep::WaitingForCharge) << "announced with gun A";
  EXPECT_EQ(texts(), Texts{"Charging pile landing system"});
  // Back to two guns, B's fault, which is still set, is logged, and so is its end.
  set_gun_count(2);
  passes(5);
  GunEventClearBits(1, GunEventSession, SESSION_FAULT);
  passes(1);
  EXPECT_EQ(texts(), (Texts{"Charging pile landing system", "B gun 故障信息:u8LightingFlag,", "B gun 故障解除:"}));
}

TEST_F(EventLogTest, LogResetBringsBothGunsBackToTheAnnouncement) {
  event_log_set_gate(true);
  passes(3);
  GunEventSetBits(0, GunEventLogControl, LOG_RESET);
  EXPECT_TRUE(log_.pass());
  EXPECT_EQ(log_.step(0), EventLogStep::NotAnnounced);
  EXPECT_EQ(log_.step(1), EventLogStep::NotAnnounced);
  // The test set only LOG_RESET, so LOG_ENABLE was set by the log itself.
  EXPECT_EQ(word(0, GunEventLogControl), LOG_ENABLE) << "LOG_RESET is cleared on reading";
  // One pass announces again; with the gate then closed, five more passes add nothing, leaving
  // exactly two announcements.
  passes(1);
  event_log_set_gate(false);
  passes(5);
  EXPECT_EQ(texts(), (Texts{"Charging pile landing system", "Charging pile landing system"}));
}

// The charge-log triggers nothing calls: a cause seen after a clear poll is
// logged at once, then again only after 100 polls.
TEST_F(EventLogTest, ChargeLogTriggersLogOnTheirCounter) {
  // With the cause bit clear nothing is logged, and the counter is armed for the next sighting.
  EXPECT_EQ(log_.check_start_charging_log(0, CAUSE_START_REMOTE, 1), 0) << "clear: the counter goes to 100";
  GunEventSetBits(0, GunEventChargeCause, CAUSE_START_REMOTE);
  EXPECT_EQ(log_.check_start_charging_log(0, CAUSE_START_REMOTE, 1), 1);
  int logged = 0;
  // Of these 100 polls of a cause that stays set, exactly one logs.
  for (int i = 0; i < 100; ++i) logged += log_.check_start_charging_log(0, CAUSE_START_REMOTE, 1);
  EXPECT_EQ(logged, 1) << "the 100th poll of the same cause";
  // The same pattern for a stop cause on gun B: clear first, then logged once it is set.
  EXPECT_EQ(log_.check_stop_charging_log(1, 0x20, 3), 0);
  GunEventSetBits(1, GunEventChargeCause, 0x20);
  EXPECT_EQ(log_.check_stop_charging_log(1, 0x20, 3), 1);
  // Direct calls log at once, with no counter; their texts close the expected list.
  log_.log_stop_charging(0, 9);
  log_.log_start_charging(1, 2);
  EXPECT_EQ(texts(), (Texts{"A gunUp-start charging,Startup type:Remote boot",
                            "A gunUp-start charging,Startup type:Remote boot",
                            "B gunStop charging information,Reason for stopping:card stopCharging degree:",
                            "A gunStop charging information,Reason for stopping:未知类型Charging degree:",
                            "B gunUp-start charging,Startup type:CARD  boot"}));
}

}  // namespace
