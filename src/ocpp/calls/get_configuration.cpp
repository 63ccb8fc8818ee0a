#include "ocpp/calls/station_call.h"
#include "ocpp/config_keys.h"

void handleGetConfiguration(const ocpp_frame& call) {
  answer_payload(call, processConfigRequest(call.jsonPacket.get()));
}
