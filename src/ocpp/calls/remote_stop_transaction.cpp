#include "ocpp/calls/station_call.h"

void handleRemoteStopTransaction(const ocpp_frame& call) {
  forward_to_gun_holding(call, "transactionId", &SessionConnectorView::transactionId,
                         "RemoteStopTransaction missing or invalid transactionId");
}
