/*
 * Tests one gun's charging flow by driving the fixture a cycle at a time. Tests set the pilot
 * level in board.cp (12 unplugged, 9 plugged, 6 the EV asking) and compare the board's
 * tick-stamped actions, such as "lock 1", "wake 1" and "duty 533", and the published statuses
 * against tick counts. Some tests call wake_up_flow or run_unlock_pulse directly on a context,
 * with the gun's process fields set by hand.
 */
#include "charging/charging_flow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charging/cp_duty.h"
#include "gun_control_fixture.h"
#include "ocpp/session_state.h"

namespace {

using charging_test::GunControlFixture;
using S = ChargePointStatus;

TEST(CpDuty, FollowsThePilotSignallingOfTheOffer) {
  struct Case {
    uint32_t current10;
    uint32_t permille;
  };
  // Currents are in 0.1 A and duties in permille: up to 60 (6.0 A) the pilot shows 1000, which is
  // no offer. From 800 on the duty holds at 960, and 510 against 511 shows the mapping changes
  // between those two currents.
  const Case cases[] = {
      {0, 1000},   {60, 1000},  {61, 101},   {130, 216}, {200, 333}, {320, 533},
      {510, 850},  {511, 844},  {640, 896},  {800, 960}, {801, 960}, {6300, 960},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp_duty_permille(c.current10), c.permille) << c.current10 << " x 0.1 A";
    // Any current 100 A above a case must still map to an offer, below 1000.
    EXPECT_LT(cp_duty_permille(c.current10 + 1000), 1000u);
  }
}

class ChargingFlow : public GunControlFixture {};

TEST_F(ChargingFlow, FreeModeSessionLocksWakesTheEvOffersTheCurrentAndClosesTheContactorAtCp6) {
  become_ready();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  // The cycle that entered Preparing; the lock tick below is counted from it, one start tick plus
  // the settle ticks plus the drive tick.
  const uint64_t preparing = ticks - 1;  // the entry cycle

  run(1);
  // The start is recorded as gun number and idTag joined by a colon, as the pre-authorized
  // "1:CARD1" below shows; free mode supplies a tag of its own.
  ASSERT_EQ(starts, std::vector<std::string>{"1:actsru"}) << "the session starts at the first Preparing tick";
  EXPECT_EQ(gp.wakeUpStep, kStepLock);
  EXPECT_TRUE(session_bit(SESSION_STARTING));
  EXPECT_EQ(cs.authorized, 0) << "the authorization is used by the session";

  run(400);
  const auto lockAt = board.ticks_of("lock 1");
  ASSERT_EQ(lockAt.size(), 1u);
  EXPECT_EQ(lockAt[0], preparing + 1 + kLockSettleTicks + 1) << "11 settle ticks before the lock is driven";
  EXPECT_EQ(board.plcResets, 1) << "the PLC handshake never came: basic charging";
  EXPECT_EQ(gp.chargeMode, kChargeModeBasic);

  const auto on = board.ticks_of("wake 1");
  const auto off = board.ticks_of("wake 0");
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_GE(on[0], lockAt[0] + kPlcWaitTicks) << "5 s of PLC wait first";
  // Ticks are 0.1 s each, so 39 ticks are 3.9 s.
  EXPECT_EQ(off[0] - on[0], 39u) << "the wake-up switch is on for 3.9 s";
  const auto offer = board.ticks_of("duty 533");
  ASSERT_EQ(offer.size(), 1u) << "32 A offered";
  EXPECT_EQ(offer[0] - off[0], 35u) << "then off for 3.5 s before the offer";
  EXPECT_FALSE(board.contactor) << "no contactor before the EV asks";
  EXPECT_EQ(status(), S::SuspendedEV) << "locked and waiting for the EV";
  EXPECT_FALSE(session_bit(SESSION_WAKEUP)) << "the pilot is measured again";

  // The three single cycles check the order: the 6 V pilot moves to the contactor step, the next
  // cycle closes it, and the status follows a cycle later.
  board.cp = 6;
  run(1);
  EXPECT_EQ(gp.wakeUpStep, kStepContactor);
  EXPECT_FALSE(session_bit(SESSION_STARTING));
  run(1);
  EXPECT_TRUE(board.contactor);
  EXPECT_TRUE(session_bit(SESSION_CONTACTOR_ON));
  run(1);
  EXPECT_EQ(status(), S::Charging);
  EXPECT_EQ(statuses, (std::vector<S>{S::Available, S::Preparing, S::SuspendedEV, S::Charging}));
  EXPECT_EQ(gp.chargeStartTime.load(), now);
  EXPECT_EQ(board.leds[0], 15) << "charging blinks slowly";
}

TEST_F(ChargingFlow, ALockThatNeverReportsLockedFaultsTheGunAndTheContactorNeverCloses) {
  board.lockFollowsMotor = false;
  become_ready();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  // Cycles until a fault bit appears, giving up after 200 cycles.
  for (int i = 0; i < 200 && gun_fault_bits(kIndex) == 0; ++i) cycle();
  ASSERT_EQ(gun_fault_bits(kIndex), Electronic_lock_feedback_Flag);
  const auto drive = board.ticks_of("lock 1");
  ASSERT_FALSE(drive.empty());
  uint64_t rest = 0;
  // Finds the first release after the first drive. If none comes, rest stays 0 and the check below
  // fails.
  for (uint64_t at : board.ticks_of("lock 0")) {
    if (at > drive[0]) {
      rest = at;
      break;
    }
  }
  EXPECT_EQ(rest - drive[0], kLockDriveTicks) << "20 ticks of lock drive";
  // ticks - 1 is the cycle that raised the fault.
  EXPECT_EQ(ticks - 1 - drive[0], kLockFailTicks - 1) << "the fault after 50 lock ticks";

  EXPECT_TRUE(session_bit(SESSION_FAULT));
  run(1);
  EXPECT_EQ(status(), S::Faulted);
  EXPECT_EQ(static_cast<ChargePointErrorCode>(cs.errorCode), ChargePointErrorCode::ConnectorLockFailure);
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::Other}) << "the session that started is reported stopped";
  EXPECT_EQ(board.leds[1], 170);

  run(100);
  EXPECT_EQ(status(), S::Faulted) << "the fault holds while the EV is plugged";
  // Unplugging (12 V) is what clears the held fault.
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available, 10));
  EXPECT_EQ(gun_fault_bits(kIndex), 0) << "unplugging clears the lock fault";
  EXPECT_TRUE(board.ticks_of("contactor 1").empty()) << "the contactor never closed";
}

TEST_F(ChargingFlow, AnAuthorizationWithoutPlugTimesOutAfterConnectionTimeOut) {
  settings.AuthenticationType = 0;
  // ConnectionTimeOut is in seconds, and now counts seconds. The expiry is expected after 10 s but
  // within 12, allowing for cycle granularity.
  settings.ConnectionTimeOut = 10;
  become_ready();
  cs.authorized = 1;
  cs.authSource = 1;
  cs.authTime = static_cast<uint32_t>(now);
  std::strcpy(cs.idTag, "CARD1");
  ASSERT_TRUE(run_until(S::Preparing, 2));
  const int64_t authorizedAt = now;
  ASSERT_TRUE(run_until(S::Available, 200));
  EXPECT_GT(now - authorizedAt, 10);
  EXPECT_LE(now - authorizedAt, 12);
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_EQ(cs.idTag[0], '\0');
  EXPECT_EQ(board.leds[0], 0) << "back to the Available colours";
  EXPECT_EQ(board.leds[2], 255);
}

TEST_F(ChargingFlow, FreeModeKeepsAnIdTagAuthorizedBeforeThePlug) {
  become_ready();
  cs.authorized = 1;
  cs.authSource = 1;
  cs.authTime = static_cast<uint32_t>(now);
  std::strcpy(cs.idTag, "CARD1");
  ASSERT_TRUE(run_until(S::Preparing, 2));
  board.cp = 9;
  run(3);
  EXPECT_EQ(starts, std::vector<std::string>{"1:CARD1"});
  // The start cause event must carry the card bit, because the idTag came from an authorization
  // and was not generated.
  EXPECT_NE(GunEventWaitBits(kIndex, GunEventChargeCause, CAUSE_START_CARD, 0, 0) & CAUSE_START_CARD, 0u);
}

TEST_F(ChargingFlow, AFreeModeStartIsHeldWhileTheAdminMenuIsOpen) {
  bool admin = true;
  // The lambda reads admin by reference, so clearing it lets the held start go ahead two cycles
  // later.
  seams.admin_session_active = [&] { return admin; };
  become_ready();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  run(20);
  EXPECT_EQ(cs.sessionStarted, 0);
  admin = false;
  run(2);
  EXPECT_EQ(cs.sessionStarted, 1);
}

TEST_F(ChargingFlow, AResumeAtCp6GoesStraightToTheContactor) {
  // Resume state is set directly. A 16 A offer (160) shows as 266 permille, and at 6 V with the
  // lock reporting closed the wake-up is skipped.
  gp.wakeUpStep = kStepWakeUp;
  gp.powerLossResume = kResumeAuthorized;
  gp.WorkMaxCurent = 160;
  board.cp = 6;
  board.lockFeedback = true;
  GunContext c = context();
  wake_up_flow(c);
  EXPECT_EQ(board.duty, 266u);
  EXPECT_EQ(gp.wakeUpStep, kStepContactor);
  EXPECT_EQ(gp.powerLossResume, kResumeNone);
  EXPECT_EQ(gp.chargeMode, kChargeModeBasic);
  // The second call, now at the contactor step, closes the contactor.
  wake_up_flow(c);
  EXPECT_TRUE(board.contactor);
}

TEST_F(ChargingFlow, TheContactorStepClosesOnlyLockedAtCp6WithAnOffer) {
  struct Case {
    const char* what;
    uint32_t cp;
    bool locked;
    uint32_t offer;
    bool closes;
  };
  const Case cases[] = {
      {"everything in place", 6, true, 320, true},
      {"EV not asking", 9, true, 320, false},
      {"unplugged", 12, true, 320, false},
      {"lock open", 6, false, 320, false},
      {"no offer", 6, true, 60, false},
  };
  // Each case clears events and the contactor. lockFollowsMotor is false, so the lock feedback
  // stays as the case sets it. An offer of 60 (6.0 A) is no offer.
  for (const Case& k : cases) {
    charging_test::clear_all_gun_events();
    board.contactor = false;
    board.lockFollowsMotor = false;
    board.cp = k.cp;
    board.lockFeedback = k.locked;
    gp.WorkMaxCurent = k.offer;
    gp.wakeUpStep = kStepContactor;
    GunContext c = context();
    wake_up_flow(c);
    EXPECT_EQ(board.contactor, k.closes) << k.what;
    EXPECT_EQ(session_bit(SESSION_CONTACTOR_ON), k.closes) << k.what;
  }
}

TEST_F(ChargingFlow, TheUnlockPulseDrivesTwentyFiveTicksAndEndsAfterItsTotal) {
  gp.unlockPending = 1;
  gp.lockTicks = 0;
  GunContext c = context();
  int calls = 0;
  while (gp.unlockPending == 1 && calls < 100) {
    // Setting board.tick to the call index makes the recorded ticks equal call numbers. A drive of
    // 25 within a total of 35 gives "lock 2" at 0 and "lock 0" at 25, and the pending flag stays
    // set through 37 calls.
    board.tick = static_cast<uint64_t>(calls);
    run_unlock_pulse(c, 35, 25);
    ++calls;
  }
  EXPECT_EQ(calls, 37);
  EXPECT_EQ(board.ticks_of("lock 2"), std::vector<uint64_t>{0});
  EXPECT_EQ(board.ticks_of("lock 0"), std::vector<uint64_t>{25});
  EXPECT_EQ(gp.lockTicks, 0u);
}

// An EV that asks (6 V) before anything is offered: the session starts, the
// lock closes, no wake-up is needed, and the contactor closes on the offer.
TEST_F(ChargingFlow, AnEvAskingBeforeTheOfferChargesAllTheSame) {
  become_ready();
  board.cp = 6;
  ASSERT_TRUE(run_until(S::Preparing));
  run(1);
  EXPECT_EQ(starts.size(), 1u) << "the session starts at 6 V";
  ASSERT_TRUE(run_until(S::Charging, 200));
  EXPECT_TRUE(board.contactor);
  EXPECT_TRUE(board.ticks_of("wake 1").empty()) << "an EV that asks needs no waking";
  EXPECT_EQ(starts.size(), 1u);
}

// An EV that never asks: ConnectionTimeOut seconds after the offer the
// session ends (reason Other), and no new one starts while the EV stays
// without asking; once it asks, a new session charges.
TEST_F(ChargingFlow, ASessionWhoseEvNeverAsksEndsAfterConnectionTimeOut) {
  settings.ConnectionTimeOut = 10;
  become_ready();
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing));
  // Waits until the duty leaves 1000, the moment an offer is made, which starts the wait.
  for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
  const uint64_t offered = ticks;
  ASSERT_NE(board.duty, 1000u);
  for (int i = 0; i < 200 && stops.empty(); ++i) cycle();
  ASSERT_EQ(stops, std::vector<StopReason>{StopReason::Other});
  // At 10 ticks a second, the 10 s timeout is 100 ticks, plus up to 4 cycles of slack.
  EXPECT_GE(ticks - offered, 100u) << "10 s of waiting";
  EXPECT_LE(ticks - offered, 104u);
  EXPECT_EQ(status(), S::Finishing);
  run(300);
  EXPECT_FALSE(board.ticks_of("lock 2").empty()) << "the connector unlocked";
  EXPECT_EQ(starts.size(), 1u) << "no new session while the EV does not ask";
  // After the session ends the pilot is back to no offer and the EV stays unstarted.
  EXPECT_EQ(board.duty, 1000u);
  EXPECT_FALSE(board.contactor);
  board.cp = 6;
  ASSERT_TRUE(run_until(S::Charging, 400));
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(stops.size(), 1u);
}

// A charge whose EV pauses (SuspendedEV) is not cut by the wait: it has
// charged.
TEST_F(ChargingFlow, APausedChargeIsNotEndedByTheWait) {
  settings.ConnectionTimeOut = 10;
  // charge() brings the gun to Charging first. The test then drops the pilot to 9 V, so the wait
  // never applies to a session that has charged.
  charge();
  board.cp = 9;
  run(300);
  EXPECT_EQ(status(), S::SuspendedEV);
  EXPECT_TRUE(stops.empty());
}

}  // namespace
