#include "ocpp/websocket_queue.h"

#include <gtest/gtest.h>

#include <atomic>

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
