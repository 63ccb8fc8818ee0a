#include "charging/transactions.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "board/contactor.h"
#include "board/meter.h"
#include "charging/authorization.h"
#include "charging/charge_point.h"
#include "charging/charging_flow.h"
#include "charging/cp_duty.h"
#include "charging/gun_control.h"
#include "charging/gun_events_poll.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/profile_evaluation.h"
#include "charging/status_decision.h"
#include "charging/meter_values.h"
#include "core/gun_events.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/charge_ids.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/order_upload.h"
#include "ocpp/time_text.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"

namespace {

using S = ChargePointStatus;
using namespace std::chrono_literals;

constexpr int64_t kProgressSnapshotSeconds = 60;

struct GunTransaction {
  OrderRecord order;  // the session's order, reused for every step (gun thread)
  int64_t lastProgressSnapshotTime = 0;
  bool stopPostponed = false;  // the order's stop waits for the upload to report it
  std::string startCallId;     // the messageID of the charge's StartTransaction on the gun's list
  std::string resetAskedStart;  // startTime of the session a reset asked to stop
  std::atomic<uint32_t> sessionStartEnergy{0};
  // Published for the reset thread.
  std::atomic<uint16_t> publishedStep{0};
  std::atomic<uint16_t> publishedStopReason{0};
};

std::array<GunTransaction, 2> g_guns;

GunTransaction* tx_of(int gun) { return gun >= 1 && gun <= 2 ? &g_guns[static_cast<size_t>(gun - 1)] : nullptr; }

std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <size_t N>
void copy_text(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text != nullptr ? text : "");
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ocpp_now().time_since_epoch()).count();
}

void publish(GunTransaction& t) {
  t.publishedStep = t.order.step;
  t.publishedStopReason = t.order.stopReason;
}

void post_order(int gun, GunTransaction& t, OrderStep step) {
  t.order.step = static_cast<uint8_t>(step);
  t.order.gunNum = static_cast<uint8_t>(gun);
  publish(t);
  order_queue_send(t.order);
}

bool in_session_status(uint32_t status) {
  const auto s = static_cast<S>(status);
  return s == S::Preparing || s == S::Charging || s == S::SuspendedEVSE || s == S::SuspendedEV || s == S::Finishing;
}

bool is_charging_status(uint32_t status) {
  const auto s = static_cast<S>(status);
  return s == S::Charging || s == S::SuspendedEVSE || s == S::SuspendedEV;
}

uint32_t charge_minutes(const GunProcess* gp, int64_t now) {
  const int64_t start = gp != nullptr ? gp->chargeStartTime.load() : 0;
  return start > 0 && now > start ? static_cast<uint32_t>((now - start) / 60) : 0;
}

// The running values of steps 5 and 3: meterStop, energy and minutes.
void fill_running_values(GunTransaction& t, const OCPP_CONNECTOR_STATE& cs, const GunProcess* gp) {
  t.order.meterStartValue = cs.meterStart;
  t.order.meterEndValue = cs.meterStop;
  t.order.chargeWatt = cs.meterStop >= cs.meterStart ? cs.meterStop - cs.meterStart : 0;
  t.order.chargeTime = charge_minutes(gp, now_seconds());
}

// The meter's import register for meterStart and meterStop: the last one
// the meter gave (an offline meter reads zero).
uint32_t energy_register(int gun) { return meter_sample(gun).energyActiveImport; }

// A reservation ends when a transaction starts on its connector: the
// connector goes back to Available after the session, and a
// CancelReservation of it is refused.
void end_reservation(int gun, OCPP_CONNECTOR_STATE& cs) {
  if (cs.reservationId == 0) return;
  LOGI("gun %d: reservation %d ends with the transaction it started", gun, cs.reservationId);
  clear_reservation(cs);
}

// The gun's session ended: it keeps no transaction of its own.
void forget_transaction(OCPP_CONNECTOR_STATE& cs) {
  cs.transactionId = 0;
  cs.startTime[0] = '\0';
}

// Builds StopTransaction for the order and puts it on the gun's list (held
// behind the charge's StartTransaction while no transactionId is known);
// false when it could not go.
bool send_stop_transaction(int gun, int32_t transactionId, const OrderRecord& order, const char* idTag) {
  JsonPtr transactionData = report_stop_charging_meter_values(gun, order.endTime);
  if (!transactionData) {
    LOGW("[StopTransaction] gun %d reports its stop without transactionData", gun);
  }
  OcppFramePtr frame = generateOCPPStopTransaction(
      static_cast<uint8_t>(gun), transactionId, static_cast<int32_t>(order.meterEndValue),
      idTag, static_cast<StopReason>(order.stopReason), order.endTime, std::move(transactionData));
  if (!frame) {
    LOGE("[StopTransaction] failed to generate StopTransaction message for gun %d", gun);
    return false;
  }
  if (!queue_charge_message(gun, frame)) return false;
  LOGD("[StopTransaction] StopTransaction message queued for resend on gun %d%s", gun,
       transactionId == 0 ? ", held until its StartTransaction is answered" : "");
  return true;
}

bool is_reset_reason(uint32_t reason) {
  const auto r = static_cast<StopReason>(reason);
  return r == StopReason::HardReset || r == StopReason::SoftReset;
}

bool writes_at_once(StopReason reason) {
  return reason == StopReason::PowerLoss || reason == StopReason::Reboot || is_reset_reason(static_cast<uint32_t>(reason));
}

// Runs `work` on each configured gun's thread and waits for all of them;
// false when a gun did not take it within the time-out.
bool on_each_gun(const char* name, const std::function<void(int gun)>& work,
                 std::chrono::milliseconds timeout = 1500ms) {
  std::vector<std::future<void>> done;
  bool ok = true;
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    if (post_gun_request(gun, name, [work, promise](int g) {
          work(g);
          promise->set_value();
        }) != 0) {
      done.pop_back();
      ok = false;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::future<void>& f : done) {
    if (f.wait_until(deadline) != std::future_status::ready) ok = false;
  }
  return ok;
}

// Closes the gun's open order with the stop's time and meter reading and
// the reason: step 3 posted (and written at once for the reasons of a
// restart); the gun forgets the transaction. The transactionId to report
// the stop with (the order's number when the gun had none yet), 0 while
// none is known.
int32_t close_order(int gun, GunTransaction& t, OCPP_CONNECTOR_STATE& cs, const GunProcess* gp, StopReason reason,
                    const TimeText& stopTime, uint32_t meterReading) {
  int32_t transactionId = cs.transactionId;
  copy_text(cs.stopTime, stopTime.c_str());
  cs.meterStop = std::max(meterReading, cs.meterStart);
  fill_running_values(t, cs, gp);
  copy_text(t.order.endTime, cs.stopTime);
  t.order.stopReason = static_cast<uint16_t>(reason);
  LOGI("[StopTransaction] gun %d queue stop order: cardId=%s startTime=%s meterStart=%u endTime=%s meterEnd=%u "
       "reason=%d chargeTime=%u chargeWatt=%u txId=%d orderNum=%d",
       gun, masked_value(t.order.cardId), t.order.startTime, t.order.meterStartValue, t.order.endTime,
       t.order.meterEndValue, static_cast<int>(reason), t.order.chargeTime, t.order.chargeWatt,
       static_cast<int>(transactionId), static_cast<int>(t.order.orderNum));
  post_order(gun, t, OrderStep::StopData);
  if (transactionId == 0 && t.order.orderNum != 0) {
    transactionId = t.order.orderNum;
    LOGW("[StopTransaction] gun %d using orderNum=%d as transactionId fallback", gun, static_cast<int>(transactionId));
  }
  if (writes_at_once(reason)) {
    const int rc = Order_Sqlite(t.order);
    if (rc != 0) LOGW("[StopTransaction] gun %d reset snapshot store_order failed: %d", gun, rc);
  }
  forget_transaction(cs);
  release_tx_profile(gun, "its transaction ended");
  return transactionId;
}

}  // namespace

// --- gun thread ----------------------------------------------------------------

void handle_start_transaction(GunContext& c) {
  const int gun = c.gun;
  GunTransaction* t = tx_of(gun);
  OCPP_CONNECTOR_STATE* cs = &c.cs;
  const ocpp_gun_channel* channel = gun_channel(gun);
  if (t == nullptr || channel == nullptr) {
    LOGE("[handle_start_transaction] invalid gun id: %d", gun);
    return;
  }
  const TimeText now = get_ocpp_timestamp();
  if (now.empty()) {
    LOGE("[handle_start_transaction] failed to get current time for gun %d", gun);
    return;
  }
  copy_text(cs->startTime, now.c_str());
  cs->meterStart = energy_register(gun);
  cs->meterStop = cs->meterStart;
  cs->transactionId = 0;
  bind_tx_profile_to_session(gun, cs->idTag, cs->startTime);

  t->order = OrderRecord{};
  copy_text(t->order.cardId, cs->idTag);
  copy_text(t->order.startTime, cs->startTime);
  copy_text(t->order.endTime, cs->startTime);
  t->order.meterStartValue = cs->meterStart;
  t->order.meterEndValue = cs->meterStart;
  t->lastProgressSnapshotTime = 0;
  t->stopPostponed = false;
  LOGD("send order data-----------------------");
  post_order(gun, *t, OrderStep::Open);

  OcppFramePtr frame = generateOCPPStartTransaction(static_cast<uint8_t>(gun), static_cast<int32_t>(channel->connectorId),
                                                    cs->idTag, static_cast<int32_t>(cs->meterStart),
                                                    cs->reservationId, cs->startTime);
  end_reservation(gun, *cs);
  t->startCallId.clear();
  if (!frame) {
    LOGE("[handle_start_transaction] failed to generate StartTransaction message for gun %d", gun);
    return;
  }
  const std::string callId = frame->messageID;
  if (add_ocpp_resend_node_by_gun(gun, frame, {}, key_of(t->order)) == GUN_RESEND_ADDED) {
    // The charge's later CALLs wait behind it until it gives the transactionId.
    t->startCallId = callId;
    LOGD("[handle_start_transaction] StartTransaction message queued for resend on gun %d", gun);
    report_start_charging_meter_values(gun);
  } else {
    LOGI("[handle_start_transaction] gun %d: the StartTransaction of the charge %s waits in Orders.db for the upload",
         gun, charge_label(cs->idTag, cs->startTime).c_str());
    leave_order_to_upload(t->order, false);
  }
}

namespace {

// Closes and reports the gun's transaction on its thread (see
// try_report_stop_transaction).
void report_stop(int gun, OCPP_CONNECTOR_STATE& cs, const GunProcess* gp, StopReason reason) {
  GunTransaction* t = tx_of(gun);
  if (t == nullptr) {
    LOGE("[StopTransaction] invalid gun id: %d", gun);
    return;
  }
  // A stop closes the transaction: it is reported once. (A StopTransaction
  // of an earlier charge may still be on the list, retried.)
  if (!transaction_open(cs)) {
    LOGI("[StopTransaction] gun %d has no open transaction to stop", gun);
    return;
  }
  const std::string idTag = text_of(cs.idTag, sizeof cs.idTag);
  const int32_t transactionId = close_order(gun, *t, cs, gp, reason, get_ocpp_timestamp(), energy_register(gun));
  if (transactionId == 0 && charge_refused(key_of(t->order))) {
    LOGI("[StopTransaction] gun %d: the charge %s was refused without a transaction: no StopTransaction", gun,
         charge_label(t->order.cardId, t->order.startTime).c_str());
    return;
  }
  if (send_stop_transaction(gun, transactionId, t->order, idTag.empty() ? nullptr : idTag.c_str())) return;
  if (transactionId != 0) {
    LOGI("[StopTransaction] gun %d: the StopTransaction of transaction %d waits in Orders.db for the upload", gun,
         static_cast<int>(transactionId));
    OrderRecord order = t->order;
    order.orderNum = transactionId;
    leave_order_to_upload(order, true);
    return;
  }
  // No transactionId, and the charge's StartTransaction is not on the
  // gun's list: the upload reports both.
  LOGI("[StopTransaction] gun %d transactionId is not ready yet, stop snapshot saved locally, postpone "
       "reporting reason=%d",
       gun, static_cast<int>(reason));
  t->stopPostponed = true;
  leave_order_to_upload(t->order, true);
}

}  // namespace

void try_report_stop_transaction(GunContext& c, StopReason reason) { report_stop(c.gun, c.cs, &c.gp, reason); }

bool transaction_open(const OCPP_CONNECTOR_STATE& cs) { return cs.transactionId != 0 || cs.startTime[0] != '\0'; }

bool queue_charge_message(int gun, OcppFramePtr& frame) {
  GunTransaction* t = tx_of(gun);
  if (t == nullptr || !frame) return false;
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "transactionId");
  std::string waitsFor;
  if (!cJSON_IsNumber(id) || id->valueint == 0) {
    if (t->startCallId.empty() || !gun_awaits_answer(gun, t->startCallId)) {
      LOGD("gun %d: %s not sent: its charge has no transactionId and no StartTransaction waiting", gun,
           frame->action ? frame->action->c_str() : "CALL");
      return false;
    }
    waitsFor = t->startCallId;
  }
  OrderKey order = key_of(t->order);
  if (waitsFor.empty()) order.orderNum = id->valueint;
  return add_ocpp_resend_node_by_gun(gun, frame, waitsFor, order) == GUN_RESEND_ADDED;
}

void store_order_progress_snapshot(int gun) {
  GunTransaction* t = tx_of(gun);
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (t == nullptr || cs == nullptr) return;
  // Offline too: an order whose start is not reported yet keeps its
  // running values, so a power loss costs at most a minute of energy.
  if (!transaction_open(*cs) || !is_charging_status(cs->status)) return;
  const int64_t now = now_seconds();
  if (t->lastProgressSnapshotTime != 0 && now != 0 && now - t->lastProgressSnapshotTime < kProgressSnapshotSeconds) {
    return;
  }
  fill_running_values(*t, *cs, gun_process(gun));
  // Through the storage queue: the step then follows the order's earlier
  // steps, and the gun's cycle never waits on the file.
  post_order(gun, *t, OrderStep::RunningValues);
  t->lastProgressSnapshotTime = now;
}

void record_session_start_energy(int gun) {
  if (GunTransaction* t = tx_of(gun)) t->sessionStartEnergy = energy_register(gun);
}

int order_step(int gun) {
  const GunTransaction* t = tx_of(gun);
  return t != nullptr ? t->order.step : 0;
}

uint32_t session_start_energy(int gun) {
  const GunTransaction* t = tx_of(gun);
  return t != nullptr ? t->sessionStartEnergy.load() : 0;
}

OrderRecord gun_order(int gun) {
  const GunTransaction* t = tx_of(gun);
  return t != nullptr ? t->order : OrderRecord{};
}

void ocpp_handle_start_transaction_status(int gun, const char* status) {
  OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (cs == nullptr || status == nullptr) return;
  const int index = getAuthorizationStatusIndex(status);
  const bool refused = index == static_cast<int>(AuthorizationStatus::Blocked) ||
                       index == static_cast<int>(AuthorizationStatus::Expired) ||
                       index == static_cast<int>(AuthorizationStatus::Invalid) ||
                       index == static_cast<int>(AuthorizationStatus::ConcurrentTx);
  const auto s = static_cast<S>(cs->status);
  const bool session = transaction_open(*cs) || s == S::Preparing || is_charging_status(cs->status);
  if (!refused || !session) return;
  const OCPP_CONFIG_STRUCT k = ocpp_client_snapshot().DEFAULT_CONFIG;
  if (index == static_cast<int>(AuthorizationStatus::ConcurrentTx) || k.StopTransactionOnInvalidId) {
    cs->stopReason = static_cast<uint32_t>(StopReason::DeAuthorized);
    GunEventSetBits(static_cast<uint8_t>(gun - 1), GunEventSession, SESSION_STOP_REQUEST);
    LOGW("[StartTransactionAuth] connector %d stopped after StartTransaction status=%s", gun, status);
  } else if (k.MaxEnergyOnInvalidId != 0) {
    LOGW("[StartTransactionAuth] connector %d status=%s, MaxEnergyOnInvalidId=%u is not enforced yet", gun, status,
         k.MaxEnergyOnInvalidId);
  }
}

namespace {

// The gun's part of a StartTransaction answer, on its thread. The order's
// step 2 is already on its way to Orders.db (the answer handler posted it).
void apply_start_answer(int gun, const StartTransactionAnswer& a, AnswerList from) {
  GunTransaction* t = tx_of(gun);
  OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (t == nullptr || cs == nullptr) return;
  const int32_t id = a.transactionId;
  // The answered order: the gun's order while it is the one the CALL opened.
  const bool ownOrder = a.startTime == t->order.startTime && a.idTag == t->order.cardId;
  const bool ownCharge = a.startTime == cs->startTime && a.idTag == cs->idTag;
  if (id == 0) {
    // Refused without a transaction: the charge's held CALLs go with its
    // StartTransaction, and its stop reports nothing (report_stop).
    if (ownCharge && !a.status.empty()) ocpp_handle_start_transaction_status(gun, a.status.c_str());
    if (ownOrder && t->stopPostponed) t->stopPostponed = false;
    return;
  }
  // The charge's StopTransaction and MeterValues waited for this id. The
  // answer handler binds one id per charge (charge_ids.h): this is its id.
  if (from == AnswerList::Gun) release_held_messages(gun, a.callId, a.transactionId);
  if (ownCharge) {  // the gun's running charge
    if (!a.status.empty()) ocpp_handle_start_transaction_status(gun, a.status.c_str());
    cs->transactionId = id;
    LOGI("Gun %d bound transactionId: %d", gun, static_cast<int>(id));
    bind_tx_profile_transaction(gun, cs->startTime, id);
  } else {
    LOGI("gun %d: transactionId %d answers an order that is not its running session", gun,
         static_cast<int>(id));
  }
  if (!ownOrder) return;
  t->order.orderNum = id;
  if (t->order.step == static_cast<uint8_t>(OrderStep::Open)) t->order.step = static_cast<uint8_t>(OrderStep::TransactionId);
  publish(*t);
  if (ownCharge || !t->stopPostponed) return;
  // A stop held on the gun's list went with the id above; a postponed one
  // is in Orders.db, unsettled now that it has its id.
  t->stopPostponed = false;
  LOGI("Gun %d: the orders' upload reports the stop of transaction %d", gun, static_cast<int>(id));
}

// The gun's part of a StopTransaction answer, on its thread. Step 4 is
// already on its way to Orders.db.
void apply_stop_answer(int gun, const StopTransactionAnswer& a) {
  GunTransaction* t = tx_of(gun);
  OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (t == nullptr || cs == nullptr) return;
  const int32_t id = a.transactionId;
  // The charge's identity settles it, whatever idTag its stop carried. A
  // stop of another charge under the same id (a central system may hand
  // an id out again) leaves the gun's own charge alone.
  if (t->order.orderNum != id || a.endTime != order_text(t->order.endTime)) {
    LOGD("Gun %d: StopTransaction answer of transaction %d is not its own charge's", gun, static_cast<int>(id));
    return;
  }
  t->order.step = static_cast<uint8_t>(OrderStep::StopReported);
  t->order.orderNum = 0;
  publish(*t);
  if (cs->transactionId == id) forget_transaction(*cs);
  LOGD("Gun %d finished handling StopTransaction response", gun);
}

// Runs the gun's part at once on its own thread (an answer from its own
// list), else hands it to the gun thread.
int on_gun_thread(int gun, AnswerList from, const char* name, std::function<void(int)> work) {
  if (from == AnswerList::Gun) {
    if (!is_valid_gun(gun)) return -1;
    work(gun);
    return 0;
  }
  return post_gun_request(gun, name, std::move(work));
}

}  // namespace

int transaction_started(const StartTransactionAnswer& answer, AnswerList from) {
  return on_gun_thread(answer.gun, from, "StartTransaction answer",
                       [answer, from](int g) { apply_start_answer(g, answer, from); });
}

int transaction_stopped(const StopTransactionAnswer& answer, AnswerList from) {
  return on_gun_thread(answer.gun, from, "StopTransaction answer",
                       [answer](int g) { apply_stop_answer(g, answer); });
}

// --- other threads -------------------------------------------------------------

int request_resume_after_power_loss(int gun, const char* idTag) {
  if (!is_valid_gun(gun)) {
    LOGW("[resume_after_power_loss] invalid gun_id: %d", gun);
    return -1;
  }
  if (idTag == nullptr || idTag[0] == '\0') {
    LOGW("[resume_after_power_loss] gun %d missing idTag", gun);
    return -1;
  }
  const std::string tag = idTag;
  return post_gun_request(gun, "resume after power loss", [tag](int g) {
    OCPP_CONNECTOR_STATE* cs = gun_state(g);
    GunProcess* gp = gun_process(g);
    GunBoard* board = gun_board(g);
    if (cs == nullptr || gp == nullptr || board == nullptr) return;
    const uint32_t cp = board->cp_level();
    const auto s = static_cast<S>(cs->status);
    if (cp != kCp9 && cp != kCp6) {
      LOGW("[resume_after_power_loss] gun %d skip, cp=%u", g, cp);
      return;
    }
    if (transaction_open(*cs)) {
      LOGW("[resume_after_power_loss] gun %d skip, transaction already active", g);
      return;
    }
    if (s != S::Available && s != S::Preparing) {
      LOGW("[resume_after_power_loss] gun %d skip, status=%u", g, cs->status);
      return;
    }
    copy_text(cs->idTag, tag.c_str());
    cs->stopReason = static_cast<uint32_t>(StopReason::Reboot);
    cs->authorized = 0;
    cs->authSource = 0;
    cs->authTime = 0;
    cs->sessionStarted = 0;
    gp->powerLossResume = kResumeRequested;
    const uint8_t index = static_cast<uint8_t>(g - 1);
    GunEventClearBits(index, GunEventSession,
                      SESSION_CLOSED | SESSION_STOP_REQUEST | SESSION_AUTH_TIMEOUT | SESSION_CONTACTOR_ON |
                          SESSION_STARTING);
    GunEventClearBits(index, GunEventChargeCause, CAUSE_START_REMOTE | CAUSE_START_CARD);
    GunEventClearBits(index, GunEventFreeMode, FREEMODE_STARTED);
    LOGI("[resume_after_power_loss] gun %d queued predefined card auth, idTag=%s", g, masked_value(cs->idTag));
  });
}

int request_active_transactions_reset_stop(StopReason reason) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  on_each_gun("reset stop", [reason, asked](int g) {
    OCPP_CONNECTOR_STATE* cs = gun_state(g);
    GunProcess* gp = gun_process(g);
    GunTransaction* t = tx_of(g);
    if (cs == nullptr || gp == nullptr || t == nullptr) return;
    if (!transaction_open(*cs) || !in_session_status(cs->status)) return;
    // A session already asked goes on with its stop; asking again would
    // restart its wait in SuspendedEVSE or report its stop twice.
    const std::string start = cs->startTime[0] != '\0' ? std::string(cs->startTime)
                                                       : "#" + std::to_string(cs->transactionId);
    if (t->resetAskedStart == start) return;
    t->resetAskedStart = start;
    ++*asked;
    cs->stopReason = static_cast<uint32_t>(reason);
    gp->suspendTicks = 0;
    GunEventSetBits(static_cast<uint8_t>(g - 1), GunEventSession, SESSION_STOP_REQUEST);
    const auto s = static_cast<S>(cs->status);
    if (s == S::Charging || s == S::SuspendedEV) cs->status = static_cast<uint32_t>(S::SuspendedEVSE);
    if (s == S::Preparing) cs->status = static_cast<uint32_t>(S::Finishing);
    if (s == S::Finishing) {
      report_stop(g, *cs, gp, reason);
      gp->unlockPending = 1;
    }
    LOGI("[Reset] gun %d requested stop flow, reason=%d status=%u", g, static_cast<int>(reason), cs->status);
  });
  return asked->load();
}

int all_reset_stops_reported() {
  for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) {
    const OCPP_CONNECTOR_STATE cs = gun_state_snapshot(gun);
    if (!is_reset_reason(cs.stopReason)) continue;
    const GunTransaction& t = g_guns[static_cast<size_t>(gun - 1)];
    const auto s = static_cast<S>(cs.status);
    const uint16_t step = t.publishedStep.load();
    const bool stopped = (step == static_cast<uint16_t>(OrderStep::StopData) ||
                          step == static_cast<uint16_t>(OrderStep::StopReported)) &&
                         t.publishedStopReason.load() == cs.stopReason;
    const GunProcess* gp = gun_process(gun);
    const bool unlocked = gp == nullptr || gp->unlockPending.load() == 0;
    if ((s != S::Finishing && s != S::Available) || !stopped || !unlocked) return 0;
  }
  return 1;
}

int stop_all_active_transactions(StopReason reason) {
  // The offer withdrawn and the stop asked for.
  bool ok = on_each_gun("stop all", [reason](int g) {
    OCPP_CONNECTOR_STATE* cs = gun_state(g);
    GunBoard* board = gun_board(g);
    if (cs == nullptr || board == nullptr) return;
    if (!transaction_open(*cs) || !in_session_status(cs->status)) return;
    cs->stopReason = static_cast<uint32_t>(reason);
    board->set_duty(kDutyNoOffer);
    GunEventSetBits(static_cast<uint8_t>(g - 1), GunEventSession, SESSION_STOP_REQUEST);
  });
  // The EV leaves state C once the offer is gone; then the contactor opens.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto drawing = std::make_shared<std::atomic<int>>(0);
    ok = on_each_gun("stop all: EV state", [drawing](int g) {
      GunBoard* board = gun_board(g);
      if (board != nullptr && board->cp_level() == kCp6) ++*drawing;
    }) && ok;
    if (*drawing == 0 || std::chrono::steady_clock::now() >= deadline) break;
  }
  ok = on_each_gun("stop all: contactor", [](int g) {
    GunBoard* board = gun_board(g);
    if (board == nullptr) return;
    board->set_duty(kDutyNoOffer);
    // The gun's own flow would close it again while the EV stays in state C.
    hold_contactor_open(g);
    board->set_contactor(false);
    GunEventClearBits(static_cast<uint8_t>(g - 1), GunEventSession, SESSION_CONTACTOR_ON);
  }) && ok;
  // Only with the contactors open the stops are reported and stored (a
  // busy Orders.db may hold a write for its time-out); a gun whose own
  // flow has reported meanwhile has no open transaction left.
  ok = on_each_gun("stop all: report", [reason](int g) {
    OCPP_CONNECTOR_STATE* cs = gun_state(g);
    if (cs == nullptr || !transaction_open(*cs) || !in_session_status(cs->status)) return;
    report_stop(g, *cs, gun_process(g), reason);
  }, 5s) && ok;
  return ok ? 0 : -1;
}

int close_charges_cut_by_station_stop() {
  const std::optional<host::WallClock::time_point> stoppedAt = Contactor_StoppedAt();
  if (!stoppedAt) return 0;
  const bool ok = on_each_gun("station stop", [stoppedAt](int g) {
    OCPP_CONNECTOR_STATE* cs = gun_state(g);
    GunBoard* board = gun_board(g);
    GunTransaction* t = tx_of(g);
    if (cs == nullptr || board == nullptr || t == nullptr) return;
    if (board->contactor_trip() != ContactorTrip::Stopping) return;
    if (!transaction_open(*cs) || !in_session_status(cs->status)) return;
    // The moment the contactors opened.
    const TimeText stopTime = format_ocpp_timestamp(*stoppedAt);
    // No energy flows since then: a reading asked now holds all of it.
    const std::optional<uint32_t> reading =
        wait_fresh_meter_energy(g - 1, std::chrono::steady_clock::now() + kStopMeterWait);
    if (!reading) LOGW("gun %d: no fresh meter reading at the station's stop; its last one closes the order", g);
    close_order(g, *t, *cs, gun_process(g), StopReason::Reboot, stopTime, reading.value_or(energy_register(g)));
    LOGN("gun %d: the station's stop ended its charge at %s, %u Wh; the next start reports it", g, stopTime.c_str(),
         cs->meterStop);
  }, kStopMeterWait + 1000ms);
  return ok ? 0 : -1;
}

void reset_transactions() {
  for (GunTransaction& t : g_guns) {
    t.order = OrderRecord{};
    t.lastProgressSnapshotTime = 0;
    t.sessionStartEnergy = 0;
    t.publishedStep = 0;
    t.publishedStopReason = 0;
    t.stopPostponed = false;
    t.startCallId.clear();
    t.resetAskedStart.clear();
  }
}
