#include "charging/status_actions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "charging/authorization.h"
#include "charging/gun_commands.h"
#include "gun_control_fixture.h"
#include "ocpp/ocpp_test_support.h"

namespace {

using charging_test::GunControlFixture;
using S = ChargePointStatus;

class StatusActions : public GunControlFixture {
 protected:
  // A gun as after a fresh start, for one case of a table: no events, no
  // session, a new board.
  void fresh_gun() {
    charging_test::clear_all_gun_events();
    cs = ConnectorState{};
    cs.status = 0;
    cs.lastStatus = 9;
    reset_gun_process(gp);
    board = charging_test::RecordingBoard{};
  }
  // A free-mode charge stopped for `reason`, its EV back at CP 9 (plugged
  // in, not asking): Finishing.
  void stop_charge_at_cp9(StopReason reason) {
    charge();
    cs.stopReason = static_cast<uint32_t>(reason);
    GunEventSetBits(kIndex, GunEventSession, SESSION_STOP_REQUEST);
    board.cp = 9;
    ASSERT_TRUE(run_until(S::Finishing, 60));
  }
};

// --- the contactor opens on every road out of a charging status -----------

TEST_F(StatusActions, AnUnplugJustBeforeChargingEndsTheSessionWithTheContactorOpen) {
  become_ready();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
  board.cp = 6;
  run(2);  // the flow reaches its contactor step and closes
  ASSERT_TRUE(board.contactor);
  ASSERT_EQ(status(), S::Preparing) << "the EV asked at the offer: the decision has not seen the contactor yet";
  board.cp = 12;
  run(1);
  EXPECT_EQ(status(), S::Finishing);
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(board.duty, 1000u);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected});
  ASSERT_TRUE(run_until(S::Available, 100));
}

TEST_F(StatusActions, AnUnplugInPreparingAfterTheContactorStepNeverGoesBackToAvailableSilently) {
  // The flow closed the contactor while the gun was still Preparing (a
  // resume at CP 6 reaches the contactor step in Preparing).
  become_ready();
  cs.authorized = 1;
  cs.authSource = 1;
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  run(1);
  ASSERT_EQ(cs.sessionStarted, 1);
  GunEventClearBits(kIndex, GunEventSession, SESSION_STARTING);  // the wake-up succeeded
  GunEventSetBits(kIndex, GunEventSession, SESSION_CONTACTOR_ON);
  board.contactor = true;
  board.cp = 12;
  run(1);
  EXPECT_EQ(status(), S::Finishing) << "not Available";
  EXPECT_EQ(static_cast<StopReason>(cs.stopReason), StopReason::EVDisconnected);
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected});
}

TEST_F(StatusActions, EnteringAvailableUnavailableOrFaultedOpensTheContactor) {
  struct Road {
    const char* what;
    S to;
  };
  const Road roads[] = {{"Available", S::Available}, {"Unavailable", S::Unavailable}, {"Faulted", S::Faulted}};
  for (const Road& road : roads) {
    charging_test::clear_all_gun_events();
    cs = ConnectorState{};
    cs.status = static_cast<uint32_t>(S::Charging);
    cs.lastStatus = cs.status;
    board.contactor = true;
    board.duty = 533;
    board.wake = true;
    GunEventSetBits(kIndex, GunEventSession, SESSION_WAKEUP);
    // Another thread wrote the status (a reset stop, the end of a transfer).
    cs.status = static_cast<uint32_t>(road.to);
    GunContext c = context();
    run_status_actions(c, true);
    EXPECT_FALSE(board.contactor) << road.what;
    EXPECT_EQ(board.duty, 1000u) << road.what;
    EXPECT_FALSE(board.wake) << road.what;
    EXPECT_FALSE(session_bit(SESSION_WAKEUP)) << road.what << ": the pilot is measured again";
  }
}

TEST_F(StatusActions, AFaultWhileChargingOpensTheContactorInTheSameCycleAndReportsTheStop) {
  charge();
  set_gun_fault_bits(kIndex, leakage_protection_feedback_Flag);
  GunEventSetBits(kIndex, GunEventSession, SESSION_FAULT);
  run(1);
  EXPECT_EQ(status(), S::Faulted);
  EXPECT_EQ(static_cast<ChargePointErrorCode>(cs.errorCode), ChargePointErrorCode::OtherError);
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(board.duty, 1000u);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::Other});
  EXPECT_EQ(board.leds[0], 0);
  EXPECT_EQ(board.leds[1], 170);
  EXPECT_EQ(board.leds[2], 0);

  clear_gun_fault_bits(kIndex, leakage_protection_feedback_Flag);
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available, 100));
  EXPECT_FALSE(session_bit(SESSION_FAULT));
  EXPECT_EQ(board.leds[2], 255);
}

TEST_F(StatusActions, SuspendedEvseOpensTheContactorAsSoonAsTheEvLeavesStateC) {
  charge();
  gp.WorkMaxCurent = 60;  // the offer withdrawn (load balancing, a profile)
  run(1);
  ASSERT_EQ(status(), S::SuspendedEVSE);
  run(1);
  EXPECT_EQ(board.duty, 1000u);
  EXPECT_TRUE(board.contactor) << "the EV still draws at CP 6 and gets time to stop";
  board.cp = 9;  // the EV answers the withdrawn offer
  run(1);
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(status(), S::SuspendedEVSE);

  // The offer returns: the flow restarts and charging resumes at CP 6.
  gp.WorkMaxCurent = 320;
  gp.restartRequest = 1;
  for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
  ASSERT_EQ(board.duty, 533u);
  EXPECT_FALSE(board.contactor);
  board.cp = 6;
  ASSERT_TRUE(run_until(S::Charging, 10));
  EXPECT_TRUE(board.contactor);
}

// The board's pilot interlock opened the contactor between two cycles; the
// gun's pilot level may still show 6 V (the analog task confirms a level
// over a few readings). Whatever status held the closed contactor, the
// next cycle ends the session through Finishing with the reason the pilot
// gave, and nothing closes the contactor again.
TEST_F(StatusActions, AContactorTheInterlockOpenedEndsTheSessionAndStaysOpen) {
  struct Case {
    const char* what;
    S held;  // the status holding the closed contactor
    ContactorTrip trip;
    uint32_t cpSeen;  // the gun's pilot level at its next cycle
    StopReason reason;
  };
  const Case cases[] = {
      {"unplug while Charging, gun still sees 6 V", S::Charging, ContactorTrip::Unplugged, 6,
       StopReason::EVDisconnected},
      {"unplug while Charging, gun sees 12 V", S::Charging, ContactorTrip::Unplugged, 12,
       StopReason::EVDisconnected},
      {"pilot fault while Charging", S::Charging, ContactorTrip::PilotFault, 6, StopReason::Other},
      // At 6 V a stop in SuspendedEVSE waits for the EV to leave state C
      // (the contactor is open already); an unplug shows 12 V at once.
      {"unplug in the low-offer hold", S::SuspendedEVSE, ContactorTrip::Unplugged, 12,
       StopReason::EVDisconnected},
      {"unplug just after the close in SuspendedEV", S::SuspendedEV, ContactorTrip::Unplugged, 6,
       StopReason::EVDisconnected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fresh_gun();
    gp.WorkMaxCurent = 320;
    stops.clear();
    charge();
    if (k.held == S::SuspendedEVSE) {
      gp.WorkMaxCurent = 60;  // the offer withdrawn: the contactor holds while the EV still draws
      run(2);
    } else if (k.held == S::SuspendedEV) {
      board.cp = 9;
      ASSERT_TRUE(run_until(S::SuspendedEV, 10));
      board.cp = 6;
      // The flow closes again; the decision sees it in the next cycle.
      for (int i = 0; i < 10 && !board.contactor; ++i) cycle();
    }
    ASSERT_EQ(status(), k.held);
    ASSERT_TRUE(board.contactor);
    const uint64_t tripTick = ticks;
    board.interlock_opens(k.trip);
    board.cp = k.cpSeen;
    run(1);
    EXPECT_EQ(status(), S::Finishing);
    EXPECT_EQ(static_cast<StopReason>(cs.stopReason), k.reason);
    EXPECT_EQ(stops, std::vector<StopReason>{k.reason});
    EXPECT_EQ(board.trip, ContactorTrip::None) << "the gun took the trip";
    EXPECT_FALSE(board.contactor);
    EXPECT_FALSE(session_bit(SESSION_CONTACTOR_ON));
    EXPECT_EQ(board.duty, 1000u);
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 100));
    EXPECT_LT(board.ticks_of("contactor 1").back(), tripTick) << "never closed again";
    EXPECT_EQ(board.refusedCloses, 0);
  }
}

// A trip seen in a status that holds no session (the gun opened the
// contactor itself in the meantime) is taken and changes nothing else.
TEST_F(StatusActions, ATripWithoutASessionIsTakenQuietly) {
  become_ready();
  board.interlock_opens(ContactorTrip::Unplugged);
  run(1);
  EXPECT_EQ(status(), S::Available);
  EXPECT_EQ(board.trip, ContactorTrip::None);
  EXPECT_FALSE(session_bit(SESSION_STOP_REQUEST));
  EXPECT_TRUE(stops.empty());
}

TEST_F(StatusActions, ALowOfferAtCp6OpensTheContactorAfterFiftyPasses) {
  charge();
  gp.WorkMaxCurent = 50;
  run(1);
  ASSERT_EQ(status(), S::SuspendedEVSE);
  const uint64_t entered = ticks - 1;
  for (int i = 0; i < 100 && board.contactor; ++i) cycle();
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(board.ticks_of("contactor 0").back() - entered, kLowCurrentHoldTicks);
  EXPECT_EQ(status(), S::SuspendedEVSE);
  EXPECT_TRUE(stops.empty()) << "a pause, not a stop";
}

// An offer that falls to none (the station limit, a profile) leaves the
// pilot in the cycle whose decision found it gone, the one that enters
// SuspendedEVSE, as a lower offer would; the contactor of an EV at CP 6
// opens 5 s later.
TEST_F(StatusActions, AnOfferFallingToNoneLeavesThePilotInTheCycleThatEntersSuspendedEvse) {
  const struct {
    const char* what;
    uint32_t cp;        // the EV's pilot level before the offer falls
    S before;
  } cases[] = {
      {"charging at CP 6", kCp6, S::Charging},
      {"charging, the EV paused at CP 9 that cycle", kCp9, S::Charging},
      {"SuspendedEV", kCp9, S::SuspendedEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_gun();
    gp.WorkMaxCurent = 160;
    charge();
    if (c.before == S::SuspendedEV) {
      board.cp = kCp9;
      ASSERT_TRUE(run_until(S::SuspendedEV, 3));
    }
    ASSERT_EQ(board.duty, 266u) << "16 A on the pilot";
    board.cp = c.cp;
    gp.WorkMaxCurent = 0;  // as current control sets it at the start of the cycle
    run(1);
    ASSERT_EQ(status(), S::SuspendedEVSE);
    EXPECT_EQ(board.duty, 1000u) << "no offer in the cycle that found none";
    EXPECT_EQ(board.ticks_of("duty 1000"), std::vector<uint64_t>{ticks - 1});
    run(kLowCurrentHoldTicks + 1);
    EXPECT_FALSE(board.contactor);
    EXPECT_EQ(board.ticks_of("duty 1000").size(), 1u) << "withdrawn once";
    EXPECT_TRUE(stops.empty()) << "a pause, not a stop";
  }
}

// A gun held at no offer (the station limit, a profile) reports
// SuspendedEVSE once its EV is woken, never SuspendedEV; it waits there,
// whatever its EV asks, without a timer ending the session, and charges
// when the offer comes: at once for an EV asking, after waking it again
// (SuspendedEV until it asks) for one that does not.
TEST_F(StatusActions, AGunHeldAtNoOfferWaitsInSuspendedEvseAndChargesWhenTheOfferComes) {
  for (const uint32_t cpAtOffer : {kCp6, kCp9}) {
    SCOPED_TRACE("the EV at CP " + std::to_string(cpAtOffer) + " when the offer comes");
    fresh_gun();
    statuses.clear();
    stops.clear();
    gp.WorkMaxCurent = 0;  // held at no offer
    become_ready();
    board.cp = kCp9;
    ASSERT_TRUE(run_until(S::SuspendedEVSE, 400));
    EXPECT_EQ(statuses, (std::vector<S>{S::Available, S::Preparing, S::SuspendedEVSE}));
    board.cp = kCp6;  // the EV asks: still no offer
    run(3 * 60 * 10);  // three ConnectionTimeOuts
    EXPECT_EQ(status(), S::SuspendedEVSE);
    EXPECT_EQ(statuses, (std::vector<S>{S::Available, S::Preparing, S::SuspendedEVSE})) << "one report";
    EXPECT_TRUE(board.ticks_of("contactor 1").empty()) << "no contactor without an offer";
    for (const charging_test::OutputEvent& e : board.events) {
      ASSERT_FALSE(e.what.rfind("duty ", 0) == 0 && e.what != "duty 1000") << "the pilot offered: " << e.what;
    }
    EXPECT_TRUE(stops.empty()) << "no timer ends a session that waits for its offer";

    board.cp = cpAtOffer;
    run(2);
    gp.WorkMaxCurent = 320;  // the offer comes, as current control sets it
    gp.restartRequest = 1;
    if (cpAtOffer == kCp9) {
      ASSERT_TRUE(run_until(S::SuspendedEV, 200)) << "the EV woken again, not taking the offer";
      EXPECT_EQ(board.duty, 533u);
      board.cp = kCp6;
    }
    ASSERT_TRUE(run_until(S::Charging, 20));
    EXPECT_TRUE(board.contactor);
    EXPECT_TRUE(stops.empty());
  }
}

TEST_F(StatusActions, AStopAtCp6WithdrawsTheOfferAndFinishesWithinFiveSeconds) {
  charge();
  cs.stopReason = static_cast<uint32_t>(StopReason::Local);
  GunEventSetBits(kIndex, GunEventSession, SESSION_STOP_REQUEST);
  run(1);
  ASSERT_EQ(status(), S::SuspendedEVSE);
  EXPECT_EQ(board.duty, 1000u);
  const uint64_t entered = ticks - 1;
  ASSERT_TRUE(run_until(S::Finishing, 60));
  EXPECT_EQ(ticks - 1 - entered, 50u);
  EXPECT_FALSE(board.contactor);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::Local});
  run(60);
  EXPECT_TRUE(session_bit(SESSION_CLOSED)) << "unlocked and closed";
  EXPECT_EQ(status(), S::Finishing) << "the EV is still plugged";
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available, 3));
}

TEST_F(StatusActions, TheMarksOfADisplayPasswordStartEndWithTheSession) {
  charge();
  GunEventSetBits(kIndex, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD);
  GunEventSetBits(kIndex, GunEventSession, SESSION_DISPLAY_PASSWORD);
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Finishing, 3));
  ASSERT_TRUE(run_until(S::Available, 100));
  EXPECT_FALSE(session_bit(SESSION_DISPLAY_PASSWORD));
  EXPECT_EQ(GunEventWaitBits(kIndex, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD, 0, 0) & CAUSE_DISPLAY_PASSWORD, 0u);
}

TEST_F(StatusActions, AStopAtCp9FinishesAtOnceAndUnlocks) {
  charge();
  cs.stopReason = static_cast<uint32_t>(StopReason::Remote);
  GunEventSetBits(kIndex, GunEventSession, SESSION_STOP_REQUEST);
  run(1);
  ASSERT_EQ(status(), S::SuspendedEVSE);
  board.cp = 9;
  run(1);
  EXPECT_EQ(status(), S::Finishing);
  EXPECT_FALSE(board.contactor);
  const size_t before = board.ticks_of("lock 2").size();
  run(55);
  EXPECT_EQ(board.ticks_of("lock 2").size(), before + 1) << "one unlock pulse";
  EXPECT_TRUE(session_bit(SESSION_CLOSED));
  EXPECT_EQ(status(), S::Finishing) << "closed; a remote stop is not undone by free mode while the EV stays";
}

// --- a gun never stays in Finishing once the EV is unplugged ---------------

TEST_F(StatusActions, FinishingWithoutAnUnlockPulseEndsWhenTheEvIsUnplugged) {
  settings.UnlockConnectorOnEVSideDisconnect = false;
  charge();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::SuspendedEV, 2));
  // A stop whose reason does not unlock (an emergency stop by the
  // central system's operator, say).
  cs.stopReason = static_cast<uint32_t>(StopReason::EmergencyStop);
  GunEventSetBits(kIndex, GunEventSession, SESSION_STOP_REQUEST);
  ASSERT_TRUE(run_until(S::Finishing, 3));
  EXPECT_EQ(gp.unlockPending, 0u);
  run(100);
  EXPECT_EQ(status(), S::Finishing) << "the EV is still plugged";
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available, 3));
}

TEST_F(StatusActions, AnEvSideUnplugWithoutUnlockStillReturnsToAvailable) {
  settings.UnlockConnectorOnEVSideDisconnect = false;
  charge();
  board.cp = 12;
  run(1);
  ASSERT_EQ(status(), S::Finishing);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected});
  ASSERT_TRUE(run_until(S::Available, 3));
}

// The cable pulled while charging (or a loose pilot contact), the EV back
// 3 s later, within the connector's unlock pulse, in state B or in state C
// (an EV may ask before any offer): the gun leaves Finishing for a new
// session as from Available and charges again within 30 s. The old
// session's stop is reported once, before the new start, and the
// contactor stays open until the new session's flow has locked the
// connector and closes it at CP 6.
TEST_F(StatusActions, AnEvPluggedInAgainWhileTheGunFinishesChargesInANewSession) {
  struct Case {
    const char* what;
    uint32_t back;  // the pilot when the EV is back
  };
  const Case cases[] = {{"back in state B", 9}, {"back in state C", 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    starts.clear();
    stops.clear();
    ASSERT_NO_FATAL_FAILURE(charge());
    board.cp = 12;
    run(1);
    ASSERT_EQ(status(), S::Finishing);
    EXPECT_FALSE(board.contactor);
    EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected});
    run(30);
    board.cp = k.back;
    const size_t from = statuses.size();
    const uint32_t log = log_ring_sequence();
    for (int i = 0; i < 300 && !(status() == S::Charging && board.contactor); ++i) {
      // An EV in state B asks once it is offered current.
      if (board.cp == 9 && board.duty != 1000) board.cp = 6;
      cycle();
      if (board.contactor) {
        ASSERT_EQ(starts.size(), 2u) << "the contactor closed before the new session started, tick " << ticks;
        ASSERT_TRUE(board.lockFeedback) << "the contactor closed with the connector unlocked, tick " << ticks;
      }
    }
    EXPECT_EQ(status(), S::Charging) << "charges again within 30 s";
    EXPECT_TRUE(board.contactor);
    EXPECT_EQ(std::vector<S>(statuses.begin() + static_cast<std::ptrdiff_t>(from), statuses.end()),
              (std::vector<S>{S::Available, S::Preparing, S::Charging}));
    EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected}) << "the stop reported once";
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(ocpp_test::count_of(ocpp_test::log_since(log), "waits in Finishing"), 0u);
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

// A gun that waits in Finishing for its EV (still plugged in) to leave
// says so once, whatever it waits for; one that moves on says nothing.
TEST_F(StatusActions, AGunWaitingOnThePilotInFinishingSaysSoOnce) {
  struct Case {
    const char* what;
    StopReason reason;
    bool unlockOnEvSide;
    uint32_t pilot;  // where the EV stays
    size_t lines;
  };
  const Case cases[] = {
      {"no unlock pulse, the EV in state B", StopReason::EmergencyStop, false, 9, 1},
      {"a remote stop, free mode held, the EV in state B", StopReason::Remote, true, 9, 1},
      {"a local stop, the EV asking again at once", StopReason::Local, true, 6, 1},
      {"a local stop, free mode starts again at state B", StopReason::Local, true, 9, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    settings.UnlockConnectorOnEVSideDisconnect = k.unlockOnEvSide;
    ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(k.reason));
    const uint32_t log = log_ring_sequence();
    board.cp = k.pilot;
    for (int i = 0; i < 300 && status() == S::Finishing; ++i) cycle();
    EXPECT_EQ(status(), k.lines == 0 ? S::Preparing : S::Finishing);
    EXPECT_EQ(ocpp_test::count_of(ocpp_test::log_since(log), "waits in Finishing on the pilot"), k.lines);
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

// --- Inoperative during a session ------------------------------------------

TEST_F(StatusActions, InoperativeDuringASessionAppliesWhenTheSessionEnds) {
  charge();
  cs.availability = 0;
  run(20);
  EXPECT_EQ(status(), S::Charging) << "the session goes on";
  EXPECT_TRUE(board.contactor);
  EXPECT_TRUE(stops.empty());
  board.cp = 12;
  run(1);
  EXPECT_EQ(status(), S::Finishing);
  EXPECT_FALSE(board.contactor);
  ASSERT_TRUE(run_until(S::Unavailable, 100));
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::EVDisconnected});
  EXPECT_EQ(board.leds[1], 255);
  // Operative again: Available, and a new EV can charge.
  cs.availability = 1;
  ASSERT_TRUE(run_until(S::Available, 3));
  EXPECT_FALSE(session_bit(SESSION_CLOSED)) << "the closed session is cleaned up";
}

TEST_F(StatusActions, InoperativeAtFinishingDoesNotRestartAFreeModeSession) {
  ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(StopReason::Local));
  chargerOperative = false;
  ASSERT_TRUE(run_until(S::Unavailable, 100));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), S::Preparing), 1) << "no new session";
  EXPECT_FALSE(board.contactor);
}

TEST_F(StatusActions, FreeModeRestartsASessionAfterALocalStopWhileTheEvStaysPlugged) {
  ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(StopReason::Local));
  ASSERT_TRUE(run_until(S::Preparing, 100));
  EXPECT_FALSE(session_bit(SESSION_CLOSED));
}

// A charge the central system ended or refused stays ended while the EV
// stays plugged in: free mode starts again only after a new plug-in. A stop
// at the station (Local) starts again at once.
TEST_F(StatusActions, FreeModeStartsAgainAfterAStopByTheCentralSystemOnlyOnANewPlugIn) {
  struct Case {
    StopReason reason;
    bool restartsPlugged;
  };
  const Case cases[] = {
      {StopReason::Local, true},
      {StopReason::Remote, false},
      {StopReason::UnlockCommand, false},
      {StopReason::DeAuthorized, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.reason)));
    starts.clear();
    stops.clear();
    ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(k.reason));
    run(300);
    EXPECT_EQ(stops, std::vector<StopReason>{k.reason});
    EXPECT_EQ(starts.size(), k.restartsPlugged ? 2u : 1u) << "a new start with the EV left plugged";
    if (!k.restartsPlugged) {
      EXPECT_EQ(status(), S::Finishing) << "the gun waits for the unplug";
      board.cp = 12;
      ASSERT_TRUE(run_until(S::Available, 100));
      board.cp = 9;
      for (int i = 0; i < 100 && starts.size() < 2; ++i) cycle();
      EXPECT_EQ(starts.size(), 2u) << "a new plug-in starts again";
    }
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

TEST_F(StatusActions, ACardStartsAGunThatFreeModeHoldsAfterARemoteStop) {
  ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(StopReason::Remote));
  run(100);
  ASSERT_EQ(status(), S::Finishing);
  GunContext c = context();
  ASSERT_EQ(Start_and_stop_charging_processing(c, chargerOperative, "CARD0001", false), 0);
  for (int i = 0; i < 20 && starts.size() < 2; ++i) cycle();
  EXPECT_EQ(starts, (std::vector<std::string>{"1:actsru", "1:CARD0001"}));
}

// A session that a card or a remote start began on a free-mode gun keeps
// its idTag to its stop, wherever free mode stood aside: a hold, the admin
// menu, a reservation. Free mode starts its own again on the next plug-in.
TEST_F(StatusActions, FreeModeNeverTakesOverASessionStartedWithAnotherIdTag) {
  bool admin = false;
  seams.admin_session_active = [&] { return admin; };
  const auto remote_start = [](const char* idTag) {
    return [idTag](GunContext& c) {
      const std::string text = std::string(R"([2,"m1","RemoteStartTransaction",{"connectorId":1,"idTag":")") +
                               idTag + "\"}]";
      ReceivedMessage call = read_ocpp_message(text.c_str());
      const char* answer = call.frame ? handleGunRemoteStart(c, true, *call.frame) : nullptr;
      return answer != nullptr && std::string(answer) == "Accepted";
    };
  };
  const auto card = [](const char* idTag) {
    return [idTag](GunContext& c) { return Start_and_stop_charging_processing(c, true, idTag, false) == 0; };
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // up to where another idTag starts the gun, the EV at CP 9
    std::function<bool(GunContext&)> start;
    const char* idTag;
  };
  const auto after_remote_stop = [this] {
    ASSERT_NO_FATAL_FAILURE(stop_charge_at_cp9(StopReason::Remote));
    for (int i = 0; i < 100 && !session_bit(SESSION_CLOSED); ++i) cycle();
    ASSERT_TRUE(session_bit(SESSION_CLOSED));
  };
  const Case cases[] = {
      {"a remote start after a remote stop, the EV left plugged in", after_remote_stop, remote_start("REMOTE01"),
       "REMOTE01"},
      {"a card after a remote stop, the EV left plugged in", after_remote_stop, card("CARD0001"), "CARD0001"},
      {"a remote start while free mode waits for the EV to ask",
       [this] {
         settings.ConnectionTimeOut = 2;
         become_ready();
         board.cp = 9;
         for (int i = 0; i < 600 && gp.freeModeHold != FreeModeHold::UntilEvAsks; ++i) cycle();
         ASSERT_EQ(gp.freeModeHold, FreeModeHold::UntilEvAsks);
         ASSERT_TRUE(run_until(S::Preparing, 200));
         settings.ConnectionTimeOut = 60;
       },
       remote_start("REMOTE02"), "REMOTE02"},
      {"a remote start while the admin menu holds free mode back",
       [&] {
         admin = true;
         become_ready();
         board.cp = 9;
         ASSERT_TRUE(run_until(S::Preparing));
         run(5);
       },
       remote_start("REMOTE03"), "REMOTE03"},
      {"the card of the gun's reservation",
       [this] {
         become_ready();
         cs.reservationId = 7;
         std::snprintf(cs.reservationIdTag, sizeof cs.reservationIdTag, "%s", "RESCARD1");
         std::snprintf(cs.reservationExpiry, sizeof cs.reservationExpiry, "%s", "2099-01-01T00:00:00.000Z");
         board.cp = 9;
         ASSERT_TRUE(run_until(S::Reserved, 5));
       },
       card("RESCARD1"), "RESCARD1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    starts.clear();
    ASSERT_NO_FATAL_FAILURE(k.before());
    const size_t before = starts.size();
    GunContext c = context();
    ASSERT_TRUE(k.start(c));
    for (int i = 0; i < 20 && cs.sessionStarted == 0; ++i) cycle();
    ASSERT_EQ(cs.sessionStarted, 1);
    const uint32_t log = log_ring_sequence();
    run(5);
    admin = false;
    board.cp = 6;
    ASSERT_TRUE(run_until(S::Charging, 400));
    EXPECT_EQ(starts.size(), before + 1);
    EXPECT_EQ(starts.back(), std::string("1:") + k.idTag);
    EXPECT_EQ(ocpp_test::count_of(ocpp_test::log_since(log), "free mode: gun 1 starts charging"), 0u);
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Finishing, 10));
    EXPECT_STREQ(cs.idTag, k.idTag) << "the idTag its stop was reported with";
    ASSERT_TRUE(run_until(S::Available, 200));
    // A new plug-in: free mode's own session.
    board.cp = 9;
    for (int i = 0; i < 200 && starts.size() < before + 2; ++i) cycle();
    EXPECT_EQ(starts.back(), "1:actsru");
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

// --- delayed remote stop ----------------------------------------------------

TEST_F(StatusActions, ADelayedRemoteStopIsReportedAtTheUnplug) {
  settings.DelayedRemoteStopTransaction = true;
  charge();
  cs.transactionId = 42;
  cs.stopReason = static_cast<uint32_t>(StopReason::Remote);
  GunEventSetBits(kIndex, GunEventSession, SESSION_STOP_REQUEST);
  board.cp = 9;
  run(2);
  ASSERT_EQ(status(), S::Finishing);
  EXPECT_FALSE(board.contactor);
  run(100);
  EXPECT_TRUE(stops.empty()) << "nothing reported while the EV stays";
  EXPECT_EQ(status(), S::Finishing);
  board.cp = 12;
  run(1);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::Remote});
  ASSERT_TRUE(run_until(S::Available, 3));
}

// --- indicators -------------------------------------------------------------

TEST_F(StatusActions, TheLedsFollowTheStatusUnlessTheCardFeedbackHoldsThem) {
  become_ready();
  EXPECT_EQ((std::vector<int>{board.leds[0], board.leds[1], board.leds[2]}), (std::vector<int>{0, 0, 255}));
  GunEventSetBits(kIndex, GunEventCard, CARD_FEEDBACK_BUSY);
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  EXPECT_EQ(board.leds[0], 0) << "held by the card feedback";
  GunEventClearBits(kIndex, GunEventCard, CARD_FEEDBACK_BUSY);
  GunEventSetBits(kIndex, GunEventCard, CARD_FEEDBACK_DONE);
  run(1);
  EXPECT_EQ((std::vector<int>{board.leds[0], board.leds[1], board.leds[2]}), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(GunEventWaitBits(kIndex, GunEventCard, CARD_FEEDBACK_DONE, 0, 0) & CARD_FEEDBACK_DONE, 0u);

  cs.availability = 0;
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Unavailable, 100));
  EXPECT_EQ((std::vector<int>{board.leds[0], board.leds[1], board.leds[2]}), (std::vector<int>{0, 255, 255}));
  set_gun_fault_bits(kIndex, Contactor_Flag | meterError);
  GunEventSetBits(kIndex, GunEventSession, SESSION_FAULT);
  run(1);
  EXPECT_EQ((std::vector<int>{board.leds[0], board.leds[1], board.leds[2]}), (std::vector<int>{0, 255, 0}))
      << "the lowest fault bit is the contactor's: steady";
}

}  // namespace
