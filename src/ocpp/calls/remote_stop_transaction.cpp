/*
 * Answers RemoteStopTransaction by handing the CALL to the gun whose connector holds the
 * transactionId, answering "Rejected" when no gun holds it.
 */
#include "ocpp/calls/station_call.h"

static void handleRemoteStopTransaction(const ocpp_frame& call) {
  forward_to_gun_holding(
      call, "transactionId", [](const SessionConnectorView& view) -> int64_t { return view.transactionId; },
      "RemoteStopTransaction missing or invalid transactionId");
}

constexpr Field kFields[] = {{"transactionId", FieldType::Integer, true}};

StationCall RemoteStopTransaction_row() { return {"RemoteStopTransaction", handleRemoteStopTransaction, kFields}; }
