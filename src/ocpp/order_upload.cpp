#include "ocpp/order_upload.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <strings.h>
#include <vector>

#include "core/log_mask.h"
#include "core/log_throttle.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/call_result_seams.h"
#include "ocpp/call_results.h"
#include "ocpp/charge_ids.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/message_id.h"
#include "ocpp/session.h"
#include "ocpp/station_work.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"

namespace {

using namespace std::chrono;

constexpr std::string_view kStart = "StartTransaction";
constexpr std::string_view kStop = "StopTransaction";

struct UploadStop {
  std::string endTime;
  uint32_t meterEnd = 0;
  uint16_t reason = 0;  // StopReason index
};

// One order (or extra id) the central system has not taken.
struct UploadOrder {
  OrderKey key;  // with its transactionId once known
  bool extraId = false;
  std::optional<UploadStop> stop;
  bool refused = false;   // its charge was refused without a transaction: nothing is left to send
  uint32_t failures = 0;  // failed attempts since it was last taken or due afresh
  ResendClock::time_point next{};
  bool stale = false;     // known before the log-in's read, not yet seen in it
  bool gunRanIt = false;  // its stop waited while its gun seemed to run the charge
};

// What the guns and the answer handlers leave, any thread.
struct Left {
  UploadOrder order;
  // Dropped after its gun's attempts: how long ago the gun last sent it.
  std::optional<ResendClock::duration> sinceLastSend;
};

// A charge the upload holds: a later charge of its connector starts after it.
struct HeldCharge {
  uint8_t gun = 0;
  std::string startTime;  // "" for a stop known by its transactionId only
};
struct Inbox {
  std::mutex mutex;
  std::vector<Left> orders;
  std::vector<AnsweredStop> answeredStops;
  std::vector<HeldCharge> held;  // the session's orders that hold back later charges, as last published
};
Inbox g_inbox;
LogThrottle g_tooMany{minutes(1)};

// The log-in's read of Orders.db, handed back by the OCPP writer: what the
// file holds to report, and which of the orders held before the log-in it
// shows taken (bound, or settled).
struct ReadSlot {
  std::mutex mutex;
  bool done = false;
  std::optional<UnreportedOrders> found;
  std::vector<OrderKey> taken;  // of the orders held when it was asked for
};

enum class ReadState { Idle, WaitingForSteps, Reading };

// The session thread's.
struct Upload {
  std::vector<UploadOrder> orders;  // oldest first
  ReadState read = ReadState::Idle;
  uint64_t stepsTicket = 0;
  ResendClock::time_point readAsked{};
  std::shared_ptr<ReadSlot> slot;
  struct InFlight {
    std::string id;
    OrderKey key;
    bool extraId = false;
    ResendClock::time_point sentAt{};
  };
  std::optional<InFlight> inflight;
  bool reporting = false;  // orders were held since the last "every order" line
};
Upload g_upload;

// CALLs whose answer may still come; any thread adds, the session takes.
struct LateCall {
  int gun = 0;
  OcppFramePtr call;
  OrderKey order;         // the order it reports (its start, where known)
  bool answered = false;  // answered once already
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

long long whole_seconds(ResendClock::duration d) { return duration_cast<seconds>(d).count(); }

// Extra ids are matched by their id; orders by their key.
bool same_upload(const UploadOrder& order, const OrderKey& key, bool extraId) {
  if (order.extraId != extraId) return false;
  if (!extraId) return order.key.same_order(key);
  return order.key.gunNum == key.gunNum && order.key.orderNum == key.orderNum &&
         strcasecmp(order.key.cardId.c_str(), key.cardId.c_str()) == 0;
}

std::vector<UploadOrder>::iterator find_order(const OrderKey& key, bool extraId) {
  return std::find_if(g_upload.orders.begin(), g_upload.orders.end(),
                      [&](const UploadOrder& order) { return same_upload(order, key, extraId); });
}

// Adds to an order held already what a later leave (or the file) knows of
// it; its own times stay.
void add_known(UploadOrder& into, const UploadOrder& order) {
  if (into.key.startTime.empty() && !order.key.startTime.empty()) {
    into.key.startTime = order.key.startTime;
    into.key.meterStartValue = order.key.meterStartValue;
  }
  if (into.key.orderNum == 0) into.key.orderNum = order.key.orderNum;
  if (order.stop) into.stop = order.stop;
  into.refused = into.refused || order.refused;
}

uint32_t attempts_setting() {
  return std::max<uint32_t>(ocpp_client_snapshot().DEFAULT_CONFIG.TransactionMessageAttempts, 1);
}

// The wait after the send that made `failures` failed attempts: the retry
// interval, and once the attempts are spent twice the last wait, at most
// kUploadWaitLimit.
ResendClock::duration wait_after(uint32_t failures) {
  const uint32_t attempts = attempts_setting();
  uint64_t wait = transaction_retry_interval();
  for (uint32_t n = attempts; n <= failures && wait < static_cast<uint64_t>(kUploadWaitLimit.count()); ++n) wait *= 2;
  return seconds(std::min<uint64_t>(wait, kUploadWaitLimit.count()));
}

// An order holds back the later charges of its connector while the
// central system may still take it: until its message has failed
// TransactionMessageAttempts times.
bool attempts_last(uint32_t failures) { return failures < attempts_setting(); }

// The charges that hold back later ones, for the guns' lists and the
// upload's own starts (upload_holds_charge_before); the inbox's lock is
// held.
void publish_held_locked() {
  g_inbox.held.clear();
  for (const UploadOrder& order : g_upload.orders) {
    if (!order.refused && attempts_last(order.failures)) g_inbox.held.push_back({order.key.gunNum, order.key.startTime});
  }
}

void publish_held() {
  std::lock_guard lock(g_inbox.mutex);
  publish_held_locked();
}

// The stop the order would send was answered already.
bool stop_answered_already(const UploadOrder& order) {
  return order.stop && ::stop_answered(order.key.gunNum, order.key.startTime, order.key.orderNum, order.stop->endTime);
}

// A stop answered settles the orders of its charge: the same charge and
// end (an extra id's stop carries its charge's start), whatever idTag it
// carries. A stop that waited while its gun ran the charge is settled by
// the gun's own stop, whatever end it has.
void forget_answered(const AnsweredStop& answered) {
  remember_answered_stop(answered);
  std::erase_if(g_upload.orders, [&](const UploadOrder& order) {
    if (!same_charge(answered, order.key.gunNum, order.key.startTime, order.key.orderNum)) return false;
    if (order.extraId) return order.key.orderNum == answered.id && order.key.startTime == answered.endTime;
    return order.gunRanIt || (order.stop && order.stop->endTime == answered.endTime);
  });
}

void note_reported();

// Takes what was left, under the inbox's lock, so that a charge is always
// either left or held when a gun asks.
void take_inbox() {
  std::lock_guard lock(g_inbox.mutex);
  if (g_inbox.orders.empty() && g_inbox.answeredStops.empty()) return;
  const ResendClock::time_point now = session_now();
  for (Left& left : g_inbox.orders) {
    if (auto found = find_order(left.order.key, left.order.extraId); found != g_upload.orders.end()) {
      add_known(*found, left.order);
      found->stale = false;
      continue;
    }
    UploadOrder& order = g_upload.orders.emplace_back(std::move(left.order));
    order.next = now;
    if (left.sinceLastSend) {
      // Its gun spent its attempts: it goes on at the times the upload
      // would have given it, twice the retry interval after the gun's last
      // send, then twice the last wait.
      order.failures = attempts_setting();
      order.next = now + std::max(wait_after(order.failures) - *left.sinceLastSend, ResendClock::duration::zero());
    }
  }
  g_inbox.orders.clear();
  for (const AnsweredStop& stop : g_inbox.answeredStops) forget_answered(stop);
  g_inbox.answeredStops.clear();
  publish_held_locked();
  note_reported();
}

void leave(Left left) {
  std::lock_guard lock(g_inbox.mutex);
  for (Left& held : g_inbox.orders) {
    if (same_upload(held.order, left.order.key, left.order.extraId)) {
      add_known(held.order, left.order);
      if (!held.sinceLastSend) held.sinceLastSend = left.sinceLastSend;
      return;
    }
  }
  if (g_inbox.orders.size() >= kUploadOrdersKept) {
    if (uint64_t skipped = 0; g_tooMany.allow(skipped)) {
      LOGW("[offline-order-upload] %zu orders left to the upload already: gun %u's order waits in Orders.db for the "
           "next log-in (%llu more not logged)",
           g_inbox.orders.size(), unsigned{left.order.key.gunNum}, static_cast<unsigned long long>(skipped));
    }
    return;
  }
  g_inbox.orders.push_back(std::move(left));
}

void keep_late_call(int gun, OcppFramePtr call, const OrderKey& order, bool answered) {
  std::lock_guard lock(g_late.mutex);
  if (g_late.calls.size() >= kLateCalls) g_late.calls.pop_front();
  g_late.calls.push_back({gun, std::move(call), order, answered});
}

bool host_list_holds(const std::string& messageID) {
  ocpp_resend_list* list = host_resend_list();
  return list != nullptr && list->any_of([&](const ocpp_resend_node& node) {
    return node.frame && node.frame->messageID == messageID;
  });
}

// The stop data of a StopTransaction.
UploadStop stop_of(const ocpp_frame& stop) {
  const cJSON* payload = stop.jsonPacket.get();
  UploadStop data;
  data.endTime = order_text(json_member_text(payload, "timestamp"));
  data.meterEnd = static_cast<uint32_t>(json_member_number(payload, "meterStop").value_or(0));
  const char* reason = json_member_text(payload, "reason");
  const int index = reason != nullptr ? getStopReasonIndex(reason) : static_cast<int>(StopReason::Local);
  data.reason = static_cast<uint16_t>(index >= 0 ? index : static_cast<int>(StopReason::Other));
  return data;
}

UploadOrder order_of(const OrderRow& row) {
  UploadOrder order;
  order.key = OrderKey{row.gunNum, row.cardId, row.startTime, row.meterStartValue, row.orderNum};
  if (!row.endTime.empty()) order.stop = UploadStop{row.endTime, row.meterEndValue, row.stopReason};
  return order;
}

// An extra transactionId of the charge, closed by a StopTransaction of no
// energy: meterStop its meterStart, its start time, reason Other.
UploadOrder extra_id_order(const OrderKey& charge, int32_t extraId) {
  UploadOrder order;
  order.key = charge;
  order.key.orderNum = extraId;
  order.extraId = true;
  order.stop = UploadStop{charge.startTime, charge.meterStartValue, static_cast<uint16_t>(StopReason::Other)};
  return order;
}

UploadOrder order_of(const ExtraIdRow& row) {
  return extra_id_order(OrderKey{row.gunNum, row.cardId, row.startTime, row.meterStartValue, 0}, row.orderNum);
}

// What the answers decided for the order's charge meanwhile (charge_ids.h):
// the id it is bound to (a late answer, its gun), or a refusal without a
// transaction. True when the order learnt an id.
bool learn_outcome(UploadOrder& order) {
  if (order.extraId || order.key.orderNum != 0 || order.key.startTime.empty()) return false;
  if (const std::optional<int32_t> bound = charge_bound_id(order.key)) {
    order.key.orderNum = *bound;
    return true;
  }
  order.refused = order.refused || charge_refused(order.key);
  return false;
}

// The log-in's read: what Orders.db holds is what is to send, with what
// was left since. An order held before that the file does not list goes
// only when the file shows it taken: a step not yet written (a slow
// writer, the read's wait timed out) forgets nothing. What the answers
// settled since the session's start and the file does not show yet (a
// stop answered, a charge refused) is not sent again.
void merge_read(std::optional<UnreportedOrders> found, const std::vector<OrderKey>& taken,
                ResendClock::time_point now) {
  if (!found) {
    LOGW("[offline-order-upload] Orders.db does not show its orders now: this connection reports the orders in memory "
         "only, the others wait for the next log-in");
    for (UploadOrder& order : g_upload.orders) order.stale = false;
    return;
  }
  std::vector<UploadOrder>& held = g_upload.orders;
  std::vector<bool> matched(held.size(), false);
  std::vector<UploadOrder> fresh;
  auto add = [&](UploadOrder read) {
    learn_outcome(read);
    if (read.refused || stop_answered_already(read)) return;
    for (size_t i = 0; i < held.size(); ++i) {
      if (!matched[i] && same_upload(held[i], read.key, read.extraId)) {
        matched[i] = true;
        add_known(read, held[i]);
        break;
      }
    }
    read.next = now;
    fresh.push_back(std::move(read));
  };
  for (const OrderRow& row : found->orders) add(order_of(row));
  for (const ExtraIdRow& row : found->extraIds) add(order_of(row));
  // Left since the read was asked for, or not in the file yet.
  for (size_t i = 0; i < held.size(); ++i) {
    if (matched[i]) continue;
    const bool shownTaken = std::any_of(taken.begin(), taken.end(),
                                        [&](const OrderKey& key) { return key.same_order(held[i].key); });
    if (held[i].stale && !held[i].extraId && shownTaken) continue;
    held[i].stale = false;
    fresh.push_back(std::move(held[i]));
  }
  g_upload.orders = std::move(fresh);
  if (!g_upload.orders.empty()) LOGI("[offline-order-upload] %zu orders to report", g_upload.orders.size());
}

// Reads Orders.db once the steps posted before the log-in are written.
void advance_read(ResendClock::time_point now) {
  if (g_upload.read == ReadState::WaitingForSteps) {
    if (!SqliteQueue().wait_written(g_upload.stepsTicket, milliseconds(0))) {
      if (now - g_upload.readAsked < seconds(kOrderStepsWaitSeconds)) return;
      LOGW("[offline-order-upload] order steps not yet in Orders.db after %u s: the upload goes on",
           kOrderStepsWaitSeconds);
    }
    auto slot = std::make_shared<ReadSlot>();
    // The orders held now: the file tells which it took (bound, for one
    // whose stop is not known yet, or settled).
    struct Asked {
      OrderKey key;
      bool hasStop = false;
    };
    std::vector<Asked> asked;
    for (const UploadOrder& order : g_upload.orders) {
      if (!order.extraId) asked.push_back({order.key, order.stop.has_value()});
    }
    if (!station_work_post([slot, asked = std::move(asked)] {
          std::optional<UnreportedOrders> found = orders_to_upload();
          std::vector<OrderKey> taken;
          for (const Asked& order : asked) {
            if (!found) break;
            int rc = 0;
            const std::optional<OrderRow> row = station_order_store().find(order.key, rc);
            if (row && (row->settled || (!order.hasStop && row->orderNum != 0))) taken.push_back(order.key);
          }
          std::lock_guard lock(slot->mutex);
          slot->found = std::move(found);
          slot->taken = std::move(taken);
          slot->done = true;
        })) {
      return;  // the writer is full: asked again at the next pass
    }
    g_upload.slot = std::move(slot);
    g_upload.read = ReadState::Reading;
  }
  if (g_upload.read != ReadState::Reading) return;
  std::optional<UnreportedOrders> found;
  std::vector<OrderKey> taken;
  {
    std::lock_guard lock(g_upload.slot->mutex);
    if (!g_upload.slot->done) return;
    found = std::move(g_upload.slot->found);
    taken = std::move(g_upload.slot->taken);
  }
  g_upload.slot.reset();
  g_upload.read = ReadState::Idle;
  merge_read(std::move(found), taken, now);
}

enum class Part {
  None,   // nothing left to send: the order goes
  Start,
  Stop,
  Wait,   // its gun seems to run the charge: the stop waits
};

// How often an order whose gun seems to run its charge looks again.
constexpr seconds kGunRunLookAgain{1};

// What the order sends next, once it learnt its charge's outcome
// (learn_outcome).
Part next_part(const UploadOrder& order) {
  if (order.extraId) return Part::Stop;
  if (order.key.orderNum == 0) {
    // Refused without a transaction: there is none to stop.
    if (order.refused) return Part::None;
    if (!order.key.startTime.empty()) return Part::Start;
  }
  // Bound without its stop: its gun reports the stop.
  if (order.key.orderNum == 0 || !order.stop) return Part::None;
  // Never the stop of a charge a gun still runs. A gun's record may be a
  // cycle old (it left this stop just now): the stop waits, it is never
  // forgotten; a gun that does run it settles it with its own stop.
  if (gun_runs_charge(order.key.gunNum, order.key.orderNum, order.key.startTime)) return Part::Wait;
  return Part::Stop;
}

// One connector's messages go in the order they arose: a charge's
// StartTransaction waits while an earlier charge of its connector holds
// back the later ones (upload_holds_charge_before: the same rule for the
// guns' lists). The held charges are published first.
bool earlier_charge_held(const UploadOrder& order) {
  return upload_holds_charge_before(order.key.gunNum, order.key.startTime);
}

void note_reported() {
  if (g_upload.orders.empty() && g_upload.reporting) {
    g_upload.reporting = false;
    LOGI("[offline-order-upload] every order left to the upload is reported");
  }
}

// Drops the orders that have nothing left to send, once each learnt what
// the answers decided for its charge.
void drop_settled() {
  std::erase_if(g_upload.orders, [](UploadOrder& order) {
    learn_outcome(order);
    return next_part(order) == Part::None;
  });
  note_reported();
}

// A stop whose gun seems to run its charge looks again kGunRunLookAgain
// later; its gun's own stop may settle it (forget_answered).
void delay_stops_of_running_charges(ResendClock::time_point now) {
  for (UploadOrder& order : g_upload.orders) {
    if (next_part(order) != Part::Wait) continue;
    order.gunRanIt = true;
    order.next = std::max(order.next, now + kGunRunLookAgain);
  }
}

// A failed attempt; once the message's attempts are spent its connector's
// later charges no longer wait for it (published at once).
void failed_attempt(UploadOrder& order, ResendClock::time_point sentAt, const ocpp_frame& sent, const char* how) {
  ++order.failures;
  publish_held();
  const ResendClock::duration wait = wait_after(order.failures);
  order.next = std::max(sentAt + wait, session_now());
  LOGW("[offline-order-upload] gun %d: %s %s; sent again in %lld s%s", get_gun_id_from_message_id(sent.messageID),
       what_of(sent).c_str(), how, whole_seconds(order.next - session_now()),
       order.failures == attempts_setting() && !order.key.startTime.empty()
           ? "; its connector's later charges no longer wait for it"
           : "");
}

// The in-flight message's order, taken off the flight; nullptr when the
// message is not the one in flight or its order is gone.
UploadOrder* landed(const ocpp_frame& sent, ResendClock::time_point& sentAt) {
  if (!g_upload.inflight || g_upload.inflight->id != sent.messageID) return nullptr;
  const Upload::InFlight flight = std::move(*g_upload.inflight);
  g_upload.inflight.reset();
  sentAt = flight.sentAt;
  auto found = find_order(flight.key, flight.extraId);
  return found != g_upload.orders.end() ? &*found : nullptr;
}

// A StartTransaction of the charge was answered: its orders learn the
// outcome, and one that learnt its id sends its stop with it, afresh.
void take_outcome(const OrderKey& charge) {
  for (UploadOrder& order : g_upload.orders) {
    if (order.extraId || order.key.orderNum != 0 || !order.key.same_order(charge)) continue;
    if (learn_outcome(order)) {
      order.failures = 0;
      order.next = session_now();
    }
  }
}

// The stop an answer settled, as forget_answered takes it: by the order
// it reported where it is known, else by the CALL.
AnsweredStop answered_stop(const ocpp_frame& stop, const OrderKey& order) {
  AnsweredStop answered;
  answered.gun = static_cast<uint8_t>(get_gun_id_from_message_id(stop.messageID));
  answered.startTime = order.startTime;
  answered.id = usable_transaction_id(stop.jsonPacket.get()).value_or(0);
  answered.endTime = order_text(json_member_text(stop.jsonPacket.get(), "timestamp"));
  return answered;
}

void send(UploadOrder& order, Part part, ResendClock::time_point now) {
  const OrderKey& k = order.key;
  std::optional<std::string> id;
  if (part == Part::Start) {
    id = report_missing_start_order(k.gunNum, k.meterStartValue, k.cardId.c_str(), k.startTime.c_str());
  } else {
    const UploadStop& stop = *order.stop;
    if (!order.extraId && is_reboot_stop_reason(stop.reason)) note_reboot_order(k.gunNum);
    id = report_unsettled_order(k.gunNum, k.orderNum, std::max(stop.meterEnd, k.meterStartValue), k.cardId.c_str(),
                                stop.endTime.c_str(), stop.reason);
  }
  if (!id) {  // not queued: tried again after the retry interval
    order.next = now + transaction_retry_interval() * 1s;
    return;
  }
  g_upload.inflight = Upload::InFlight{std::move(*id), order.key, order.extraId, now};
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
    const std::optional<int32_t> id = usable_transaction_id(payload);
    if (!id) return std::nullopt;
    key.orderNum = *id;
    return key;
  }
  return std::nullopt;
}

void leave_order_to_upload(const OrderRecord& order, bool withStop) {
  Left left;
  left.order.key = key_of(order);
  if (withStop) {
    left.order.stop = UploadStop{std::string(order.endTime, strnlen(order.endTime, sizeof order.endTime)),
                                 order.meterEndValue, order.stopReason};
  }
  leave(std::move(left));
  session_wakeup().notify();
}

void leave_dropped_call_to_upload(int gun, OcppFramePtr call, const OrderKey& order, OcppFramePtr heldStop,
                                  std::optional<ResendClock::duration> sinceLastSend) {
  if (!call) return;
  const std::optional<OrderKey> key = order.gunNum != 0 ? std::optional<OrderKey>(order) : order_key_of(*call);
  if (!key) return;
  Left left;
  left.order.key = *key;
  if (const std::optional<OrderKey> sent = order_key_of(*call); sent && sent->orderNum != 0) {
    left.order.key.orderNum = sent->orderNum;
  }
  left.sinceLastSend = sinceLastSend;
  if (is_action(*call, kStop)) {
    left.order.stop = stop_of(*call);
  } else if (heldStop && is_action(*heldStop, kStop)) {
    left.order.stop = stop_of(*heldStop);
  }
  leave(std::move(left));
  keep_late_call(gun, std::move(call), *key, false);
  session_wakeup().notify();
}

void keep_answered_start(int gun, OcppFramePtr call) {
  if (!call || !is_action(*call, kStart)) return;
  const OrderKey order = order_key_of(*call).value_or(OrderKey{});
  keep_late_call(gun, std::move(call), order, true);
}

void close_extra_transaction_id(const OrderKey& charge, int32_t extraId) {
  OrderRecord record;
  record.step = static_cast<uint8_t>(OrderStep::ExtraId);
  record.gunNum = charge.gunNum;
  record.orderNum = extraId;
  set_order_text(record.cardId, charge.cardId);
  set_order_text(record.startTime, charge.startTime);
  record.meterStartValue = charge.meterStartValue;
  order_queue_send(record);
  leave(Left{extra_id_order(charge, extraId), std::nullopt});
  session_wakeup().notify();
}

void order_upload_start() {
  forget_charge_ids();
  {
    std::lock_guard lock(g_late.mutex);
    g_late.calls.clear();
  }
  std::lock_guard lock(g_inbox.mutex);
  g_inbox.orders.clear();
  g_inbox.answeredStops.clear();
  g_upload = Upload{};
  publish_held_locked();
}

void order_upload_connection_begins() {
  {
    std::lock_guard lock(g_late.mutex);
    g_late.calls.clear();
  }
  // Their answers went with the last connection.
  if (ocpp_resend_list* list = host_resend_list()) {
    list->remove_if([](uint32_t, ocpp_resend_node& node) { return node.frame && is_upload_message(*node.frame); });
  }
  g_upload.inflight.reset();
  take_inbox();
  const ResendClock::time_point now = session_now();
  for (UploadOrder& order : g_upload.orders) {
    order.failures = 0;
    order.next = now;
    order.stale = true;
  }
  g_upload.stepsTicket = SqliteQueue().last_ticket();
  g_upload.readAsked = now;
  g_upload.slot.reset();
  g_upload.read = ReadState::WaitingForSteps;
}

bool run_order_upload(UploadPhase phase) {
  take_inbox();
  const ResendClock::time_point now = session_now();
  if (g_upload.read != ReadState::Idle) {
    advance_read(now);
    if (g_upload.read != ReadState::Idle) return true;
  }
  if (g_upload.inflight) {
    if (host_list_holds(g_upload.inflight->id)) return true;
    g_upload.inflight.reset();  // answered or dropped: its order has been told
  }
  // What has nothing left to send goes; of the rest due, the oldest
  // message: the earliest start of the starts, the earliest end of the
  // stops.
  drop_settled();
  delay_stops_of_running_charges(now);
  publish_held();
  UploadOrder* best = nullptr;
  const std::string* bestTime = nullptr;
  Part bestPart = Part::None;
  for (UploadOrder& order : g_upload.orders) {
    if (order.next > now) continue;
    const Part part = next_part(order);
    if (part == Part::None || part == Part::Wait || (part == Part::Start && earlier_charge_held(order))) continue;
    const bool inPhase = (phase != UploadPhase::Starts || part == Part::Start) &&
                         (phase != UploadPhase::Stops || part == Part::Stop);
    const std::string& time = part == Part::Start ? order.key.startTime : order.stop->endTime;
    if (inPhase && (bestTime == nullptr || time < *bestTime)) {
      best = &order;
      bestTime = &time;
      bestPart = part;
    }
  }
  if (best == nullptr) return false;
  g_upload.reporting = true;
  send(*best, bestPart, now);
  return true;
}

std::optional<ResendClock::time_point> order_upload_due() {
  if (g_upload.inflight) return std::nullopt;
  {
    std::lock_guard lock(g_inbox.mutex);
    if (!g_inbox.orders.empty() || !g_inbox.answeredStops.empty()) return session_now();
  }
  if (g_upload.read != ReadState::Idle) return session_now();
  // A start held behind an earlier charge of its connector is due once
  // that charge is answered (the answer wakes the session).
  std::optional<ResendClock::time_point> due;
  for (UploadOrder& order : g_upload.orders) {
    if (order.next <= session_now() && next_part(order) == Part::Start && earlier_charge_held(order)) continue;
    if (!due || order.next < *due) due = order.next;
  }
  return due;
}

bool upload_holds_charge_before(int gun, const std::string& startTime) {
  auto earlier = [&](uint8_t heldGun, const std::string& heldStart) {
    return heldGun == gun && heldStart < startTime;
  };
  std::lock_guard lock(g_inbox.mutex);
  // Left and not yet taken: held unless its gun spent its attempts.
  return std::any_of(g_inbox.orders.begin(), g_inbox.orders.end(),
                     [&](const Left& left) {
                       return !left.sinceLastSend && earlier(left.order.key.gunNum, left.order.key.startTime);
                     }) ||
         std::any_of(g_inbox.held.begin(), g_inbox.held.end(),
                     [&](const HeldCharge& held) { return earlier(held.gun, held.startTime); });
}

void note_stop_answered(const OrderKey& charge, const std::string& endTime) {
  {
    std::lock_guard lock(g_inbox.mutex);
    g_inbox.answeredStops.push_back({charge.gunNum, charge.startTime, charge.orderNum, endTime});
  }
  session_wakeup().notify();
}

std::optional<std::string> report_missing_start_order(int gun, uint32_t meterStart, const char* idTag,
                                                      const char* startTime) {
  LOGD("[Missing order number] Gun: %d | Meter Start: %u | ID Tag: %s | Start Time: %s", gun, meterStart,
       masked_value(idTag), startTime != nullptr ? startTime : "NULL");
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

std::optional<std::string> report_unsettled_order(int gun, int32_t orderNum, uint32_t meterEnd, const char* idTag,
                                                  const char* endTime, int stopReason) {
  LOGD("[Unsettled order] Gun: %d | Order Number: %d | Card ID: %s | Meter End Value: %u | End Time: %s | Stop "
       "Reason: %d",
       gun, static_cast<int>(orderNum), masked_value(idTag), meterEnd, endTime != nullptr ? endTime : "NULL",
       stopReason);
  OcppFramePtr frame = generateOCPPStopTransaction(static_cast<uint8_t>(gun), orderNum,
                                                   static_cast<int32_t>(meterEnd), idTag,
                                                   static_cast<StopReason>(stopReason), endTime, nullptr);
  if (!frame) return std::nullopt;
  std::string id = frame->messageID;
  if (add_ocpp_resend_msg(std::move(frame), transaction_retry_interval(), 1) != 0) return std::nullopt;
  LOGI("[offline-order-upload] gun %d: StopTransaction %s of transaction %d sent", gun, id.c_str(),
       static_cast<int>(orderNum));
  return id;
}

bool is_upload_message(const ocpp_frame& sent) { return is_action(sent, kStart) || is_action(sent, kStop); }

void upload_message_answered(const ocpp_frame& sent, const ocpp_frame& answer) {
  ResendClock::time_point sentAt = session_now();
  UploadOrder* order = landed(sent, sentAt);
  if (answer.messageCode == OCPP_CALLERROR) {
    if (order != nullptr) {
      failed_attempt(*order, sentAt, sent, "refused by the central system");
    } else {
      LOGW("[offline-order-upload] gun %d: %s refused by the central system",
           get_gun_id_from_message_id(sent.messageID), what_of(sent).c_str());
    }
    return;
  }
  if (is_action(sent, kStart)) {
    // A refusal is an answer too: only an answer that neither names a
    // transaction nor refuses the card is a failed attempt.
    if (take_start_transaction_answer(sent, answer, AnswerList::Station) == StartAnswer::Unusable) {
      if (order != nullptr) failed_attempt(*order, sentAt, sent, "answered without a usable transactionId");
      return;
    }
    if (std::optional<OrderKey> key = order_key_of(sent)) take_outcome(*key);
    return;
  }
  if (dispatchOcppCallResult(sent, answer, AnswerList::Station) != 0) {
    if (order != nullptr) failed_attempt(*order, sentAt, sent, "answered but not taken");
    return;
  }
  forget_answered(answered_stop(sent, order != nullptr ? order->key : OrderKey{}));
  note_reported();
}

void upload_message_unanswered(OcppFramePtr sent) {
  if (!sent) return;
  const int gun = get_gun_id_from_message_id(sent->messageID);
  ResendClock::time_point sentAt = session_now();
  OrderKey key = order_key_of(*sent).value_or(OrderKey{});
  if (UploadOrder* order = landed(*sent, sentAt)) {
    key = order->key;
    failed_attempt(*order, sentAt, *sent, "unanswered");
  } else {
    LOGW("[offline-order-upload] gun %d: %s unanswered", gun, what_of(*sent).c_str());
  }
  keep_late_call(gun, std::move(sent), key, false);
}

bool take_late_answer(const ocpp_frame& answer) {
  int gun = 0;
  bool answered = false;
  OcppFramePtr call;
  OrderKey order;
  {
    std::lock_guard lock(g_late.mutex);
    auto found = std::find_if(g_late.calls.begin(), g_late.calls.end(), [&](const LateCall& late) {
      return late.call && late.call->messageID == answer.messageID;
    });
    if (found == g_late.calls.end()) return false;
    gun = found->gun;
    answered = found->answered;
    order = found->order;
    // A StartTransaction stays for a further answer; a copy goes to its handler.
    if (is_action(*found->call, kStart) && answer.messageCode != OCPP_CALLERROR) {
      found->answered = true;
      call = copy_call(*found->call);
    } else {
      call = std::move(found->call);
      g_late.calls.erase(found);
    }
  }
  if (!call) return true;  // no memory for its copy: the answer goes
  if (answer.messageCode == OCPP_CALLERROR) {
    LOGD("gun %d: %s dropped earlier, refused now: nothing taken", gun, what_of(*call).c_str());
    return true;
  }
  if (is_action(*call, kStart)) {
    const StartAnswer taken = take_start_transaction_answer(*call, answer, AnswerList::Station);
    if (taken == StartAnswer::Bound) {
      LOGI("gun %d: %s answered after it was %s: the answer is taken", gun, what_of(*call).c_str(),
           answered ? "answered" : "dropped");
    } else if (taken == StartAnswer::Again) {
      LOGD("gun %d: %s answered again with its charge's outcome", gun, what_of(*call).c_str());
    }
    if (std::optional<OrderKey> key = order_key_of(*call)) take_outcome(*key);
    return true;
  }
  LOGI("gun %d: %s answered after it was dropped: the answer is taken", gun, what_of(*call).c_str());
  if (dispatchOcppCallResult(*call, answer, AnswerList::Station) == 0) {
    forget_answered(answered_stop(*call, order));
    note_reported();
  }
  return true;
}

size_t orders_left_to_upload() {
  take_inbox();
  drop_settled();
  publish_held();
  return g_upload.orders.size();
}
