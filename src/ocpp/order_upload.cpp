#include "ocpp/order_upload.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/log_throttle.h"
#include "core/logger.h"
#include "ocpp/call_result_seams.h"
#include "ocpp/call_results.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/message_id.h"
#include "ocpp/session.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"

namespace {

using namespace std::chrono;

constexpr std::string_view kStart = "StartTransaction";
constexpr std::string_view kStop = "StopTransaction";

struct LeftOrder {
  OrderKey key;
  uint8_t parts = 0;  // UploadPart bits still to report
  uint8_t sent = 0;   // UploadPart bits sent in the current round
};

// Orders left from any thread; the session takes them on its running passes.
struct Inbox {
  std::mutex mutex;
  std::vector<LeftOrder> orders;
};
Inbox g_inbox;
LogThrottle g_tooMany{minutes(1)};

// The session thread's.
struct Rounds {
  std::vector<LeftOrder> orders;
  std::optional<ResendClock::time_point> next;  // the next round
  ResendClock::duration wait{};                 // before the next round
  bool active = false;
  size_t cursor = 0;
  std::string inflight;  // the round's message on the host list
  bool inflightStart = false;
  OrderKey inflightKey;
  // The round's StartTransaction whose charge a late answer bound meanwhile.
  std::string superseded;
};
Rounds g_rounds;

// CALLs dropped without their answer; any thread adds, the session takes.
struct LateCall {
  int gun = 0;
  OcppFramePtr call;
};
struct LateCalls {
  std::mutex mutex;
  std::deque<LateCall> calls;
};
LateCalls g_late;

bool is_action(const ocpp_frame& call, std::string_view action) { return call.action && *call.action == action; }

// "StartTransaction <id> of the charge idTag=*** started <time>" or
// "StopTransaction <id> of transaction <n>".
std::string what_of(const ocpp_frame& call) {
  const cJSON* payload = call.jsonPacket.get();
  std::string what = call.action.value_or("CALL") + " " + call.messageID;
  if (is_action(call, kStop)) {
    const std::optional<double> id = json_member_number(payload, "transactionId");
    return what + " of transaction " + std::to_string(static_cast<int64_t>(id.value_or(0)));
  }
  return what + " of the charge " + charge_label(json_member_text(payload, "idTag"), json_member_text(payload, "timestamp"));
}

void merge(std::vector<LeftOrder>& into, const LeftOrder& order) {
  for (LeftOrder& left : into) {
    if (left.key.same_order(order.key)) {
      left.parts |= order.parts;
      return;
    }
  }
  if (into.size() >= kUploadOrdersKept) {
    if (uint64_t skipped = 0; g_tooMany.allow(skipped)) {
      LOGW("[offline-order-upload] %zu orders left to the upload already: gun %u's order waits in Orders.db for the "
           "next log-in (%llu more not logged)",
           into.size(), unsigned{order.key.gunNum}, static_cast<unsigned long long>(skipped));
    }
    return;
  }
  into.push_back(order);
}

void keep_late_call(int gun, OcppFramePtr call) {
  std::lock_guard lock(g_late.mutex);
  if (g_late.calls.size() >= kLateCalls) g_late.calls.pop_front();
  g_late.calls.push_back({gun, std::move(call)});
}

// Late calls of this action for the order are of no use once it was answered.
void forget_late_calls(const ocpp_frame& answered) {
  const std::optional<OrderKey> key = order_key_of(answered);
  if (!key) return;
  std::lock_guard lock(g_late.mutex);
  std::erase_if(g_late.calls, [&](const LateCall& late) {
    if (!late.call || late.call->action != answered.action) return false;
    const std::optional<OrderKey> other = order_key_of(*late.call);
    return other && other->same_order(*key);
  });
}

// The first round's wait: TransactionMessageRetryInterval times
// (TransactionMessageAttempts + 1).
ResendClock::duration first_wait() {
  const uint64_t attempts = std::max<uint32_t>(ocpp_client_snapshot().DEFAULT_CONFIG.TransactionMessageAttempts, 1);
  const uint64_t wait = uint64_t{transaction_retry_interval()} * (attempts + 1);
  return seconds(std::min<uint64_t>(wait, kUploadRoundWaitLimit.count()));
}

long long whole_seconds(ResendClock::duration d) { return duration_cast<seconds>(d).count(); }

bool host_list_holds(const std::string& messageID) {
  ocpp_resend_list* list = host_resend_list();
  return list != nullptr && list->any_of([&](const ocpp_resend_node& node) {
    return node.frame && node.frame->messageID == messageID;
  });
}

void take_inbox() {
  std::vector<LeftOrder> taken;
  {
    std::lock_guard lock(g_inbox.mutex);
    taken.swap(g_inbox.orders);
  }
  for (const LeftOrder& order : taken) merge(g_rounds.orders, order);
}

// Sends the round's next message; false once the round has none left.
bool send_next() {
  std::vector<LeftOrder>& orders = g_rounds.orders;
  while (g_rounds.cursor < orders.size()) {
    LeftOrder& order = orders[g_rounds.cursor];
    int rc = 0;
    const std::optional<OrderRow> row = station_order_store().find(order.key, rc);
    if (rc != 0) {  // Orders.db unreadable now: the next round looks again
      ++g_rounds.cursor;
      continue;
    }
    if (!row || row->settled) {
      orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(g_rounds.cursor));
      continue;
    }
    if (row->orderNum != 0) order.parts &= static_cast<uint8_t>(~kUploadStart);
    std::optional<std::string> id;
    if ((order.parts & kUploadStart) != 0) {
      if ((order.sent & kUploadStart) == 0) {
        order.sent |= kUploadStart;
        id = queue_upload_start(row->gunNum, row->meterStartValue, row->cardId.c_str(), row->startTime.c_str());
        g_rounds.inflightStart = true;
      }
    } else if ((order.parts & kUploadStop) != 0) {
      // A stop not stored yet goes in a later round.
      if ((order.sent & kUploadStop) == 0 && !row->endTime.empty()) {
        order.sent |= kUploadStop;
        id = queue_upload_stop(row->gunNum, row->orderNum, std::max(row->meterEndValue, row->meterStartValue),
                               row->cardId.c_str(), row->endTime.c_str(), row->stopReason);
        g_rounds.inflightStart = false;
      }
    } else {
      orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(g_rounds.cursor));
      continue;
    }
    if (id) {
      g_rounds.inflight = std::move(*id);
      g_rounds.inflightKey = order.key;
      return true;
    }
    ++g_rounds.cursor;
  }
  return false;
}

void end_round(ResendClock::time_point now) {
  g_rounds.active = false;
  if (g_rounds.orders.empty()) {
    g_rounds.next.reset();
    LOGI("[offline-order-upload] every order left to the upload is reported");
    return;
  }
  g_rounds.wait = std::min<ResendClock::duration>(g_rounds.wait * 2, kUploadRoundWaitLimit);
  g_rounds.next = now + g_rounds.wait;
  LOGI("[offline-order-upload] %zu orders still wait in Orders.db: the next round in %lld s", g_rounds.orders.size(),
       whole_seconds(g_rounds.wait));
}

}  // namespace

std::optional<OrderKey> order_key_of(const ocpp_frame& call) {
  const cJSON* payload = call.jsonPacket.get();
  const int gun = get_gun_id_from_message_id(call.messageID);
  if (payload == nullptr || gun < 1 || gun > static_cast<int>(kMaxOcppGuns)) return std::nullopt;
  OrderKey key;
  key.gunNum = static_cast<uint8_t>(gun);
  key.cardId = order_text(json_member_text(payload, "idTag"));
  if (is_action(call, kStart)) {
    const char* timestamp = json_member_text(payload, "timestamp");
    const std::optional<double> meterStart = json_member_number(payload, "meterStart");
    if (timestamp == nullptr || timestamp[0] == '\0' || !meterStart) return std::nullopt;
    key.startTime = order_text(timestamp);
    key.meterStartValue = static_cast<uint32_t>(*meterStart);
    return key;
  }
  if (is_action(call, kStop)) {
    const std::optional<double> id = json_member_number(payload, "transactionId");
    if (!id || *id == 0) return std::nullopt;
    key.orderNum = static_cast<uint32_t>(*id);
    return key;
  }
  return std::nullopt;
}

void leave_order_to_upload(const OrderKey& key, uint8_t parts) {
  std::lock_guard lock(g_inbox.mutex);
  merge(g_inbox.orders, LeftOrder{key, parts, 0});
}

void leave_dropped_call_to_upload(int gun, OcppFramePtr call, bool withStop) {
  if (!call) return;
  const std::optional<OrderKey> key = order_key_of(*call);
  if (!key) return;
  const uint8_t parts = is_action(*call, kStart) ? static_cast<uint8_t>(kUploadStart | (withStop ? kUploadStop : 0))
                                                 : uint8_t{kUploadStop};
  leave_order_to_upload(*key, parts);
  keep_late_call(gun, std::move(call));
}

void order_upload_start() { order_upload_connection_begins(); }

void order_upload_connection_begins() {
  {
    std::lock_guard lock(g_inbox.mutex);
    g_inbox.orders.clear();
  }
  {
    std::lock_guard lock(g_late.mutex);
    g_late.calls.clear();
  }
  g_rounds = Rounds{};
}

std::optional<std::string> queue_upload_start(int gun, uint32_t meterStart, const char* idTag,
                                              const char* startTime) {
  const ocpp_gun_channel* channel = gun_channel(gun);
  const int32_t connectorId = channel != nullptr ? static_cast<int32_t>(channel->connectorId) : gun;
  OcppFramePtr frame = generateOCPPStartTransaction(static_cast<uint8_t>(gun), connectorId, idTag,
                                                    static_cast<int32_t>(meterStart), 0, startTime);
  if (!frame) return std::nullopt;
  std::string id = frame->messageID;
  if (add_ocpp_resend_msg(std::move(frame), transaction_retry_interval(), 1) != 0) return std::nullopt;
  LOGI("[offline-order-upload] gun %d: StartTransaction %s of the charge %s sent", gun, id.c_str(),
       charge_label(idTag, startTime).c_str());
  return id;
}

std::optional<std::string> queue_upload_stop(int gun, uint32_t orderNum, uint32_t meterEnd, const char* idTag,
                                             const char* endTime, int stopReason) {
  OcppFramePtr frame = generateOCPPStopTransaction(static_cast<uint8_t>(gun), static_cast<int32_t>(orderNum),
                                                   static_cast<int32_t>(meterEnd), idTag,
                                                   static_cast<StopReason>(stopReason), endTime, nullptr);
  if (!frame) return std::nullopt;
  std::string id = frame->messageID;
  if (add_ocpp_resend_msg(std::move(frame), transaction_retry_interval(), 1) != 0) return std::nullopt;
  LOGI("[offline-order-upload] gun %d: StopTransaction %s of transaction %u sent", gun, id.c_str(), orderNum);
  return id;
}

bool is_upload_message(const ocpp_frame& sent) { return is_action(sent, kStart) || is_action(sent, kStop); }

void upload_message_answered(const ocpp_frame& sent, const ocpp_frame& answer) {
  const int gun = get_gun_id_from_message_id(sent.messageID);
  if (answer.messageCode == OCPP_CALLERROR) {
    LOGW("[offline-order-upload] gun %d: %s refused by the central system; its order waits in Orders.db for the next "
         "round",
         gun, what_of(sent).c_str());
    return;
  }
  if (!g_rounds.superseded.empty() && sent.messageID == g_rounds.superseded) {
    g_rounds.superseded.clear();
    const std::optional<double> id = json_member_number(answer.jsonPacket.get(), "transactionId");
    LOGW("[offline-order-upload] gun %d: %s answered with transactionId %lld after a late answer bound the charge: "
         "not taken",
         gun, what_of(sent).c_str(), static_cast<long long>(id.value_or(0)));
    return;
  }
  forget_late_calls(sent);
  dispatchOcppCallResult(sent, answer, AnswerList::Station);
}

void upload_message_unanswered(OcppFramePtr sent) {
  if (!sent) return;
  const int gun = get_gun_id_from_message_id(sent->messageID);
  // A StartTransaction whose charge a late answer bound needs no answer.
  if (sent->messageID == g_rounds.superseded) {
    g_rounds.superseded.clear();
    LOGD("[offline-order-upload] gun %d: %s unanswered, its charge bound already", gun, what_of(*sent).c_str());
    return;
  }
  LOGW("[offline-order-upload] gun %d: %s unanswered; its order waits in Orders.db for the next round", gun,
       what_of(*sent).c_str());
  keep_late_call(gun, std::move(sent));
}

bool take_late_answer(const ocpp_frame& answer) {
  LateCall late;
  {
    std::lock_guard lock(g_late.mutex);
    auto found = std::find_if(g_late.calls.begin(), g_late.calls.end(), [&](const LateCall& call) {
      return call.call && call.call->messageID == answer.messageID;
    });
    if (found == g_late.calls.end()) return false;
    late = std::move(*found);
    g_late.calls.erase(found);
  }
  if (answer.messageCode == OCPP_CALLERROR) {
    LOGD("gun %d: %s dropped earlier, refused now: nothing taken", late.gun, what_of(*late.call).c_str());
    return true;
  }
  LOGI("gun %d: %s answered after it was dropped: the answer is taken", late.gun, what_of(*late.call).c_str());
  const std::optional<OrderKey> key = order_key_of(*late.call);
  if (key && is_action(*late.call, kStart) && g_rounds.inflightStart && !g_rounds.inflight.empty() &&
      host_list_holds(g_rounds.inflight) && g_rounds.inflightKey.same_order(*key)) {
    g_rounds.superseded = g_rounds.inflight;
  }
  forget_late_calls(*late.call);
  dispatchOcppCallResult(*late.call, answer, AnswerList::Station);
  return true;
}

void run_order_upload(const std::function<bool()>& stepsWritten) {
  take_inbox();
  const ResendClock::time_point now = session_now();
  if (!g_rounds.active) {
    if (g_rounds.orders.empty()) {
      g_rounds.next.reset();
      return;
    }
    if (!g_rounds.next) {
      g_rounds.wait = first_wait();
      g_rounds.next = now + g_rounds.wait;
      LOGI("[offline-order-upload] %zu orders left to the upload: the first round in %lld s", g_rounds.orders.size(),
           whole_seconds(g_rounds.wait));
      return;
    }
    if (now < *g_rounds.next) return;
    if (SqliteQueue().orders_kept()) {
      // Orders.db does not show the orders as they are: the round waits.
      g_rounds.next = now + g_rounds.wait;
      LOGD("[offline-order-upload] Orders.db refuses order steps: the round waits %lld s", whole_seconds(g_rounds.wait));
      return;
    }
    g_rounds.active = true;
    g_rounds.cursor = 0;
    for (LeftOrder& order : g_rounds.orders) order.sent = 0;
    LOGD("[offline-order-upload] a round of %zu orders", g_rounds.orders.size());
  }
  if (!g_rounds.inflight.empty()) {
    if (host_list_holds(g_rounds.inflight)) return;
    g_rounds.inflight.clear();
  }
  if (!stepsWritten()) return;
  if (!send_next()) end_round(now);
}

std::optional<ResendClock::time_point> order_upload_due() {
  if (g_rounds.active) {
    // The host list's resend time covers a message in flight; else the
    // round goes on at the next cycle (its answers' steps being written).
    if (!g_rounds.inflight.empty()) return std::nullopt;
    return session_now() + milliseconds(kSessionCycleMs);
  }
  if (g_rounds.next) return g_rounds.next;
  {
    std::lock_guard lock(g_inbox.mutex);
    if (g_inbox.orders.empty() && g_rounds.orders.empty()) return std::nullopt;
  }
  return session_now();
}

size_t orders_left_to_upload() {
  take_inbox();
  return g_rounds.orders.size();
}
