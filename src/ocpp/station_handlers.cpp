/*
 * Routes each CALL through a static table built from station_calls.def. The first row whose action
 * matches has its fields checked for presence and JSON type, then its date fields for readability,
 * and only then does its handler run; a failed check is answered with a CALLERROR instead. Also
 * maps an OCPP connectorId to a gun by scanning the gun channels.
 */
#include "ocpp/station_handlers.h"

#include <span>
#include <string>
#include <string_view>

#include "core/iso8601_time.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"

namespace {

// The table, in the order of station_calls.def.
std::span<const StationCall> station_calls() {
  // Built once, on the first call. Each STATION_CALL line of the .def expands to one action_row()
  // entry, so the rows keep the file's order.
  static const StationCall rows[] = {
#define STATION_CALL(action) action##_row(),
#include "ocpp/calls/station_calls.def"
#undef STATION_CALL
  };
  return rows;
}

bool has_type(const cJSON* item, FieldType type) {
  switch (type) {
    case FieldType::String:
    case FieldType::DateTime:
      // A DateTime only has to be text here; whether it is a real date is impossible_date's check,
      // which runs later.
      return text_of(item) != nullptr;
    case FieldType::Integer:
      return integer_of(item).has_value();
    case FieldType::Array:
      return cJSON_IsArray(item);
    case FieldType::Object:
      return cJSON_IsObject(item);
  }
  // Reached only for a FieldType value outside the listed cases.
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
    // An absent optional field passes; a present field, optional or not, must have its type.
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
    for (const StationCall& row : station_calls()) {
      if (row.action != *call.action) continue;
      // Every field's type is checked before any date, so a request with both faults is answered
      // TypeConstraintViolation.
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
  // 0 names the station itself, so it maps to 0 without a channel; a negative id matches no gun
  // and gives none.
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
