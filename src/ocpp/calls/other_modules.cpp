// CALLs that other modules answer: the station hands them on whole.
#include "ocpp/calls/station_call.h"

// These four handlers check nothing themselves: the module behind each seam answers the CALL. Of
// them, only TriggerMessage has its fields checked by the dispatch first.
static void handleTriggerMessage(const ocpp_frame& call) { station_seams()->TriggerMessage(call); }
static void handleGetCompositeSchedule(const ocpp_frame& call) { station_seams()->GetCompositeSchedule(call); }
static void handleClearChargingProfile(const ocpp_frame& call) { station_seams()->ClearChargingProfile(call); }
static void handleSetChargingProfile(const ocpp_frame& call) { station_seams()->SetChargingProfile(call); }

constexpr Field kTriggerMessageFields[] = {{"requestedMessage", FieldType::String, true},
                                           {"connectorId", FieldType::Integer, false}};
StationCall TriggerMessage_row() { return {"TriggerMessage", handleTriggerMessage, kTriggerMessageFields}; }
// With an empty field span, the dispatch checks no fields for these three actions before their
// handlers run.
StationCall GetCompositeSchedule_row() { return {"GetCompositeSchedule", handleGetCompositeSchedule}; }
StationCall ClearChargingProfile_row() { return {"ClearChargingProfile", handleClearChargingProfile}; }
StationCall SetChargingProfile_row() { return {"SetChargingProfile", handleSetChargingProfile}; }
