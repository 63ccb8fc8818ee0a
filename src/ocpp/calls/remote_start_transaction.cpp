/*
 * Answers RemoteStartTransaction by handing it to the named connector's gun, whose thread answers
 * it. A missing or unmapped connectorId, connector 0 or a non-text idTag is answered "Rejected".
 */
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/station_handlers.h"

static void handleRemoteStartTransaction(const ocpp_frame& call) {
  // connectorId is optional in the field rows, so a request without it gets past the dispatch and
  // is rejected here.
  const std::optional<int32_t> connectorId = integer_of(member(call, "connectorId"));
  if (!connectorId || text_of(member(call, "idTag")) == nullptr) {
    LOGE("Invalid RemoteStartTransaction parameters");
    answer_status(call, "Rejected");
    return;
  }
  const std::optional<int> gun = getGunIdByConnectorId(*connectorId);
  if (!gun) {
    LOGE("RemoteStartTransaction: Invalid  connectorId: %d", *connectorId);
    answer_status(call, "Rejected");
    return;
  }
  if (*gun == 0) {
    LOGE("RemoteStartTransaction connectorId cannot be 0");
    answer_status(call, "Rejected");
    return;
  }
  if (!forward_to_gun(*gun, call)) answer_status(call, "Rejected");
}

constexpr Field kFields[] = {{"connectorId", FieldType::Integer, false},
                             {"idTag", FieldType::String, true},
                             {"chargingProfile", FieldType::Object, false}};

StationCall RemoteStartTransaction_row() { return {"RemoteStartTransaction", handleRemoteStartTransaction, kFields}; }
