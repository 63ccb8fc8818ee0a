// The status decision applied to a gun's records, and the status report.
#pragma once

#include <cstdint>

#include "charging/gun_context.h"
#include "charging/status_decision.h"

// The decision's inputs as the gun sees them now.
StatusInputs gather_status_inputs(GunContext& c, bool chargerOperative);

// A contactor the board's pilot interlock opened: the gun takes the trip
// (commands the contactor open, clears its contactor bit) and, when a
// session holds the gun, asks it to stop with the reason the pilot gives
// (EVDisconnected for an unplug, Other for a pilot fault), so the decision
// ends it through Finishing as it would on seeing the pilot. True when
// there was a trip.
bool follow_contactor_interlock(GunContext& c);

// Takes the status decision for this cycle (after following the contactor
// interlock) and writes its outcome into the gun's records and session
// bits. Returns the outcome.
StatusOutcome apply_status_decision(GunContext& c, bool chargerOperative);

// When the status or error code differs from the last one reported: sends
// one StatusNotification (the gun's connectorId) through the gun's send
// queue and records it as reported, whatever the send's outcome. True when
// a notification was built.
bool report_status_if_changed(int gun, ConnectorState& cs, int32_t connectorId);
