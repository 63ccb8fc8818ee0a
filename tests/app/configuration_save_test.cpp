// A configuration save that meets a busy Storage.db, while a gun thread and
// the OCPP session run and read the configuration in every cycle and pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/wiring.h"
#include "charging/charge_point.h"
#include "charging/gun_requests.h"
#include "charging/gun_thread.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"
#include "storage/config_store.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

constexpr uint32_t kDefaultHeartbeat = 1800;
constexpr uint32_t kNewHeartbeat = 60;

std::atomic<uint64_t> g_sessionPasses{0};
std::atomic<uint64_t> g_gunReads{0};
std::atomic<bool> g_gunSawNewValue{false};
std::atomic<bool> g_gunReading{false};

// A request on gun 1's thread: reads the configuration and comes back in
// the next cycle while the test runs.
void read_configuration_on_gun(int gun) {
  if (!g_gunReading) return;
  if (ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval == kNewHeartbeat) g_gunSawNewValue = true;
  ++g_gunReads;
  post_gun_request(gun, "read the configuration", read_configuration_on_gun);
}

// The running session, pass after pass, as ocpp_handler runs it.
void session_loop(void*) {
  while (!xTaskStopRequested()) {
    ocpp_session_pass(kSessionCycleMs);
    ++g_sessionPasses;
  }
}

struct Progress {
  uint64_t gunCycles;
  uint64_t gunReads;
  uint64_t sessionPasses;
};

Progress progress() { return {gun_cycle_count(1), g_gunReads.load(), g_sessionPasses.load()}; }

class ConfigurationSave : public ::testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, kDefaultHeartbeat);

    // Gun 1's cycle reads the configuration in every cycle, as the gun's
    // control modules do: a request that posts itself again for the next.
    wire_modules();
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    clear_gun_requests();
    g_gunReading = true;
    ASSERT_EQ(post_gun_request(1, "read the configuration", read_configuration_on_gun), 0);
    // The session runs (state 6): each pass reads the configuration for
    // its Heartbeat.
    ocpp_session_state_seen = OCPP_RUNNING;
    ocpp_session_state = OCPP_RUNNING;

    ASSERT_EQ(xTaskCreate(charge_point_task, "charge_point", gun_channel(1), 0, &gun_), 0);
    ASSERT_EQ(xTaskCreate(session_loop, "ocpp_handler", nullptr, 0, &session_), 0);
    ASSERT_TRUE(wait_until([] { return gun_cycle_count(1) > 0 && g_sessionPasses > 0; }));
  }

  void TearDown() override {
    g_gunReading = false;
    vTaskDelete(&session_);
    vTaskDelete(&gun_);
    clear_gun_requests();
    ocpp_session_state = OCPP_DISCONNECTED;
    init_gun_channels(0, nullptr, false);
    change_configuration_unsaved([this](ConfigRecords& c) { c = saved_; });
  }

  std::string db_path() const { return root_.path() + "/var/ocpp_data/Storage.db"; }

  const ConfigRecords saved_ = configuration_snapshot();
  TempDir root_;
  TaskHandle gun_;
  TaskHandle session_;
};

}  // namespace

TEST_F(ConfigurationSave, ABusyStorageHoldsUpNeitherTheGunCycleNorTheSession) {
  // Another connection holds Storage.db's write lock for the whole save, so
  // the save waits out its 2 s busy time-out (on each of the two tables)
  // and fails.
  SqliteDb holder = open_database(db_path().c_str());
  ASSERT_TRUE(holder);
  ASSERT_EQ(execute_sql(holder.get(), "BEGIN EXCLUSIVE;"), 0);

  std::atomic<bool> saving{false};
  Progress atStart{};
  Progress atEnd{};
  steady_clock::duration took{};
  ConfigChange result = ConfigChange::Saved;
  testing::internal::CaptureStdout();
  std::thread saver([&] {
    const auto start = steady_clock::now();
    result = change_configuration([&](ConfigRecords& c) {
      c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = kNewHeartbeat;
      atStart = progress();
      saving = true;
      return true;
    });
    atEnd = progress();
    took = steady_clock::now() - start;
  });
  saver.join();
  testing::internal::GetCapturedStdout();

  ASSERT_TRUE(saving);
  EXPECT_EQ(result, ConfigChange::NotSaved);
  EXPECT_GE(took, milliseconds(1500)) << "the save did not wait for the lock";
  // While the save waited (about 4 s, some 40 cycles and passes), the gun
  // thread kept cycling and reading the configuration, and the session
  // kept passing. A loop blocked by the save would have made no progress.
  const auto ms = duration_cast<milliseconds>(took).count();
  EXPECT_GE(atEnd.gunCycles - atStart.gunCycles, 3u) << "gun cycles during a save of " << ms << " ms";
  EXPECT_GE(atEnd.gunReads - atStart.gunReads, 3u) << "configuration reads of the gun during " << ms << " ms";
  EXPECT_GE(atEnd.sessionPasses - atStart.sessionPasses, 3u) << "session passes during " << ms << " ms";
  // The failed save kept the old value; no reader ever saw the new one.
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, kDefaultHeartbeat);
  EXPECT_FALSE(g_gunSawNewValue);

  // Once the lock is free the same change is saved and seen by the gun.
  ASSERT_EQ(execute_sql(holder.get(), "ROLLBACK;"), 0);
  holder.reset();
  testing::internal::CaptureStdout();
  EXPECT_EQ(change_configuration([](ConfigRecords& c) {
              c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = kNewHeartbeat;
              return true;
            }),
            ConfigChange::Saved);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, kNewHeartbeat);
  EXPECT_TRUE(wait_until([] { return g_gunSawNewValue.load(); }));
  auto stored = std::make_unique<ConfigRecords>();
  testing::internal::CaptureStdout();
  ASSERT_EQ(load_configuration_at_power_on(*stored), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stored->Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval, kNewHeartbeat);
}
