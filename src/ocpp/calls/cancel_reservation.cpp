#include "ocpp/calls/station_call.h"

void handleCancelReservation(const ocpp_frame& call) {
  forward_to_gun_holding(call, "reservationId", &SessionConnectorView::reservationId,
                         "[OCPP] Missing or invalid reservationId field");
}
