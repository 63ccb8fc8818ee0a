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
#include <string_view>
#include <vector>

#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/call_results.h"
#include "ocpp/message_builders.h"
#include "ocpp/order_upload.h"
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
// forwards none of the gun's own messages (its status report drops those
// queued), so the attempt counts and the node stays on the list as it
// would after an unanswered send.
void push_resend_text(int gun, const std::string& text) {
  if (ocpp_session_state.load() != OCPP_RUNNING) return;
  queue_gun_text(gun, text, "resend:");
}

bool is_transaction_action(std::string_view action) {
  return action == "StartTransaction" || action == "StopTransaction" || action == "MeterValues";
}

const std::string& action_of(const ocpp_resend_node& node) {
  static const std::string kNone;
  return node.frame && node.frame->action ? *node.frame->action : kNone;
}

const cJSON* payload_of(const ocpp_resend_node& node) {
  return node.frame ? node.frame->jsonPacket.get() : nullptr;
}

// The transactionId the CALL carries; 0 none.
int32_t transaction_id_of(const ocpp_resend_node& node) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(payload_of(node), "transactionId");
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

std::string charge_of(const ocpp_resend_node& node) {
  if (!node.charge.empty()) return node.charge;
  // A StartTransaction names its charge itself.
  const bool start = action_of(node) == "StartTransaction";
  return charge_label(json_member_text(payload_of(node), "idTag"),
                      start ? json_member_text(payload_of(node), "timestamp") : nullptr);
}

// The CALLs dropped from behind a StartTransaction.
struct HeldDropped {
  uint32_t count = 0;
  OcppFramePtr stop;  // the charge's StopTransaction among them
};

// Drops the CALLs held behind `startId` (they can get no transactionId
// from it).
HeldDropped drop_held_behind(ocpp_resend_list& list, const std::string& startId) {
  HeldDropped dropped;
  dropped.count = list.remove_if([&](uint32_t, ocpp_resend_node& node) {
    if (node.waitsFor != startId) return false;
    if (action_of(node) == "StopTransaction") dropped.stop = std::move(node.frame);
    return true;
  });
  return dropped;
}

// What stays of the charge once its message is dropped.
const char* kept_by_order(const std::string& action) {
  return action == "MeterValues" ? "its order in Orders.db keeps the charge's energy"
                                 : "its order waits in Orders.db for the upload";
}

// A transaction message whose attempts are spent, as the pass left it.
struct DroppedMessage {
  std::string action;
  std::string messageID;
  std::string charge;
  int32_t transactionId = 0;
  uint16_t attempts = 0;
  OcppFramePtr call;
  ResendClock::duration sinceLastSend{};
  OrderKey order;
};

// The one WARN line of a dropped transaction message; the CALLs held
// behind it go with it. The order of a StartTransaction or StopTransaction
// is left to the upload.
void report_dropped(int gun, ocpp_resend_list& list, DroppedMessage& m) {
  HeldDropped held = drop_held_behind(list, m.messageID);
  char heldText[96] = "";
  if (held.count != 0) {
    std::snprintf(heldText, sizeof heldText, ", with the %u CALLs of the charge held behind it", held.count);
  }
  char transaction[48] = "no transactionId";
  if (m.transactionId != 0) std::snprintf(transaction, sizeof transaction, "transaction %d", m.transactionId);
  LOGW("gun %d: %s %s of the charge %s (%s) dropped after %u attempts%s; %s", gun, m.action.c_str(),
       m.messageID.c_str(), m.charge.c_str(), transaction, m.attempts, heldText, kept_by_order(m.action));
  leave_dropped_call_to_upload(gun, std::move(m.call), m.order, std::move(held.stop), m.sinceLastSend);
}

// The one INFO line of a StartTransaction or StopTransaction: its first
// send (its answer or drop has its own). Other CALLs are traced at DEBUG.
void log_first_send(int gun, const ocpp_resend_node& node) {
  const std::string& action = action_of(node);
  if (node.attempts != 1 || (action != "StartTransaction" && action != "StopTransaction")) return;
  if (action == "StopTransaction") {
    LOGI("gun %d: StopTransaction %s of transaction %d sent", gun, node.frame->messageID.c_str(),
         static_cast<int>(transaction_id_of(node)));
  } else {
    LOGI("gun %d: StartTransaction %s of the charge %s sent", gun, node.frame->messageID.c_str(),
         charge_of(node).c_str());
  }
}

// Without a connection the transaction messages leave the list: the
// order of a StartTransaction or StopTransaction is in Orders.db and left
// to the upload, which reports it once after the next log-in (sent again
// after the log-in as well, the central system would see it twice); a
// MeterValues (or a CALL held behind a StartTransaction) could no longer
// follow its charge's messages in order.
void drop_transaction_calls_offline(int gun, ocpp_resend_list& list) {
  uint32_t meterValues = 0;
  struct Left {
    std::string waitsFor;
    OcppFramePtr call;
    OrderKey order;
  };
  std::vector<Left> calls;
  list.remove_if([&](uint32_t, ocpp_resend_node& node) {
    if (!node.transactionMessage) return false;
    const std::string& action = action_of(node);
    if (action == "MeterValues") {
      ++meterValues;
    } else {
      LOGI("gun %d: %s %s left the resend list without a connection; its order waits for the upload", gun,
           action.c_str(), node.frame->messageID.c_str());
      calls.push_back({node.waitsFor, std::move(node.frame), node.order});
    }
    return true;
  });
  for (Left& left : calls) {
    if (!left.call || !left.waitsFor.empty()) continue;  // a stop held behind its start goes with it
    OcppFramePtr heldStop;
    for (Left& held : calls) {
      if (held.call && held.waitsFor == left.call->messageID) heldStop = std::move(held.call);
    }
    leave_dropped_call_to_upload(gun, std::move(left.call), left.order, std::move(heldStop), std::nullopt);
  }
  if (meterValues != 0) {
    LOGI("gun %d: %u MeterValues left the resend list without a connection; their orders keep the energy", gun,
         meterValues);
  }
}

// A CALLRESULT to a StartTransaction of the list that neither names a
// transaction (0, or not an integer of OCPP's range) nor refuses the card.
bool unusable_start_answer(ocpp_resend_list& list, const ocpp_frame& answer) {
  if (answer.messageCode != OCPP_CALLRESULT) return false;
  const bool start = list.any_of([&](const ocpp_resend_node& node) {
    return node.frame && node.frame->messageID == answer.messageID && action_of(node) == "StartTransaction";
  });
  return start && start_answer_kind(answer.jsonPacket.get()) == StartAnswerKind::Unusable;
}

// An answered StopTransaction of the gun's list settles its order in the
// upload too: by the charge it reports, its transactionId and its end.
void note_own_stop_answered(int gun, const ocpp_resend_node& node) {
  const cJSON* payload = payload_of(node);
  OrderKey charge = node.order;
  charge.gunNum = static_cast<uint8_t>(gun);
  charge.orderNum = transaction_id_of(node);
  note_stop_answered(charge, order_text(json_member_text(payload, "timestamp")));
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

int add_ocpp_resend_node_by_gun(int gun, OcppFramePtr& frame, const std::string& waitsFor, const OrderKey& order) {
  const std::string charge = order.gunNum != 0 ? charge_label(order.cardId.c_str(), order.startTime.c_str()) : "";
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
  const bool meterValues = frame->action && *frame->action == "MeterValues";
  if (meterValues) {
    const uint32_t waiting = [&] {
      uint32_t count = 0;
      channel->resend_list.for_each([&](ocpp_resend_node& node) { count += action_of(node) == "MeterValues"; });
      return count;
    }();
    if (waiting >= kGunListMeterValues) {
      if (uint64_t skipped = 0; channel->listRefusals.allow(skipped)) {
        LOGW("gun %d: %u MeterValues wait for their answer: the charge %s sends no more for now (%llu more not "
             "logged)",
             gun, waiting, charge.c_str(), static_cast<unsigned long long>(skipped));
      }
      return GUN_RESEND_FULL;
    }
  }
  ResendSettings settings = resend_settings();
  std::unique_ptr<ocpp_resend_node> node;
  try {
    node = make_resend_node(nullptr, settings.retryInterval, settings.maxAttempts);
    node->transactionMessage = frame->action && is_transaction_action(*frame->action);
    node->waitsFor = waitsFor;
    node->charge = charge;
    node->order = order;
  } catch (const std::bad_alloc&) {
    LOGE("add_ocpp_resend_node_by_gun: malloc failed");
    return GUN_RESEND_NO_MEMORY;
  }
  node->frame = std::move(frame);
  channel->resend_list.append(std::move(node));
  return GUN_RESEND_ADDED;
}

uint32_t release_held_messages(int gun, const std::string& startId, int32_t transactionId) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr || startId.empty()) return 0;
  uint32_t released = 0;
  channel->resend_list.for_each([&](ocpp_resend_node& node) {
    if (node.waitsFor != startId || !node.frame || !node.frame->jsonPacket) return;
    cJSON* payload = node.frame->jsonPacket.get();
    if (cJSON* id = cJSON_GetObjectItemCaseSensitive(payload, "transactionId"); cJSON_IsNumber(id)) {
      cJSON_SetNumberValue(id, transactionId);
    } else if (cJSON_AddNumberToObject(payload, "transactionId", transactionId) == nullptr) {
      return;  // left held: dropped with an ERR line once its StartTransaction is gone
    }
    node.waitsFor.clear();
    ++released;
  });
  if (released != 0) {
    LOGD("gun %d: %u CALLs held behind StartTransaction %s go with transactionId %d", gun, released,
         startId.c_str(), transactionId);
  }
  return released;
}

void handle_gun_answer(int gun, const ocpp_frame& answer, GunCycleClock::time_point now) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) return;
  // A CALLERROR, or a StartTransaction answered without a transactionId
  // that names a transaction, is a failed attempt of its CALL.
  const char* failure = answer.messageCode == OCPP_CALLERROR ? "answered with a CALLERROR" : nullptr;
  if (failure == nullptr && unusable_start_answer(channel->resend_list, answer)) {
    failure = "answered without a usable transactionId";
  }
  if (failure != nullptr) {
    if (std::optional<FailedAttempt> failed = note_failed_attempt(channel->resend_list, answer.messageID, now)) {
      if (!failed->counted) {
        LOGD("gun %d: %s %s %s, but it awaits no answer: ignored", gun, failed->action.c_str(),
             answer.messageID.c_str(), failure);
      } else if (failed->attempts < failed->maxAttempts) {
        LOGW("gun %d: %s %s %s: attempt %u of %u failed, sent again in %lld s", gun, failed->action.c_str(),
             answer.messageID.c_str(), failure, failed->attempts, failed->maxAttempts,
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(failed->wait).count()));
      } else {
        LOGW("gun %d: %s %s %s: its last attempt (%u of %u) failed", gun, failed->action.c_str(),
             answer.messageID.c_str(), failure, failed->attempts, failed->maxAttempts);
      }
      return;
    }
  }
  std::unique_ptr<ocpp_resend_node> node = take_resend_node(channel->resend_list, answer.messageID);
  if (!node) return;  // late or unknown answer
  LOGD("gun %d received response, matched message ID: %s, removing resend node", gun, answer.messageID.c_str());
  const int taken = dispatchOcppCallResult(*node->frame, answer, AnswerList::Gun);
  const bool result = answer.messageCode == OCPP_CALLRESULT;
  if (result && taken == 0 && action_of(*node) == "StopTransaction") note_own_stop_answered(gun, *node);
  // The answer gave the CALLs held behind it their transactionId
  // (release_held_messages); any still held can get none.
  if (const HeldDropped held = drop_held_behind(channel->resend_list, answer.messageID); held.count != 0) {
    if (result && start_answer_kind(answer.jsonPacket.get()) == StartAnswerKind::Refusal) {
      LOGD("gun %d: the %u CALLs held behind StartTransaction %s are dropped: the charge was refused without a "
           "transaction",
           gun, held.count, answer.messageID.c_str());
    } else {
      LOGE("gun %d: %s %s of the charge %s was answered without a transactionId: the %u CALLs held behind it are "
           "dropped; %s",
           gun, action_of(*node).c_str(), answer.messageID.c_str(), charge_of(*node).c_str(), held.count,
           kept_by_order(action_of(*node)));
    }
  }
  // The central system may answer a resend of it too.
  if (result) keep_answered_start(gun, std::move(node->frame));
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
  std::vector<DroppedMessage> dropped;
  ResendActions actions;
  actions.send = [gun](ocpp_resend_node& node) {
    LOGD("gun %d resend attempt #%d", gun, node.attempts);
    std::optional<std::string> text = generate_ocpp_json_string(node.frame.get());
    if (!text) {
      LOGE("failed to generate JSON for resend message on gun %d", gun);
      return;
    }
    LOGD("%s", text->c_str());
    log_first_send(gun, node);
    push_resend_text(gun, *text);
  };
  actions.exhausted = [gun, now, &dropped](ocpp_resend_node& node) {
    if (!node.transactionMessage) {
      LOGW("gun %d resend retry limit exceeded (%d attempts), releasing resources", gun, node.attempts);
      return;
    }
    // Reported once the pass let go of the list.
    dropped.push_back({action_of(node), node.frame->messageID, charge_of(node), transaction_id_of(node),
                       node.maxAttempts, std::move(node.frame),
                       node.lastSendTime ? now - *node.lastSendTime : ResendClock::duration::zero(), node.order});
  };
  // A charge's StartTransaction waits while the upload holds an earlier
  // charge of the gun: one connector's messages go in the order they arose.
  actions.held = [gun](ocpp_resend_node& node) {
    if (action_of(node) != "StartTransaction") return false;
    const char* startTime = json_member_text(payload_of(node), "timestamp");
    if (!upload_holds_charge_before(gun, order_text(startTime))) return false;
    if (!node.heldBack) {
      node.heldBack = true;
      LOGI("gun %d: StartTransaction %s of the charge %s waits until the upload has reported the earlier charges "
           "of its connector",
           gun, node.frame->messageID.c_str(), charge_of(node).c_str());
    }
    return true;
  };
  run_resend_pass(channel->resend_list, now, actions);
  for (DroppedMessage& message : dropped) report_dropped(gun, channel->resend_list, message);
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
