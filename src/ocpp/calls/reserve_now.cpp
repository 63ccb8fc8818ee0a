/*
 * Answers ReserveNow by handing it to the given connector's gun, whose thread answers it.
 * Connector 0 and unmapped connectors are answered "Rejected".
 */
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/station_handlers.h"

static void handleReserveNow(const ocpp_frame& call) {
  const std::optional<int32_t> connectorId = integer_of(member(call, "connectorId"));
  if (!connectorId) {
    LOGE("ReserveNow request is missing a valid connectorId");
    answer_status(call, "Rejected");
    return;
  }
  // The check for 0 comes before the mapping, so a station-wide reservation is refused even though
  // connector 0 maps to gun 0 elsewhere.
  if (*connectorId == 0) {
    LOGW("ReserveNow request connectorId is 0, rejecting");
    answer_status(call, "Rejected");
    return;
  }
  const std::optional<int> gun = getGunIdByConnectorId(*connectorId);
  if (!gun) {
    LOGE("ReserveNow  ❌ Invalid  connectorId");
    answer_status(call, "Rejected");
    return;
  }
  LOGI("ReserveNow message forwarded to connector-%d", *connectorId);
  // When the gun's queue refuses the copy, nobody else will answer, so the refusal is answered
  // here.
  if (!forward_to_gun(*gun, call)) answer_status(call, "Rejected");
}

constexpr Field kFields[] = {{"connectorId", FieldType::Integer, true},
                             {"expiryDate", FieldType::DateTime, true},
                             {"idTag", FieldType::String, true},
                             {"parentIdTag", FieldType::String, false},
                             {"reservationId", FieldType::Integer, true}};

StationCall ReserveNow_row() { return {"ReserveNow", handleReserveNow, kFields}; }
