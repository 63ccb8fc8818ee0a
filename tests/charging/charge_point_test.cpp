#include "charging/charge_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "charging/gun_control.h"
#include "charging/gun_cycle.h"
#include "charging/gun_requests.h"
#include "charging/gun_thread.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "core/task.h"
#include "gun_control_fixture.h"
#include "gun_test_clock.h"
#include "ocpp/message_builders.h"
#include "ocpp/order_upload.h"
#include "ocpp/ocpp_test_support.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStamp = "2024-05-01T12:00:00.000Z";
// The order of the charge a test's CALLs report.
const OrderKey kCharge{1, "TAG1", "x", 0, 0};
// The id CountingIds gives the n-th frame built for a gun.
std::string id_of(uint32_t n, uint8_t gun) {
  return format_message_id(n, 0xabcd, 0xef01, 0x2345, 0x6789, gun);
}

OcppFramePtr start_tx(int gun) {
  return generateOCPPStartTransaction(static_cast<uint8_t>(gun), gun, "TAG1", 100, 0, kStamp);
}
OcppFramePtr stop_tx(int gun) {
  return generateOCPPStopTransaction(static_cast<uint8_t>(gun), 42, 900, "TAG1", StopReason::Local,
                                     kStamp, nullptr);
}

using ocpp_test::count_of;

// A received text as the session hands it to a gun: read once.
OcppFramePtr frame_of(const std::string& text) { return read_ocpp_message(text.c_str()).frame; }

std::vector<std::string> drain_sent(int gun) {
  std::vector<std::string> texts;
  while (OcppText text = gun_channel(gun)->send_queue.pop().text) texts.push_back(*text);
  return texts;
}

void configure(uint32_t connectors, uint32_t attempts, uint32_t interval) {
  change_configuration_unsaved([&](ConfigRecords& c) {
    c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = connectors;
    c.Ocpp_Client.DEFAULT_CONFIG.TransactionMessageAttempts = attempts;
    c.Ocpp_Client.DEFAULT_CONFIG.TransactionMessageRetryInterval = interval;
  });
  // The client start-up sets up the channels of the configured guns.
  const uint32_t connectorIds[kMaxOcppGuns] = {1, 2};
  init_gun_channels(connectors, connectorIds, true);
}

// A gun thread on a virtual clock, stopped and joined on destruction.
class VirtualGunThread {
 public:
  explicit VirtualGunThread(int gun) : args_{gun_channel(gun), &clock} {
    EXPECT_EQ(xTaskCreate(&entry, "gun-test", &args_, 0, &handle_), 0);
    EXPECT_TRUE(clock.wait_idle());
  }
  ocpp_test::VirtualGunClock clock;

 private:
  struct Args {
    ocpp_gun_channel* channel;
    GunCycleClock* clock;
  };
  static void entry(void* p) {
    auto* args = static_cast<Args*>(p);
    run_charge_point_thread(args->channel, *args->clock);
  }
  Args args_;
  TaskHandle handle_;  // last: stopped before the clock goes
};

class ChargePoint : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    set_message_id_generator(&ids_);
    configure(2, 2, 30);
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    ocpp_session_state = OCPP_RUNNING;
    clear_gun_requests();
    wire_modules();
    // The guns' control runs on boards of the test's own.
    init_gun_states();
    reset_gun_control();
    reset_meter_values();  // a gun left charging by an earlier test would sample at once
    set_gun_board(1, &boards_[0]);
    set_gun_board(2, &boards_[1]);
    // Both guns stand Available already, as reported: their control sends
    // nothing of its own, and the texts are the resend list's.
    for (int gun = 1; gun <= 2; ++gun) {
      OCPP_CONNECTOR_STATE* cs = gun_state(gun);
      cs->status = cs->lastStatus = static_cast<uint32_t>(ChargePointStatus::Available);
      cs->errorCode = cs->lastErrorCode;
      publish_gun_state(gun);
    }
    since_ = log_ring_sequence();
  }
  void TearDown() override {
    set_gun_board(1, nullptr);
    set_gun_board(2, nullptr);
    reset_gun_control();
    set_message_id_generator(nullptr);
    wire_modules();
    ocpp_session_state = OCPP_DISCONNECTED;
    order_upload_start();  // what the drops left to the upload
  }
  std::string logs() const { return ocpp_test::log_since(since_); }

  ocpp_test::CountingIds ids_;
  uint32_t since_ = 0;
  charging_test::RecordingBoard boards_[2];
};

}  // namespace

TEST_F(ChargePoint, UnansweredStartTransactionIsSentTwiceThenDroppedInVirtualTime) {
  VirtualGunThread thread(1);
  OcppFramePtr frame = start_tx(1);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, frame), GUN_RESEND_ADDED);
  EXPECT_EQ(frame, nullptr);

  ASSERT_TRUE(thread.clock.advance(100ms));  // the cycle after the add: first send
  const std::string expected = "[2,\"" + id_of(1, 1) +
                               "\",\"StartTransaction\",{\"connectorId\":1,\"idTag\":\"TAG1\","
                               "\"meterStart\":100,\"timestamp\":\"2024-05-01T12:00:00.000Z\"}]";
  EXPECT_EQ(drain_sent(1), std::vector<std::string>{expected});

  ASSERT_TRUE(thread.clock.advance(29900ms));  // 29.9 s after the first send
  EXPECT_TRUE(drain_sent(1).empty());
  ASSERT_TRUE(thread.clock.advance(100ms));  // 30 s: the same text again
  EXPECT_EQ(drain_sent(1), std::vector<std::string>{expected});
  EXPECT_EQ(has_pending_stop_transaction(1), 0);
  EXPECT_EQ(gun_channel(1)->resend_list.size(), 1u);

  // The second send waits twice the interval for its answer.
  ASSERT_TRUE(thread.clock.advance(59900ms));  // 89.9 s
  EXPECT_EQ(gun_channel(1)->resend_list.size(), 1u);
  ASSERT_TRUE(thread.clock.advance(100ms));  // 90 s: dropped, not sent
  EXPECT_TRUE(drain_sent(1).empty());
  EXPECT_EQ(gun_channel(1)->resend_list.size(), 0u);
  const std::string log = logs();
  // One INFO line when it is first sent and one WARN when it is dropped;
  // the sends themselves are traced.
  const std::vector<std::string> firstSend = ocpp_test::lines_with(
      log, "gun 1: StartTransaction " + id_of(1, 1) + " of the charge idTag=*** started 2024-05-01T12:00:00.000Z sent");
  ASSERT_EQ(firstSend.size(), 1u) << log;
  EXPECT_NE(firstSend[0].find("[INFO]"), std::string::npos);
  for (const std::string& line : ocpp_test::lines_with(log, "resend attempt #")) {
    EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
  }
  EXPECT_EQ(count_of(log, "gun 1 resend attempt #1"), 1u);
  EXPECT_EQ(count_of(log, "gun 1 resend attempt #2"), 1u);
  EXPECT_EQ(count_of(log, "dropped after"), 1u) << log;
  const std::vector<std::string> dropped = ocpp_test::lines_with(
      log, "gun 1: StartTransaction " + id_of(1, 1) +
               " of the charge idTag=*** started 2024-05-01T12:00:00.000Z (no transactionId) dropped after 2 "
               "attempts; its order waits in Orders.db for the upload");
  ASSERT_EQ(dropped.size(), 1u) << log;
  EXPECT_NE(dropped[0].find("[WARN]"), std::string::npos);
  EXPECT_EQ(orders_left_to_upload(), 1u) << "the session's upload takes the order";
  EXPECT_EQ(count_of(log, "[gun 1] thread started"), 1u);
  EXPECT_EQ(count_of(log, "[sendStartTransactionReply]"), 0u) << "no answer reached the answer handler";
}

TEST_F(ChargePoint, AttemptsAndIntervalComeFromTheConfigurationAndZeroStillSendsOnce) {
  struct Case {
    uint32_t attempts;
    uint32_t interval;
    std::vector<int> sendSeconds;  // after the add
    int droppedAt;
  };
  const Case cases[] = {
      {0, 10, {0}, 10},
      {1, 10, {0}, 10},
      {2, 5, {0, 5}, 15},
      {3, 7, {0, 7, 21}, 42},
  };
  const auto t0 = GunCycleClock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    configure(2, c.attempts, c.interval);
    OcppFramePtr frame = stop_tx(2);
    ASSERT_EQ(add_ocpp_resend_node_by_gun(2, frame), GUN_RESEND_ADDED);
    EXPECT_EQ(has_pending_stop_transaction(2), 1);
    std::vector<int> sentAt;
    int droppedAt = -1;
    for (int s = 0; s <= 60 && droppedAt < 0; ++s) {
      process_ocpp_resend_list_by_gun(2, t0 + seconds(s));
      sentAt.insert(sentAt.end(), drain_sent(2).size(), s);
      if (gun_channel(2)->resend_list.size() == 0) droppedAt = s;
    }
    EXPECT_EQ(sentAt, c.sendSeconds);
    EXPECT_EQ(droppedAt, c.droppedAt);
    EXPECT_EQ(has_pending_stop_transaction(2), 0);
  }
}

TEST_F(ChargePoint, AddIsRefusedAndTheFrameKeptOutsideTheRunningSessionOrGunRange) {
  struct Case {
    uint32_t state;
    uint32_t connectors;
    int gun;
    int result;
  };
  const Case cases[] = {
      {OCPP_REPORTING_STATUS, 2, 1, GUN_RESEND_REFUSED},
      {OCPP_DISCONNECTED, 2, 2, GUN_RESEND_REFUSED},
      {OCPP_RUNNING, 2, 0, GUN_RESEND_REFUSED},
      {OCPP_RUNNING, 1, 2, GUN_RESEND_REFUSED},  // channels for two, one configured
      {OCPP_RUNNING, 8, 3, GUN_RESEND_REFUSED},  // never beyond two guns
      {OCPP_RUNNING, 8, 2, GUN_RESEND_ADDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gun);
    ocpp_session_state = c.state;
    configure(c.connectors, 2, 30);
    OcppFramePtr frame = start_tx(1);
    EXPECT_EQ(add_ocpp_resend_node_by_gun(c.gun, frame), c.result);
    EXPECT_EQ(frame == nullptr, c.result == GUN_RESEND_ADDED);
  }
  OcppFramePtr none;
  EXPECT_EQ(add_ocpp_resend_node_by_gun(1, none), GUN_RESEND_NO_FRAME);
  EXPECT_EQ(has_pending_stop_transaction(3), 0);
}

TEST_F(ChargePoint, AnswersMatchTheirNodeByFullIdAndReachTheReplyHandler) {
  OcppFramePtr start = start_tx(1);
  OcppFramePtr stop = stop_tx(1);
  OcppFramePtr other = start_tx(2);
  OcppFramePtr authorize = generateOCPPAuthorizeMessage(1, "TAG1");  // a remote start's
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, start), 0);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, stop), 0);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(2, other), 0);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, authorize), 0);
  const std::string startId = id_of(1, 1);
  const std::string stopId = id_of(2, 1);
  const std::string gun2Id = id_of(3, 2);
  const std::string authorizeId = id_of(4, 1);
  const std::string unknownId = id_of(99, 1);

  // What the answer handlers say when they are reached: the StartTransaction
  // handler hands the gun its id (an order that is not the gun's session),
  // the Authorize handler a CALLERROR's missing payload.
  const std::string startHandled = "transactionId 7 answers an order that is not its running session";
  const std::string stopHandled = "[ERR] Invalid frame or frame->jsonPacket is NULL";
  const std::string authorizeHandled = "[ERR] Invalid frame or jsonPacket is NULL";
  struct Case {
    std::string text;
    uint32_t gun1Nodes;
    size_t startsHandled;
    size_t stopsHandled;
    size_t authorizesHandled;
  };
  const Case cases[] = {
      {"[3,\"" + unknownId + "\",{}]", 3, 0, 0, 0},
      {"[3,\"" + gun2Id + "\",{}]", 3, 0, 0, 0},  // another gun's CALL: not in this list
      // No transactionId that names a transaction: a failed attempt, the
      // node stays (this one was not even sent yet).
      {"[3,\"" + startId + "\",{\"transactionId\":0,\"idTagInfo\":{\"status\":\"Accepted\"}}]", 3, 0, 0, 0},
      {"[3,\"" + startId + "\",{\"transactionId\":7,\"idTagInfo\":{\"status\":\"Accepted\"}}]", 2, 1, 0, 0},
      {"[3,\"" + startId + "\",{}]", 2, 1, 0, 0},  // late repeat: dropped
      // A transaction message never leaves on a CALLERROR (this one was
      // not even sent yet).
      {"[4,\"" + stopId + "\",\"InternalError\",\"\",{}]", 2, 1, 0, 0},
      // Any other CALL's CALLERROR is its failed answer.
      {"[4,\"" + authorizeId + "\",\"InternalError\",\"\",{}]", 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(enqueue_gun_recv_message(1, frame_of(c.text)), 0);
    handle_single_gun_recv_message(1);
    EXPECT_EQ(gun_channel(1)->resend_list.size(), c.gun1Nodes);
    EXPECT_EQ(count_of(logs(), startHandled), c.startsHandled);
    EXPECT_EQ(count_of(logs(), stopHandled), c.stopsHandled);
    EXPECT_EQ(count_of(logs(), authorizeHandled), c.authorizesHandled);
  }
  EXPECT_EQ(has_pending_stop_transaction(1), 1);
  EXPECT_EQ(gun_channel(2)->resend_list.size(), 1u);
  EXPECT_TRUE(drain_sent(1).empty());

  const std::string log = logs();
  EXPECT_EQ(count_of(log, "gun 1 received response, matched message ID: " + startId +
                              ", removing resend node"),
            1u);
  EXPECT_EQ(count_of(log, "matched message ID: " + stopId), 0u);
  EXPECT_EQ(count_of(log, "gun 1 received response, matched message ID: " + authorizeId), 1u);
  EXPECT_EQ(count_of(log, "matched message ID: " + unknownId), 0u);
  EXPECT_EQ(count_of(log, "gun 1 received message: code=3 action=unknown messageId=" + startId +
                              " connectorId=-1"),
            3u);
}

// A CALLERROR to a StartTransaction is a failed attempt, as an unanswered
// send is, and so is an answer whose transactionId names no transaction
// (0, or outside OCPP's integer: never clamped): the same text goes again
// the interval times the sends made after the failure, and once the
// attempts are spent it is dropped with one WARN line; no answer handler
// takes the failure for an answer.
TEST_F(ChargePoint, ACallErrorToAStartTransactionIsAFailedAttemptRetriedWithTheBackOffInVirtualTime) {
  struct Failure {
    const char* payload;  // nullptr: a CALLERROR
    const char* how;
  };
  const Failure failures[] = {
      {nullptr, "answered with a CALLERROR"},
      {R"({"transactionId":0,"idTagInfo":{"status":"Accepted"}})", "answered without a usable transactionId"},
      {R"({"transactionId":2147483648,"idTagInfo":{"status":"Accepted"}})",
       "answered without a usable transactionId"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.payload ? f.payload : "CALLERROR");
    configure(2, 3, 30);
    since_ = log_ring_sequence();
    VirtualGunThread thread(1);
    OcppFramePtr frame = start_tx(1);
    const std::string id = frame->messageID;
    ASSERT_EQ(add_ocpp_resend_node_by_gun(1, frame), GUN_RESEND_ADDED);
    ASSERT_TRUE(thread.clock.advance(100ms));  // sent at 0.1 s
    const std::vector<std::string> sent = drain_sent(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::string failure = f.payload ? "[3,\"" + id + "\"," + f.payload + "]"
                                          : "[4,\"" + id + "\",\"InternalError\",\"\",{}]";

    struct Attempt {
      milliseconds silentFor;  // after the failure was handled
      std::string warning;
    };
    const Attempt attempts[] = {
        {29900ms, "gun 1: StartTransaction " + id + " " + f.how + ": attempt 1 of 3 failed, sent again in 30 s"},
        {59900ms, "gun 1: StartTransaction " + id + " " + f.how + ": attempt 2 of 3 failed, sent again in 60 s"},
    };
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.warning);
      ASSERT_EQ(enqueue_gun_recv_message(1, frame_of(failure)), 0);
      ASSERT_TRUE(thread.clock.advance(100ms));  // the failure handled
      EXPECT_EQ(count_of(logs(), a.warning), 1u);
      EXPECT_EQ(gun_channel(1)->resend_list.size(), 1u);
      ASSERT_TRUE(thread.clock.advance(a.silentFor));
      EXPECT_TRUE(drain_sent(1).empty());
      ASSERT_TRUE(thread.clock.advance(100ms));
      EXPECT_EQ(drain_sent(1), sent) << "the same text again";
    }
    ASSERT_EQ(enqueue_gun_recv_message(1, frame_of(failure)), 0);
    ASSERT_TRUE(thread.clock.advance(100ms));  // the last one failed: dropped at once
    EXPECT_EQ(gun_channel(1)->resend_list.size(), 0u);
    ASSERT_TRUE(thread.clock.advance(300s));
    EXPECT_TRUE(drain_sent(1).empty());

    const std::string log = logs();
    EXPECT_EQ(count_of(log, std::string(f.how) + ": its last attempt (3 of 3) failed"), 1u);
    EXPECT_EQ(count_of(log, "dropped after"), 1u) << log;
    EXPECT_EQ(count_of(log, "gun 1: StartTransaction " + id +
                                " of the charge idTag=*** started 2024-05-01T12:00:00.000Z (no transactionId) "
                                "dropped after 3 attempts; its order waits in Orders.db"),
              1u);
    EXPECT_EQ(count_of(log, "[sendStartTransactionReply]"), 0u) << "a failure is no answer";
    EXPECT_EQ(count_of(log, "bound transactionId"), 0u);
    EXPECT_EQ(count_of(log, "TAG1"), 0u) << "the idTag is masked";
    order_upload_start();  // what the drop left to the upload
  }
}

// One connector's messages go in the order they arose: a StartTransaction
// on the gun's list waits, and the list's later transaction messages with
// it, while the upload holds an earlier charge of that gun (one INFO line);
// the other gun's list goes on; once the upload has reported it, it goes.
TEST_F(ChargePoint, AStartWaitsWhileTheUploadHoldsAnEarlierChargeOfItsGun) {
  const auto t0 = GunCycleClock::time_point{} + 1h;
  OrderRecord earlier;
  earlier.gunNum = 1;
  set_order_text(earlier.cardId, "OLD1");
  set_order_text(earlier.startTime, "2024-05-01T11:00:00.000Z");
  set_order_text(earlier.endTime, "2024-05-01T11:30:00.000Z");
  leave_order_to_upload(earlier, true);
  OcppFramePtr start1 = start_tx(1);  // started 12:00
  const std::string start1Id = start1->messageID;
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, start1), GUN_RESEND_ADDED);
  OcppFramePtr stop1 = stop_tx(1);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, stop1), GUN_RESEND_ADDED);
  OcppFramePtr start2 = start_tx(2);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(2, start2), GUN_RESEND_ADDED);
  for (int pass = 0; pass < 3; ++pass) {
    process_ocpp_resend_list_by_gun(1, t0 + seconds(pass));
    process_ocpp_resend_list_by_gun(2, t0 + seconds(pass));
  }
  EXPECT_TRUE(drain_sent(1).empty()) << "held, and the stop behind it";
  EXPECT_EQ(drain_sent(2).size(), 1u) << "the other gun goes on";
  EXPECT_EQ(count_of(logs(), "gun 1: StartTransaction " + start1Id +
                                 " of the charge idTag=*** started 2024-05-01T12:00:00.000Z waits until the upload "
                                 "has reported the earlier charges of its connector"),
            1u);
  order_upload_start();  // the upload has nothing left
  process_ocpp_resend_list_by_gun(1, t0 + 5s);
  const std::vector<std::string> sent = drain_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(start1Id), std::string::npos);
}

// The messages held behind a StartTransaction wait while it is retried,
// and go with it when it is dropped; an Authorize beside them goes its own
// way. Without a session every transaction message leaves the list.
TEST_F(ChargePoint, HeldMessagesWaitForTheirStartAndLeaveWithIt) {
  const auto t0 = GunCycleClock::time_point{} + 1h;
  configure(2, 2, 30);
  OcppFramePtr start = start_tx(1);
  const std::string startId = start->messageID;
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, start), GUN_RESEND_ADDED);
  OcppFramePtr values = generateOCPPMeterValues(1, 1, 0, create_sampled_value_object(1, ReadingContext::SamplePeriodic, 1u << 1));
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, values, startId, kCharge), GUN_RESEND_ADDED);
  OcppFramePtr stop = generateOCPPStopTransaction(1, 0, 900, "TAG1", StopReason::Local, kStamp, nullptr);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, stop, startId, kCharge), GUN_RESEND_ADDED);
  OcppFramePtr authorize = generateOCPPAuthorizeMessage(1, "TAG2");
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, authorize), GUN_RESEND_ADDED);

  process_ocpp_resend_list_by_gun(1, t0);
  std::vector<std::string> sent = drain_sent(1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"StartTransaction\""), std::string::npos);
  EXPECT_NE(sent[1].find("\"Authorize\""), std::string::npos);
  begin_gun_cycle(1, t0 + 1s);
  ASSERT_EQ(enqueue_gun_recv_message(1, frame_of("[4,\"" + startId + "\",\"InternalError\",\"\",{}]")), 0);
  handle_single_gun_recv_message(1);
  process_ocpp_resend_list_by_gun(1, t0 + 31s);
  sent = drain_sent(1);
  ASSERT_EQ(sent.size(), 2u) << "the StartTransaction and the Authorize again, nothing held";
  EXPECT_NE(sent[0].find("\"StartTransaction\""), std::string::npos);

  ASSERT_EQ(enqueue_gun_recv_message(1, frame_of("[4,\"" + startId + "\",\"InternalError\",\"\",{}]")), 0);
  handle_single_gun_recv_message(1);
  process_ocpp_resend_list_by_gun(1, t0 + 32s);
  EXPECT_TRUE(drain_sent(1).empty());
  EXPECT_EQ(gun_channel(1)->resend_list.size(), 1u) << "only the Authorize stays";
  EXPECT_EQ(has_pending_stop_transaction(1), 0);
  const std::string log = logs();
  EXPECT_EQ(count_of(log, "dropped after"), 1u) << log;
  EXPECT_EQ(count_of(log, "StartTransaction " + startId +
                              " of the charge idTag=*** started 2024-05-01T12:00:00.000Z (no transactionId) "
                              "dropped after 2 attempts, with the 2 CALLs of the charge held behind it; its order "
                              "waits in Orders.db"),
            1u);

  // Offline: every transaction message leaves, the Authorize stays.
  OcppFramePtr again = start_tx(1);
  const std::string againId = again->messageID;
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, again), GUN_RESEND_ADDED);
  OcppFramePtr held = generateOCPPMeterValues(1, 1, 0, create_sampled_value_object(1, ReadingContext::SamplePeriodic, 1u << 1));
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, held, againId), GUN_RESEND_ADDED);
  OcppFramePtr otherStop = stop_tx(1);
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, otherStop), GUN_RESEND_ADDED);
  ocpp_session_state = OCPP_CONNECTING;
  process_ocpp_resend_list_by_gun(1, t0 + 40s);
  ocpp_session_state = OCPP_RUNNING;
  EXPECT_EQ(gun_channel(1)->resend_list.size(), 1u);
  EXPECT_EQ(count_of(logs(), "gun 1: 1 MeterValues left the resend list without a connection"), 1u);
  EXPECT_EQ(count_of(logs(), "left the resend list without a connection; its order waits for the upload"), 2u);
}

// A charge's MeterValues wait on the list at most kGunListMeterValues at a
// time: a further one is refused, logged once a minute.
TEST_F(ChargePoint, MeterValuesOnTheListAreBounded) {
  OcppFramePtr start = start_tx(1);
  const std::string startId = start->messageID;
  ASSERT_EQ(add_ocpp_resend_node_by_gun(1, start), GUN_RESEND_ADDED);
  const auto values = [] {
    return generateOCPPMeterValues(1, 1, 0, create_sampled_value_object(1, ReadingContext::SamplePeriodic, 1u << 1));
  };
  for (uint32_t i = 0; i < kGunListMeterValues; ++i) {
    OcppFramePtr frame = values();
    ASSERT_EQ(add_ocpp_resend_node_by_gun(1, frame, startId), GUN_RESEND_ADDED);
  }
  for (int i = 0; i < 3; ++i) {
    OcppFramePtr frame = values();
    EXPECT_EQ(add_ocpp_resend_node_by_gun(1, frame, startId, kCharge), GUN_RESEND_FULL);
    EXPECT_NE(frame, nullptr) << "the frame stays with the caller";
  }
  OcppFramePtr stop = stop_tx(1);
  EXPECT_EQ(add_ocpp_resend_node_by_gun(1, stop), GUN_RESEND_ADDED) << "a StopTransaction is never refused for it";
  EXPECT_EQ(count_of(logs(), "gun 1: 16 MeterValues wait for their answer: the charge idTag=*** started x sends "
                             "no more for now"),
            1u);
}

TEST_F(ChargePoint, ReceivedCallsAreAnsweredNotImplementedOrLoggedOnePerCycle) {
  struct Case {
    std::string text;
    std::vector<std::string> sent;
    std::string log;
  };
  const Case cases[] = {
      {"[2,\"req-1\",\"GetLog\",{\"connectorId\":1}]",
       {"[4,\"req-1\",\"NotImplemented\",\"\",{}]"},
       "Gun 1 received unknown command: GetLog"},
      {"[2,\"req-2\",\"\",{}]", {}, "Gun 1 received invalid frame or empty action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t since = log_ring_sequence();
    ASSERT_EQ(enqueue_gun_recv_message(1, frame_of(c.text)), 0);
    handle_single_gun_recv_message(1);
    EXPECT_EQ(drain_sent(1), c.sent);
    EXPECT_NE(ocpp_test::log_since(since).find(c.log), std::string::npos);
  }
  EXPECT_NE(logs().find("gun 1 received message: code=2 action=GetLog messageId=req-1 "
                        "connectorId=1\n"),
            std::string::npos);

  // One text per call, oldest first.
  ASSERT_EQ(enqueue_gun_recv_message(2, frame_of("[2,\"a\",\"GetLog\",{}]")), 0);
  ASSERT_EQ(enqueue_gun_recv_message(2, frame_of("[2,\"b\",\"GetLog\",{}]")), 0);
  handle_single_gun_recv_message(2);
  EXPECT_EQ(drain_sent(2), std::vector<std::string>{"[4,\"a\",\"NotImplemented\",\"\",{}]"});
  EXPECT_EQ(gun_channel(2)->recv_queue.size(), 1u);

  log_ocpp_message_summary_by_gun(LOG_INFO, 2, "sent message", nullptr);
  EXPECT_NE(logs().find("gun 2 sent message: payload is NULL"), std::string::npos);
}

TEST_F(ChargePoint, RequestsFromOtherThreadsRunFirstInTheGunsNextCycle) {
  VirtualGunThread thread(1);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::thread::id gunThread;
  size_t textsWaiting = 99;

  ASSERT_EQ(enqueue_gun_recv_message(1, frame_of("[2,\"r\",\"GetLog\",{}]")), 0);
  std::thread poster([&] {
    EXPECT_EQ(post_gun_request(1, "first",
                               [&](int gun) {
                                 std::lock_guard lock(mutex);
                                 seen.push_back("first " + std::to_string(gun));
                                 gunThread = std::this_thread::get_id();
                                 textsWaiting = gun_channel(1)->recv_queue.size();
                                 post_gun_request(gun, "later", [&](int) {
                                   std::lock_guard inner(mutex);
                                   seen.push_back("later");
                                 });
                               }),
              0);
    EXPECT_EQ(post_gun_request(1, "second",
                               [&](int gun) {
                                 std::lock_guard lock(mutex);
                                 seen.push_back("second");
                                 OcppFramePtr frame = start_tx(gun);
                                 add_ocpp_resend_node_by_gun(gun, frame);
                               }),
              0);
  });
  poster.join();
  EXPECT_EQ(pending_gun_requests(1), 2u);
  ASSERT_TRUE(thread.clock.advance(100ms));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "second"}));
    EXPECT_NE(gunThread, std::this_thread::get_id());
    EXPECT_EQ(textsWaiting, 1u);  // before the received text was taken
  }
  // The CALL's answer, then the node added by the request, in the same cycle.
  const auto sent = drain_sent(1);
  ASSERT_EQ(sent.size(), 2u) << testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "[4,\"r\",\"NotImplemented\",\"\",{}]");
  EXPECT_NE(sent[1].find("\"StartTransaction\""), std::string::npos);

  ASSERT_TRUE(thread.clock.advance(100ms));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back(), "later");
  }
  EXPECT_EQ(post_gun_request(0, "bad", [](int) {}), -1);
  EXPECT_EQ(post_gun_request(2, "empty", nullptr), -1);
}

TEST_F(ChargePoint, TheGunsRecordIsChangedByItsThreadAndPublishedAtTheEndOfTheCycle) {
  init_gun_states();
  VirtualGunThread thread(1);
  std::thread::id writer;
  ASSERT_EQ(post_gun_request(1, "charging",
                             [&](int gun) {
                               writer = std::this_thread::get_id();
                               // Fields the gun's control leaves as they are here.
                               gun_state(gun)->stopReason = 3;
                               gun_state(gun)->transactionId = 5;
                             }),
            0);
  EXPECT_EQ(gun_state_snapshot(1).stopReason, 0u);
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u);
  ASSERT_TRUE(thread.clock.advance(100ms));
  const OCPP_CONNECTOR_STATE published = gun_state_snapshot(1);
  EXPECT_EQ(published.stopReason, 3u);
  EXPECT_EQ(published.transactionId, 5u);
  EXPECT_NE(writer, std::this_thread::get_id());
  EXPECT_EQ(gun_state_snapshot(2).status, 0u);
  EXPECT_EQ(gun_state(3), nullptr);
  EXPECT_EQ(gun_state_snapshot(3).lastStatus, 9u);  // out of range: the start values
}

TEST_F(ChargePoint, RequestQueueIsBounded) {
  for (uint32_t i = 0; i < kGunRequestSlots; ++i) {
    ASSERT_EQ(post_gun_request(2, "fill", [](int) {}), 0);
  }
  EXPECT_EQ(post_gun_request(2, "one too many", [](int) {}), -1);
  EXPECT_NE(logs().find("post_gun_request: queue full for gun 2, refused one too many"),
            std::string::npos);
  EXPECT_EQ(apply_gun_requests(2), kGunRequestSlots);
  EXPECT_EQ(pending_gun_requests(2), 0u);
}

TEST_F(ChargePoint, PendingStopIsReadSafelyWhileTheGunRemovesNodes) {
  configure(2, 1, 30);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!done) {
      has_pending_stop_transaction(1);
      ++reads;
    }
  });
  // Each sent, answered by a CALLERROR (its one attempt failed) and
  // dropped by the next pass, while the reader walks the list.
  const auto t0 = GunCycleClock::time_point{} + 1h;
  size_t dropped = 0;
  for (uint32_t n = 1; n <= 300; ++n) {
    OcppFramePtr frame = stop_tx(1);
    ASSERT_EQ(add_ocpp_resend_node_by_gun(1, frame), 0);
    process_ocpp_resend_list_by_gun(1, t0 + seconds(n));
    drain_sent(1);
    const uint32_t before = log_ring_sequence();
    ASSERT_EQ(enqueue_gun_recv_message(1, frame_of("[4,\"" + id_of(n, 1) + "\",\"InternalError\",\"\",{}]")), 0);
    handle_single_gun_recv_message(1);
    process_ocpp_resend_list_by_gun(1, t0 + seconds(n));
    dropped += count_of(ocpp_test::log_since(before), "(transaction 42) dropped after 1 attempts");
  }
  ASSERT_TRUE(testing_support::wait_until([&] { return reads > 0; }));
  done = true;
  reader.join();
  EXPECT_EQ(has_pending_stop_transaction(1), 0);
  EXPECT_EQ(dropped, 300u) << "every failed StopTransaction dropped once";
}

TEST_F(ChargePoint, BothGunThreadsKeepTheirCadenceInRealTimeAndStop) {
  // Each cycle carries 30 ms of work; a sleep after the work would stretch
  // every cycle to 130 ms. A loaded machine may hold a thread up at any
  // time, so the cycles are checked against their 100 ms schedule: never
  // ahead of it, and caught up with it again after 3 s and more.
  std::atomic<bool> working{true};
  std::function<void(int)> work = [&](int gun) {
    std::this_thread::sleep_for(30ms);
    if (working) post_gun_request(gun, "work", work);
  };
  ASSERT_EQ(post_gun_request(1, "work", work), 0);
  ASSERT_EQ(post_gun_request(2, "work", work), 0);

  // Counted from here: earlier tests of the process ran cycles too.
  const uint64_t before[2] = {gun_cycle_count(1), gun_cycle_count(2)};
  const long long startMs = testing_support::steady_ms();
  TaskHandle gun1;
  TaskHandle gun2;
  ASSERT_EQ(xTaskCreate(&charge_point_task, "gun1", gun_channel(1), 0, &gun1), 0);
  ASSERT_EQ(xTaskCreate(&charge_point_task, "gun2", gun_channel(2), 0, &gun2), 0);

  std::vector<testing_support::LoopProgress> cycles[2];
  auto caught_up = [&](const std::vector<testing_support::LoopProgress>& seen) {
    return seen.back().atMs - seen.front().atMs >= 3000 && testing_support::caught_up_with_schedule(seen, 100, 2);
  };
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        for (int gun : {1, 2}) {
          auto count = static_cast<long long>(gun_cycle_count(gun) - before[gun - 1]);
          if (count > 0) cycles[gun - 1].push_back({testing_support::steady_ms(), count});
        }
        return !cycles[0].empty() && !cycles[1].empty() && caught_up(cycles[0]) && caught_up(cycles[1]);
      },
      30s));
  for (int gun : {1, 2}) {
    SCOPED_TRACE(gun);
    EXPECT_TRUE(testing_support::never_ahead_of_schedule(cycles[gun - 1], startMs, 100));
    ASSERT_FALSE(cycles[gun - 1].empty());
    EXPECT_TRUE(caught_up(cycles[gun - 1])) << cycles[gun - 1].back().events - cycles[gun - 1].front().events
                                            << " cycles in "
                                            << cycles[gun - 1].back().atMs - cycles[gun - 1].front().atMs << " ms";
  }

  // A stop ends both threads even though their work posts itself again
  // (a deadline that holds on a loaded machine).
  working = false;
  const auto stopAt = steady_clock::now();
  vTaskDelete(&gun1);
  vTaskDelete(&gun2);
  EXPECT_LT(steady_clock::now() - stopAt, 10s);
  const std::string log = logs();
  EXPECT_EQ(count_of(log, "[gun 1] thread started"), 1u);
  EXPECT_EQ(count_of(log, "[gun 2] thread stopped"), 1u);
  clear_gun_requests();
}

TEST_F(ChargePoint, ThreadWithoutChannelOrOutsideTheConfiguredGunsEnds) {
  ocpp_test::VirtualGunClock clock;
  run_charge_point_thread(nullptr, clock);
  ocpp_gun_channel* second = gun_channel(2);
  configure(1, 2, 30);
  run_charge_point_thread(second, clock);
  const std::string log = logs();
  EXPECT_NE(log.find("charge_point_thread arg is NULL"), std::string::npos);
  EXPECT_NE(log.find("charge_point_thread: invalid gun id 2"), std::string::npos);
}
