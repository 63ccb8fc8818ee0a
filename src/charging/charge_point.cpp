#include "charging/charge_point.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/message_builders.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"

namespace {

struct GunCycleRecord {
  std::atomic<bool> started{false};
  std::atomic<GunCycleClock::time_point::rep> now{0};
  std::atomic<uint64_t> cycles{0};
};
std::array<GunCycleRecord, kMaxOcppGuns> g_cycles;

struct ResendSettings {
  uint16_t maxAttempts;
  uint16_t retryInterval;
};

// TransactionMessageAttempts counts sends: 0 still sends once.
ResendSettings resend_settings() {
  const OCPP_CONFIG_STRUCT config = ocpp_client_snapshot().DEFAULT_CONFIG;
  const uint32_t attempts = config.TransactionMessageAttempts;
  const uint32_t interval = config.TransactionMessageRetryInterval;
  constexpr uint32_t kMax = std::numeric_limits<uint16_t>::max();
  return {static_cast<uint16_t>(std::clamp<uint32_t>(attempts, 1, kMax)),
          static_cast<uint16_t>(std::min(interval, kMax))};
}

}  // namespace

void log_ocpp_frame_summary_by_gun(int level, int gun, const char* label, const ocpp_frame* frame,
                                   std::optional<size_t> length) {
  int code = frame ? static_cast<int>(frame->messageCode) : -1;
  const char* action =
      frame && frame->action && !frame->action->empty() ? frame->action->c_str() : "unknown";
  const char* messageId = frame && !frame->messageID.empty() ? frame->messageID.c_str() : "unknown";
  int connectorId = -1;
  if (frame && frame->jsonPacket) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "connectorId");
    if (cJSON_IsNumber(item)) connectorId = item->valueint;
  }
  char lengthText[32] = "";
  if (length) std::snprintf(lengthText, sizeof lengthText, " len=%zu", *length);
  LOG_AT(level, "gun %d %s: code=%d action=%s messageId=%s connectorId=%d%s", gun, label, code,
         action, messageId, connectorId, lengthText);
}

namespace {

// Queues a resent CALL while the session runs. Before that the session
// drains nothing (it empties the gun's queue when it reports the status),
// so the attempt counts and the node stays on the list as it would after
// an unanswered send.
void push_resend_text(int gun, const std::string& text) {
  if (ocpp_session_state.load() != OCPP_RUNNING) return;
  queue_gun_text(gun, text, "resend:");
}

// Without a connection a StartTransaction or StopTransaction leaves the
// list: its order is in Orders.db, and the session's upload after the next
// log-in reports it once. Sent again after the log-in as well, the central
// system would see it twice.
void drop_transaction_calls_offline(int gun, ocpp_resend_list& list) {
  list.remove_if([gun](uint32_t, ocpp_resend_node& node) {
    const std::string& action = node.frame && node.frame->action ? *node.frame->action : std::string();
    if (action != "StartTransaction" && action != "StopTransaction") return false;
    LOGI("gun %d: %s %s left the resend list without a connection; its order waits for the upload", gun,
         action.c_str(), node.frame->messageID.c_str());
    return true;
  });
}

}  // namespace

void answer_gun_call_not_implemented(int gun, const ocpp_frame& call) {
  LOGW("Gun %d received unknown command: %s", gun, call.action ? call.action->c_str() : "");
  OcppFramePtr answer = generateOCPPResponse(OCPP_CALLERROR, call, nullptr, nullptr);
  if (!answer) return;
  send_ocpp_message_by_gun(gun, std::move(answer));
}

void log_ocpp_message_summary_by_gun(int level, int gun, const char* label, const char* text) {
  if (text == nullptr) {
    LOG_AT(level, "gun %d %s: payload is NULL", gun, label ? label : "");
    return;
  }
  ReceivedMessage message = read_ocpp_message(text);
  log_ocpp_frame_summary_by_gun(level, gun, label ? label : "", message.frame.get(), std::strlen(text));
}

int add_ocpp_resend_node_by_gun(int gun, OcppFramePtr& frame) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("add_ocpp_resend_node_by_gun: invalid gun id: %d", gun);
    return GUN_RESEND_REFUSED;
  }
  if (ocpp_session_state.load() < OCPP_RUNNING) return GUN_RESEND_REFUSED;
  if (!frame) {
    LOGE("add_ocpp_resend_node_by_gun: frame is NULL");
    return GUN_RESEND_NO_FRAME;
  }
  ResendSettings settings = resend_settings();
  std::unique_ptr<ocpp_resend_node> node;
  try {
    node = make_resend_node(nullptr, settings.retryInterval, settings.maxAttempts);
  } catch (const std::bad_alloc&) {
    LOGE("add_ocpp_resend_node_by_gun: malloc failed");
    return GUN_RESEND_NO_MEMORY;
  }
  node->frame = std::move(frame);
  channel->resend_list.append(std::move(node));
  return GUN_RESEND_ADDED;
}

int has_pending_stop_transaction(int gun) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) return 0;
  // Under the list's lock: the gun thread may remove nodes meanwhile.
  return channel->resend_list.any_of([](const ocpp_resend_node& node) {
    return node.frame && node.frame->action && *node.frame->action == "StopTransaction";
  })
             ? 1
             : 0;
}

void process_ocpp_resend_list_by_gun(int gun, GunCycleClock::time_point now) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("process_ocpp_resend_list_by_gun: invalid gun id %d", gun);
    return;
  }
  if (ocpp_session_state.load() != OCPP_RUNNING) drop_transaction_calls_offline(gun, channel->resend_list);
  ResendActions actions;
  actions.send = [gun](ocpp_resend_node& node) {
    LOGI("gun %d resend attempt #%d", gun, node.attempts);
    std::optional<std::string> text = generate_ocpp_json_string(node.frame.get());
    if (!text) {
      LOGE("failed to generate JSON for resend message on gun %d", gun);
      return;
    }
    LOGI("%s", text->c_str());
    push_resend_text(gun, *text);
  };
  actions.exhausted = [gun](ocpp_resend_node& node) {
    LOGW("gun %d resend retry limit exceeded (%d attempts), releasing resources", gun,
         node.attempts);
  };
  run_resend_pass(channel->resend_list, now, actions);
}

void begin_gun_cycle(int gun, GunCycleClock::time_point now) {
  if (!is_valid_gun(gun)) return;
  GunCycleRecord& record = g_cycles[static_cast<size_t>(gun - 1)];
  record.now = now.time_since_epoch().count();
  record.started = true;
}

void end_gun_cycle(int gun) {
  if (is_valid_gun(gun)) ++g_cycles[static_cast<size_t>(gun - 1)].cycles;
}

GunCycleClock::time_point gun_cycle_now(int gun) {
  if (!is_valid_gun(gun)) return ResendClock::now();
  const GunCycleRecord& record = g_cycles[static_cast<size_t>(gun - 1)];
  if (!record.started) return ResendClock::now();
  return GunCycleClock::time_point(GunCycleClock::time_point::duration(record.now.load()));
}

uint64_t gun_cycle_count(int gun) {
  return is_valid_gun(gun) ? g_cycles[static_cast<size_t>(gun - 1)].cycles.load() : 0;
}
