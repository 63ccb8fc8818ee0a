// The status actions of a gun: what its OCPP status requires, run every
// cycle right after the status decision. Entry actions run in the cycle in
// which the status first differs from the last reported one, steady
// actions in every later cycle of that status. They run the charging flow
// where a status needs it, withdraw and restore the offer, open the
// contactor and report the stop when a session ends, unlock the connector
// and keep the indicator LEDs in step with the status.
//
// Whatever road leaves a charging status, the contactor opens: on entering
// Available, Unavailable, Faulted or Finishing, and in SuspendedEVSE
// whenever the EV is not at CP 6.
#pragma once

#include "charging/gun_context.h"

inline constexpr uint32_t kUnlockPulseTicks = 35;
inline constexpr uint32_t kFinishUnlockPulseTicks = 50;
inline constexpr uint32_t kLowCurrentHoldTicks = 50;

// One pass of the status actions; chargerOperative as the status decision
// takes it (OCPP_Usability_status 1).
void run_status_actions(GunContext& c, bool chargerOperative);

// LED step of the pass: redraws the gun's patterns on a status change, or
// when the card feedback ended or the display asked, unless the card task
// holds the LEDs.
void update_gun_indicator(GunContext& c, bool changed, ChargePointStatus status);
