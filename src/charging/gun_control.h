// The charging control of each gun as its thread runs it: the steps of the
// gun cycle that the app wires into the gun thread (GunSeams), each gun's
// control block, and the seams the control calls (ChargingSeams).
//
// Per cycle, on the gun's thread:
//   updateSampledValueByConnector        settings copied, meter sample, current control
//   UpdateConnectorAvailabilityStatus    the status decision
//   handle_connector_status              status actions and the charging flow
//   update_status_and_notify_if_changed  StatusNotification on a change
//
// Who writes what: the gun's connector record (gun_state.h) and the plain
// members of its control block are the gun thread's alone. The offer, the
// charging start time and the two current limits are atomics: the other
// gun's thread reads them and writes this gun's load limit; the profile
// handlers will write its profile limit.
#pragma once

#include <functional>

#include "charging/charging_seams.h"
#include "charging/gun_context.h"
#include "charging/gun_board.h"
#include "charging/gun_process.h"

// Start-up, before the gun threads run (tests: between runs).
void wire_charging(ChargingSeams seams);

// The cycle steps, gun number 1..2.
void updateSampledValueByConnector(int gun);
void UpdateConnectorAvailabilityStatus(int gun);
void handle_connector_status(int gun);
void update_status_and_notify_if_changed(int gun);

// The gun's control block (gun 1..2), or nullptr.
GunProcess* gun_process(int gun);

// The board the gun drives (gun 1..2), or nullptr. Gun thread.
GunBoard* gun_board(int gun);

// Runs `step` on the gun's thread with the gun's context as the cycle sees
// it (the settings of the last refresh) and whether the charger is
// Operative; false (logged with `what`) for a gun out of range.
bool with_gun_context(int gun, const char* what,
                      const std::function<void(GunContext& c, bool chargerOperative)>& step);

// Tests: the board the gun drives instead of the station's own lines
// (nullptr: back to the station's). Before the gun thread runs.
void set_gun_board(int gun, GunBoard* board);

// Tests: both guns' control blocks and current control back to their start.
void reset_gun_control();
