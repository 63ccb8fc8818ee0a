/*
 * Runs each gun's per-cycle actions for its OCPP status. run_status_actions treats a cycle as an
 * entry while status differs from lastStatus, clears an expired reservation, runs a pending unlock
 * pulse outside the session statuses, refreshes the LEDs and then dispatches to one handler per
 * status. Entry cycles do the one-off work: logging, clearing session, card and free-mode event
 * bits, reporting StopTransaction and arming the unlock pulse. Steady cycles drive the charging
 * flow, the pilot duty, the contactor and the unlock pulse. What persists between cycles lives in
 * the ConnectorState, the GunProcess and the per-gun event bits.
 */
#include "charging/status_actions.h"

#include "board/fault_flags.h"
#include "charging/authorization.h"
#include "charging/charging_flow.h"
#include "charging/cp_duty.h"
#include "charging/gun_events_poll.h"
#include "charging/profile_evaluation.h"
#include "charging/status_decision.h"
#include "charging/transactions.h"
#include "ocpp/session_state.h"
#include "core/log_mask.h"
#include "core/logger.h"

namespace {

using S = ChargePointStatus;

// Called when the gun goes Available and when Finishing closes out a session, so a later plug-in
// needs a fresh authorization.
void clear_authorization(ConnectorState& cs) {
  cs.authTime = 0;
  cs.authorized = 0;
  cs.sessionStarted = 0;
}

// The three statuses of a session under way; entering Finishing or Faulted from one of them ends
// the session and reports its stop.
bool is_session_status(S status) {
  return status == S::Charging || status == S::SuspendedEVSE || status == S::SuspendedEV;
}

// The session was opened by the flow while the gun was Preparing (it may
// have reached the contactor step already).
bool started_from_preparing(const GunContext& c, S last) {
  // A session counts as started from Preparing when sessionStarted is set or either the STARTING
  // or CONTACTOR_ON bit is up; a Preparing that never got that far has no session to close.
  const uint32_t bits = gun_event_poll(c.index(), GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON);
  return last == S::Preparing && (c.cs.sessionStarted != 0 || bits != 0);
}

void report_stop(GunContext& c) {
  try_report_stop_transaction(c, static_cast<StopReason>(c.cs.stopReason));
}

void record_start_energy(GunContext& c) {
  record_session_start_energy(c.gun);
}

// Resume after a power loss: authorize the session's own idTag (the
// predefined one when none was kept) once the central system is reachable.
// The Authorize it may need is answered in a later cycle; one that got no
// answer is asked again after kAuthorizeRetry. A refusal ends the resume
// and holds free mode on this plug-in.
void power_loss_step(GunContext& c, bool chargerOperative) {
  GunProcess& gp = c.gp;
  // Only a requested resume runs; kResumeAuthorized and kResumeNone return at once.
  if (gp.powerLossResume != kResumeRequested) return;
  std::string idTag;
  GunAuthorize outcome = GunAuthorize::Refused;
  if (gp.authorizeInFlight) {
    // Another step's Authorize (free mode) goes first.
    if (gp.authorizeInFlight->purpose != AuthorizeFor::Resume) return;
    idTag = gp.authorizeInFlight->idTag;
    // The answer belongs to the resume's own Authorize, so its idTag is the one that request was
    // sent for.
    outcome = poll_gun_authorize(gp);
  } else {
    bool waitBegins = false;
    // The wait is logged only in the cycle gun_authorize_due reports it beginning, not in every
    // cycle of it.
    if (!gun_authorize_due(gp, waitBegins)) {
      if (waitBegins) {
        LOGI("[resume_after_power_loss] gun %d wait for OCPP ready before predefined card authorize, state=%u",
             c.gun, ocpp_session_state.load());
      }
      return;
    }
    LOGI("[resume_after_power_loss] gun %d authorize predefined card at Preparing", c.gun);
    // The idTag the connector kept comes first; an empty one falls back to the configured
    // PredefinedCardID.
    idTag = c.cs.idTag[0] != '\0' ? std::string(c.cs.idTag) : c.settings.PredefinedCardID;
    outcome = authorize_resume_card(gp, c.gun, idTag);
  }
  // Pending and Unanswered leave powerLossResume at kResumeRequested, so a later Preparing cycle
  // polls or asks again.
  if (outcome == GunAuthorize::Pending) return;
  if (outcome == GunAuthorize::Unanswered) {
    LOGW("[resume_after_power_loss] gun %d asks again in %lld s", c.gun,
         static_cast<long long>(kAuthorizeRetry.count()));
    return;
  }
  // Once authorized, the gun starts as for a card, CP 6 allowed.
  const int result =
      outcome == GunAuthorize::Accepted ? Start_and_stop_charging_processing(c, chargerOperative, idTag, true) : -1;
  const uint32_t cp = c.board.cp_level();
  // Success needs both a 0 result and the connector marked authorized; any other result drops the
  // resume for good.
  if (result == 0 && c.cs.authorized) {
    gp.powerLossResume = kResumeAuthorized;
    LOGI("[resume_after_power_loss] gun %d certification successful, cp=%u", c.gun, cp);
    return;
  }
  gp.powerLossResume = kResumeNone;
  LOGW("[resume_after_power_loss] gun %d predefined card authorization/start rejected or not ready, "
       "certification=%d cp=%u: the resume ends",
       c.gun, result, cp);
  hold_free_mode(c, "did not resume its charge");
}

void available_actions(GunContext& c, bool entry) {
  const uint8_t g = c.index();
  if (entry) {
    LOGI("gun %d status: Available", c.gun);
    record_start_energy(c);
    // Only a session marked SESSION_CLOSED drops the kept idTag and runs CleanchangDataStatus; an
    // Available reached without that mark keeps them.
    if (gun_event_test(g, GunEventSession, SESSION_CLOSED)) {
      c.cs.idTag[0] = '\0';
      CleanchangDataStatus(g);
    }
    reset_gun_process(c.gp);
    clear_authorization(c.cs);
    release_tx_profile(c.gun, "the gun is Available");
    session_outputs_off(c);
    return;
  }
  // Steady Available: SESSION_READY goes up only once the unlock pulse has finished (unlockPending
  // 0), and the pilot offers nothing.
  run_unlock_pulse(c, kUnlockPulseTicks, kUnlockDriveTicks);
  if (c.gp.unlockPending == 0) GunEventSetBits(g, GunEventSession, SESSION_READY);
  c.board.set_duty(kDutyNoOffer);
}

void preparing_actions(GunContext& c, bool entry, bool chargerOperative) {
  const uint8_t g = c.index();
  if (entry) {
    // Entering Preparing restarts the wake-up flow at its wait for the plug and drops the stop,
    // stopped and ready bits an earlier session left.
    c.gp.wakeUpStep = kStepWaitPlug;
    // An answer awaited in an earlier Preparing no longer counts.
    c.gp.authorizeInFlight.reset();
    GunEventClearBits(g, GunEventSession, SESSION_STOP_REQUEST | SESSION_STOPPED | SESSION_READY);
    record_start_energy(c);
    LOGI("gun %d status: Preparing, transactionId %d", c.gun, static_cast<int>(c.cs.transactionId));
  } else {
    // Free-mode authorization and the wake-up flow run only in steady cycles; the resume step
    // below runs in the entry cycle too.
    handle_freemode_certicafication(c);
    wake_up_flow(c);
  }
  power_loss_step(c, chargerOperative);
  // The wait before the gun's own Authorize goes again counts Preparing's cycles.
  if (c.gp.authorizeRetryTicks != 0) --c.gp.authorizeRetryTicks;
}

void charging_actions(GunContext& c, bool entry) {
  if (entry) {
    LOGI("gun %d status: Charging", c.gun);
    clear_reservation(c.cs);
    // Set only when still 0, so a return to Charging from a suspension keeps the session's first
    // start; Finishing sets it back to 0 when the session closes.
    if (c.gp.chargeStartTime.load() == 0) c.gp.chargeStartTime = c.now;
    return;
  }
  // The duty is recomputed from the gun process each cycle only while the board reports no PLC
  // link.
  if (!c.board.plc_ready()) c.board.set_duty(CalculateCpDutyCycle(c.gp));
}

// Current control offers the gun something (PLC mode: the handshake does).
bool offers_current(const GunProcess& gp) {
  // A basic PWM offer counts only above kNoOfferCurrent.
  return IsPlcChargingMode(gp) || gp.WorkMaxCurent.load() > kNoOfferCurrent;
}

void suspended_evse_steady(GunContext& c, bool stop, uint32_t cp) {
  GunProcess& gp = c.gp;
  const uint8_t g = c.index();
  const bool offered = offers_current(gp);
  // The offer is back, no stop is asked and the EV still holds state C (CP 6): the flow resumes
  // directly at its contactor step with the offered duty, and the wake-up bit and ticks are
  // dropped.
  if (!stop && offered && cp == kCp6) {
    gp.restartRequest = 0;
    gp.wakeUpTicks = 0;
    gp.wakeUpStep = kStepContactor;
    GunEventClearBits(g, GunEventSession, SESSION_WAKEUP);
    if (!c.board.plc_ready()) c.board.set_duty(CalculateCpDutyCycle(gp));
    wake_up_flow(c);
    return;
  }
  // In every other case the pilot shows no offer.
  c.board.set_duty(kDutyNoOffer);
  if (!stop) {
    // A too-low offer while the EV holds state C counts suspendTicks with the pause timer bit up;
    // at kLowCurrentHoldTicks the contactor opens and the charging flow restarts.
    if (IsOfferedCurrentTooLow(gp) && cp == kCp6) {
      GunEventSetBits(g, GunEventSession, SESSION_PAUSE_TIMER);
      if (++gp.suspendTicks >= kLowCurrentHoldTicks) {
        gp.suspendTicks = 0;
        c.board.set_contactor(false);
        restart_charging_flow(c);
        GunEventClearBits(g, GunEventSession, SESSION_PAUSE_TIMER);
        return;
      }
    } else {
      // Any cycle that breaks the condition restarts the count, so the hold needs
      // kLowCurrentHoldTicks consecutive cycles.
      gp.suspendTicks = 0;
    }
  }
  if (gp.restartRequest) restart_charging_flow(c);
  if (offered) wake_up_flow(c);
}

void suspended_evse_actions(GunContext& c, bool entry, bool stop) {
  const uint32_t cp = c.board.cp_level();
  if (entry) {
    LOGI("gun %d status: SuspendedEVSE", c.gun);
    if (!stop) {
      // Held at no offer: the pilot withdraws it in this cycle, the one
      // that found it gone. The flow wakes the EV again once the offer is
      // back, and the wait for the EV to ask counts from that offer.
      if (!offers_current(c.gp)) c.board.set_duty(kDutyNoOffer);
      c.gp.askWaitTicks = 0;
      restart_charging_flow(c);
    } else {
      // On a stop the low-current count restarts and the pilot withdraws the offer; the contactor
      // opens below once the EV leaves state C.
      c.gp.suspendTicks = 0;
      c.board.set_duty(kDutyNoOffer);
      LOGI("gun %d received an active stop request, waiting up to 5 seconds for the EV to return from "
           "State C to State B",
           c.gun);
    }
  } else {
    suspended_evse_steady(c, stop, cp);
  }
  // Once the EV has left state C the supply goes off at once.
  if (cp != kCp6) c.board.set_contactor(false);
}

void suspended_ev_actions(GunContext& c, bool entry) {
  if (!entry) {
    wake_up_flow(c);
    return;
  }
  LOGI("gun %d status: SuspendedEV", c.gun);
  // Entry into SuspendedEV puts the wake-up flow at its wake-up step with wakeUpTicks at
  // kWakeDoneTick, opens the contactor and clears the starting, contactor and free-mode-started
  // bits.
  c.gp.wakeUpStep = kStepWakeUp;
  c.gp.wakeUpTicks = kWakeDoneTick;
  c.board.set_contactor(false);
  GunEventClearBits(c.index(), GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON);
  GunEventClearBits(c.index(), GunEventFreeMode, FREEMODE_STARTED);
}

bool is_delayed_remote_stop(const GunContext& c) {
  // A Remote stop with DelayedRemoteStopTransaction set reports its StopTransaction only after the
  // unplug, in finishing_steady.
  return static_cast<StopReason>(c.cs.stopReason) == StopReason::Remote &&
         c.settings.DelayedRemoteStopTransaction;
}

// A charge the central system ended or refused: free mode does not start
// it again while the EV stays plugged in.
bool ended_by_central_system(StopReason reason) {
  return reason == StopReason::Remote || reason == StopReason::UnlockCommand || reason == StopReason::DeAuthorized;
}

bool unlocks_after_finishing(const GunContext& c, bool fromPreparing) {
  // A stop by the user, the central system or a reset always unlocks; EVDisconnected unlocks when
  // UnlockConnectorOnEVSideDisconnect is set or the session began in Preparing; any other reason
  // unlocks only in the Preparing case.
  switch (static_cast<StopReason>(c.cs.stopReason)) {
    case StopReason::Remote:
    case StopReason::Local:
    case StopReason::DeAuthorized:
    case StopReason::UnlockCommand:
    case StopReason::HardReset:
    case StopReason::SoftReset:
      return true;
    case StopReason::EVDisconnected:
      return c.settings.UnlockConnectorOnEVSideDisconnect || fromPreparing;
    default:
      return fromPreparing;
  }
}

void finishing_entry(GunContext& c, S last) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  LOGI("gun %d status transition: current=%u, last=%u", c.gun, cs.status, cs.lastStatus);
  c.gp.lockTicks = 0;
  // Latched from the pilot at entry; finishing_steady can only set it afterwards, never clear it.
  c.gp.evUnplugged = c.board.cp_level() == kCp12;
  const bool fromPreparing = started_from_preparing(c, last);
  session_outputs_off(c);
  // Only a session that ran, or one started from Preparing, is closed out here; a Finishing
  // reached otherwise reports no stop and clears no session bits.
  if (is_session_status(last) || fromPreparing) {
    const bool plc = IsPlcChargingMode(c.gp);
    clear_authorization(cs);
    GunEventClearBits(g, GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON);
    if (!plc) GunEventClearBits(g, GunEventSession, SESSION_STOP_REQUEST);
    GunEventSetBits(g, GunEventSession, SESSION_STOPPED);
    GunEventClearBits(g, GunEventCard, CARD_PRESENTED | CARD_ACCEPTED);
    GunEventClearBits(g, GunEventChargeCause, CAUSE_START_REMOTE | CAUSE_START_CARD);
    GunEventClearBits(g, GunEventFreeMode, FREEMODE_STARTED);
    LOGI("gun %d stop reason: %u", c.gun, cs.stopReason);
    if (ended_by_central_system(static_cast<StopReason>(cs.stopReason))) {
      hold_free_mode(c, "was stopped or refused by the central system");
    }
    // A delayed remote stop skips the report here and waits for the unplug.
    if (!is_delayed_remote_stop(c)) {
      LOGI("gun %d reporting StopTransaction immediately, reason: %u", c.gun, cs.stopReason);
      report_stop(c);
    }
  }
  LOGI("gun %d status: Finishing", c.gun);
  if (unlocks_after_finishing(c, fromPreparing)) {
    LOGI("unlock after finishing: started_from_preparing=%d, unlock_on_ev_disconnect=%d",
         fromPreparing ? 1 : 0, c.settings.UnlockConnectorOnEVSideDisconnect ? 1 : 0);
    c.gp.unlockPending = 1;
  }
}

// The EV may be unplugged and plugged in again while the gun finishes
// (within the unlock pulse): the unplug counts once seen.
void finishing_steady(GunContext& c) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  if (c.board.cp_level() == kCp12) c.gp.evUnplugged = true;
  const bool unplugged = c.gp.evUnplugged;
  const bool delayed = is_delayed_remote_stop(c);
  // A transaction counts as open while it still has an id or a start time.
  const bool open = cs.transactionId != 0 || cs.startTime[0] != '\0';
  // A delayed remote stop with the EV gone and the transaction open reports now and closes the
  // session at once.
  if (delayed && unplugged && open) {
    LOGI(" %d: delayed remote stop, report after unplug", c.gun);
    report_stop(c);
    GunEventSetBits(g, GunEventSession, SESSION_CLOSED);
  }
  // Holds the close back for a delayed remote stop unless the EV is gone and nothing is open; a
  // delayed stop with the EV still plugged keeps waiting every cycle.
  const bool waitsForUnplug = delayed && !(unplugged && !open);
  if (c.gp.unlockPending) {
    run_unlock_pulse(c, kFinishUnlockPulseTicks, kUnlockDriveTicks);
    // The session closes once the pulse has finished, unless a delayed remote stop still waits for
    // the unplug.
    if (c.gp.unlockPending == 0 && !waitsForUnplug) {
      GunEventSetBits(g, GunEventSession, SESSION_CLOSED);
      c.gp.chargeStartTime = 0;
    }
    return;
  }
  // No unlock pulse to wait for: the session closes once the EV is gone.
  if (unplugged && !waitsForUnplug) {
    GunEventSetBits(g, GunEventSession, SESSION_CLOSED);
    c.gp.chargeStartTime = 0;
  }
}

bool transaction_exists(const GunContext& c) {
  if (c.cs.transactionId != 0) return true;
  // With no id, a start time counts as a transaction only while its order step is 1 or 2.
  if (c.cs.startTime[0] == '\0') return false;
  const int step = order_step(c.gun);
  return step == 1 || step == 2;
}

void faulted_actions(GunContext& c, bool entry, S last) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  if (entry) {
    const bool fromPreparing = started_from_preparing(c, last);
    const bool contactorOn = gun_event_test(g, GunEventSession, SESSION_CONTACTOR_ON);
    const bool transaction = transaction_exists(c);
    clear_reservation(cs);
    c.gp.lockTicks = 0;
    LOGI("gun %d status: Faulted", c.gun);
    session_outputs_off(c);
    // Any sign of a session ends it: a session status before, the contactor bit, a start from
    // Preparing or an existing transaction; the stop is then reported and the unlock pulse armed.
    if (is_session_status(last) || contactorOn || fromPreparing || transaction) {
      GunEventClearBits(g, GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON | SESSION_STOP_REQUEST);
      GunEventSetBits(g, GunEventSession, SESSION_STOPPED);
      GunEventClearBits(g, GunEventCard, CARD_PRESENTED | CARD_ACCEPTED);
      GunEventClearBits(g, GunEventFreeMode, FREEMODE_STARTED);
      LOGI("gun %d stop reason: %u", c.gun, cs.stopReason);
      report_stop(c);
      c.gp.unlockPending = 1;
    }
    return;
  }
  run_unlock_pulse(c, kUnlockPulseTicks, kUnlockDriveTicks);
  if (c.gp.unlockPending == 0) {
    // The lock feedback and contactor fault bits are cleared only when the pilot reads kCp12 after
    // the pulse.
    if (c.board.cp_level() == kCp12) clear_gun_fault_bits(g, Electronic_lock_feedback_Flag | Contactor_Flag);
    GunEventSetBits(g, GunEventSession, SESSION_CLOSED);
  }
}

}  // namespace

void update_gun_indicator(GunContext& c, bool changed, ChargePointStatus status) {
  const uint8_t g = c.index();
  // The LEDs are updated only on a status entry, a finished card feedback or a display refresh
  // request; while the card feedback is busy the colours are left alone, but the done and refresh
  // bits are still consumed.
  const uint32_t card = gun_event_poll(g, GunEventCard, CARD_FEEDBACK_DONE | CARD_FEEDBACK_BUSY);
  const uint32_t display = gun_event_poll(g, GunEventDisplay, DISPLAY_LED_REFRESH);
  const bool done = (card & CARD_FEEDBACK_DONE) != 0;
  if (!changed && !done && display == 0) return;
  if ((card & CARD_FEEDBACK_BUSY) == 0) {
    switch (status) {
      case S::Available:
        c.board.set_leds(0, 0, 255, false);
        break;
      case S::Charging:
        c.board.set_leds(15, 0, 0, false);
        break;
      case S::Preparing:
      case S::SuspendedEVSE:
      case S::SuspendedEV:
      case S::Finishing:
      case S::Reserved:
        c.board.set_leds(255, 0, 0, false);
        break;
      case S::Unavailable:
        c.board.set_leds(0, 255, 255, false);
        break;
      case S::Faulted: {
        if (StationFaultActive.load() != 0) {
          c.board.set_leds(0, 170, 0, false);
          break;
        }
        const uint16_t word = gun_fault_bits(g);
        // A Faulted gun with no fault bit of its own leaves the LEDs as they were.
        if (word == 0) break;
        // word & -word keeps only the lowest set bit: a word of 0b0110 gives 0b0010. A contactor,
        // PP or CP fault gives the 255 level and any other gives 170, as does any station fault.
        const uint16_t lowest = static_cast<uint16_t>(word & -word);
        const bool steady = lowest == Contactor_Flag || lowest == PP_Flag || lowest == cpError;
        c.board.set_leds(0, steady ? 255 : 170, 0, false);
        break;
      }
      default:
        break;
    }
  }
  if (done) GunEventClearBits(g, GunEventCard, CARD_FEEDBACK_DONE);
  if (display != 0) GunEventClearBits(g, GunEventDisplay, DISPLAY_LED_REFRESH);
}

void run_status_actions(GunContext& c, bool chargerOperative) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  const auto status = static_cast<S>(cs.status);
  const auto last = static_cast<S>(cs.lastStatus);
  const bool entry = cs.status != cs.lastStatus;
  const bool stop = gun_event_test(g, GunEventSession, SESSION_STOP_REQUEST);

  // The low-current count survives only in SuspendedEVSE or under a stop request.
  if (!stop && status != S::SuspendedEVSE) c.gp.suspendTicks = 0;
  if (cs.reservationId != 0 && is_reservation_expired(cs)) {
    LOGI("[charging control] reservation on channel %d expired and was cleared automatically (idTag=%s)",
         c.gun, masked_value(cs.reservationIdTag));
    clear_reservation(cs);
  }
  const bool flowStatus = status == S::Preparing || is_session_status(status);
  // Outside Preparing and the session statuses, an unlock request runs the pulse while
  // unlockPending is 1; otherwise the request bit is dropped.
  if (!flowStatus && gun_event_test(g, GunEventSession, SESSION_UNLOCK_REQUEST)) {
    if (c.gp.unlockPending == 1) {
      run_unlock_pulse(c, kUnlockPulseTicks, kUnlockDriveTicks);
    } else {
      GunEventClearBits(g, GunEventSession, SESSION_UNLOCK_REQUEST);
    }
  }
  // The indicator runs before the handler, so a status's colour shows from its entry cycle.
  update_gun_indicator(c, entry, status);

  switch (status) {
    case S::Available:
      available_actions(c, entry);
      break;
    case S::Preparing:
      preparing_actions(c, entry, chargerOperative);
      break;
    case S::Charging:
      charging_actions(c, entry);
      break;
    case S::SuspendedEVSE:
      suspended_evse_actions(c, entry, stop);
      break;
    case S::SuspendedEV:
      suspended_ev_actions(c, entry);
      break;
    case S::Finishing:
      if (entry) {
        finishing_entry(c, last);
      } else {
        finishing_steady(c);
      }
      break;
    case S::Reserved:
      if (entry) {
        GunEventClearBits(g, GunEventSession, SESSION_READY);
        LOGI("gun %d status: Reserved", c.gun);
      }
      break;
    case S::Unavailable:
      if (entry) {
        LOGI("gun %d status: Unavailable", c.gun);
        clear_reservation(cs);
        session_outputs_off(c);
      }
      break;
    case S::Faulted:
      faulted_actions(c, entry, last);
      break;
    default:
      if (entry) LOGW("gun %d unknown status: %u", c.gun, cs.status);
      break;
  }
}
