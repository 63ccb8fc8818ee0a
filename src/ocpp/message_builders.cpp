/*
 * Builds the CALL frames the station sends and the CALLRESULT and CALLERROR frames that answer the
 * central system. Each CALL builder checks its own arguments first (status tables, clock, gun) and
 * then hands build_call a lambda that fills the payload. build_call allocates the frame, sets its
 * id and action, and logs with the builder's FailureTexts when any step fails. The answer builders
 * share answer_frame, which copies the request's messageID and connection. Payload trees move
 * through JsonPtr, so a frame that is not returned releases whatever it had taken.
 */
#include "ocpp/message_builders.h"

#include <cstdio>
#include <new>
#include <utility>

#include "core/logger.h"
#include "ocpp/message_id.h"
#include "ocpp/time_text.h"

namespace {

// What a builder logs (level 1, under its own name) when it fails.
struct FailureTexts {
  const char* builder;    // the builder's name, shown as the log line's function
  const char* noMemory;   // frame, id or action text could not be allocated
  const char* noPayload;  // the payload object could not be built
};

void log_failure(const char* builder, const char* message) {
  // The builder's name is passed as the function field, so the log line names the public builder
  // and not this helper.
  log_write(LOG_ERR, __FILE__, builder, __LINE__, "%s", message);
}

// A CALL frame for the gun with the action and a payload object that fill
// completes (fill returns false when cJSON fails). nullptr after logging on
// any failure; whatever was built is released.
template <typename Fill>
OcppFramePtr build_call(uint8_t gun, const char* action, const FailureTexts& texts,
                        Fill&& fill) noexcept {
  // Covers every allocation that throws here: the frame, the generated id and the action text.
  try {
    auto frame = std::make_unique<ocpp_frame>();
    frame->messageCode = OCPP_CALL;
    frame->messageID = generate_message_uuid(gun);
    frame->action = action;
    JsonPtr payload(cJSON_CreateObject());
    // The payload stays in its own JsonPtr until it is filled. On a false fill, the partly built
    // object and the frame are both released on return.
    if (!payload || !fill(payload.get())) {
      log_failure(texts.builder, texts.noPayload);
      return nullptr;
    }
    frame->jsonPacket = std::move(payload);
    return frame;
  } catch (const std::bad_alloc&) {
    log_failure(texts.builder, texts.noMemory);
    return nullptr;
  }
}

// Adds a text; a missing text leaves the key out.
bool add_text(cJSON* object, const char* key, const char* text) {
  // True for a missing text, so a builder's && chain goes on with the key left out; false only
  // when cJSON fails to add it.
  return text == nullptr || cJSON_AddStringToObject(object, key, text) != nullptr;
}

bool add_int(cJSON* object, const char* key, int32_t value) {
  return cJSON_AddNumberToObject(object, key, value) != nullptr;
}

// Adds a tree that the caller handed over; a missing tree leaves the key out.
bool add_tree(cJSON* object, const char* key, JsonPtr& tree) {
  // The tree leaves the caller's JsonPtr only here. If build_call fails before the fill, the tree
  // stays with the builder's parameter and is released when the builder returns.
  return !tree || json_add(object, key, std::move(tree));
}

// The current timestamp when none is given (empty when the clock cannot
// be read); an empty text with nothing to do otherwise.
TimeText now_unless_given(const char* given) {
  // With a timestamp given, no clock is read and the result is empty. Callers therefore test
  // timestamp == nullptr && now.empty() to tell a clock failure apart from a given text.
  return given == nullptr ? get_ocpp_timestamp() : TimeText{};
}

}  // namespace

OcppFramePtr generateOCPPHeartbeat(uint8_t gun) {
  static constexpr FailureTexts kTexts{__func__, "Failed to allocate memory for heartbeat frame",
                                       "Failed to allocate memory for heartbeat frame"};
  // Heartbeat has an empty payload, so the fill always succeeds and only allocation can fail.
  return build_call(gun, "Heartbeat", kTexts, [](cJSON*) { return true; });
}

OcppFramePtr generateOCPPBootNotification(uint8_t gun, const BootNotificationFields& fields) {
  static constexpr FailureTexts kTexts{__func__,
                                       "Failed to allocate memory for BootNotification frame",
                                       "Failed to create JSON object"};
  // Fields left nullptr, such as iccid and imsi on a station that is not 4G, are left out of the
  // payload.
  return build_call(gun, "BootNotification", kTexts, [&fields](cJSON* payload) {
    return add_text(payload, "chargePointVendor", fields.chargePointVendor) &&
           add_text(payload, "chargePointModel", fields.chargePointModel) &&
           add_text(payload, "chargePointSerialNumber", fields.chargePointSerialNumber) &&
           add_text(payload, "firmwareVersion", fields.firmwareVersion) &&
           add_text(payload, "iccid", fields.iccid) && add_text(payload, "imsi", fields.imsi) &&
           add_text(payload, "meterType", fields.meterType) &&
           add_text(payload, "meterSerialNumber", fields.meterSerialNumber);
  });
}

OcppFramePtr generateOCPPAuthorizeMessage(uint8_t gun, const char* idTag) {
  static constexpr FailureTexts kTexts{__func__, "Failed to allocate memory for Authorize frame",
                                       "Failed to create JSON object"};
  OcppFramePtr frame = build_call(gun, "Authorize", kTexts, [idTag](cJSON* payload) {
    return add_text(payload, "idTag", idTag);
  });
  // The frame is logged only when it was built. A nullopt from generateOCPPLogString prints as
  // NULL.
  if (frame) {
    const std::optional<std::string> printed = generateOCPPLogString(*frame);
    LOGI("[generateOCPPAuthorizeMessage] Generated Authorize OCPP data: %s",
         printed ? printed->c_str() : "NULL");
  }
  return frame;
}

OcppFramePtr generateOCPPStatusNotification(uint8_t gun, int32_t connectorId,
                                            ChargePointStatus status,
                                            ChargePointErrorCode errorCode) {
  static constexpr FailureTexts kTexts{__func__,
                                       "Failed to allocate memory for status notification frame",
                                       "Failed to create JSON object"};
  // The status is checked before any allocation: a status without text returns nullptr without
  // calling build_call.
  const char* statusText = charge_point_status_text(status);
  if (statusText == nullptr) {
    LOGE("No ChargePointStatus text for index %d: nothing sent", static_cast<int>(status));
    return nullptr;
  }
  const char* errorText = charge_point_error_code_text(errorCode);
  if (errorText == nullptr) {
    // Unlike an unknown status, an unknown errorCode does not stop the message: it is replaced and
    // the notification is still built.
    LOGW("Unknown ChargePointErrorCode index %d sent as OtherError", static_cast<int>(errorCode));
    errorText = charge_point_error_code_text(ChargePointErrorCode::OtherError);
  }
  // The timestamp is read once before building, so a clock failure returns nullptr without
  // allocating a frame.
  const TimeText now = get_ocpp_timestamp();
  if (now.empty()) {
    LOGE("Failed to get current timestamp");
    return nullptr;
  }
  // info, vendorId and vendorErrorCode are always sent as empty strings, not left out.
  return build_call(gun, "StatusNotification", kTexts, [&](cJSON* payload) {
    return add_int(payload, "connectorId", connectorId) &&
           add_text(payload, "status", statusText) && add_text(payload, "errorCode", errorText) &&
           add_text(payload, "timestamp", now.c_str()) && add_text(payload, "info", "") &&
           add_text(payload, "vendorId", "") && add_text(payload, "vendorErrorCode", "");
  });
}

OcppFramePtr generateOCPPStartTransaction(uint8_t gun, int32_t connectorId, const char* idTag,
                                          int32_t meterStart, int32_t reservationId,
                                          const char* timestamp) {
  static constexpr FailureTexts kTexts{__func__,
                                       "Failed to allocate memory for StartTransaction frame",
                                       "Failed to create JSON object"};
  const TimeText now = now_unless_given(timestamp);
  if (timestamp == nullptr && now.empty()) {
    LOGE("Failed to get current timestamp");
    return nullptr;
  }
  // when may point into now's buffer, which outlives the build_call below.
  const char* when = timestamp != nullptr ? timestamp : now.c_str();
  return build_call(gun, "StartTransaction", kTexts, [&](cJSON* payload) {
    // A reservationId of 0 short-circuits to true, so the key is left out. Any other value,
    // negative ones too, is added.
    return add_int(payload, "connectorId", connectorId) && add_text(payload, "idTag", idTag) &&
           add_int(payload, "meterStart", meterStart) &&
           (reservationId == 0 || add_int(payload, "reservationId", reservationId)) &&
           add_text(payload, "timestamp", when);
  });
}

OcppFramePtr generateOCPPStopTransaction(uint8_t gun, int32_t transactionId, int32_t meterStop,
                                         const char* idTag, StopReason reason,
                                         const char* timestamp, JsonPtr transactionData) {
  static constexpr FailureTexts kTexts{__func__,
                                       "Failed to allocate memory for StopTransaction frame",
                                       "Failed to create JSON object"};
  LOGD("1.2.4 generateOCPPStopTransaction_gunId:%d", gun);
  LOGD("transactionId=%d", transactionId);
  // A fallback rather than a failure, so the StopTransaction is still built.
  const char* reasonText = stop_reason_text(reason);
  if (reasonText == nullptr) {
    LOGW("Unknown StopReason index %d sent as Other", static_cast<int>(reason));
    reasonText = stop_reason_text(StopReason::Other);
  }
  const TimeText now = now_unless_given(timestamp);
  if (timestamp == nullptr && now.empty()) {
    LOGE("Failed to get timestamp");
    return nullptr;
  }
  const char* when = timestamp != nullptr ? timestamp : now.c_str();
  LOGD("%s", timestamp != nullptr ? "timer1" : "timer2");
  return build_call(gun, "StopTransaction", kTexts, [&](cJSON* payload) {
    // A failed add_tree releases the tree and fails the whole frame. timestamp is added after
    // transactionData and is the last key.
    return add_int(payload, "transactionId", transactionId) &&
           add_int(payload, "meterStop", meterStop) && add_text(payload, "idTag", idTag) &&
           add_text(payload, "reason", reasonText) &&
           add_tree(payload, "transactionData", transactionData) &&
           add_text(payload, "timestamp", when);
  });
}

OcppFramePtr generateOCPPMeterValues(uint8_t gun, int32_t connectorId, int32_t transactionId,
                                     JsonPtr meterValue) {
  static constexpr FailureTexts kTexts{__func__,
                                       "[generateOCPPMeterValues] Failed to allocate ocpp_frame",
                                       "[generateOCPPMeterValues] Failed to create jsonPacket"};
  // Gun 0 is the station. MeterValues is built only for a gun, so gun 0 is refused before any
  // allocation.
  if (gun == 0) {
    LOGE("[generateOCPPMeterValues] Invalid gunId: %d", gun);
    return nullptr;
  }
  // A transactionId of 0 leaves that key out. meterValue is left out when no tree was given.
  return build_call(gun, "MeterValues", kTexts, [&](cJSON* payload) {
    return add_int(payload, "connectorId", connectorId) &&
           (transactionId == 0 || add_int(payload, "transactionId", transactionId)) &&
           add_tree(payload, "meterValue", meterValue);
  });
}

OcppFramePtr generateFirmwareStatusNotification(uint8_t gun, FirmwareStatus status) {
  static constexpr FailureTexts kTexts{
      __func__, "Failed to allocate memory for FirmwareStatusNotification frame",
      "Failed to create JSON object"};
  // A status outside the table returns nullptr before build_call, so nothing is allocated.
  const char* text = firmware_status_text(status);
  if (text == nullptr) {
    LOGE("No FirmwareStatus text for index %d: nothing sent", static_cast<int>(status));
    return nullptr;
  }
  LOGD("step:%s", text);
  return build_call(gun, "FirmwareStatusNotification", kTexts,
                    [text](cJSON* payload) { return add_text(payload, "status", text); });
}

OcppFramePtr generateDiagnosticsStatusNotification(uint8_t gun, DiagnosticsStatus status) {
  static constexpr FailureTexts kTexts{
      __func__, "Failed to allocate memory for DiagnosticsStatusNotification frame",
      "Failed to create JSON object"};
  // The same early check as for FirmwareStatus: nothing is allocated for a status outside the
  // table.
  const char* text = diagnostics_status_text(status);
  if (text == nullptr) {
    LOGE("No DiagnosticsStatus text for index %d: nothing sent", static_cast<int>(status));
    return nullptr;
  }
  LOGD("step:%s", text);
  return build_call(gun, "DiagnosticsStatusNotification", kTexts,
                    [text](cJSON* payload) { return add_text(payload, "status", text); });
}

OcppFramePtr generateOCPPDataTransfer(uint8_t gun, const char* vendorId, const char* messageId,
                                      const char* data) {
  static constexpr FailureTexts kTexts{__func__, "Failed to allocate memory for DataTransfer frame",
                                       "Failed to create JSON object"};
  // Any of the three texts may be nullptr and is then left out of the payload.
  return build_call(gun, "DataTransfer", kTexts, [&](cJSON* payload) {
    return add_text(payload, "vendorId", vendorId) && add_text(payload, "messageId", messageId) &&
           add_text(payload, "data", data);
  });
}

namespace {

// An answer frame of the code with the request's id and connection;
// nullptr (logged) when memory fails.
OcppFramePtr answer_frame(uint32_t messageCode, const ocpp_frame& request) {
  // Uses nothrow new instead of build_call's try. The only step left that can throw is the
  // messageID copy, which is caught below.
  OcppFramePtr frame(new (std::nothrow) ocpp_frame());
  if (!frame) {
    LOGE("Failed to allocate memory for response frame");
    return nullptr;
  }
  frame->messageCode = messageCode;
  // The connection is copied so that the transport can drop the answer when the connection its
  // CALL came on has ended.
  frame->connection = request.connection;
  try {
    frame->messageID = request.messageID;
  } catch (const std::bad_alloc&) {
    LOGE("Unable to allocate memory for messageID");
    // Returning releases the frame through OcppFramePtr.
    return nullptr;
  }
  return frame;
}

}  // namespace

OcppFramePtr generateOCPPCallError(const ocpp_frame& request, const char* errorCode) {
  OcppFramePtr frame = answer_frame(OCPP_CALLERROR, request);
  if (!frame) return nullptr;
  try {
    // A CALLERROR carries its errorCode in action and has no jsonPacket.
    frame->action = errorCode;
  } catch (const std::bad_alloc&) {
    LOGE("Unable to allocate memory for action");
    return nullptr;
  }
  return frame;
}

OcppFramePtr generateOCPPResponse(uint32_t messageCode, const ocpp_frame& request,
                                  const char* status, JsonPtr payload) {
  // A CALLERROR ignores status and payload; the payload is released when this returns.
  if (messageCode == OCPP_CALLERROR) return generateOCPPCallError(request, "NotImplemented");
  if (messageCode != OCPP_CALLRESULT) {
    LOGE("No response of messageCode %u", messageCode);
    return nullptr;
  }
  OcppFramePtr frame = answer_frame(OCPP_CALLRESULT, request);
  if (!frame) return nullptr;
  // A given payload is used as is, and status is then unused. Without a payload, status must be
  // given or no frame is built. For example, status "Accepted" gives {"status":"Accepted"}.
  if (!payload) {
    payload.reset(cJSON_CreateObject());
    if (!payload || status == nullptr ||
        cJSON_AddStringToObject(payload.get(), "status", status) == nullptr) {
      LOGE("Unable to create JSON object for responseData");
      return nullptr;
    }
  }
  frame->jsonPacket = std::move(payload);
  return frame;
}

std::optional<std::string> generateOCPPLogString(const ocpp_frame& frame) {
  // Frames without a payload, such as those of generateOCPPCallError, give nullopt instead of a
  // printed text.
  if (!frame.jsonPacket) return std::nullopt;
  return generate_ocpp_json_string(&frame);
}
