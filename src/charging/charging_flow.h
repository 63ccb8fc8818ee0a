// The charging flow of a gun: from an authorized gun and a plugged EV to
// flowing energy, one step per 100 ms tick on the gun's thread:
//   0 wait for authorization and plug (the session starts at CP 9 or 6),
//   1 lock the connector (11 settle ticks, 20 ticks of drive, fault at 50),
//   2 wake the EV and try the PLC handshake (basic PWM charging after 5 s),
//     then offer the current,
//   3 close the contactor (only while locked, at CP 6 and with an offer).
// Also the free-mode start, the unlock pulse and the resets of the gun's
// control block and session bits. Called by the status actions.
#pragma once

#include <cstdint>

#include "charging/gun_context.h"

inline constexpr uint32_t kLockSettleTicks = 11;
inline constexpr uint32_t kLockDriveTicks = 20;
inline constexpr uint32_t kLockFailTicks = 50;
inline constexpr uint32_t kPlcWaitTicks = 50;
inline constexpr uint32_t kWakeSwitchOffTick = 40;
inline constexpr uint32_t kWakeDoneTick = 75;
inline constexpr uint32_t kUnlockDriveTicks = 25;
inline constexpr uint32_t kTicksPerSecond = 10;

// An EV counts as plugged in at CP 9 and at CP 6 (state C before any
// offer is legal): every step moves on at either. A session whose EV has
// not asked for energy (CP 6) within ConnectionTimeOut seconds of the offer,
// and has not charged yet, is stopped with the reason Other; a lock that
// does not confirm within 50 ticks faults the gun (ConnectorLockFailure).

// One step of the session flow.
void wake_up_flow(GunContext& c);

// Free mode (AuthenticationType 2, or OcppFreeModeEnabled): at CP 9 the
// gun is authorized with the predefined idTag, unless an idTag is already
// authorized for it (a card or a remote start before the plug keeps its
// own). In OCPP free mode (AuthenticationType 1) the predefined idTag needs
// an Accepted Authorize first: sent once the session runs (the wait logged
// once), a refusal holds free mode, no answer asks again after
// kAuthorizeRetry. Nothing starts while free mode is held
// (GunProcess::freeModeHold) or a power-loss resume waits, nor on a gun
// that runs a session (started, or its transaction open): a session keeps
// the idTag it started with, and free mode's Authorize then no longer
// counts.
void handle_freemode_certicafication(GunContext& c);

// Holds free mode on this plug-in (FreeModeHold::UntilReplug); logged once,
// with `why` ("the predefined idTag was refused").
void hold_free_mode(GunContext& c, const char* why);

// One tick of the unlock pulse: nothing unless unlockPending; release drive
// for the first `drive` ticks, rest until `total`, then unlockPending := 0.
void run_unlock_pulse(GunContext& c, uint32_t total, uint32_t drive);

// Back to the wake-up step (SuspendedEVSE): contactor off at CP 9, clears
// STARTING, CONTACTOR_ON and FREEMODE_STARTED.
void restart_charging_flow(GunContext& c);

// Every counter and flag 0 (the offer kept), unlockPending 1, limits none.
void reset_gun_process(GunProcess& gp);

// Clears the session, card, cause and free-mode bits of a closed session.
void CleanchangDataStatus(uint8_t gunIndex);

// The lock feedback (1 locked).
int GetLockStatus(GunContext& c);
// Drives the gun's EV wake-up switch (any non-zero is on).
void SetConnectorSwitchState(GunContext& c, int on);

// A reservation whose expiry has passed or does not parse.
bool is_reservation_expired(const ConnectorState& cs);

// Everything a session drives goes off: contactor, pilot offer, wake-up
// switch (and its bit, so the pilot is measured again).
void session_outputs_off(GunContext& c);

// Before a restart (gun thread): the gun's flow closes its contactor no
// more until the gun's next session starts, even while the EV stays in
// state C.
void hold_contactor_open(int gun);
