/*
 * Answers CancelReservation by handing the CALL to the gun whose connector holds the requested
 * reservationId, or answering "Rejected" when no gun holds it.
 */
#include "ocpp/calls/station_call.h"

static void handleCancelReservation(const ocpp_frame& call) {
  forward_to_gun_holding(
      call, "reservationId", [](const SessionConnectorView& view) -> int64_t { return view.reservationId; },
      "[OCPP] Missing or invalid reservationId field");
}

constexpr Field kFields[] = {{"reservationId", FieldType::Integer, true}};

StationCall CancelReservation_row() { return {"CancelReservation", handleCancelReservation, kFields}; }
