#include "ocpp/calls/station_call.h"
#include "ocpp/session.h"

void handleChangeConfiguration(const ocpp_frame& call) { answer_call_not_implemented(call); }
