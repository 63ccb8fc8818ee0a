#include "ocpp/gun_channel.h"

#include <gtest/gtest.h>

namespace {
OcppFramePtr heartbeat(const std::string& id) {
  auto frame = std::make_unique<ocpp_frame>();
  frame->messageCode = OCPP_CALL;
  frame->messageID = id;
  frame->action = "Heartbeat";
  frame->jsonPacket.reset(cJSON_CreateObject());
  return frame;
}
const uint32_t kIds[kMaxOcppGuns] = {7, 8};
}  // namespace

TEST(GunChannel, GunNumbersAreCheckedAgainstTheConfiguredCount) {
  init_gun_channels(1, kIds, true);
  const std::pair<int, bool> cases[] = {{-1, false}, {0, false}, {1, true}, {2, false}, {3, false}};
  for (auto [gun, valid] : cases) {
    EXPECT_EQ(is_valid_gun(gun), valid) << gun;
    EXPECT_EQ(gun_channel(gun) != nullptr, valid) << gun;
  }
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("x")), GUN_SEND_BAD_GUN);
  EXPECT_EQ(enqueue_gun_recv_message(0, "[3,\"x\",{}]"), -1);
  EXPECT_EQ(dequeue_ocpp_message_by_gun(5), nullptr);
  init_gun_channels(9, kIds, true);
  EXPECT_EQ(gun_channel_count(), kMaxOcppGuns);
  EXPECT_EQ(gun_channel(2)->connectorId, 8u);
}

TEST(GunChannel, SentFramesComeOutAsTextsInOrder) {
  init_gun_channels(2, kIds, true);
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("id-1")), GUN_SEND_QUEUED);
  EXPECT_EQ(send_ocpp_message_by_gun(2, heartbeat("id-2")), GUN_SEND_QUEUED);
  EXPECT_EQ(send_ocpp_message_by_gun(2, nullptr), GUN_SEND_NO_FRAME);
  EXPECT_EQ(*dequeue_ocpp_message_by_gun(2), "[2,\"id-1\",\"Heartbeat\",{}]");
  EXPECT_EQ(*dequeue_ocpp_message_by_gun(2), "[2,\"id-2\",\"Heartbeat\",{}]");
  EXPECT_EQ(dequeue_ocpp_message_by_gun(2), nullptr);
  EXPECT_EQ(dequeue_ocpp_message_by_gun(1), nullptr);
}

TEST(GunChannel, NothingIsQueuedWhileOcppIsOff) {
  init_gun_channels(2, kIds, false);
  EXPECT_EQ(send_ocpp_message_by_gun(1, heartbeat("id")), GUN_SEND_OFFLINE);
  EXPECT_EQ(gun_channel(1)->send_queue.size(), 0u);
}

TEST(GunChannel, ReceivedTextIsCopiedToTheGun) {
  init_gun_channels(2, kIds, true);
  std::string text = "[3,\"abc1\",{}]";
  ASSERT_EQ(enqueue_gun_recv_message(1, text), 0);
  text.clear();
  auto popped = gun_channel(1)->recv_queue.pop();
  ASSERT_NE(popped, nullptr);
  EXPECT_EQ(*popped, "[3,\"abc1\",{}]");
}
