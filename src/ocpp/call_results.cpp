/*
 * Answers to the tracked CALLs go to one of four handlers, chosen by the sent CALL's action. Each
 * handler reads members from both the sent CALL and the answer and runs any idTagInfo through
 * ocpp_handle_authorize_status, which may cache it. It posts order steps to the storage queue
 * without waiting, then hands the flow's or gun's part on through the seams held in g_seams.
 * StartTransaction answers are first classified (start_answer_kind), then bound once per charge
 * through charge_ids.h, so repeats and extra ids never reach the gun. The seams must be wired
 * before any answer arrives, since every handler that uses them dereferences g_seams.get() without
 * a check.
 */
#include "ocpp/call_results.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/iso8601_time.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "host/command_runner.h"
#include "host/wall_clock.h"
#include "ocpp/charge_ids.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_id.h"
#include "ocpp/order_upload.h"
#include "ocpp/resend_list.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/time_text.h"
#include "storage/auth_cache_store.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"

namespace {

// Handlers take a shared_ptr copy for the length of one answer, so seams wired again between runs
// stay alive until that answer is done.
SeamSlot<CallResultSeams> g_seams("call results");

// Keeps a missing member apart from an empty text when the cache stores parentIdTag and
// expiryDate.
std::optional<std::string> optional_text(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Read from the configuration snapshot on every call, so a changed AuthorizationCacheEnabled
// applies to the next answer.
bool authorization_cache_enabled() {
  return ocpp_client_snapshot().DEFAULT_CONFIG.AuthorizationCacheEnabled != 0;
}

// Each member is nullptr when the idTagInfo is not an object; otherwise it is what
// json_member_text gives for that member.
struct IdTagInfo {
  const char* status = nullptr;
  const char* parentIdTag = nullptr;
  const char* expiryDate = nullptr;
};

// A missing idTagInfo (nullptr) fails cJSON_IsObject as well, so callers see "no status" rather
// than an error.
IdTagInfo read_id_tag_info(const cJSON* info) {
  IdTagInfo result;
  if (!cJSON_IsObject(info)) return result;
  result.status = json_member_text(info, "status");
  result.parentIdTag = json_member_text(info, "parentIdTag");
  result.expiryDate = json_member_text(info, "expiryDate");
  return result;
}

// Hands the step to the storage writer without waiting.
void post_order_step(const AnsweredOrderStep& step) {
  OrderRecord record;
  record.step = static_cast<uint8_t>(step.step);
  record.gunNum = step.gunNum;
  record.orderNum = step.orderNum;
  set_order_text(record.cardId, step.cardId);
  set_order_text(record.startTime, step.startTime);
  set_order_text(record.endTime, step.endTime);
  // The casts to uint32_t keep the bit pattern, so a negative meter value is stored as its
  // unsigned wrap-around.
  record.meterStartValue = static_cast<uint32_t>(step.meterStartValue);
  record.meterEndValue = static_cast<uint32_t>(step.meterEndValue);
  record.stopReason = step.stopReason;
  // Only a reported stop is marked paid; TransactionId and Refused steps post 0.
  record.payFlag = step.step == OrderStep::StopReported ? 1 : 0;
  order_queue_send(record);
}

// The gun of an answered CALL: its id's gun digit, when it names a gun of
// this station.
bool answer_gun(const ocpp_frame& sent, int& gun) {
  // The gun is written even when invalid, so callers can log the rejected number.
  gun = get_gun_id_from_message_id(sent.messageID);
  return is_valid_gun(gun);
}

// Every idTagInfo of an answer goes through here.
int apply_id_tag_info(const char* idTag, const IdTagInfo& info) {
  return ocpp_handle_authorize_status(info.status, idTag, true, info.parentIdTag, info.expiryDate);
}

// Seconds a refused log-in waits before the next BootNotification, and why
// it was refused.
void note_boot_retry(const cJSON* payload, bool useAnswerInterval, std::string why) {
  // The retry interval is the default. The answer's interval is taken only when the caller allows
  // it and it is a number in 1..kMaxIntervalSeconds. For example, Pending with interval 300 waits
  // 300 s, interval 0 falls back to the retry interval, and 2.7 is truncated to 2.
  uint32_t delay = transaction_retry_interval();
  const cJSON* interval = payload ? cJSON_GetObjectItemCaseSensitive(payload, "interval") : nullptr;
  if (useAnswerInterval && cJSON_IsNumber(interval) && interval->valuedouble >= 1 &&
      interval->valuedouble <= kMaxIntervalSeconds) {
    delay = static_cast<uint32_t>(interval->valuedouble);
  }
  set_boot_retry_delay(delay, std::move(why));
}

}  // namespace

void wire_call_results(CallResultSeams seams) {
  g_seams.wire(std::move(seams));
}

int dispatchOcppCallResult(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  // A CALL with no action (nothing to match on) is ignored, like an unknown action, and gives 0.
  if (!sent.action) return 0;
  const std::string& action = *sent.action;
  if (action == "Authorize") return sendAuthorizeReply(sent, answer, from);
  if (action == "BootNotification") return sendBootNotificationReply(sent, answer);
  if (action == "StartTransaction") return sendStartTransactionReply(sent, answer, from);
  if (action == "StopTransaction") return sendStopTransactionReply(sent, answer, from);
  return 0;
}

int sendAuthorizeReply(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  LOGI("Querying authorization service");
  if (!answer.jsonPacket) {
    LOGI("[ERR] Invalid frame or jsonPacket is NULL");
    return -1;
  }
  // Without an idTagInfo object the handler stops before caching or calling any seam.
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo");
  if (!cJSON_IsObject(info)) {
    LOGI("[ERR] Missing 'idTagInfo' in the response");
    return -1;
  }
  IdTagInfo result = read_id_tag_info(info);
  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  const CallResultSeams& n = *seams;
  // The idTag comes from the sent CALL, since the Authorize answer does not repeat it.
  const char* idTag = sent.jsonPacket ? json_member_text(sent.jsonPacket.get(), "idTag") : nullptr;
  // Caching happens for both lists before the list check. Its index result is not used here.
  apply_id_tag_info(idTag, result);
  if (from == AnswerList::Station) {
    // The pointers are passed as they are, each possibly nullptr, and are valid only during this
    // call.
    n.store_authorize_result(idTag, result.status, result.parentIdTag, result.expiryDate);
  } else {
    int gun = 0;
    // The gun branch needs both a valid gun digit and a non-empty idTag. The cache was already
    // updated even when this check refuses the answer.
    if (!answer_gun(sent, gun) || idTag == nullptr || idTag[0] == '\0') {
      LOGW("Authorize answer %s names no gun or idTag: not applied", sent.messageID.c_str());
      return -1;
    }
    // A missing status reaches the gun as "" rather than nullptr.
    n.remote_start_authorized(gun, idTag, result.status != nullptr ? result.status : "");
  }
  LOGI("sendAuthorizeReply end");
  return 0;
}

// A refusal's lines are traces: the session logs the refusal once, with
// why (note_boot_retry), when it schedules the next BootNotification.
int sendBootNotificationReply(const ocpp_frame&, const ocpp_frame& answer) {
  LOGD("BootNotification answer received");
  const cJSON* payload = answer.jsonPacket.get();
  if (payload == nullptr) {
    LOGD("[ERR] Invalid frame or jsonPacket is NULL");
    // With no payload there is no interval to read, so the retry interval applies.
    note_boot_retry(nullptr, false, "no payload");
    return -1;
  }
  const char* status = json_member_text(payload, "status");
  // The flag is set before the Accepted check, so Accepted, Rejected or a missing status all clear
  // it.
  set_boot_pending(status != nullptr && std::string_view(status) == "Pending");
  if (status == nullptr || std::string_view(status) != "Accepted") {
    LOGD("[ERR] Invalid status: Expected 'Accepted', but got '%s'", status ? status : "NULL");
    // Only a non-Accepted status lets the answer's interval pick the delay. The later failures
    // below use the retry interval.
    note_boot_retry(payload, true, std::string("status ") + (status ? status : "NULL"));
    return -1;
  }
  const char* currentTime = json_member_text(payload, "currentTime");
  if (currentTime == nullptr) {
    LOGD("[ERR] Invalid or missing 'currentTime' field");
    note_boot_retry(payload, false, "no currentTime");
    return -1;
  }
  // Read as every other date of the central system, so they agree; the
  // fraction of a second is kept.
  const std::optional<Iso8601Instant> when = parse_iso8601_instant(currentTime);
  if (!when) {
    LOGD("[ERR] Invalid time format: strptime failed");
    note_boot_retry(payload, false, "currentTime unreadable");
    return -1;
  }

  // A failed clock set skips the hardware-clock copy, but the session still moves on below.
  if (host::set_station_time(std::chrono::time_point_cast<host::WallClock::duration>(*when)) != 0) {
    LOGE("stime: the clock was not set");
  } else {
    int result = host::run_command({"hwclock", "--systohc"});
    if (result != 0) LOGE("hwclock --systohc failed: %d", result);
  }

  // This runs only after the status, currentTime and time parse have all passed; any earlier
  // return leaves the session in OCPP_BOOTING.
  ocpp_session_transition(OCPP_BOOTING, OCPP_UPLOAD_STARTS);

  uint32_t heartbeatInterval = 0;
  const cJSON* interval = cJSON_GetObjectItemCaseSensitive(payload, "interval");
  // Unlike the retry delay, 0 is accepted here as a HeartbeatInterval.
  const bool taken = cJSON_IsNumber(interval) && interval->valuedouble >= 0 &&
                     interval->valuedouble <= kMaxIntervalSeconds;
  // The warning appears only when an interval is present but refused; a missing one keeps the
  // configured value silently.
  if (!taken && interval != nullptr) {
    LOGW("BootNotification interval outside 0..%lld refused, HeartbeatInterval kept",
         static_cast<long long>(kMaxIntervalSeconds));
  }
  // The central system's interval is used, not saved.
  change_configuration_unsaved([&](ConfigRecords& c) {
    if (taken) c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = static_cast<uint32_t>(interval->valuedouble);
    heartbeatInterval = c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval;
  });
  LOGD("OCPP_Client.DEFAULT_CONFIG.HeartbeatInterval%d", static_cast<int>(heartbeatInterval));
  return 0;
}

// Returns nullopt for anything other than a JSON number.
std::optional<int32_t> usable_transaction_id(const cJSON* answerPayload) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(answerPayload, "transactionId");
  if (!cJSON_IsNumber(item)) return std::nullopt;
  const double id = item->valuedouble;
  // The range test is written negated, so NaN, which fails both comparisons, is refused. For
  // example, 12.0 gives 12, while 12.5, 0 and 3e9 all give nullopt.
  if (!(id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max()) ||
      std::trunc(id) != id || id == 0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(id);
}

StartAnswerKind start_answer_kind(const cJSON* answerPayload) {
  // A usable id wins even when the idTagInfo refuses the card. Only an answer without one is
  // looked at for a refusal.
  if (usable_transaction_id(answerPayload)) return StartAnswerKind::Transaction;
  const IdTagInfo info = read_id_tag_info(cJSON_GetObjectItemCaseSensitive(answerPayload, "idTagInfo"));
  // An Accepted status, or none, with no usable id gives Unusable.
  if (info.status != nullptr && std::string_view(info.status) != "Accepted") return StartAnswerKind::Refusal;
  return StartAnswerKind::Unusable;
}

int sendStartTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  // Again, Extra and Refused all count as taken answers (0); only Unusable makes the CALL's
  // attempt fail.
  return take_start_transaction_answer(sent, answer, from) == StartAnswer::Unusable ? -1 : 0;
}

namespace {

// The sent StartTransaction's members an answer is taken with.
struct StartCall {
  // idTag and timestamp point at cJSON valuestrings in the sent CALL, so a StartCall must not
  // outlive that frame.
  int gun = 0;
  const char* idTag = nullptr;
  const char* timestamp = nullptr;
  int32_t meterStart = 0;
  OrderKey charge;  // the charge's row key
};

std::optional<StartCall> read_start_call(const ocpp_frame& sent, const ocpp_frame& answer) {
  if (!sent.jsonPacket || !answer.jsonPacket) {
    LOGE("[sendStartTransactionReply] Input frame or JSON is null");
    return std::nullopt;
  }
  const cJSON* request = sent.jsonPacket.get();
  const cJSON* connectorId = cJSON_GetObjectItemCaseSensitive(request, "connectorId");
  const cJSON* idTag = cJSON_GetObjectItemCaseSensitive(request, "idTag");
  const cJSON* meterStart = cJSON_GetObjectItemCaseSensitive(request, "meterStart");
  const cJSON* timestamp = cJSON_GetObjectItemCaseSensitive(request, "timestamp");
  const cJSON* transactionId = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "transactionId");
  // The answer's transactionId must be present and numeric here. Because this check runs before
  // start_answer_kind, an answer that lacks it is Unusable even if its idTagInfo refuses the card.
  if (!connectorId || !idTag || !meterStart || !timestamp || !transactionId) {
    LOGE("[sendStartTransactionReply] JSON is missing required fields");
    return std::nullopt;
  }
  if (!cJSON_IsNumber(connectorId) || !cJSON_IsString(idTag) || !cJSON_IsNumber(meterStart) ||
      !cJSON_IsString(timestamp) || !cJSON_IsNumber(transactionId)) {
    LOGE("[sendStartTransactionReply] JSON field type is invalid");
    return std::nullopt;
  }
  StartCall call;
  if (!answer_gun(sent, call.gun)) {
    LOGE("[sendStartTransactionReply] Invalid gun_id: %d", call.gun);
    return std::nullopt;
  }
  call.idTag = idTag->valuestring;
  call.timestamp = timestamp->valuestring;
  call.meterStart = meterStart->valueint;
  // The key's texts are cut by order_text to kOrderTextLimit, matching how the store keeps them,
  // so lookups find the stored row. The last field is 0.
  call.charge = OrderKey{static_cast<uint8_t>(call.gun), order_text(call.idTag), order_text(call.timestamp),
                         static_cast<uint32_t>(call.meterStart), 0};
  return call;
}

StartTransactionAnswer gun_part(const ocpp_frame& sent, const StartCall& call, int32_t transactionId,
                                const IdTagInfo& info) {
  StartTransactionAnswer part;
  part.gun = call.gun;
  part.callId = sent.messageID;
  part.idTag = call.idTag;
  part.startTime = call.timestamp;
  part.meterStart = call.meterStart;
  part.transactionId = transactionId;
  // A missing status reaches the gun as "".
  part.status = info.status != nullptr ? info.status : "";
  return part;
}

// The central system refused the charge and handed out no transaction:
// nothing is left to report of it. Its order is settled; its gun stops it
// as StopTransactionOnInvalidId says and sends no stop.
StartAnswer take_refusal(const ocpp_frame& sent, const ocpp_frame& answer, const StartCall& call,
                         const IdTagInfo& info, AnswerList from) {
  const std::string charge = charge_label(call.idTag, call.timestamp);
  // refuse_charge decides whether this is the first outcome for the charge. Only First goes on to
  // settle the order and tell the gun.
  const ChargeIdResult outcome = refuse_charge(call.charge);
  if (outcome.binding != ChargeIdBinding::First) {
    LOGD("gun %d: StartTransaction %s of the charge %s refused again: %s", call.gun, sent.messageID.c_str(),
         charge.c_str(),
         outcome.binding == ChargeIdBinding::Same ? "it is settled already" : "it has a transactionId already");
    return StartAnswer::Again;
  }
  // read_start_call required a numeric transactionId, so `id` is non-null here.
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "transactionId");
  LOGW("gun %d: StartTransaction %s of the charge %s refused (%s) without a transaction (transactionId %.17g): "
       "the charge is settled, none of its messages goes again",
       call.gun, sent.messageID.c_str(), charge.c_str(), info.status, id->valuedouble);
  // A Refused step carries no orderNum (0) and no endTime; the store finds the order by gun, card,
  // start time and meter start.
  AnsweredOrderStep step;
  step.step = OrderStep::Refused;
  step.gunNum = static_cast<uint8_t>(call.gun);
  step.meterStartValue = call.meterStart;
  step.cardId = call.charge.cardId;
  step.startTime = call.charge.startTime;
  post_order_step(step);
  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  // transactionId 0 tells the gun that the charge was refused without a transaction.
  if (seams->transaction_started(gun_part(sent, call, 0, info), from) != 0) {
    LOGW("[sendStartTransactionReply] gun %d did not take the refusal of the charge %s", call.gun, charge.c_str());
  }
  return StartAnswer::Refused;
}

}  // namespace

StartAnswer take_start_transaction_answer(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  const std::optional<StartCall> call = read_start_call(sent, answer);
  if (!call) return StartAnswer::Unusable;
  const int gun = call->gun;
  const StartAnswerKind kind = start_answer_kind(answer.jsonPacket.get());
  // Unusable returns before the idTagInfo is read, so nothing is cached for it.
  if (kind == StartAnswerKind::Unusable) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "transactionId");
    LOGW("gun %d: StartTransaction %s of the charge %s answered with transactionId %.17g, which names no "
         "transaction: nothing bound",
         gun, sent.messageID.c_str(), charge_label(call->idTag, call->timestamp).c_str(), id->valuedouble);
    return StartAnswer::Unusable;
  }
  const IdTagInfo info = read_id_tag_info(cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo"));
  // authResult is -1 when there is no status, and is used only in the debug line. The idTagInfo is
  // cached before the refusal branch, so a refusal's status is cached too.
  const int authResult = info.status != nullptr ? apply_id_tag_info(call->idTag, info) : -1;
  if (kind == StartAnswerKind::Refusal) return take_refusal(sent, answer, *call, info, from);

  // Safe to dereference: kind Transaction means usable_transaction_id gave a value.
  const int32_t id = *usable_transaction_id(answer.jsonPacket.get());
  // One id per charge: any other the central system hands out is closed.
  const ChargeIdResult binding = bind_charge_id(call->charge, id);
  const std::string charge = charge_label(call->idTag, call->timestamp);
  // Same means this id is already bound to the charge, so nothing is posted and the gun is not
  // told again.
  if (binding.binding == ChargeIdBinding::Same) {
    LOGD("gun %d: transactionId %d for the charge %s again", gun, static_cast<int>(id), charge.c_str());
    return StartAnswer::Again;
  }
  if (binding.binding == ChargeIdBinding::Other) {
    // A bound id of 0 marks a charge that was settled earlier by a refusal.
    if (binding.boundId == 0) {
      LOGW("gun %d: transactionId %d for the charge %s, which was refused without a transaction: closed with a "
           "StopTransaction of no energy",
           gun, static_cast<int>(id), charge.c_str());
    } else {
      LOGW("gun %d: transactionId %d for the charge %s, which has transactionId %d already: closed with a "
           "StopTransaction of no energy",
           gun, static_cast<int>(id), charge.c_str(), static_cast<int>(binding.boundId));
    }
    close_extra_transaction_id(call->charge, id);
    return StartAnswer::Extra;
  }
  // Only a first binding reaches this point. The order step is posted before the gun learns the
  // id.
  AnsweredOrderStep step;
  step.step = OrderStep::TransactionId;
  step.gunNum = static_cast<uint8_t>(gun);
  step.orderNum = id;
  step.meterStartValue = call->meterStart;
  step.cardId = call->charge.cardId;
  step.startTime = call->charge.startTime;
  post_order_step(step);

  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  if (seams->transaction_started(gun_part(sent, *call, id, info), from) != 0) {
    LOGW("[sendStartTransactionReply] gun %d did not take transactionId %d", gun, static_cast<int>(id));
  }
  // The gun's part logs the answer's one INFO line.
  LOGD("[sendStartTransactionReply] 处理完成: gun_id=%d, transactionId=%d, cardId=%s, authResult=%d", gun,
       static_cast<int>(id), masked_value(step.cardId.c_str()), authResult);
  return StartAnswer::Bound;
}

int sendStopTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  if (!sent.jsonPacket) {
    LOGE("[ERR] Invalid last_frame or last_frame->jsonPacket is NULL");
    return -1;
  }
  if (!answer.jsonPacket) {
    LOGE("[ERR] Invalid frame or frame->jsonPacket is NULL");
    return -1;
  }
  const cJSON* request = sent.jsonPacket.get();
  // The transactionId is taken from the sent CALL, since the StopTransaction answer does not carry
  // one.
  const cJSON* transactionId = cJSON_GetObjectItemCaseSensitive(request, "transactionId");
  if (!cJSON_IsNumber(transactionId)) {
    LOGE("[ERR] Missing transactionId in StopTransaction");
    return -1;
  }
  int gun = 0;
  if (!answer_gun(sent, gun)) {
    LOGE("[ERR] Invalid gun_id parsed from messageID: %d", gun);
    return -1;
  }

  AnsweredOrderStep step;
  step.step = OrderStep::StopReported;
  step.gunNum = static_cast<uint8_t>(gun);
  step.orderNum = transactionId->valueint;
  // A missing timestamp or idTag becomes "" through order_text.
  step.endTime = order_text(json_member_text(request, "timestamp"));
  const char* idTag = json_member_text(request, "idTag");
  step.cardId = order_text(idTag);
  const cJSON* meterStop = cJSON_GetObjectItemCaseSensitive(request, "meterStop");
  if (cJSON_IsNumber(meterStop)) step.meterEndValue = meterStop->valueint;
  const char* reason = json_member_text(request, "reason");
  // A missing reason gives 0. Casting an index of -1 to uint16_t gives 0xFFFF.
  step.stopReason = reason == nullptr ? 0 : static_cast<uint16_t>(getStopReasonIndex(reason));

  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  const CallResultSeams& n = *seams;
  const cJSON* infoItem = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo");
  // An idTagInfo is optional in a StopTransaction answer; without one the stop is still settled.
  if (cJSON_IsObject(infoItem)) {
    const IdTagInfo info = read_id_tag_info(infoItem);
    LOGD("Gun %d received StopTransaction response, status: %s", gun, info.status ? info.status : "NULL");
    apply_id_tag_info(idTag, info);
  }
  // The step is posted whatever status the answer gave.
  post_order_step(step);
  StopTransactionAnswer stopped;
  stopped.gun = gun;
  stopped.transactionId = step.orderNum;
  stopped.idTag = idTag != nullptr ? idTag : "";
  stopped.endTime = step.endTime;
  // The gun's return value is not checked; the handler gives 0 once it gets here.
  n.transaction_stopped(stopped, from);
  LOGI("[INFO] StopTransaction processed: gun_id=%d, orderNum=%d", gun, step.orderNum);
  return 0;
}

int ocpp_handle_authorize_status(const char* status, const char* idTag, bool cache, const char* parentIdTag,
                                 const char* expiryDate) {
  const int index = getAuthorizationStatusIndex(status);
  // Only indexes Accepted through Invalid can be cached. ConcurrentTx and -1 (unknown text) are
  // never cached, but their index is still returned.
  const bool cacheable = index >= static_cast<int>(AuthorizationStatus::Accepted) &&
                         index <= static_cast<int>(AuthorizationStatus::Invalid);
  if (cache && cacheable && idTag != nullptr && idTag[0] != '\0' && authorization_cache_enabled()) {
    station_auth_cache().put(idTag, status, optional_text(parentIdTag), optional_text(expiryDate));
  }
  return index;
}
