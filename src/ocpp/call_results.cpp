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

SeamSlot<CallResultSeams> g_seams("call results");

std::optional<std::string> optional_text(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

bool authorization_cache_enabled() {
  return ocpp_client_snapshot().DEFAULT_CONFIG.AuthorizationCacheEnabled != 0;
}

struct IdTagInfo {
  const char* status = nullptr;
  const char* parentIdTag = nullptr;
  const char* expiryDate = nullptr;
};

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
  record.orderNum = static_cast<uint32_t>(step.orderNum);
  set_order_text(record.cardId, step.cardId);
  set_order_text(record.startTime, step.startTime);
  set_order_text(record.endTime, step.endTime);
  record.meterStartValue = static_cast<uint32_t>(step.meterStartValue);
  record.meterEndValue = static_cast<uint32_t>(step.meterEndValue);
  record.stopReason = step.stopReason;
  record.payFlag = step.step == OrderStep::StopReported ? 1 : 0;
  order_queue_send(record);
}

// The gun of an answered CALL: its id's gun digit, when it names a gun of
// this station.
bool answer_gun(const ocpp_frame& sent, int& gun) {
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
  const cJSON* info = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo");
  if (!cJSON_IsObject(info)) {
    LOGI("[ERR] Missing 'idTagInfo' in the response");
    return -1;
  }
  IdTagInfo result = read_id_tag_info(info);
  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  const CallResultSeams& n = *seams;
  const char* idTag = sent.jsonPacket ? json_member_text(sent.jsonPacket.get(), "idTag") : nullptr;
  apply_id_tag_info(idTag, result);
  if (from == AnswerList::Station) {
    n.store_authorize_result(idTag, result.status, result.parentIdTag, result.expiryDate);
  } else {
    int gun = 0;
    if (!answer_gun(sent, gun) || idTag == nullptr || idTag[0] == '\0') {
      LOGW("Authorize answer %s names no gun or idTag: not applied", sent.messageID.c_str());
      return -1;
    }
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
    note_boot_retry(nullptr, false, "no payload");
    return -1;
  }
  const char* status = json_member_text(payload, "status");
  set_boot_pending(status != nullptr && std::string_view(status) == "Pending");
  if (status == nullptr || std::string_view(status) != "Accepted") {
    LOGD("[ERR] Invalid status: Expected 'Accepted', but got '%s'", status ? status : "NULL");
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

  if (host::set_station_time(std::chrono::time_point_cast<host::WallClock::duration>(*when)) != 0) {
    LOGE("stime: the clock was not set");
  } else {
    int result = host::run_command({"hwclock", "--systohc"});
    if (result != 0) LOGE("hwclock --systohc failed: %d", result);
  }

  ocpp_session_transition(OCPP_BOOTING, OCPP_UPLOAD_STARTS);

  uint32_t heartbeatInterval = 0;
  const cJSON* interval = cJSON_GetObjectItemCaseSensitive(payload, "interval");
  const bool taken = cJSON_IsNumber(interval) && interval->valuedouble >= 0 &&
                     interval->valuedouble <= kMaxIntervalSeconds;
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

std::optional<int32_t> usable_transaction_id(const cJSON* answerPayload) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(answerPayload, "transactionId");
  if (!cJSON_IsNumber(item)) return std::nullopt;
  const double id = item->valuedouble;
  if (!(id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max()) ||
      std::trunc(id) != id || id == 0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(id);
}

int sendStartTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  return take_start_transaction_answer(sent, answer, from) == StartAnswer::Refused ? -1 : 0;
}

StartAnswer take_start_transaction_answer(const ocpp_frame& sent, const ocpp_frame& answer, AnswerList from) {
  if (!sent.jsonPacket || !answer.jsonPacket) {
    LOGE("[sendStartTransactionReply] Input frame or JSON is null");
    return StartAnswer::Refused;
  }
  const cJSON* request = sent.jsonPacket.get();
  const cJSON* connectorId = cJSON_GetObjectItemCaseSensitive(request, "connectorId");
  const cJSON* idTag = cJSON_GetObjectItemCaseSensitive(request, "idTag");
  const cJSON* meterStart = cJSON_GetObjectItemCaseSensitive(request, "meterStart");
  const cJSON* timestamp = cJSON_GetObjectItemCaseSensitive(request, "timestamp");
  const cJSON* transactionId = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "transactionId");
  if (!connectorId || !idTag || !meterStart || !timestamp || !transactionId) {
    LOGE("[sendStartTransactionReply] JSON is missing required fields");
    return StartAnswer::Refused;
  }
  if (!cJSON_IsNumber(connectorId) || !cJSON_IsString(idTag) || !cJSON_IsNumber(meterStart) ||
      !cJSON_IsString(timestamp) || !cJSON_IsNumber(transactionId)) {
    LOGE("[sendStartTransactionReply] JSON field type is invalid");
    return StartAnswer::Refused;
  }
  int gun = 0;
  if (!answer_gun(sent, gun)) {
    LOGE("[sendStartTransactionReply] Invalid gun_id: %d", gun);
    return StartAnswer::Refused;
  }
  const std::optional<int32_t> usableId = usable_transaction_id(answer.jsonPacket.get());
  if (!usableId) {
    LOGW("gun %d: StartTransaction %s of the charge %s answered with transactionId %.17g, which names no "
         "transaction: nothing bound",
         gun, sent.messageID.c_str(), charge_label(idTag->valuestring, timestamp->valuestring).c_str(),
         transactionId->valuedouble);
    return StartAnswer::Refused;
  }

  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  const CallResultSeams& n = *seams;
  IdTagInfo info = read_id_tag_info(cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo"));
  const int authResult = info.status != nullptr ? apply_id_tag_info(idTag->valuestring, info) : -1;

  AnsweredOrderStep step;
  step.step = OrderStep::TransactionId;
  step.gunNum = static_cast<uint8_t>(gun);
  step.orderNum = *usableId;
  step.meterStartValue = meterStart->valueint;
  step.cardId = order_text(idTag->valuestring);
  step.startTime = order_text(timestamp->valuestring);

  // One id per charge: any other the central system hands out is closed.
  const OrderKey charge{step.gunNum, step.cardId, step.startTime, static_cast<uint32_t>(step.meterStartValue), 0};
  const uint32_t id = static_cast<uint32_t>(step.orderNum);
  const ChargeIdResult binding = bind_charge_id(charge, id);
  if (binding.binding == ChargeIdBinding::Same) {
    LOGD("gun %d: transactionId %u for the charge %s again", gun, id,
         charge_label(idTag->valuestring, timestamp->valuestring).c_str());
    return StartAnswer::Again;
  }
  if (binding.binding == ChargeIdBinding::Other) {
    LOGW("gun %d: transactionId %u for the charge %s, which has transactionId %u already: closed with a "
         "StopTransaction of no energy",
         gun, id, charge_label(idTag->valuestring, timestamp->valuestring).c_str(), binding.boundId);
    close_extra_transaction_id(charge, id);
    return StartAnswer::Extra;
  }
  post_order_step(step);

  StartTransactionAnswer started;
  started.gun = gun;
  started.callId = sent.messageID;
  started.idTag = idTag->valuestring;
  started.startTime = timestamp->valuestring;
  started.meterStart = meterStart->valueint;
  started.transactionId = *usableId;
  started.status = info.status != nullptr ? info.status : "";
  if (n.transaction_started(started, from) != 0) {
    LOGW("[sendStartTransactionReply] gun %d did not take transactionId %d", gun, started.transactionId);
  }
  // The gun's part logs the answer's one INFO line.
  LOGD("[sendStartTransactionReply] 处理完成: gun_id=%d, transactionId=%d, cardId=%s, authResult=%d", gun,
       step.orderNum, masked_value(step.cardId.c_str()), authResult);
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
  step.endTime = order_text(json_member_text(request, "timestamp"));
  const char* idTag = json_member_text(request, "idTag");
  step.cardId = order_text(idTag);
  const cJSON* meterStop = cJSON_GetObjectItemCaseSensitive(request, "meterStop");
  if (cJSON_IsNumber(meterStop)) step.meterEndValue = meterStop->valueint;
  const char* reason = json_member_text(request, "reason");
  step.stopReason = reason == nullptr ? 0 : static_cast<uint16_t>(getStopReasonIndex(reason));

  const std::shared_ptr<const CallResultSeams> seams = g_seams.get();
  const CallResultSeams& n = *seams;
  const cJSON* infoItem = cJSON_GetObjectItemCaseSensitive(answer.jsonPacket.get(), "idTagInfo");
  if (cJSON_IsObject(infoItem)) {
    const IdTagInfo info = read_id_tag_info(infoItem);
    LOGD("Gun %d received StopTransaction response, status: %s", gun, info.status ? info.status : "NULL");
    apply_id_tag_info(idTag, info);
  }
  post_order_step(step);
  // A gun's own stop may settle an order the upload held for it.
  if (from == AnswerList::Gun) note_stop_answered(gun, static_cast<uint32_t>(step.orderNum), step.endTime);
  StopTransactionAnswer stopped;
  stopped.gun = gun;
  stopped.transactionId = step.orderNum;
  stopped.idTag = idTag != nullptr ? idTag : "";
  stopped.endTime = step.endTime;
  n.transaction_stopped(stopped, from);
  LOGI("[INFO] StopTransaction processed: gun_id=%d, orderNum=%d", gun, step.orderNum);
  return 0;
}

int ocpp_handle_authorize_status(const char* status, const char* idTag, bool cache, const char* parentIdTag,
                                 const char* expiryDate) {
  const int index = getAuthorizationStatusIndex(status);
  const bool cacheable = index >= static_cast<int>(AuthorizationStatus::Accepted) &&
                         index <= static_cast<int>(AuthorizationStatus::Invalid);
  if (cache && cacheable && idTag != nullptr && idTag[0] != '\0' && authorization_cache_enabled()) {
    station_auth_cache().put(idTag, status, optional_text(parentIdTag), optional_text(expiryDate));
  }
  return index;
}
