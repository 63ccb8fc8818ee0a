// The OCPP writer: jobs run in order on their own thread, its queue is
// bounded, a stop runs what was handed over; and with the session running,
// a CALL whose answer waits for a busy Storage.db holds up neither the
// session nor the CALLs that touch no file.
#include "ocpp/station_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"
#include "session_test_support.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono;
using session_test::member;
using session_test::parse_sent;
using testing_support::wait_until;

namespace {

TEST(StationWork, JobsRunInOrderOnTheWriterAndItsQueueIsBounded) {
  station_work_start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(station_work_post([released] { released.wait(); }));
  for (int i = 1; i < static_cast<int>(kStationWorkSlots); ++i) {
    ASSERT_TRUE(station_work_post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  EXPECT_FALSE(station_work_has_room());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(station_work_post([] { ADD_FAILURE() << "a refused job ran"; }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("OCPP writer: 16 jobs wait, job refused"), std::string::npos);

  release.set_value();
  ASSERT_TRUE(station_work_wait_idle(seconds(5)));
  EXPECT_TRUE(station_work_has_room());
  std::vector<int> expected;
  for (int i = 1; i < static_cast<int>(kStationWorkSlots); ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  for (std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
  station_work_stop();
}

TEST(StationWork, AStopRunsWhatWasHandedOverAndLaterJobsRunAtOnce) {
  station_work_start();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(station_work_post([&done] {
      std::this_thread::yield();
      ++done;
    }));
  }
  station_work_stop();
  EXPECT_EQ(done, 5);
  std::thread::id ranOn;
  ASSERT_TRUE(station_work_post([&ranOn] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id()) << "without the writer a job runs on its caller";
}

// The running session, pass after pass, as ocpp_handler runs it.
std::atomic<uint64_t> g_passes{0};
void session_loop(void*) {
  station_work_start();
  while (!xTaskStopRequested()) {
    ocpp_session_pass(session_wait_ms());
    ++g_passes;
  }
  station_work_stop();
}

class StationWorkSession : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    wire_modules();
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    ocpp_session_start();
    ocpp_session_state_seen = OCPP_RUNNING;
    ocpp_session_state = OCPP_RUNNING;
    ASSERT_EQ(xTaskCreate(session_loop, "ocpp_handler", nullptr, 0, &session_), 0);
  }

  void TearDown() override {
    vTaskDelete(&session_);
    testing::internal::GetCapturedStdout();
    ocpp_session_state = OCPP_DISCONNECTED;
    websocket_queues_clear();
  }

  static void receive(const std::string& text) {
    ASSERT_NE(webSocketEnqueueRecv(text.data(), text.size()), OCPP_RECV_REFUSED);
  }

  // Collects the answers written so far, by id, in the order written.
  void collect() {
    while (OcppText text = webSocketDequeueSend()) {
      session_test::Sent sent = parse_sent(*text);
      if (sent.code == 2) continue;  // the session's own Heartbeat
      order_.push_back(sent.id);
      answers_[sent.id] = sent;
    }
  }

  bool answered(const std::string& id) {
    collect();
    return answers_.count(id) != 0;
  }

  testing_support::TempDir root_;
  TaskHandle session_;
  std::vector<std::string> order_;
  std::map<std::string, session_test::Sent> answers_;
};

TEST_F(StationWorkSession, AnAnswerThatWaitsForABusyStorageHoldsUpNeitherTheSessionNorOtherCalls) {
  // Another connection holds Storage.db's write lock: the save waits.
  SqliteDb holder = open_database((root_.path() + "/var/ocpp_data/Storage.db").c_str());
  ASSERT_TRUE(holder);
  ASSERT_EQ(execute_sql(holder.get(), "BEGIN EXCLUSIVE;"), 0);

  receive(R"([2,"c1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])");
  receive(R"([2,"v1","GetLocalListVersion",{}])");
  receive(R"([2,"p1","DataTransfer",{"vendorId":"price","data":"1"}])");
  receive(R"([2,"g1","GetConfiguration",{"key":["HeartbeatInterval"]}])");
  ASSERT_TRUE(wait_until([&] { return answered("p1") && answered("g1"); }));
  const uint64_t passes = g_passes;
  EXPECT_FALSE(answered("c1")) << "answered before it was saved";
  EXPECT_FALSE(answered("v1")) << "a later file CALL runs after the earlier one";
  EXPECT_NE(answers_["g1"].payload.find(R"("value":"1800")"), std::string::npos) << answers_["g1"].payload;
  ASSERT_TRUE(wait_until([&] { return g_passes > passes; })) << "the session passes on";

  ASSERT_EQ(execute_sql(holder.get(), "ROLLBACK;"), 0);
  ASSERT_TRUE(wait_until([&] { return answered("c1") && answered("v1"); }));
  EXPECT_EQ(member(answers_["c1"], "status"), "Accepted");
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 60u);
  EXPECT_EQ(order_, (std::vector<std::string>{"p1", "g1", "c1", "v1"}));
}

// More CALLs that wait on files than the writer takes at once: the session
// takes each once there is room, and every one is answered in order.
TEST_F(StationWorkSession, MoreFileCallsThanTheWriterHoldsAreAllAnswered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("v" + std::to_string(i));
    receive(R"([2,")" + ids.back() + R"(","GetLocalListVersion",{}])");
  }
  ASSERT_TRUE(wait_until(
      [&] {
        collect();
        return answers_.size() == ids.size();
      },
      seconds(20)));
  EXPECT_EQ(order_, ids);
}

}  // namespace
