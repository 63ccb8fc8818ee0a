/*
 * Tests for the queues that carry texts between the session and the connection. Each test sets the
 * global `ocpp_session_state` directly, calls `sendOcppMessage` with a kind and a connection
 * number, then drains the send queue with `webSocketDequeueSend` to see what was taken. Connection
 * numbers come from `websocket_connection_begins`, and `websocket_connection_ends` drops whatever
 * is still queued. Refusals are checked through captured stderr or the log ring. Most tests clear
 * the queues first, because the queues and the session state are shared by every test in the
 * process.
 */
#include "ocpp/websocket_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/logger.h"
#include "ocpp/session_state.h"
#include "ocpp_test_support.h"

// Both states before the connection opens refuse the text. The final dequeue shows that neither
// refusal left anything queued.
TEST(WebSocketQueue, SendIsRefusedUntilConnected) {
  for (uint32_t state : {OCPP_DISCONNECTED, OCPP_CONNECTING}) {
    ocpp_session_state = state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendOcppMessage("[2,\"x\",\"Heartbeat\",{}]"), OCPP_SEND_NOT_CONNECTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Not connected, outgoing message was dropped"),
              std::string::npos);
  }
  EXPECT_EQ(webSocketDequeueSend(), nullptr);
}

TEST(WebSocketQueue, SendQueuesACopyInOrderAndWakesTheConnection) {
  std::atomic<int> wakeups{0};
  // The callback counts one wake-up per queued text. It is reset at the end so that no later send
  // runs a lambda holding this test's dead local.
  set_send_wakeup([&] { ++wakeups; });
  ocpp_session_state = OCPP_RUNNING;
  std::string first = "first";
  EXPECT_EQ(sendOcppMessage(first), OCPP_SEND_QUEUED);
  // The dequeue below still yields "first", so the queue holds its own copy rather than the
  // caller's string.
  first = "changed by its owner";
  EXPECT_EQ(sendOcppMessage("second"), OCPP_SEND_QUEUED);
  EXPECT_EQ(wakeups, 2);
  EXPECT_TRUE(webSocketSendPending());
  EXPECT_EQ(*webSocketDequeueSend(), "first");
  EXPECT_EQ(*webSocketDequeueSend(), "second");
  EXPECT_FALSE(webSocketSendPending());
  set_send_wakeup(nullptr);
}

// Each kind of text is held to its state: until the central system
// accepts the log-in (state 2, pending too) the connection takes no
// Message, whatever CALL it holds, but takes what goes before the log-in
// (the BootNotification, a triggered message) and answers. From state 3 on
// every kind goes.
TEST(WebSocketQueue, BeforeTheLogInIsAcceptedNoMessageGoes) {
  // Each row is a state, a text, the kind it is sent as, and the result expected. The same
  // BootNotification text is accepted in state BOOTING as BeforeLogin but refused as Message, so
  // the kind decides and the CALL's action does not.
  struct Case {
    uint32_t state;
    const char* text;
    OcppSendKind kind;
    int result;
  };
  constexpr auto M = OcppSendKind::Message;
  constexpr auto B = OcppSendKind::BeforeLogin;
  constexpr auto A = OcppSendKind::Answer;
  const Case cases[] = {
      {OCPP_BOOTING, R"([2,"b","BootNotification",{"chargePointVendor":"V","chargePointModel":"M"}])", B,
       OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([2,"h","Heartbeat",{}])", B, OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([3,"r",{"status":"Accepted"}])", A, OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([4,"e","SecurityError","",{}])", A, OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([2,"b","BootNotification",{"chargePointVendor":"V","chargePointModel":"M"}])", M,
       OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"s","StartTransaction",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"a","Authorize",{"idTag":"04A1"}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"f","FirmwareStatusNotification",{"status":"Idle"}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_CONNECTING, R"([2,"b","BootNotification",{}])", B, OCPP_SEND_NOT_CONNECTED},
      {OCPP_UPLOAD_STARTS, R"([2,"s","StartTransaction",{}])", M, OCPP_SEND_QUEUED},
      {OCPP_REPORTING_STATUS, R"([2,"n","StatusNotification",{}])", M, OCPP_SEND_QUEUED},
      {OCPP_RUNNING, R"([2,"h","Heartbeat",{}])", M, OCPP_SEND_QUEUED},
      {OCPP_RUNNING, R"([2,"h","Heartbeat",{}])", B, OCPP_SEND_QUEUED},
  };
  websocket_queues_clear();
  // Answers need a live connection number. Beginning one also puts the session in BOOTING, as the
  // next test asserts.
  const uint64_t connection = websocket_connection_begins();
  for (const Case& c : cases) {
    ocpp_session_state = c.state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendOcppMessage(c.text, c.kind, connection), c.result) << c.state << " " << c.text;
    testing::internal::GetCapturedStderr();
    // Draining after every row means a text queued by one case can never be mistaken for the next
    // case's text.
    OcppText queued = webSocketDequeueSend();
    if (c.result == OCPP_SEND_QUEUED) {
      EXPECT_TRUE(queued && *queued == c.text) << c.text;
    } else {
      EXPECT_EQ(queued, nullptr) << c.text;
    }
  }
  // One line at most a second.
  websocket_queues_clear();
  ocpp_session_state = OCPP_BOOTING;
  testing::internal::CaptureStderr();
  // With no kind given, a CALL is refused in BOOTING just as a Message is.
  EXPECT_EQ(sendOcppMessage(R"([2,"a","Authorize",{"idTag":"04A1"}])"), OCPP_SEND_NOT_LOGGED_IN);
  EXPECT_EQ(sendOcppMessage(R"([2,"h","Heartbeat",{}])"), OCPP_SEND_NOT_LOGGED_IN);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Authorize not sent: the central system has not accepted the log-in"), std::string::npos)
      << err;
  // The Heartbeat refusal comes within the same second as the Authorize one, so it writes no line
  // of its own.
  EXPECT_EQ(err.find("Heartbeat not sent"), std::string::npos) << err;
  // Later tests expect to start with the session unconnected.
  ocpp_session_state = OCPP_DISCONNECTED;
}

// An answer goes only on the connection its CALL came on: in state 2 as in
// any later one, never on a later connection, and not once its own has
// ended; each one dropped is told in one line.
TEST(WebSocketQueue, AnAnswerGoesOnlyOnTheConnectionItsCallCameOn) {
  websocket_queues_clear();
  const uint64_t first = websocket_connection_begins();
  ASSERT_EQ(ocpp_session_state.load(), OCPP_BOOTING);
  const std::string call = R"([2,"c1","GetConfiguration",{}])";
  // The received CALL is tagged with the connection it arrived on, and that number is what the
  // answer must be sent with.
  ASSERT_EQ(webSocketEnqueueRecv(call.data(), call.size()), OCPP_RECV_QUEUED);
  EXPECT_EQ(receiveOcppMessage().connection, first) << "a received text carries its connection";
  EXPECT_TRUE(ocpp_connection_open(first));
  EXPECT_EQ(sendOcppMessage(R"([3,"c1",{}])", OcppSendKind::Answer, first), OCPP_SEND_QUEUED);
  websocket_connection_ends(OCPP_DISCONNECTED);
  EXPECT_FALSE(ocpp_connection_open(first));
  // Only refusal lines logged after this point are counted below.
  const uint32_t mark = log_ring_sequence();
  EXPECT_EQ(sendOcppMessage(R"([3,"c2",{}])", OcppSendKind::Answer, first), OCPP_SEND_CONNECTION_ENDED);
  const uint64_t second = websocket_connection_begins();
  // Connection numbers rise by one with each connection.
  EXPECT_EQ(second, first + 1);
  struct Case {
    uint32_t state;
    uint64_t connection;
    int result;
  };
  // `second + 1` has never begun, so it is refused like an ended connection. The state plays no
  // part in any row.
  const Case cases[] = {
      {OCPP_BOOTING, first, OCPP_SEND_CONNECTION_ENDED},  {OCPP_BOOTING, second, OCPP_SEND_QUEUED},
      {OCPP_RUNNING, first, OCPP_SEND_CONNECTION_ENDED},  {OCPP_RUNNING, second, OCPP_SEND_QUEUED},
      {OCPP_RUNNING, second + 1, OCPP_SEND_CONNECTION_ENDED},
  };
  for (const Case& c : cases) {
    ocpp_session_state = c.state;
    EXPECT_EQ(sendOcppMessage(R"([3,"a",{}])", OcppSendKind::Answer, c.connection), c.result)
        << c.state << " " << c.connection;
    OcppText queued = webSocketDequeueSend();
    EXPECT_EQ(queued != nullptr, c.result == OCPP_SEND_QUEUED) << c.state << " " << c.connection;
  }
  const std::string log = ocpp_test::log_since(mark);
  // Four refusals in all: c2 at the start, plus the two rows on `first` and the one on `second +
  // 1`.
  EXPECT_EQ(ocpp_test::count_of(log, "dropped: the connection its CALL came on has ended"), 4u) << log;
  EXPECT_NE(log.find("Answer c2 dropped: the connection its CALL came on has ended"), std::string::npos) << log;
  websocket_connection_ends(OCPP_DISCONNECTED);
  websocket_queues_clear();
}

// A connection's end drops what waits to be sent, in one step with the
// senders' check: a text queued for the connection that ended is never
// taken for the next one, however the senders race the end.
TEST(WebSocketQueue, AConnectionsEndDropsItsTextsAndNoSenderSlipsOnePast) {
  websocket_queues_clear();
  ocpp_session_state = OCPP_RUNNING;
  ASSERT_EQ(sendOcppMessage(R"([2,"s","StartTransaction",{}])"), OCPP_SEND_QUEUED);
  ASSERT_EQ(sendOcppMessage(R"([3,"r",{}])", OcppSendKind::Answer, ocpp_connection_number()), OCPP_SEND_QUEUED);
  // The return value is the number of texts dropped: the StartTransaction and the answer.
  EXPECT_EQ(websocket_connection_ends(OCPP_DISCONNECTED), 2u);
  EXPECT_EQ(get_ocpp_connection_state(), OCPP_DISCONNECTED);
  EXPECT_FALSE(webSocketSendPending());

  testing::internal::CaptureStderr();  // the refusals after each end
  for (int round = 0; round < 200; ++round) {
    // The previous round's end left the state DISCONNECTED, so each round reopens it.
    ocpp_session_state = OCPP_RUNNING;
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::thread sender([&] {
      while (!stop) queued += sendOcppMessage(R"([2,"h","Heartbeat",{}])") == OCPP_SEND_QUEUED ? 1 : 0;
    });
    while (queued == 0) std::this_thread::yield();
    websocket_connection_ends(OCPP_DISCONNECTED);
    stop = true;
    sender.join();
    // Every send that passed its check before the end was dropped by the end, and every send after
    // it was refused. Either way nothing may remain.
    ASSERT_FALSE(webSocketSendPending()) << "round " << round;
  }
  testing::internal::GetCapturedStderr();
  websocket_queues_clear();
}

TEST(WebSocketQueue, ReceivedPiecesAreQueuedAndEmptyOnesRefused) {
  testing::internal::CaptureStderr();
  // A null pointer or a zero length is refused with -1 and queues nothing.
  EXPECT_EQ(webSocketEnqueueRecv(nullptr, 3), -1);
  EXPECT_EQ(webSocketEnqueueRecv("abc", 0), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(receiveOcppMessage());
  const char data[] = "[3,\"id\",{}]garbage";
  // Only the first 11 bytes, the JSON array, are copied. The trailing "garbage" must not appear in
  // the queued text.
  ASSERT_EQ(webSocketEnqueueRecv(data, 11), 0);
  OcppText text = receiveOcppMessage().text;
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "[3,\"id\",{}]");
}

TEST(SessionState, TransitionDoesNotOverwriteAClose) {
  ocpp_session_state = OCPP_BOOTING;
  // The transition succeeds because the current state equals the expected one.
  EXPECT_TRUE(ocpp_session_transition(OCPP_BOOTING, OCPP_UPLOAD_STARTS));
  ocpp_session_state = OCPP_DISCONNECTED;  // the transport saw a close
  // After the close the state no longer equals UPLOAD_STARTS, so the transition fails and
  // DISCONNECTED stays.
  EXPECT_FALSE(ocpp_session_transition(OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS));
  EXPECT_EQ(get_ocpp_connection_state(), OCPP_DISCONNECTED);
}

TEST(SessionState, SyncingCoversUploadAndStatusReport) {
  // States 3, 4 and 5 report syncing; 0, 1, 2 and 6 do not.
  const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 0}};
  for (auto [state, syncing] : cases) {
    ocpp_session_state = state;
    EXPECT_EQ(is_ocpp_session_syncing(), syncing) << state;
  }
}
