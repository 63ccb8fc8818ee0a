#include "ocpp/station_handlers.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/iso8601_time.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"

namespace {

// The JSON type of a request field, as the OCPP 1.6 schemas give it. A
// DateTime is a string the date reader must read (core/iso8601_time.h).
enum class FieldType : uint8_t { String, Integer, Array, Object, DateTime };

// A field of a request: looked up without regard to case unless `exact`,
// as the handler reads it.
struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  bool exact = false;
};

constexpr Field kChangeAvailability[] = {{"connectorId", FieldType::Integer, true, true},
                                         {"type", FieldType::String, true, true}};
constexpr Field kChangeConfiguration[] = {{"key", FieldType::String, true, true},
                                          {"value", FieldType::String, true, true}};
constexpr Field kGetDiagnostics[] = {{"location", FieldType::String, true, true},
                                     {"retries", FieldType::Integer, false},
                                     {"retryInterval", FieldType::Integer, false},
                                     {"startTime", FieldType::DateTime, false},
                                     {"stopTime", FieldType::DateTime, false}};
constexpr Field kRemoteStartTransaction[] = {{"connectorId", FieldType::Integer, false},
                                             {"idTag", FieldType::String, true},
                                             {"chargingProfile", FieldType::Object, false}};
constexpr Field kRemoteStopTransaction[] = {{"transactionId", FieldType::Integer, true}};
constexpr Field kReset[] = {{"type", FieldType::String, true}};
constexpr Field kUnlockConnector[] = {{"connectorId", FieldType::Integer, true}};
constexpr Field kUpdateFirmware[] = {{"location", FieldType::String, true, true},
                                     {"retries", FieldType::Integer, false},
                                     {"retrieveDate", FieldType::DateTime, true},
                                     {"retryInterval", FieldType::Integer, false}};
constexpr Field kReserveNow[] = {{"connectorId", FieldType::Integer, true},
                                 {"expiryDate", FieldType::DateTime, true},
                                 {"idTag", FieldType::String, true},
                                 {"parentIdTag", FieldType::String, false},
                                 {"reservationId", FieldType::Integer, true}};
constexpr Field kCancelReservation[] = {{"reservationId", FieldType::Integer, true}};
constexpr Field kDataTransfer[] = {{"vendorId", FieldType::String, true},
                                   {"messageId", FieldType::String, false},
                                   {"data", FieldType::String, false}};
constexpr Field kGetConfiguration[] = {{"key", FieldType::Array, false, true}};
constexpr Field kSendLocalList[] = {{"listVersion", FieldType::Integer, true},
                                    {"localAuthorizationList", FieldType::Array, false},
                                    {"updateType", FieldType::String, true}};
constexpr Field kTriggerMessage[] = {{"requestedMessage", FieldType::String, true},
                                     {"connectorId", FieldType::Integer, false}};

struct StationCall {
  std::string_view action;
  StationCallHandler handler;
  // Checked before the handler runs. The charging-profile CALLs are
  // checked whole by the module that answers them.
  std::span<const Field> fields = {};
};

// Searched in this order, exact case.
constexpr std::array<StationCall, 19> ocpp_call_handlers{{
    {"ChangeAvailability", handleChangeAvailability, kChangeAvailability},
    {"ChangeConfiguration", handleChangeConfiguration, kChangeConfiguration},
    {"ClearCache", handleClearCache},
    {"GetDiagnostics", handleGetDiagnostics, kGetDiagnostics},
    {"RemoteStartTransaction", handleRemoteStartTransaction, kRemoteStartTransaction},
    {"RemoteStopTransaction", handleRemoteStopTransaction, kRemoteStopTransaction},
    {"Reset", handleReset, kReset},
    {"UnlockConnector", handleUnlockConnector, kUnlockConnector},
    {"UpdateFirmware", handleUpdateFirmware, kUpdateFirmware},
    {"ReserveNow", handleReserveNow, kReserveNow},
    {"CancelReservation", handleCancelReservation, kCancelReservation},
    {"DataTransfer", handleDataTransfer, kDataTransfer},
    {"GetConfiguration", handleGetConfiguration, kGetConfiguration},
    {"GetLocalListVersion", handleGetLocalListVersion},
    {"SendLocalList", handleSendLocalList, kSendLocalList},
    {"TriggerMessage", handleTriggerMessage, kTriggerMessage},
    {"GetCompositeSchedule", handleGetCompositeSchedule},
    {"ClearChargingProfile", handleClearChargingProfile},
    {"SetChargingProfile", handleSetChargingProfile},
}};

bool has_type(const cJSON* item, FieldType type) {
  switch (type) {
    case FieldType::String:
    case FieldType::DateTime:
      return text_of(item) != nullptr;
    case FieldType::Integer:
      return integer_of(item).has_value();
    case FieldType::Array:
      return cJSON_IsArray(item);
    case FieldType::Object:
      return cJSON_IsObject(item);
  }
  return false;
}

const cJSON* field_item(const ocpp_frame& call, const Field& field) {
  const std::string name(field.name);
  return field.exact ? exact_member(call, name.c_str()) : member(call, name.c_str());
}

// The first field that is missing although required, or not of its type.
const Field* wrong_field(const ocpp_frame& call, std::span<const Field> fields) {
  for (const Field& field : fields) {
    const cJSON* item = field_item(call, field);
    if (item == nullptr ? field.required : !has_type(item, field.type)) return &field;
  }
  return nullptr;
}

// The first date the reader refuses (February 30, hour 99, a year out of
// range): such a date is never stored.
const Field* impossible_date(const ocpp_frame& call, std::span<const Field> fields) {
  for (const Field& field : fields) {
    const cJSON* item = field_item(call, field);
    if (field.type == FieldType::DateTime && item != nullptr && !parse_iso8601_time(text_of(item))) return &field;
  }
  return nullptr;
}

}  // namespace

void dispatchOcppCall(const ocpp_frame& call) {
  if (call.action) {
    for (const StationCall& row : ocpp_call_handlers) {
      if (row.action != *call.action) continue;
      if (const Field* field = wrong_field(call, row.fields)) {
        LOGW("%s %s: %.*s is missing or not of its type: answered TypeConstraintViolation",
             call.action->c_str(), call.messageID.c_str(), static_cast<int>(field->name.size()),
             field->name.data());
        answer_error(call, "TypeConstraintViolation");
        return;
      }
      if (const Field* field = impossible_date(call, row.fields)) {
        LOGW("%s %s: %.*s %.40s is no date: answered PropertyConstraintViolation", call.action->c_str(),
             call.messageID.c_str(), static_cast<int>(field->name.size()), field->name.data(),
             text_of(field_item(call, *field)));
        answer_error(call, "PropertyConstraintViolation");
        return;
      }
      row.handler(call);
      return;
    }
  }
  LOGW("No handler for the CALL %s (%s): answered NotImplemented", call.messageID.c_str(),
       call.action ? call.action->c_str() : "no action");
  answer_call_not_implemented(call);
}

std::optional<int> getGunIdByConnectorId(int connectorId) {
  if (connectorId == 0) return 0;
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    const ocpp_gun_channel* channel = gun_channel(gun);
    if (channel != nullptr && connectorId > 0 && channel->connectorId == static_cast<uint32_t>(connectorId)) {
      return gun;
    }
  }
  return std::nullopt;
}
