// CALLs that other modules answer: the station hands them on whole.
#include "ocpp/calls/station_call.h"

void handleTriggerMessage(const ocpp_frame& call) { station_seams()->TriggerMessage(call); }
void handleGetCompositeSchedule(const ocpp_frame& call) { station_seams()->GetCompositeSchedule(call); }
void handleClearChargingProfile(const ocpp_frame& call) { station_seams()->ClearChargingProfile(call); }
void handleSetChargingProfile(const ocpp_frame& call) { station_seams()->SetChargingProfile(call); }
