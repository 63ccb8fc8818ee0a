/*
 * Turns a gun's live state into one status decision per cycle and writes its outcome back, then
 * reports a changed status to the central system. apply_status_decision first lets the gun take
 * any contactor trip from the board's pilot interlock, then gathers inputs, so the decision
 * already sees the cleared contactor bit and any stop request with its reason.
 * report_status_if_changed is separate: it compares the records against the last reported pair and
 * sends at most one StatusNotification.
 */
#include "charging/connector_status.h"

#include "board/fault_flags.h"
#include "charging/charging_flow.h"
#include "charging/gun_events_poll.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "core/logger.h"

namespace {
// The decision sees only these session bits; the pause-timer, auth-timeout and display-password
// bits never reach it.
constexpr uint32_t kDecisionSessionMask = SESSION_STARTING | SESSION_CONTACTOR_ON | SESSION_STOP_REQUEST |
                                          SESSION_FAULT | SESSION_CLOSED | SESSION_WAKEUP | SESSION_READY;
}  // namespace

StatusInputs gather_status_inputs(GunContext& c, bool chargerOperative) {
  const ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  StatusInputs in;
  in.status = static_cast<ChargePointStatus>(cs.status);
  in.cp = c.board.cp_level();
  in.session = gun_event_poll(g, GunEventSession, kDecisionSessionMask);
  in.connectorOperative = cs.availability == 1;
  in.chargerOperative = chargerOperative;
  in.stationFaults = FaultFlags.pile.load();
  in.gunFaults = gun_fault_bits(g);
  in.reservationId = cs.reservationId;
  // Only a Reserved gun can have an expired reservation here; in any other status this stays false
  // even when the expiry has passed.
  in.reservationExpired = in.status == ChargePointStatus::Reserved && is_reservation_expired(cs);
  in.authorized = cs.authorized != 0;
  in.sessionStarted = cs.sessionStarted != 0;
  in.transactionId = cs.transactionId;
  in.startTimeSet = cs.startTime[0] != '\0';
  in.locked = c.board.lock_closed();
  in.wakeUpStep = c.gp.wakeUpStep;
  // The wake-up's last tick puts the offer on the pilot (charging_flow.h).
  in.wokenUp = c.gp.wakeUpStep == kStepContactor ||
               (c.gp.wakeUpStep == kStepWakeUp && c.gp.chargeMode != kChargeModeUnknown &&
                c.gp.wakeUpTicks >= kWakeDoneTick);
  in.suspendTicks = c.gp.suspendTicks;
  in.stopReason = static_cast<StopReason>(cs.stopReason);
  in.offeredCurrentTooLow = IsOfferedCurrentTooLow(c.gp);
  in.authenticationType = c.settings.AuthenticationType;
  in.freeModeEnabled = c.settings.OcppFreeModeEnabled;
  in.freeModeHeld = c.gp.freeModeHold == FreeModeHold::UntilReplug;
  in.unlockPending = c.gp.unlockPending.load() != 0;
  in.evUnplugged = c.gp.evUnplugged;
  return in;
}

bool follow_contactor_interlock(GunContext& c) {
  const ContactorTrip trip = c.board.contactor_trip();
  // The station stops: the contactors stay open whatever the gun does.
  if (trip == ContactorTrip::None || trip == ContactorTrip::Stopping) return false;
  // Past this point the trip is Fault, Unplugged or a pilot fault, and each one opens the
  // contactor.
  const uint8_t g = c.index();
  c.board.set_contactor(false);
  GunEventClearBits(g, GunEventSession, SESSION_CONTACTOR_ON);
  // A fault the scan cut for stops the session through Faulted, with the
  // fault's stop reason.
  if (trip == ContactorTrip::Fault) {
    LOGW("gun %d follows the fault scan's opening of its contactor", c.gun);
    return true;
  }
  // A gun that is only authorized in Preparing has its contactor opened but gets no stop request;
  // Preparing counts as a session only after the flow set sessionStarted.
  const auto status = static_cast<ChargePointStatus>(c.cs.status);
  const bool session = status == ChargePointStatus::Charging || status == ChargePointStatus::SuspendedEVSE ||
                       status == ChargePointStatus::SuspendedEV ||
                       (status == ChargePointStatus::Preparing && c.cs.sessionStarted != 0);
  // Unplugged maps to EVDisconnected; any other non-fault trip maps to Other.
  const StopReason reason = trip == ContactorTrip::Unplugged ? StopReason::EVDisconnected : StopReason::Other;
  LOGW("gun %d follows the pilot interlock's opening (%s)%s", c.gun,
       trip == ContactorTrip::Unplugged ? "unplugged" : "pilot fault", session ? ": the session stops" : "");
  if (session) {
    c.cs.stopReason = static_cast<uint32_t>(reason);
    GunEventSetBits(g, GunEventSession, SESSION_STOP_REQUEST);
  }
  return true;
}

StatusOutcome apply_status_decision(GunContext& c, bool chargerOperative) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  // Must run before gathering: the stop request and stopReason it writes are inputs for this same
  // cycle's decision.
  follow_contactor_interlock(c);
  const StatusInputs in = gather_status_inputs(c, chargerOperative);
  const StatusOutcome out = decide_status(in);

  if (out.forced && out.status == ChargePointStatus::Faulted) {
    LOGD("set to Faulted (none of the states above matched)");
  }
  // Logged on entering Faulted, or when the error code changes while the gun is already Faulted,
  // not on every cycle it stays Faulted.
  if (out.status == ChargePointStatus::Faulted &&
      (in.status != ChargePointStatus::Faulted || cs.errorCode != static_cast<uint32_t>(out.errorCode))) {
    LOGI("Connector[%d] has error flags: evenBitState=0x%08x", g, static_cast<unsigned>(out.errorCode));
    if (in.gunFaults & PP_Flag) LOGD("PP_Flag = %d", 1);
  }
  cs.status = static_cast<uint32_t>(out.status);
  cs.errorCode = static_cast<uint32_t>(out.errorCode);
  // Overwrites any reason the interlock wrote; the decision had it as in.stopReason and passes it
  // on or replaces it.
  cs.stopReason = static_cast<uint32_t>(out.stopReason);
  c.gp.suspendTicks = out.suspendTicks;
  if (out.clearAuthorized) cs.authorized = 0;
  if (out.clearSessionBits) GunEventClearBits(g, GunEventSession, out.clearSessionBits);
  if (out.clearCauseBits) GunEventClearBits(g, GunEventChargeCause, out.clearCauseBits);
  // Logged only when see reports Change::Began, not on the cycles that follow while the wait
  // lasts.
  if (c.gp.pilotWait.see(out.waitsOnPilot) == LastingState::Change::Began) {
    LOGI("gun %d waits in Finishing on the pilot (%u V): the EV is still plugged in", c.gun, in.cp);
  }
  return out;
}

bool report_status_if_changed(int gun, ConnectorState& cs, int32_t connectorId) {
  if (cs.status == cs.lastStatus && cs.errorCode == cs.lastErrorCode) return false;
  const auto status = static_cast<ChargePointStatus>(cs.status);
  const auto errorCode = static_cast<ChargePointErrorCode>(cs.errorCode);
  // Either text lookup may give null, which prints as "?".
  LOGI("gun %d reports %s (%s)", gun, charge_point_status_text(status) ? charge_point_status_text(status) : "?",
       charge_point_error_code_text(errorCode) ? charge_point_error_code_text(errorCode) : "?");
  OcppFramePtr frame =
      generateOCPPStatusNotification(static_cast<uint8_t>(gun), connectorId, status, errorCode);
  const bool built = frame != nullptr;
  if (built) send_ocpp_message_by_gun(gun, std::move(frame));
  // Recorded even when no frame was built, so a failed build is not tried again until the status
  // or error code changes once more.
  cs.lastStatus = cs.status;
  cs.lastErrorCode = cs.errorCode;
  return built;
}
