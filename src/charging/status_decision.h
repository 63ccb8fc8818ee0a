// The connector status decision: from what the gun sees this cycle (an
// input snapshot) to its OCPP status, error code and stop reason. A pure
// function; the gun thread gathers the snapshot and applies the outcome.
//
// The decision runs in two parts:
// - the preamble: an Inoperative connector or charger makes the status
//   Unavailable unless a session holds the gun (the change then waits for
//   the session's end); a gun or station fault makes it Faulted, which
//   overrides Unavailable. A status the preamble forced holds for the
//   cycle, so its entry actions always run.
// - the transition table (kStatusTransitions): the rows of the current
//   status are tested top-down and the first match wins; at most one step
//   per cycle.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ocpp/enum_tables.h"

// Control-pilot levels (Adcdata.CpValue).
inline constexpr uint32_t kCp12 = 12;  // nothing plugged
inline constexpr uint32_t kCp9 = 9;    // EV plugged, not asking
inline constexpr uint32_t kCp6 = 6;    // EV asks for energy

// SuspendedEVSE with a stop waits this many cycles for the EV to leave CP 6.
inline constexpr uint32_t kSuspendStopTicks = 50;

struct StatusInputs {
  ChargePointStatus status = ChargePointStatus::Available;  // as the cycle found it
  uint32_t cp = kCp12;
  uint32_t session = 0;  // GunEventSession word (STARTING, CONTACTOR_ON, STOP_REQUEST, FAULT, CLOSED, WAKEUP, READY)
  bool connectorOperative = true;  // availability 1
  bool chargerOperative = true;    // OCPP_Usability_status 1
  uint8_t stationFaults = 0;       // FaultFlags.pile
  uint16_t gunFaults = 0;          // the gun's fault word
  int32_t reservationId = 0;
  bool reservationExpired = false;
  bool authorized = false;
  bool sessionStarted = false;
  int32_t transactionId = 0;
  bool startTimeSet = false;
  bool locked = false;  // lock feedback
  uint32_t wakeUpStep = 0;
  bool wokenUp = false;  // the flow is past the EV's wake-up: the pilot carries the offer
  uint32_t suspendTicks = 0;
  StopReason stopReason = StopReason::EmergencyStop;
  bool offeredCurrentTooLow = false;  // IsOfferedCurrentTooLow: the offer is none
  uint8_t authenticationType = 2;     // 2 = free mode
  bool freeModeEnabled = false;       // OcppFreeModeEnabled
  bool freeModeHeld = false;          // free mode starts nothing until the EV is plugged in again
  bool unlockPending = false;         // an unlock pulse runs or is due
  bool evUnplugged = false;           // Finishing saw the pilot at 12 V: the EV left (it may be back)
};

struct StatusOutcome {
  ChargePointStatus status = ChargePointStatus::Available;
  ChargePointErrorCode errorCode = ChargePointErrorCode::NoError;
  StopReason stopReason = StopReason::EmergencyStop;
  uint32_t suspendTicks = 0;
  bool clearAuthorized = false;
  uint32_t clearSessionBits = 0;  // GunEventSession bits to clear
  uint32_t clearCauseBits = 0;    // GunEventChargeCause bits to clear
  bool forced = false;            // the preamble set the status
  int row = -1;                   // index of the matching table row, -1 none
  // Finishing with nothing left to do but wait for the pilot: the EV is
  // still plugged in, no unlock pulse runs and no row moves the gun on.
  bool waitsOnPilot = false;
};

// What a matching row does beside setting the status.
enum class RowEffect : uint8_t {
  None,
  EvDisconnected,   // stopReason := EVDisconnected
  ResetSuspend,     // suspendTicks := 0
  CountSuspend,     // suspendTicks + 1; the step is taken only on reaching 50 (then 0)
  ClearAuthorized,  // authorized := 0
  ClearClosed,      // SESSION_CLOSED cleared
  ClearFault,       // SESSION_FAULT and CAUSE_FAULT_STOP cleared
};

struct StatusTransition {
  ChargePointStatus from;
  bool (*when)(const StatusInputs&);
  ChargePointStatus to;
  RowEffect effect;
  const char* condition;  // in words, for logs and test messages
};

// The transition table, in the order the rows are tested.
std::span<const StatusTransition> status_transitions();

// The whole decision for one cycle.
StatusOutcome decide_status(const StatusInputs& in);

// True while a session holds the gun, so an Inoperative change waits.
bool session_holds_gun(const StatusInputs& in);

// The error code of a fault state (first match), and the stop reason of a
// fault stop. A fault with no code of its own reports OtherError.
ChargePointErrorCode inferChargeErrorCode(uint8_t stationFaults, uint16_t gunFaults);
StopReason inferStopReason(ChargePointErrorCode code, uint8_t stationFaults);
