#include "ocpp/websocket_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ocpp/session_state.h"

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
  set_send_wakeup([&] { ++wakeups; });
  ocpp_session_state = OCPP_BOOTING;
  std::string first = "first";
  EXPECT_EQ(sendOcppMessage(first), OCPP_SEND_QUEUED);
  first = "changed by its owner";
  EXPECT_EQ(sendOcppMessage("second"), OCPP_SEND_QUEUED);
  EXPECT_EQ(wakeups, 2);
  EXPECT_TRUE(webSocketSendPending());
  EXPECT_EQ(*webSocketDequeueSend(), "first");
  EXPECT_EQ(*webSocketDequeueSend(), "second");
  EXPECT_FALSE(webSocketSendPending());
  set_send_wakeup(nullptr);
}

// Until the central system accepts the log-in (state 2, pending too) the
// connection takes no CALL but BootNotification, whatever kind its sender
// gives it; answers go. From state 3 on every text goes.
TEST(WebSocketQueue, BeforeTheLogInIsAcceptedOnlyBootNotificationAndAnswersGo) {
  struct Case {
    uint32_t state;
    const char* text;
    OcppSendKind kind;
    int result;
  };
  constexpr auto M = OcppSendKind::Message;
  constexpr auto A = OcppSendKind::Answer;
  const Case cases[] = {
      {OCPP_BOOTING, R"([2,"b","BootNotification",{"chargePointVendor":"V","chargePointModel":"M"}])", M,
       OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([3,"r",{"status":"Accepted"}])", A, OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([4,"e","SecurityError","",{}])", A, OCPP_SEND_QUEUED},
      {OCPP_BOOTING, R"([2,"s","StartTransaction",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"s","StopTransaction",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"m","MeterValues",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"n","StatusNotification",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"a","Authorize",{"idTag":"04A1"}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"d","DataTransfer",{"vendorId":"x"}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"h","Heartbeat",{}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"f","FirmwareStatusNotification",{"status":"Idle"}])", M, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_BOOTING, R"([2,"s","StartTransaction",{}])", A, OCPP_SEND_NOT_LOGGED_IN},
      {OCPP_UPLOAD_STARTS, R"([2,"s","StartTransaction",{}])", M, OCPP_SEND_QUEUED},
      {OCPP_REPORTING_STATUS, R"([2,"n","StatusNotification",{}])", M, OCPP_SEND_QUEUED},
      {OCPP_RUNNING, R"([2,"h","Heartbeat",{}])", M, OCPP_SEND_QUEUED},
  };
  websocket_queues_clear();
  for (const Case& c : cases) {
    ocpp_session_state = c.state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendOcppMessage(c.text, c.kind), c.result) << c.state << " " << c.text;
    testing::internal::GetCapturedStderr();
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
  EXPECT_EQ(sendOcppMessage(R"([2,"a","Authorize",{"idTag":"04A1"}])"), OCPP_SEND_NOT_LOGGED_IN);
  EXPECT_EQ(sendOcppMessage(R"([2,"h","Heartbeat",{}])"), OCPP_SEND_NOT_LOGGED_IN);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Authorize not sent: the central system has not accepted the log-in"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("Heartbeat not sent"), std::string::npos) << err;
  ocpp_session_state = OCPP_DISCONNECTED;
}

// A connection's end drops what waits to be sent, in one step with the
// senders' check: a text queued for the connection that ended is never
// taken for the next one, however the senders race the end.
TEST(WebSocketQueue, AConnectionsEndDropsItsTextsAndNoSenderSlipsOnePast) {
  websocket_queues_clear();
  ocpp_session_state = OCPP_RUNNING;
  ASSERT_EQ(sendOcppMessage(R"([2,"s","StartTransaction",{}])"), OCPP_SEND_QUEUED);
  ASSERT_EQ(sendOcppMessage(R"([3,"r",{}])", OcppSendKind::Answer), OCPP_SEND_QUEUED);
  EXPECT_EQ(websocket_connection_ends(OCPP_DISCONNECTED), 2u);
  EXPECT_EQ(get_ocpp_connection_state(), OCPP_DISCONNECTED);
  EXPECT_FALSE(webSocketSendPending());

  testing::internal::CaptureStderr();  // the refusals after each end
  for (int round = 0; round < 200; ++round) {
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
    ASSERT_FALSE(webSocketSendPending()) << "round " << round;
  }
  testing::internal::GetCapturedStderr();
  websocket_queues_clear();
}

TEST(WebSocketQueue, ReceivedPiecesAreQueuedAndEmptyOnesRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(webSocketEnqueueRecv(nullptr, 3), -1);
  EXPECT_EQ(webSocketEnqueueRecv("abc", 0), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(receiveOcppMessage(), nullptr);
  const char data[] = "[3,\"id\",{}]garbage";
  ASSERT_EQ(webSocketEnqueueRecv(data, 11), 0);
  auto text = receiveOcppMessage();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "[3,\"id\",{}]");
}

TEST(SessionState, TransitionDoesNotOverwriteAClose) {
  ocpp_session_state = OCPP_BOOTING;
  EXPECT_TRUE(ocpp_session_transition(OCPP_BOOTING, OCPP_UPLOAD_STARTS));
  ocpp_session_state = OCPP_DISCONNECTED;  // the transport saw a close
  EXPECT_FALSE(ocpp_session_transition(OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS));
  EXPECT_EQ(get_ocpp_connection_state(), OCPP_DISCONNECTED);
}

TEST(SessionState, SyncingCoversUploadAndStatusReport) {
  const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 0}};
  for (auto [state, syncing] : cases) {
    ocpp_session_state = state;
    EXPECT_EQ(is_ocpp_session_syncing(), syncing) << state;
  }
}
