#include "charging/charging_flow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "board/fault_flags.h"
#include "charging/authorization.h"
#include "charging/cp_duty.h"
#include "charging/gun_events_poll.h"
#include "charging/status_decision.h"
#include "charging/transactions.h"
#include "ocpp/session_state.h"
#include "ocpp/time_text.h"
#include "core/log_mask.h"
#include "core/logger.h"

namespace {

std::array<std::atomic<bool>, 2> g_contactorHeldOpen{};  // per gun, see hold_contactor_open

void copy_id_tag(ConnectorState& cs, const std::string& idTag) {
  std::snprintf(cs.idTag, sizeof cs.idTag, "%s", idTag.c_str());
}

bool free_mode_on(const GunSettings& s) { return s.AuthenticationType == kAuthFreeMode || s.OcppFreeModeEnabled; }

bool resume_at_cp6(const GunContext& c, uint32_t cp) {
  return cp == kCp6 && c.gp.powerLossResume != kResumeNone;
}

// An EV is plugged in: state B, or state C (an EV may ask before any offer).
bool plugged(uint32_t cp) { return cp == kCp9 || cp == kCp6; }

// A session whose EV has not asked for energy within ConnectionTimeOut of
// the offer, and never charged, ends.
void count_ask_wait(GunContext& c, uint32_t cp) {
  GunProcess& gp = c.gp;
  if (cp == kCp6 || gp.chargeStartTime.load() != 0) {
    gp.askWaitTicks = 0;
    return;
  }
  if (++gp.askWaitTicks != c.settings.ConnectionTimeOut * kTicksPerSecond + 1) return;
  LOGW("gun %d: the EV did not ask for energy within %u s of the offer: the session ends", c.gun,
       c.settings.ConnectionTimeOut);
  gp.freeModeHold = FreeModeHold::UntilEvAsks;
  // The connector unlocks at Finishing, so the cable can be taken.
  gp.unlockPending = 1;
  c.cs.stopReason = static_cast<uint32_t>(StopReason::Other);
  GunEventSetBits(c.index(), GunEventSession, SESSION_STOP_REQUEST);
}

void step_wait_plug(GunContext& c, uint32_t cp, bool feedbackBusy) {
  ConnectorState& cs = c.cs;
  GunProcess& gp = c.gp;
  const uint8_t g = c.index();
  if (!cs.authorized) return;
  if (c.settings.AuthenticationFirst && cp == kCp12) {
    if (!feedbackBusy) c.board.set_leds(170, 0, 0, true);
    if (c.now - static_cast<int64_t>(cs.authTime) > static_cast<int64_t>(c.settings.ConnectionTimeOut)) {
      GunEventClearBits(g, GunEventSession, SESSION_STARTING);
      GunEventClearBits(g, GunEventChargeCause, CAUSE_START_REMOTE | CAUSE_START_CARD);
      GunEventClearBits(g, GunEventCard, CARD_ACCEPTED);
      gp.lockSettleTicks = 0;
      cs.authorized = 0;
      cs.sessionStarted = 0;
      cs.authTime = 0;
      cs.idTag[0] = '\0';
      GunEventSetBits(g, GunEventSession, SESSION_AUTH_TIMEOUT);
      LOGD("abort charging");
    }
    return;
  }
  if (!plugged(cp)) return;
  cs.sessionStarted = 1;
  GunEventSetBits(g, GunEventChargeCause, cs.authSource == 1 ? CAUSE_START_CARD : CAUSE_START_REMOTE);
  cs.authorized = 0;
  GunEventSetBits(g, GunEventSession, SESSION_STARTING);
  GunEventClearBits(g, GunEventSession, SESSION_AUTH_TIMEOUT);
  gp.wakeUpStep = kStepLock;
  gp.lockTicks = 0;
  gp.unlockPending = 0;
  gp.askWaitTicks = 0;
  g_contactorHeldOpen[g] = false;
  cs.authTime = 0;
  // The session is the plug-in's: free mode's hold and its Authorize end.
  gp.freeModeHold = FreeModeHold::None;
  if (gp.authorizeInFlight && gp.authorizeInFlight->purpose == AuthorizeFor::FreeMode) gp.authorizeInFlight.reset();
  GunEventClearBits(g, GunEventFreeMode, FREEMODE_AUTHORIZING);
  LOGI("gun %d session started", c.gun);
  handle_start_transaction(c);
}

void step_lock(GunContext& c, uint32_t cp, bool feedbackBusy) {
  GunProcess& gp = c.gp;
  if (!feedbackBusy) c.board.set_leds(255, 0, 0, false);
  if (gp.lockSettleTicks < kLockSettleTicks) {
    ++gp.lockSettleTicks;
    return;
  }
  if (!plugged(cp)) return;
  if (!c.board.lock_closed()) {
    if (gp.lockTicks == 0) LOGD("electronic lock opening");
    c.board.drive_lock(gp.lockTicks < kLockDriveTicks ? LockClose : LockOff);
    ++gp.lockTicks;
    if (gp.lockTicks >= kLockFailTicks) {
      gp.lockTicks = 0;
      LOGW("gun %d lock gives no feedback after %u ticks", c.gun, kLockFailTicks);
      // The flow's own fault: the gun is faulted at once, as the fault
      // scan does for the bits it watches.
      set_gun_fault_bits(c.index(), Electronic_lock_feedback_Flag);
      GunEventSetBits(c.index(), GunEventSession, SESSION_FAULT);
    }
    return;
  }
  LOGD("%d electronic lock opened successfully", c.gun);
  c.board.drive_lock(LockOff);
  gp.plcWaitTicks = 0;
  gp.chargeMode = kChargeModeUnknown;
  gp.wakeUpStep = kStepWakeUp;
  gp.lockSettleTicks = 0;
}

void step_wake_up(GunContext& c, uint32_t cp, bool wakeupWasSet) {
  GunProcess& gp = c.gp;
  const uint8_t g = c.index();
  if (resume_at_cp6(c, cp)) {
    c.board.set_duty(CalculateCpDutyCycle(gp));
    gp.wakeUpTicks = 0;
    gp.chargeMode = kChargeModeBasic;
    gp.wakeUpStep = kStepContactor;
    gp.powerLossResume = kResumeNone;
    GunEventClearBits(g, GunEventSession, SESSION_STARTING);
    LOGI("[resume_after_power_loss] gun %d CP=6V, resume charging directly", c.gun);
    return;
  }
  if (gp.chargeMode == kChargeModeUnknown) {
    if (c.board.plc_ready()) {
      gp.chargeMode = kChargeModePlc;
      gp.plcWaitTicks = 0;
      gp.wakeUpTicks = 0;
      LOGI("PLC ISO15118 handshake ready, use PLC charging flow");
    } else {
      if (++gp.plcWaitTicks < kPlcWaitTicks) return;
      gp.chargeMode = kChargeModeBasic;
      gp.plcWaitTicks = 0;
      gp.wakeUpTicks = 0;
      c.board.plc_reset();
      LOGI("PLC ISO15118 handshake timeout, fallback to legacy charging flow");
    }
  }
  // An EV that asks already needs no waking; in PLC mode no toggling.
  if (gp.chargeMode == kChargeModePlc || (cp == kCp6 && !wakeupWasSet)) {
    gp.wakeUpTicks = std::max(gp.wakeUpTicks, kWakeDoneTick);
  }
  ++gp.wakeUpTicks;
  if (gp.wakeUpTicks < kWakeSwitchOffTick) {
    if (!wakeupWasSet && cp == kCp9) {
      gp.wakeUpTicks = 0;
      GunEventSetBits(g, GunEventSession, SESSION_WAKEUP);
    } else if (wakeupWasSet) {
      c.board.set_wake_switch(true);
    }
  } else if (gp.wakeUpTicks < kWakeDoneTick) {
    if (wakeupWasSet) c.board.set_wake_switch(false);
  } else {
    c.board.set_wake_switch(false);
    GunEventClearBits(g, GunEventSession, SESSION_WAKEUP);
    if (gp.chargeMode != kChargeModePlc) c.board.set_duty(CalculateCpDutyCycle(gp));
    count_ask_wait(c, cp);
    if (cp == kCp6) {
      gp.wakeUpTicks = 0;
      gp.powerLossResume = kResumeNone;
      LOGD("wake-up succeeded");
      gp.wakeUpStep = kStepContactor;
      GunEventClearBits(g, GunEventSession, SESSION_STARTING);
    }
  }
}

// The contactor closes only while the lock holds, the EV asks for energy
// and a current is offered, and not after it was opened for a restart;
// otherwise it stays open and the step waits.
void step_contactor(GunContext& c, uint32_t cp) {
  const bool offered = IsPlcChargingMode(c.gp) || CalculateCpDutyCycle(c.gp) < kDutyNoOffer;
  if (cp != kCp6 || !offered || !c.board.lock_closed() || g_contactorHeldOpen[c.index()]) {
    c.board.set_contactor(false);
    return;
  }
  c.board.set_contactor(true);
  GunEventSetBits(c.index(), GunEventSession, SESSION_CONTACTOR_ON);
  c.gp.unlockPending = 0;
}

}  // namespace

void wake_up_flow(GunContext& c) {
  const uint8_t g = c.index();
  const bool wakeupWasSet = gun_event_test(g, GunEventSession, SESSION_WAKEUP);
  const bool feedbackBusy = gun_event_test(g, GunEventCard, CARD_FEEDBACK_BUSY);
  const uint32_t cp = c.board.cp_level();
  switch (c.gp.wakeUpStep) {
    case kStepWaitPlug:
      step_wait_plug(c, cp, feedbackBusy);
      break;
    case kStepLock:
      step_lock(c, cp, feedbackBusy);
      break;
    case kStepWakeUp:
      step_wake_up(c, cp, wakeupWasSet);
      break;
    case kStepContactor:
      step_contactor(c, cp);
      break;
    default:
      LOGE("gun %d unknown flow step %u", c.gun, c.gp.wakeUpStep);
      break;
  }
}

namespace {

// The gun runs a session: started by the flow, or its transaction still
// open.
bool runs_session(const GunContext& c) {
  return c.cs.sessionStarted != 0 || transaction_open(c.cs) ||
         gun_event_test(c.index(), GunEventSession, SESSION_STARTING);
}

// Free mode's Authorize, if one waits, no longer counts.
void drop_free_mode_authorize(GunContext& c) {
  if (!c.gp.authorizeInFlight || c.gp.authorizeInFlight->purpose != AuthorizeFor::FreeMode) return;
  c.gp.authorizeInFlight.reset();
  GunEventClearBits(c.index(), GunEventFreeMode, FREEMODE_AUTHORIZING);
}

// The gun starts in free mode with the predefined idTag.
void start_free_mode_session(GunContext& c) {
  const uint8_t g = c.index();
  c.cs.authorized = 1;
  copy_id_tag(c.cs, c.settings.PredefinedCardID);
  LOGD("free mode idtag:%s", masked_value(c.cs.idTag));
  GunEventSetBits(g, GunEventFreeMode, FREEMODE_STARTED);
  GunEventClearBits(g, GunEventFreeMode, FREEMODE_AUTHORIZING);
  GunEventSetBits(g, GunEventDisplay, DISPLAY_FOCUS_GUN);
}

// The answer to free mode's Authorize, once decided.
void take_free_mode_answer(GunContext& c, GunAuthorize outcome) {
  const uint8_t g = c.index();
  switch (outcome) {
    case GunAuthorize::Pending:
      return;
    case GunAuthorize::Accepted:
      start_free_mode_session(c);
      return;
    case GunAuthorize::Refused:
      hold_free_mode(c, "the predefined idTag was refused");
      break;
    case GunAuthorize::Unanswered:
      LOGW("free mode: gun %d asks for the predefined idTag again in %lld s", c.gun,
           static_cast<long long>(kAuthorizeRetry.count()));
      break;
  }
  GunEventClearBits(g, GunEventFreeMode, FREEMODE_AUTHORIZING);
}

}  // namespace

void hold_free_mode(GunContext& c, const char* why) {
  if (c.gp.freeModeHold == FreeModeHold::UntilReplug) return;
  c.gp.freeModeHold = FreeModeHold::UntilReplug;
  if (!free_mode_on(c.settings)) return;
  LOGW("free mode: gun %d %s: no free-mode start until the EV is plugged in again, or a card or a remote start "
       "comes",
       c.gun, why);
}

void handle_freemode_certicafication(GunContext& c) {
  const uint8_t g = c.index();
  const GunSettings& s = c.settings;
  if (gun_event_test(g, GunEventFreeMode, FREEMODE_STARTED)) return;
  if (!free_mode_on(s)) return;
  // A power-loss resume goes first: it starts the session with its own
  // idTag, and an Authorize free mode sent no longer counts.
  if (c.gp.powerLossResume == kResumeRequested) {
    drop_free_mode_authorize(c);
    return;
  }
  // A session on the gun (a card's, a remote start's, a resume's, or one
  // whose transaction is still open) keeps its idTag to its stop; so does
  // an idTag authorized for the next one.
  const bool session = runs_session(c);
  const bool ownIdTag = c.cs.authorized && c.cs.idTag[0] != '\0';
  if (session || ownIdTag) drop_free_mode_authorize(c);
  if (session) return;
  if (c.gp.authorizeInFlight) {
    if (c.gp.authorizeInFlight->purpose == AuthorizeFor::FreeMode) take_free_mode_answer(c, poll_gun_authorize(c.gp));
    return;
  }
  const uint32_t cp = c.board.cp_level();
  if (!plugged(cp)) return;
  switch (c.gp.freeModeHold) {
    case FreeModeHold::UntilReplug:
      return;
    case FreeModeHold::UntilEvAsks:
      if (cp != kCp6) return;
      c.gp.freeModeHold = FreeModeHold::None;
      break;
    case FreeModeHold::None:
      break;
  }
  if (c.cs.reservationId != 0 && !is_reservation_expired(c.cs)) return;
  if (c.seams.admin_session_active()) {
    // Logged once per hold.
    if (c.gp.freeModeRefusal.begin()) LOGW("free mode charging start is blocked from the admin interface");
    return;
  }
  c.gp.freeModeRefusal.end();
  // A card or a remote start that authorized the gun before the plug keeps
  // its idTag: the session is theirs, and their card stops it.
  if (ownIdTag) {
    LOGI("free mode: gun %d keeps the idTag authorized before the plug", c.gun);
    GunEventSetBits(g, GunEventFreeMode, FREEMODE_STARTED);
    return;
  }
  if (s.AuthenticationType == kAuthOcppFreeMode) {
    // The predefined idTag needs the central system's Accepted first; its
    // answer comes in a later cycle.
    bool waitBegins = false;
    if (!gun_authorize_due(c.gp, waitBegins)) {
      if (waitBegins) LOGI("free mode: gun %d waits for the central system to ask for the predefined idTag", c.gun);
      return;
    }
    if (s.PredefinedCardID.empty()) {
      hold_free_mode(c, "has no predefined idTag to ask for");
      return;
    }
    LOGI("free mode: gun %d starts charging at plug-in: asks the central system for the predefined idTag", c.gun);
    GunEventSetBits(g, GunEventFreeMode, FREEMODE_AUTHORIZING);
    take_free_mode_answer(c, send_gun_authorize(c.gp, AuthorizeFor::FreeMode, s.PredefinedCardID));
    return;
  }
  LOGI("free mode: gun %d starts charging at plug-in", c.gun);
  start_free_mode_session(c);
}

void run_unlock_pulse(GunContext& c, uint32_t total, uint32_t drive) {
  GunProcess& gp = c.gp;
  if (gp.unlockPending != 1) return;
  if (gp.lockTicks > total) {
    gp.unlockPending = 0;
    gp.lockTicks = 0;
    return;
  }
  ++gp.lockTicks;
  c.board.drive_lock(gp.lockTicks <= drive ? LockRelease : LockOff);
}

void restart_charging_flow(GunContext& c) {
  GunProcess& gp = c.gp;
  gp.restartRequest = 0;
  gp.wakeUpStep = kStepWakeUp;
  gp.wakeUpTicks = 0;
  if (c.board.cp_level() == kCp9) c.board.set_contactor(false);
  GunEventClearBits(c.index(), GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON);
  GunEventClearBits(c.index(), GunEventFreeMode, FREEMODE_STARTED);
}

void reset_gun_process(GunProcess& gp) {
  gp.wakeUpStep = kStepWaitPlug;
  gp.lockTicks = 0;
  gp.wakeUpTicks = 0;
  gp.unlockPending = 1;
  gp.suspendTicks = 0;
  gp.restartRequest = 0;
  gp.powerLossResume = kResumeNone;
  gp.plcWaitTicks = 0;
  gp.chargeMode = kChargeModeUnknown;
  gp.lockSettleTicks = 0;
  gp.askWaitTicks = 0;
  gp.freeModeHold = FreeModeHold::None;
  gp.authorizeInFlight.reset();
  gp.authorizeRetryTicks = 0;
  gp.authorizeWait.reset();
  gp.freeModeRefusal.reset();
  gp.evUnplugged = false;
  gp.pilotWait.reset();
  gp.chargeStartTime = 0;
  gp.smart_limit = kNoLimit;
}

void CleanchangDataStatus(uint8_t g) {
  GunEventClearBits(g, GunEventSession,
                    SESSION_STARTING | SESSION_CONTACTOR_ON | SESSION_STOP_REQUEST | SESSION_STOPPED |
                        SESSION_CLOSED | SESSION_PAUSE_TIMER | SESSION_AUTH_TIMEOUT | SESSION_DISPLAY_PASSWORD);
  GunEventClearBits(g, GunEventCard, CARD_PRESENTED | CARD_ACCEPTED);
  GunEventClearBits(g, GunEventChargeCause, CAUSE_START_REMOTE | CAUSE_START_CARD | CAUSE_DISPLAY_PASSWORD);
  GunEventClearBits(g, GunEventFreeMode, FREEMODE_STARTED | FREEMODE_AUTHORIZING);
  GunEventClearBits(g, GunEventDisplay, DISPLAY_LED_REFRESH);
  LOGI("clear data processed successfully");
}

bool is_reservation_expired(const ConnectorState& cs) {
  return is_time_expired(cs.reservationExpiry);
}

int GetLockStatus(GunContext& c) { return c.board.lock_closed() ? 1 : 0; }

void SetConnectorSwitchState(GunContext& c, int on) { c.board.set_wake_switch(on != 0); }

void session_outputs_off(GunContext& c) {
  c.board.set_contactor(false);
  c.board.set_duty(kDutyNoOffer);
  c.board.set_wake_switch(false);
  GunEventClearBits(c.index(), GunEventSession, SESSION_WAKEUP);
}

void hold_contactor_open(int gun) {
  if (gun >= 1 && gun <= static_cast<int>(g_contactorHeldOpen.size())) g_contactorHeldOpen[static_cast<size_t>(gun - 1)] = true;
}
