/*
 * Keeps the per-gun OCPP queues in one fixed array indexed by gun id minus one: serialized texts
 * waiting to be sent, received frames, and a resend list searched by message id. Producers queue
 * texts through send_ocpp_message_by_gun or queue_gun_text, which wake the session, and the
 * session drains them with forward_gun_texts or dequeue_ocpp_message_by_gun. init_gun_channels
 * must run first, because every lookup admits only guns 1 to the count it stores.
 */
#include "ocpp/gun_channel.h"

#include <array>
#include <atomic>
#include <new>

#include "core/logger.h"
#include "core/task.h"

namespace {

std::array<ocpp_gun_channel, kMaxOcppGuns> g_channels;
std::atomic<uint32_t> g_gunCount{0};
std::atomic<bool> g_ocppEnabled{false};

}  // namespace

void init_gun_channels(uint32_t gunCount, const uint32_t connectorIds[kMaxOcppGuns],
                       bool ocppEnabled) {
  // Every slot up to kMaxOcppGuns is reset, not only the counted ones, so slots beyond the count
  // are left empty too.
  if (gunCount > kMaxOcppGuns) gunCount = kMaxOcppGuns;
  for (uint32_t i = 0; i < kMaxOcppGuns; ++i) {
    g_channels[i].gunId = i + 1;
    g_channels[i].connectorId = connectorIds ? connectorIds[i] : i + 1;
    g_channels[i].send_queue.clear();
    g_channels[i].recv_queue.clear();
    g_channels[i].resend_list.clear();
    g_channels[i].sendRefusals.reset();
    g_channels[i].recvRefusals.reset();
    g_channels[i].listRefusals.reset();
  }
  g_ocppEnabled = ocppEnabled;
  // The count is stored last, after the slots are reset, because is_valid_gun admits a gun by this
  // count.
  g_gunCount = gunCount;
}

uint32_t gun_channel_count() { return g_gunCount.load(); }

bool is_valid_gun(int gun) { return gun >= 1 && static_cast<uint32_t>(gun) <= g_gunCount.load(); }

ocpp_gun_channel* gun_channel(int gun) { return is_valid_gun(gun) ? &g_channels[gun - 1] : nullptr; }

int send_ocpp_message_by_gun(int gun, OcppFramePtr frame) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("[send_ocpp_message_by_gun] invalid gunId: %d", gun);
    return GUN_SEND_BAD_GUN;
  }
  if (!frame) {
    LOGE("[send_ocpp_message_by_gun] frame is NULL");
    return GUN_SEND_NO_FRAME;
  }
  std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  // The kind and connection are read before the frame is released. Only the text is queued, so the
  // frame is freed even when the message is then refused.
  const OcppSendKind kind = frame->messageCode == OCPP_CALL ? OcppSendKind::Message : OcppSendKind::Answer;
  const uint64_t connection = frame->connection;
  frame.reset();
  if (!text) {
    LOGE("[send_ocpp_message_by_gun] failed to generate JSON string for gun %d", gun);
    return GUN_SEND_PRINT_FAILED;
  }
  if (!g_ocppEnabled) {
    LOGD("[send_ocpp_message_by_gun] OCPP is off, message for gun %d not queued", gun);
    return GUN_SEND_OFFLINE;
  }
  if (!queue_gun_text(gun, std::move(*text), "[send_ocpp_message_by_gun]", kind, connection)) {
    return GUN_SEND_REFUSED;
  }
  LOGD("[send_ocpp_message_by_gun] queued OCPP message for gun %d", gun);
  return GUN_SEND_QUEUED;
}

bool queue_gun_text(int gun, std::string text, const char* who, OcppSendKind kind, uint64_t connection) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) return false;
  GunText queued{nullptr, kind, connection};
  // bad_alloc is caught here, so a failed copy leaves the text null and goes to the refusal path
  // instead of throwing.
  try {
    queued.text = std::make_unique<std::string>(std::move(text));
  } catch (const std::bad_alloc&) {
    queued.text = nullptr;
  }
  const uint32_t limit = kind == OcppSendKind::Message ? kGunSendQueueSlots : 0;
  if (!queued || channel->send_queue.push_below(std::move(queued), limit) != 0) {
    // allow decides whether this refusal is logged and gives in skipped how many earlier ones were
    // not, so a stuck queue cannot flood the log.
    if (uint64_t skipped = 0; channel->sendRefusals.allow(skipped)) {
      LOGE("%s send queue full or enqueue failed for gun %d (%llu more not logged)", who, gun,
           static_cast<unsigned long long>(skipped));
    }
    return false;
  }
  // The session is woken only after a successful push.
  session_wakeup().notify();
  return true;
}

GunText dequeue_ocpp_message_by_gun(int gun) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("invalid gunId: %d", gun);
    return {};
  }
  GunText text = channel->send_queue.pop();
  if (text) LOGD("dequeued message for gun %d", gun);
  return text;
}

void forward_gun_texts(GunTexts which) {
  const auto asked = [](const GunText& text) { return text.kind != OcppSendKind::Message; };
  const int guns = static_cast<int>(gun_channel_count());
  // Each pass takes at most one text per gun, from gun 1 upward, and stops as soon as the
  // WebSocket send has no room, so one gun cannot hold the connection.
  for (int gun = 1; gun <= guns && webSocketSendHasRoom(); ++gun) {
    GunText text = which == GunTexts::All ? dequeue_ocpp_message_by_gun(gun)
                                          : g_channels[gun - 1].send_queue.pop_first_if(asked);
    if (text) sendOcppMessage(*text.text, text.kind, text.connection);
  }
}

uint32_t drop_gun_texts(int gun, OcppSendKind kind) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) return 0;
  return channel->send_queue.remove_if([kind](const GunText& text) { return text.kind == kind; });
}

int enqueue_gun_recv_message(int gun, OcppFramePtr frame) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("enqueue_gun_recv_message: invalid gun id %d", gun);
    return -1;
  }
  if (!frame) {
    LOGE("enqueue_gun_recv_message: message is NULL");
    return -1;
  }
  // A full receive queue answers -1, as an unknown gun or a null frame does.
  if (channel->recv_queue.push(std::move(frame)) != 0) {
    if (uint64_t skipped = 0; channel->recvRefusals.allow(skipped)) {
      LOGE("enqueue_gun_recv_message: receive queue of gun %d full (%u messages), message dropped "
           "(%llu more not logged)",
           gun, channel->recv_queue.capacity(), static_cast<unsigned long long>(skipped));
    }
    return -1;
  }
  LOGD("enqueue_gun_recv_message: enqueue succeeded for gun %d", gun);
  return 0;
}

bool gun_awaits_answer(int gun, const std::string& messageID) {
  ocpp_gun_channel* channel = gun_channel(gun);
  return channel != nullptr && channel->resend_list.any_of([&](const ocpp_resend_node& node) {
    // Nodes without a frame are skipped, and the message id is compared exactly.
    return node.frame && node.frame->messageID == messageID;
  });
}
