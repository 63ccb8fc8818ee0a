/*
 * Checks the per-gun channels that hold each charging gun's OCPP traffic. init_gun_channels sets
 * the gun count, connector ids and whether OCPP is on, and each test calls it first because the
 * channels are shared global state. Frames sent for a gun are serialized into its bounded send
 * queue, and received frames go into its bounded receive queue. forward_gun_texts moves queued
 * texts onto the websocket send queue, depending on the session state and each text's kind.
 */
#include "ocpp/gun_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.h"
#include "ocpp/session_state.h"
#include "ocpp_test_support.h"

namespace {
// Builds a minimal CALL with an empty JSON object as payload, so it serializes as
// [2,"id","Heartbeat",{}].
OcppFramePtr heartbeat(const std::string& id) {
  auto frame = std::make_unique<ocpp_frame>();
  frame->messageCode = OCPP_CALL;
  frame->messageID = id;
  frame->action = "Heartbeat";
  frame->jsonPacket.reset(cJSON_CreateObject());
  return frame;
}
// Gun n gets kIds[n - 1], so gun 2 has connector 8.
const uint32_t kIds[kMaxOcppGuns] = {7, 8};
}  // namespace

TEST(GunChannel, GunNumbersAreCheckedAgainstTheConfiguredCount) {
  init_gun_channels(1, kIds, true);
  // Guns are numbered from 1 up to the configured count. With one gun configured, gun 2 is refused
  // even though a second id exists.
  const std::pair<int, bool> cases[] = {{-1, false}, {0, false}, {1, true}, {2, false}, {3, false}};
  for (auto [gun, valid] : cases) {
    EXPECT_EQ(is_valid_gun(gun), valid) << gun;
    EXPECT_EQ(gun_channel(gun) != nullptr, valid) << gun;
  }
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("x")), GUN_SEND_BAD_GUN);
  EXPECT_EQ(enqueue_gun_recv_message(0, heartbeat("x")), -1);
  EXPECT_FALSE(dequeue_ocpp_message_by_gun(5));
  // A count above kMaxOcppGuns is clamped to it rather than refused.
  init_gun_channels(9, kIds, true);
  EXPECT_EQ(gun_channel_count(), kMaxOcppGuns);
  EXPECT_EQ(gun_channel(2)->connectorId, 8u);
}

TEST(GunChannel, SentFramesComeOutAsTextsInOrder) {
  init_gun_channels(2, kIds, true);
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("id-1")), GUN_SEND_QUEUED);
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("id-2")), GUN_SEND_QUEUED);
  // A null frame gets its own result, distinct from a bad gun or a full queue.
  EXPECT_EQ(send_ocpp_message_by_gun(2, nullptr), GUN_SEND_NO_FRAME);
  EXPECT_EQ(*dequeue_ocpp_message_by_gun(2).text, "[2,\"id-1\",\"Heartbeat\",{}]");
  EXPECT_EQ(*dequeue_ocpp_message_by_gun(2).text, "[2,\"id-2\",\"Heartbeat\",{}]");
  // An empty queue yields an empty value, and gun 1's queue was never filled.
  EXPECT_FALSE(dequeue_ocpp_message_by_gun(2));
  EXPECT_FALSE(dequeue_ocpp_message_by_gun(1));
}

TEST(GunChannel, NothingIsQueuedWhileOcppIsOff) {
  init_gun_channels(2, kIds, false);
  EXPECT_EQ(send_ocpp_message_by_gun(1, heartbeat("id")), GUN_SEND_OFFLINE);
  // With OCPP off, the frame is refused before it reaches the queue.
  EXPECT_EQ(gun_channel(1)->send_queue.size(), 0u);
}

TEST(GunChannel, BothQueuesHaveABound) {
  init_gun_channels(2, kIds, true);
  for (uint32_t i = 0; i < kGunRecvQueueSlots; ++i) {
    ASSERT_EQ(enqueue_gun_recv_message(1, heartbeat("r" + std::to_string(i))), 0) << i;
  }
  // Records the log ring position before the overflows, so the search below covers only what they
  // log.
  const uint32_t mark = log_ring_sequence();
  // A full receive queue refuses the new frame and keeps the oldest ones, since r0 still leads.
  EXPECT_EQ(enqueue_gun_recv_message(1, heartbeat("over")), -1);
  EXPECT_EQ(gun_channel(1)->recv_queue.size(), kGunRecvQueueSlots);
  EXPECT_EQ(gun_channel(1)->recv_queue.pop()->messageID, "r0");

  for (uint32_t i = 0; i < kGunSendQueueSlots; ++i) {
    ASSERT_EQ(send_ocpp_message_by_gun(2, heartbeat("s" + std::to_string(i))), GUN_SEND_QUEUED) << i;
  }
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("over")), GUN_SEND_REFUSED);
  EXPECT_EQ(gun_channel(2)->send_queue.size(), kGunSendQueueSlots);
  // Answers and triggered messages have room beyond the gun's own
  // messages, up to their spare.
  ASSERT_TRUE(queue_gun_text(2, R"([2,"t","StatusNotification",{}])", "test", OcppSendKind::BeforeLogin));
  // The triggered StatusNotification already took one spare slot, so answers fill the remaining
  // kGunAnswerSpare - 1 slots and the next answer is refused.
  for (uint32_t i = 1; i < kGunAnswerSpare; ++i) {
    ASSERT_TRUE(queue_gun_text(2, "[3,\"a" + std::to_string(i) + "\",{}]", "test", OcppSendKind::Answer)) << i;
  }
  EXPECT_FALSE(queue_gun_text(2, R"([3,"over",{}])", "test", OcppSendKind::Answer));
  EXPECT_EQ(gun_channel(2)->send_queue.size(), kGunSendQueueSlots + kGunAnswerSpare);

  const std::string log = ocpp_test::log_since(mark);
  // This expected text assumes kGunRecvQueueSlots is 8.
  EXPECT_NE(log.find("receive queue of gun 1 full (8 messages), message dropped"), std::string::npos);
  EXPECT_NE(log.find("send queue full or enqueue failed for gun 2"), std::string::npos);
}

TEST(GunChannel, AGunAwaitsOnlyTheAnswersOfTheCallsOnItsList) {
  init_gun_channels(2, kIds, true);
  EXPECT_FALSE(gun_awaits_answer(1, "id-1"));
  gun_channel(1)->resend_list.append(make_resend_node(heartbeat("id-1"), 30, 3));
  // Only a CALL on this gun's own resend list counts. The same id on gun 2, or on the unconfigured
  // gun 3, gives false.
  EXPECT_TRUE(gun_awaits_answer(1, "id-1"));
  EXPECT_FALSE(gun_awaits_answer(1, "id-2"));
  EXPECT_FALSE(gun_awaits_answer(2, "id-1"));
  EXPECT_FALSE(gun_awaits_answer(3, "id-1"));
}

// Before the session runs only the guns' answers and triggered
// StatusNotifications go, in their order, from behind their own messages,
// which keep their order; the status report drops the own messages. An
// answer goes on the connection its CALL came on only.
TEST(GunChannel, AnswersGoAheadOfTheGunsOwnMessagesUntilTheSessionRuns) {
  init_gun_channels(2, kIds, true);
  websocket_queues_clear();
  // The current connection's number, attached to each answer below. c - 1 at the end stands for an
  // earlier connection.
  const uint64_t c = websocket_connection_begins();
  // A state in which the session is not yet running. It is global, so the test resets it at the
  // end.
  ocpp_session_state = OCPP_UPLOAD_STARTS;
  const auto sent = [] {
    std::vector<std::string> texts;
    while (OcppText text = webSocketDequeueSend()) texts.push_back(*text);
    return texts;
  };
  ASSERT_EQ(send_ocpp_message_by_gun(1, heartbeat("own-1")), GUN_SEND_QUEUED);
  ASSERT_TRUE(queue_gun_text(1, R"([3,"answer-1",{}])", "test", OcppSendKind::Answer, c));
  ASSERT_EQ(send_ocpp_message_by_gun(1, heartbeat("own-2")), GUN_SEND_QUEUED);
  ASSERT_TRUE(queue_gun_text(2, R"([4,"answer-2","NotImplemented","",{}])", "test", OcppSendKind::Answer, c));
  ASSERT_TRUE(queue_gun_text(1, R"([2,"triggered","StatusNotification",{}])", "test", OcppSendKind::BeforeLogin));
  ASSERT_TRUE(queue_gun_text(1, R"([3,"answer-3",{}])", "test", OcppSendKind::Answer, c));

  // Gun 1 holds own-1, answer-1, own-2, triggered and answer-3, and gun 2 holds answer-2. Each
  // Asked pass sends at most one asked text per gun and skips the own messages.
  forward_gun_texts(GunTexts::Asked);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"([3,"answer-1",{}])", R"([4,"answer-2","NotImplemented","",{}])"}))
      << "one of each gun a pass";
  // Of these three passes, two send triggered and then answer-3, and the third finds nothing
  // asked.
  forward_gun_texts(GunTexts::Asked);
  forward_gun_texts(GunTexts::Asked);
  forward_gun_texts(GunTexts::Asked);
  EXPECT_EQ(sent(), (std::vector<std::string>{R"([2,"triggered","StatusNotification",{}])", R"([3,"answer-3",{}])"}));

  ASSERT_TRUE(queue_gun_text(1, R"([3,"answer-4",{}])", "test", OcppSendKind::Answer, c));
  // Removes own-1 and own-2, the only Message-kind texts left on gun 1.
  EXPECT_EQ(drop_gun_texts(1, OcppSendKind::Message), 2u);
  // All sends own messages even before the session runs. The second pass shows that answer-4 is
  // sent only once.
  forward_gun_texts(GunTexts::All);
  forward_gun_texts(GunTexts::All);
  EXPECT_EQ(sent(), std::vector<std::string>{R"([3,"answer-4",{}])"});

  ASSERT_EQ(send_ocpp_message_by_gun(2, heartbeat("own-3")), GUN_SEND_QUEUED);
  ASSERT_TRUE(queue_gun_text(2, R"([3,"answer-5",{}])", "test", OcppSendKind::Answer, c));
  // Dropping by kind removes only answer-5, so own-3 is the only text sent afterwards.
  EXPECT_EQ(drop_gun_texts(2, OcppSendKind::Answer), 1u);
  forward_gun_texts(GunTexts::All);
  EXPECT_EQ(sent(), std::vector<std::string>{"[2,\"own-3\",\"Heartbeat\",{}]"});

  // Tagged with the previous connection, this answer must not reach the websocket.
  ASSERT_TRUE(queue_gun_text(1, R"([3,"earlier",{}])", "test", OcppSendKind::Answer, c - 1));
  forward_gun_texts(GunTexts::All);
  EXPECT_EQ(sent(), std::vector<std::string>{}) << "an answer to a CALL of an earlier connection";
  // Restores the global session state for the tests that follow.
  ocpp_session_state = OCPP_DISCONNECTED;
}
