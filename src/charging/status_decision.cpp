/*
 * Turns one cycle's input snapshot into the gun's next OCPP status, error code and stop reason,
 * and changes no state itself. decide_status first applies the forced statuses: Unavailable when
 * the connector or charger is inoperative and no session holds the gun, and Faulted on
 * SESSION_FAULT or any station fault. Only if neither changed the status does it scan kRows for
 * the first row whose from equals the current status and whose predicate holds, then apply that
 * row's RowEffect. The predicates combine single session-word bits (read through the small
 * helpers) with the pilot level, lock, offer and authorization fields. The outcome only names bits
 * to clear and flags to act on; the gun thread applies them.
 */
#include "charging/status_decision.h"

#include "board/fault_flags.h"
#include "core/gun_events.h"

namespace {

using S = ChargePointStatus;

// Tests one bit of the session word; any non-zero result means the bit is set.
bool has(const StatusInputs& in, uint32_t bit) { return (in.session & bit) != 0; }
bool stop(const StatusInputs& in) { return has(in, SESSION_STOP_REQUEST); }
bool contactor(const StatusInputs& in) { return has(in, SESSION_CONTACTOR_ON); }
bool wakeup(const StatusInputs& in) { return has(in, SESSION_WAKEUP); }
bool starting(const StatusInputs& in) { return has(in, SESSION_STARTING); }
bool closed(const StatusInputs& in) { return has(in, SESSION_CLOSED); }
bool ready(const StatusInputs& in) { return has(in, SESSION_READY); }
// Needs the EV plugged and not asking (CP 9), free mode by authentication type 2 or the enabled
// flag, and no hold; e.g. CP 9, type 2, not held gives true, while CP 6 gives false even in free
// mode.
bool free_start(const StatusInputs& in) {
  return in.cp == kCp9 && (in.authenticationType == 2 || in.freeModeEnabled) && !in.freeModeHeld;
}
// Keeps a session that a hard or soft reset stopped from restarting out of Finishing.
bool reset_reason(const StatusInputs& in) {
  return in.stopReason == StopReason::HardReset || in.stopReason == StopReason::SoftReset;
}

// Within one status the order decides, since the first match wins: reservation beats ready in
// Available, and in Charging the 'contactor, stop, CP 9' row comes before the offer and plain CP 9
// rows, so a stop at CP 9 finishes rather than suspends.
constexpr StatusTransition kRows[] = {
    {S::Available, [](const StatusInputs& in) { return in.reservationId != 0; }, S::Reserved,
     RowEffect::None, "reservation"},
    {S::Available, [](const StatusInputs& in) { return ready(in) && in.cp == kCp9; }, S::Preparing,
     RowEffect::None, "ready, CP 9"},
    {S::Available, [](const StatusInputs& in) { return ready(in) && in.cp == kCp6; }, S::Preparing,
     RowEffect::None, "ready, CP 6"},
    {S::Available,
     [](const StatusInputs& in) { return ready(in) && in.cp == kCp12 && in.authorized; },
     S::Preparing, RowEffect::None, "ready, CP 12, authorized"},

    {S::Preparing,
     [](const StatusInputs& in) {
       // Any trace of a session (starting bit, closed contactor, started flag, a transactionId or
       // a start time) sends a stop to Finishing; a stop with none of them falls through to the
       // later rows.
       return stop(in) && (starting(in) || contactor(in) || in.sessionStarted ||
                           in.transactionId != 0 || in.startTimeSet);
     },
     S::Finishing, RowEffect::None, "stop with a session"},
    // Once the EV is woken the pilot carries the offer: an EV at CP 9 does
    // not take it; an offer of none (the station limit, a profile) holds
    // the session, whatever the EV asks. While the EV is woken (and the PLC
    // handshake awaited) the gun stays Preparing.
    {S::Preparing,
     [](const StatusInputs& in) {
       // This row and the next differ only in offeredCurrentTooLow, so at CP 9 with a locked,
       // woken, started session exactly one of them matches.
       return in.cp == kCp9 && (starting(in) || in.sessionStarted) && in.locked && in.wokenUp &&
              !in.offeredCurrentTooLow;
     },
     S::SuspendedEV, RowEffect::None, "CP 9, session, locked, woken, offered"},
    {S::Preparing,
     [](const StatusInputs& in) {
       // CP 6 counts here too: an EV asking while the offer is none is held by the station, not by
       // the EV.
       return (in.cp == kCp9 || in.cp == kCp6) && (starting(in) || in.sessionStarted) && in.locked &&
              in.wokenUp && in.offeredCurrentTooLow;
     },
     S::SuspendedEVSE, RowEffect::None, "CP 9 or 6, session, locked, woken, no offer"},
    {S::Preparing,
     [](const StatusInputs& in) { return in.cp == kCp12 && starting(in) && in.sessionStarted; },
     S::Finishing, RowEffect::EvDisconnected, "CP 12, starting session"},
    // An unplug once the session runs (starting already over, perhaps the
    // contactor closed) ends the session; only a gun without one goes back.
    {S::Preparing,
     [](const StatusInputs& in) { return in.cp == kCp12 && (in.sessionStarted || contactor(in)); },
     S::Finishing, RowEffect::EvDisconnected, "CP 12, session"},
    {S::Preparing, [](const StatusInputs& in) { return in.cp == kCp12 && !in.authorized; },
     S::Available, RowEffect::None, "CP 12, not authorized"},
    {S::Preparing, [](const StatusInputs& in) { return in.cp == kCp6 && contactor(in); },
     S::Charging, RowEffect::None, "CP 6, contactor"},

    {S::Charging,
     [](const StatusInputs& in) { return !contactor(in) && !wakeup(in) && in.cp == kCp12; },
     S::Finishing, RowEffect::EvDisconnected, "no contactor, no wake-up, CP 12"},
    {S::Charging, [](const StatusInputs& in) { return !contactor(in) && stop(in); }, S::Finishing,
     RowEffect::None, "no contactor, stop"},
    {S::Charging,
     [](const StatusInputs& in) { return contactor(in) && stop(in) && in.cp == kCp6; },
     S::SuspendedEVSE, RowEffect::None, "contactor, stop, CP 6"},
    {S::Charging,
     [](const StatusInputs& in) { return contactor(in) && stop(in) && in.cp == kCp9; },
     S::Finishing, RowEffect::None, "contactor, stop, CP 9"},
    {S::Charging,
     [](const StatusInputs& in) { return contactor(in) && in.cp == kCp9 && in.offeredCurrentTooLow; },
     S::SuspendedEVSE, RowEffect::None, "contactor, CP 9, offer too low"},
    {S::Charging, [](const StatusInputs& in) { return contactor(in) && in.cp == kCp9; },
     S::SuspendedEV, RowEffect::None, "contactor, CP 9"},
    {S::Charging, [](const StatusInputs& in) { return contactor(in) && in.cp == kCp12; },
     S::Finishing, RowEffect::EvDisconnected, "contactor, CP 12"},
    {S::Charging,
     [](const StatusInputs& in) {
       // The only Charging row for a closed contactor at CP 6 without a stop; without it such a
       // gun would stay Charging with no offer.
       return contactor(in) && in.cp == kCp6 && in.offeredCurrentTooLow;
     },
     S::SuspendedEVSE, RowEffect::None, "contactor, CP 6, offer too low"},

    {S::SuspendedEVSE,
     [](const StatusInputs& in) { return stop(in) && (in.cp == kCp9 || in.cp == kCp12); },
     S::Finishing, RowEffect::ResetSuspend, "stop, CP 9 or 12"},
    {S::SuspendedEVSE, [](const StatusInputs& in) { return stop(in) && in.cp == kCp6; },
     S::Finishing, RowEffect::CountSuspend, "stop, CP 6 (50 cycles)"},
    {S::SuspendedEVSE, [](const StatusInputs& in) { return stop(in); }, S::SuspendedEVSE,
     RowEffect::ResetSuspend, "stop, other CP"},
    {S::SuspendedEVSE,
     [](const StatusInputs& in) { return contactor(in) && !wakeup(in) && in.cp == kCp6; },
     S::Charging, RowEffect::None, "contactor, no wake-up, CP 6"},
    // An unplug ends the session whether or not the resumed flow has set
    // the contactor again.
    {S::SuspendedEVSE, [](const StatusInputs& in) { return !wakeup(in) && in.cp == kCp12; },
     S::Finishing, RowEffect::EvDisconnected, "no wake-up, CP 12"},
    // The offer is back and the EV woken again, but it does not take it.
    {S::SuspendedEVSE,
     [](const StatusInputs& in) {
       // The wake-up bit must be clear, so a flow still waking the EV keeps SuspendedEVSE; an EV
       // at CP 6 goes back to Charging through the contactor row above instead.
       return !wakeup(in) && in.cp == kCp9 && in.wokenUp && !in.offeredCurrentTooLow;
     },
     S::SuspendedEV, RowEffect::None, "no wake-up, CP 9, woken, offered"},

    {S::SuspendedEV,
     [](const StatusInputs& in) { return contactor(in) && !wakeup(in) && in.cp == kCp6; },
     S::Charging, RowEffect::None, "contactor, no wake-up, CP 6"},
    {S::SuspendedEV, [](const StatusInputs& in) { return !contactor(in) && stop(in); },
     S::Finishing, RowEffect::None, "no contactor, stop"},
    {S::SuspendedEV, [](const StatusInputs& in) { return !wakeup(in) && in.cp == kCp12; },
     S::Finishing, RowEffect::EvDisconnected, "no wake-up, CP 12"},
    // The offer withdrawn (the station limit, a profile): the station holds the session.
    {S::SuspendedEV, [](const StatusInputs& in) { return in.offeredCurrentTooLow; }, S::SuspendedEVSE,
     RowEffect::None, "offer too low"},

    // An EV unplugged, whether or not it is plugged in again by now (in
    // any state, C included): the next plug-in starts as from Available.
    {S::Finishing,
     [](const StatusInputs& in) { return closed(in) && (in.cp == kCp12 || in.evUnplugged); },
     S::Available, RowEffect::None, "closed, the EV unplugged (perhaps plugged in again)"},
    {S::Finishing,
     [](const StatusInputs& in) {
       // Tested only after the unplug row failed, so the EV is still there. ClearClosed drops
       // SESSION_CLOSED so the new Preparing does not carry the old session's closed bit.
       return closed(in) && !reset_reason(in) && (in.authorized || free_start(in));
     },
     S::Preparing, RowEffect::ClearClosed, "closed, not a reset, authorized or free start not held"},

    {S::Reserved, [](const StatusInputs& in) { return in.reservationId == 0; }, S::Available,
     RowEffect::ClearAuthorized, "no reservation"},
    {S::Reserved,
     [](const StatusInputs& in) { return !in.reservationExpired && in.authorized; },
     S::Preparing, RowEffect::None, "reservation holds, authorized"},
    {S::Reserved,
     [](const StatusInputs& in) {
       // Without authorization or a free start an expired reservation keeps the gun Reserved until
       // reservationId becomes 0, which the first Reserved row turns into Available.
       return in.reservationExpired && (in.authorized || free_start(in));
     },
     S::Preparing, RowEffect::None, "reservation expired, authorized or free start not held"},

    {S::Unavailable,
     [](const StatusInputs& in) { return in.connectorOperative && in.chargerOperative; },
     S::Available, RowEffect::None, "operative"},

    {S::Faulted,
     [](const StatusInputs& in) { return in.gunFaults == 0 && in.stationFaults == 0; },
     S::Available, RowEffect::ClearFault, "no fault"},
};

}  // namespace

// Row positions in this span are the indices that decide_status reports in out.row.
std::span<const StatusTransition> status_transitions() { return kRows; }

// Preparing holds the gun only once a session has begun in some form; Finishing holds it until
// SESSION_CLOSED is set, so an Inoperative change lands right after the close.
bool session_holds_gun(const StatusInputs& in) {
  switch (in.status) {
    case S::Charging:
    case S::SuspendedEVSE:
    case S::SuspendedEV:
      return true;
    case S::Preparing:
      return in.sessionStarted || starting(in) || contactor(in);
    case S::Finishing:
      return !closed(in);
    default:
      return false;
  }
}

// Tested in a fixed priority, station bits before gun bits: with u8LightingFlag in stationFaults
// and u8OverTemp in gunFaults the result is GroundFailure.
ChargePointErrorCode inferChargeErrorCode(uint8_t stationFaults, uint16_t gunFaults) {
  using E = ChargePointErrorCode;
  if (stationFaults & u8LightingFlag) return E::GroundFailure;
  if (stationFaults & cardReaderError) return E::ReaderFailure;
  if (stationFaults & voltage_12V_Flag) return E::EVCommunicationError;
  if (stationFaults & at32LinkError) return E::InternalError;
  if (gunFaults & u8OverTemp) return E::HighTemperature;
  if (gunFaults & (Contactor_Flag | high_power_Flag)) return E::PowerSwitchFailure;
  if (gunFaults & (leakage_protection_feedback_Flag | dcLeakage6mA_Flag)) return E::OtherError;
  if (gunFaults & Electronic_lock_feedback_Flag) return E::ConnectorLockFailure;
  if (gunFaults & PP_Flag) return E::EVCommunicationError;
  if (gunFaults & meterError) return E::PowerMeterFailure;
  // The codes the fault records give these two; a Faulted gun never
  // reports NoError.
  if (gunFaults & cpError) return E::EVCommunicationError;
  // Also reached when both words are zero, as for a status forced to Faulted by SESSION_FAULT
  // alone.
  return E::OtherError;
}

StopReason inferStopReason(ChargePointErrorCode code, uint8_t stationFaults) {
  // The stationFaults flag outranks the code: voltage_12V_Flag gives PowerLoss whatever code was
  // chosen.
  if (stationFaults & voltage_12V_Flag) return StopReason::PowerLoss;
  if (code == ChargePointErrorCode::GroundFailure || code == ChargePointErrorCode::OverCurrentFailure) {
    return StopReason::EmergencyStop;
  }
  return StopReason::Other;
}

// Starts from the carried-over status, stop reason and suspend count, so a cycle with no matching
// row returns them unchanged with row still -1.
StatusOutcome decide_status(const StatusInputs& in) {
  StatusOutcome out;
  out.status = in.status;
  out.stopReason = in.stopReason;
  out.suspendTicks = in.suspendTicks;

  // Set before the fault test so that Faulted overrides it; a gun already Unavailable is not
  // forced again and reaches the table, where only the 'operative' row moves it.
  if ((!in.connectorOperative || !in.chargerOperative) && !session_holds_gun(in)) {
    out.status = S::Unavailable;
  }
  // Only SESSION_FAULT or a non-zero stationFaults forces Faulted; gunFaults only chooses the
  // error code.
  if (has(in, SESSION_FAULT) || in.stationFaults != 0) out.status = S::Faulted;
  // Recomputed in every Faulted cycle, so the code and stop reason follow the current fault words.
  if (out.status == S::Faulted) {
    out.errorCode = inferChargeErrorCode(in.stationFaults, in.gunFaults);
    out.stopReason = inferStopReason(out.errorCode, in.stationFaults);
  }
  // A forced change skips the table, so a cycle takes at most one step. A gun already Faulted is
  // not forced and reaches the table, where 'no fault' can leave Faulted while SESSION_FAULT is
  // still set, which ClearFault then clears.
  if (out.status != in.status) {
    out.forced = true;
    return out;
  }

  // Counts the rows of every status, so out.row indexes the whole table.
  int index = 0;
  for (const StatusTransition& row : kRows) {
    if (row.from == in.status && row.when(in)) {
      out.row = index;
      out.status = row.to;
      switch (row.effect) {
        case RowEffect::None:
          break;
        case RowEffect::EvDisconnected:
          out.stopReason = StopReason::EVDisconnected;
          break;
        case RowEffect::ResetSuspend:
          out.suspendTicks = 0;
          break;
        case RowEffect::CountSuspend:
          // The count grows only in cycles where this row matches, and any ResetSuspend row zeroes
          // it: 48 becomes 49 and the gun stays SuspendedEVSE; 49 becomes 50, reaches
          // kSuspendStopTicks, goes back to 0 and lets the step to Finishing stand.
          out.suspendTicks = in.suspendTicks + 1;
          if (out.suspendTicks >= kSuspendStopTicks) {
            out.suspendTicks = 0;
          } else {
            out.status = in.status;
          }
          break;
        case RowEffect::ClearAuthorized:
          out.clearAuthorized = true;
          break;
        case RowEffect::ClearClosed:
          out.clearSessionBits = SESSION_CLOSED;
          break;
        case RowEffect::ClearFault:
          out.clearSessionBits = SESSION_FAULT;
          out.clearCauseBits = CAUSE_FAULT_STOP;
          break;
      }
      // Leaves the loop at the first match, so later rows of the same status are never tested.
      break;
    }
    ++index;
  }
  // Any outcome that is not Faulted reports NoError, including a row that leaves Faulted after the
  // preamble set a code.
  if (out.status != S::Faulted) out.errorCode = ChargePointErrorCode::NoError;
  // True only when Finishing matched no row, no unlock is pending and the pilot still shows an EV;
  // e.g. CLOSED unset at CP 9 gives true, the same at CP 12 gives false. Forced outcomes returned
  // earlier with the false default.
  out.waitsOnPilot = in.status == S::Finishing && out.row < 0 && !in.unlockPending && in.cp != kCp12 &&
                     !in.evUnplugged;
  return out;
}
