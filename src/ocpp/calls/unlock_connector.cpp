/*
 * Handles the UnlockConnector CALL: it reads connectorId, maps it to a gun and forwards the whole
 * frame to that gun, answering NotSupported or UnlockFailed itself only when it cannot forward.
 */
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/station_handlers.h"

// An unknown connector is "NotSupported"; a request the gun could not be
// handed, "UnlockFailed".
static void handleUnlockConnector(const ocpp_frame& call) {
  const std::optional<int32_t> connectorId = integer_of(member(call, "connectorId"));
  if (!connectorId) {
    LOGE("Invalid UnlockConnector parameters: missing connectorId or invalid type");
    answer_status(call, "NotSupported");
    return;
  }
  const std::optional<int> gun = getGunIdByConnectorId(*connectorId);
  // A connector with no gun, or one mapped to gun 0, is answered as unknown.
  if (!gun || *gun == 0) {
    LOGW("UnlockConnector request has invalid connectorId (%d)", *connectorId);
    answer_status(call, "NotSupported");
    return;
  }
  LOGI("UnlockConnector message forwarded to gun_id-%d", *gun);
  if (!forward_to_gun(*gun, call)) answer_status(call, "UnlockFailed");
}

constexpr Field kFields[] = {{"connectorId", FieldType::Integer, true}};

StationCall UnlockConnector_row() { return {"UnlockConnector", handleUnlockConnector, kFields}; }
