#include "charging/current_control.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "charging/cp_duty.h"
#include "charging/station_profile_limit.h"
#include "gun_control_fixture.h"
#include "support/test_support.h"

namespace {

using charging_test::RecordingBoard;
using S = ChargePointStatus;

// Two guns' control blocks and boards; each EV draws on three phases what
// its gun offers, up to its own maximum.
class CurrentControl : public ::testing::Test {
 protected:
  CurrentControl() { reset_shared_current_control(); }

  struct Gun {
    explicit Gun(int n) : number(n) {}
    int number;
    S status = S::Available;
    GunProcess gp;
    RecordingBoard board;
    CurrentControlState state;
    int32_t evMax = 320;  // 0.1 A
    CurrentGun view() { return CurrentGun{number, status, gp, board}; }
    void draw() {
      const uint32_t ma = static_cast<uint32_t>(std::min<int32_t>(static_cast<int32_t>(gp.WorkMaxCurent.load()), evMax)) * 100;
      for (uint32_t& phase : board.currents) phase = ma;
    }
  };

  // One cycle of both guns at virtual second `now`.
  void cycle(int64_t now) { cycle(one, two, now); }
  void cycle(Gun& a, Gun& b, int64_t now) {
    a.draw();
    b.draw();
    update_current_control(a.view(), b.view(), settings, a.state, now);
    update_current_control(b.view(), a.view(), settings, b.state, now);
  }

  // `seconds` of cycles of both guns (ten a second) from cycle `t` on, the
  // two offers never above the station limit.
  void run_within_limit(int64_t& t, int64_t seconds) {
    for (const int64_t end = t + seconds * 10; t < end; ++t) {
      cycle(5000 + t / 10);
      ASSERT_LE(one.gp.WorkMaxCurent.load() + two.gp.WorkMaxCurent.load(), settings.LimitCurrentForCharger * 10)
          << "cycle " << t;
    }
  }

  // Both guns Charging on a station limit of `site` A, gun 1 started first.
  void both_charging(uint32_t site) {
    settings.LimitCurrentForCharger = site;
    one.status = S::Charging;
    two.status = S::Charging;
    one.gp.chargeStartTime = 1000;
    two.gp.chargeStartTime = 1001;
  }

  // The offer of gun `g` for one cycle with the given status and limits.
  uint32_t offer_of(Gun& g, S status, double load = kNoLimit, double smart = kNoLimit) {
    g.status = status;
    g.state.local_current_limit = load;
    g.gp.smart_limit = smart;
    SetPower(g.view(), (&g == &one ? two : one).view(), settings, g.state, 100);
    return g.gp.WorkMaxCurent.load();
  }

  CurrentSettings settings;
  Gun one{1};
  Gun two{2};
};

TEST_F(CurrentControl, TheOfferIsTheSmallestOfCableMaxCurrentLoadAndProfile) {
  struct Case {
    const char* what;
    uint32_t cable;
    uint32_t maxCurrent;
    S status;
    double load;
    double smart;
    uint32_t offer;
  };
  const Case cases[] = {
      {"no cable", 10, 320, S::Preparing, kNoLimit, kNoLimit, 0},
      {"no valid coding", 0, 320, S::SuspendedEV, kNoLimit, kNoLimit, 0},
      {"a 20 A cable", 200, 320, S::Preparing, kNoLimit, kNoLimit, 200},
      {"MaxCurrent below the cable", 320, 160, S::Preparing, kNoLimit, kNoLimit, 160},
      {"a 63 A MaxCurrent is held to the 64 A cable", 640, 630, S::Preparing, kNoLimit, kNoLimit, 630},
      {"limits do not count before a session", 320, 320, S::Preparing, 10.0, 7.0, 320},
      {"a load limit of 5 A offers nothing", 320, 320, S::SuspendedEV, 5.0, kNoLimit, 0},
      {"a load limit of 6 A: 6.0 A, which the pilot shows as no offer", 320, 320, S::SuspendedEV, 6.0, kNoLimit, 60},
      {"a load limit of 16 A", 320, 320, S::SuspendedEV, 16.0, kNoLimit, 160},
      {"a profile of 7.5 A offers nothing", 320, 320, S::SuspendedEV, kNoLimit, 7.5, 0},
      {"a profile of 8.0 A", 320, 320, S::SuspendedEV, kNoLimit, 8.0, 80},
      {"a profile above the cable", 200, 320, S::SuspendedEV, kNoLimit, 25.0, 200},
      {"load and profile: the smaller", 320, 320, S::SuspendedEVSE, 20.0, 12.5, 125},
  };
  settings.LimitCurrentForConnectorA = 80;
  for (const Case& c : cases) {
    one.board.pp = c.cable;
    settings.MaxCurrent = c.maxCurrent;
    EXPECT_EQ(offer_of(one, c.status, c.load, c.smart), c.offer) << c.what;
  }
  settings.LimitCurrentForConnectorA = 16;
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 160u) << "the connector limit";
  EXPECT_EQ(offer_of(one, S::Preparing), 160u) << "the connector limit, before a session too";
}

TEST_F(CurrentControl, AnOfferReturningInSuspendedEvseAsksForARestartOnce) {
  one.gp.WorkMaxCurent = 0;
  EXPECT_EQ(offer_of(one, S::SuspendedEVSE, 5.0), 0u);
  EXPECT_EQ(one.gp.restartRequest, 0u);
  EXPECT_EQ(offer_of(one, S::SuspendedEVSE, 16.0), 160u);
  EXPECT_EQ(one.gp.restartRequest, 1u);
  one.gp.restartRequest = 0;
  EXPECT_EQ(offer_of(one, S::SuspendedEVSE, 20.0), 200u);
  EXPECT_EQ(one.gp.restartRequest, 0u) << "only when it rises from no offer";
}

// Both guns charging, each EV drawing what it is offered: the offers
// climb to their shares within the station limit, then hold steady.
TEST_F(CurrentControl, TwoChargingGunsShareTheSiteLimitWithinTheirOwnLimitsAndHoldSteady) {
  struct Case {
    const char* what;
    uint32_t site, limitA, limitB;
    double smartA, smartB;    // profile limits, A
    uint32_t offerA, offerB;  // settled, 0.1 A
  };
  const Case cases[] = {
      {"64 A for two 32 A connectors", 64, 32, 32, kNoLimit, kNoLimit, 320, 320},
      {"40 A for two 32 A connectors", 40, 32, 32, kNoLimit, kNoLimit, 200, 200},
      {"40 A, a 16 A connector A", 40, 16, 32, kNoLimit, kNoLimit, 160, 240},
      {"100 A, 32 A connectors", 100, 32, 32, kNoLimit, kNoLimit, 320, 320},
      {"20 A, 16 A profiles on both", 20, 32, 32, 16.0, 16.0, 100, 100},
      {"20 A, profiles of 8 A and 16 A", 20, 32, 32, 8.0, 16.0, 80, 120},
      {"20 A, a 12.5 A profile", 20, 32, 32, 12.5, kNoLimit, 100, 100},
      {"20 A, a 9.5 A profile leaves 10.5 A", 20, 32, 32, 9.5, kNoLimit, 95, 105},
      {"10 A, 16 A profiles: the first starter charges, the other waits", 10, 32, 32, 16.0, 16.0, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_shared_current_control();
    settings.LimitCurrentForCharger = c.site;
    settings.LimitCurrentForConnectorA = c.limitA;
    settings.LimitCurrentForConnectorB = c.limitB;
    Gun a(1);
    Gun b(2);
    a.status = S::Charging;
    b.status = S::Charging;
    a.gp.smart_limit = c.smartA;
    b.gp.smart_limit = c.smartB;
    a.gp.chargeStartTime = 1000;
    b.gp.chargeStartTime = 1001;
    uint32_t lastA = 0;
    uint32_t lastB = 0;
    int changes = 0;
    constexpr int64_t kSettle = 15 * 40 * 10;
    for (int64_t t = 0; t < 2 * kSettle; ++t) {
      cycle(a, b, 5000 + t / 10);
      ASSERT_LE(a.gp.WorkMaxCurent.load(), c.limitA * 10);
      ASSERT_LE(b.gp.WorkMaxCurent.load(), c.limitB * 10);
      ASSERT_LE(a.gp.WorkMaxCurent.load() + b.gp.WorkMaxCurent.load(),
                std::max<uint32_t>(c.site * 10, 2 * kFeedbackStart))
          << "cycle " << t;
      if (t >= kSettle && (a.gp.WorkMaxCurent.load() != lastA || b.gp.WorkMaxCurent.load() != lastB)) ++changes;
      lastA = a.gp.WorkMaxCurent.load();
      lastB = b.gp.WorkMaxCurent.load();
    }
    EXPECT_EQ(a.gp.WorkMaxCurent.load(), c.offerA);
    EXPECT_EQ(b.gp.WorkMaxCurent.load(), c.offerB);
    EXPECT_LE(changes, 1) << "steady once settled";
  }
}

TEST_F(CurrentControl, AProfileOnOneGunLeavesTheRestToTheOtherWithinItsConnector) {
  both_charging(40);
  settings.LimitCurrentForConnectorA = 32;
  settings.LimitCurrentForConnectorB = 16;
  one.gp.smart_limit = 10.0;
  for (int64_t t = 0; t < 15 * 30 * 10; ++t) cycle(5000 + t / 10);
  EXPECT_EQ(one.gp.WorkMaxCurent.load(), 100u) << "the profile";
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 160u) << "the rest, 30 A, held to the 16 A connector";
}

// The station limit is balanced whatever phases the guns draw on (two
// single-phase guns, even on different grid phases, share it: the pilots'
// reservations hold the sum within it, so a share above that would only
// leave the other gun none).
TEST_F(CurrentControl, TheStationLimitIsBalancedWhateverPhasesTheGunsDrawOn) {
  both_charging(20);
  for (uint32_t& phase : one.board.currents) phase = 0;
  for (uint32_t& phase : two.board.currents) phase = 0;
  one.board.currents[0] = 8000;
  two.board.currents[1] = 8000;
  for (int cycle = 0; cycle < 2; ++cycle) {  // each gun sees what the other published
    updateVolAndCurValue(two.view(), one.view(), settings, two.state);
    updateVolAndCurValue(one.view(), two.view(), settings, one.state);
  }
  EXPECT_EQ(one.state.local_current_limit, 10.0);
  EXPECT_EQ(two.state.local_current_limit, 10.0);
  // A one-gun station: the whole station limit.
  settings.NumberOfConnectors = 1;
  updateVolAndCurValue(one.view(), two.view(), settings, one.state);
  EXPECT_EQ(one.state.local_current_limit, 20.0);
  // Two guns, the other not charging: the same.
  settings.NumberOfConnectors = 2;
  two.status = S::Available;
  updateVolAndCurValue(one.view(), two.view(), settings, one.state);
  EXPECT_EQ(one.state.local_current_limit, 20.0);
}

}  // namespace

// The duty a pilot shows, read back as an offer, is never below the offer
// that gave it.
TEST(CpDuty, TheOfferOfADutyCoversTheOfferThatGaveIt) {
  for (uint32_t current = 61; current <= kMaxOfferCurrent; ++current) {
    const uint32_t offer = cp_duty_offer(cp_duty_permille(current));
    ASSERT_GE(offer, current) << current;
    ASSERT_LE(offer, current + 20) << current;
  }
  EXPECT_EQ(cp_duty_offer(kDutyNoOffer), 0u);
  EXPECT_EQ(cp_duty_offer(0), 0u);
}

// A gun reserves its offer against what the other gun's pilot holds: never
// more than the station limit between them.
TEST_F(CurrentControl, AnOfferTakesOnlyWhatThePeersPilotLeaves) {
  settings.LimitCurrentForCharger = 20;
  two.status = S::Available;
  two.board.pilot = 120;  // gun 2's pilot still offers 12 A
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 80u);
  EXPECT_EQ(offer_of(one, S::Available), 200u) << "gun 1's pilot carries no offer now: it holds none";
  two.board.pilot = 150;
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 0u) << "5 A is no offer";
  two.board.pilot = 0;
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 200u);
  // Gun 1 now holds 20 A: gun 2, about to offer, gets nothing yet.
  two.gp.wakeUpStep = kStepWakeUp;
  EXPECT_EQ(offer_of(two, S::Preparing), 0u);
  one.gp.wakeUpStep = kStepWaitPlug;
  EXPECT_EQ(offer_of(one, S::Available), 200u) << "an idle gun's offer is not on its pilot, yet held to the station limit";
  EXPECT_EQ(offer_of(two, S::Preparing), 200u) << "and reserves nothing";
  settings.NumberOfConnectors = 1;
  two.board.pilot = 150;
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 200u) << "one gun: no peer to leave room for, the station limit holds";
  settings.LimitCurrentForCharger = 64;
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 320u);
}

// A gun whose cable is gone offers nothing and holds nothing from that
// cycle on: the other gun may take the station limit at its next step.
TEST_F(CurrentControl, AGunWithoutACableReleasesItsReservationInTheSameCycle) {
  settings.LimitCurrentForCharger = 20;
  EXPECT_EQ(offer_of(two, S::SuspendedEV), 200u);
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 0u) << "gun 2 holds the whole station limit";
  two.board.pp = 10;
  EXPECT_EQ(offer_of(two, S::SuspendedEV), 0u) << "no cable";
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 200u) << "gun 2's share released with its cable";
  two.board.pp = 0;
  EXPECT_EQ(offer_of(two, S::Charging), 0u) << "no valid coding";
  EXPECT_EQ(offer_of(one, S::SuspendedEV), 200u);
}

// Whatever the guns' statuses and the number of guns, the pilots never
// offer more than the station limit together, not even for one cycle: a
// ChargePointMaxProfile of 20 A below the station's 64 A.
TEST_F(CurrentControl, ThePilotsNeverOfferMoreThanTheStationLimitTogether) {
  const struct {
    S one;
    S two;
  } pairs[] = {{S::Preparing, S::Available},   {S::Preparing, S::Preparing},    {S::Charging, S::Charging},
               {S::Charging, S::SuspendedEV},  {S::SuspendedEV, S::SuspendedEV}, {S::Preparing, S::Charging},
               {S::SuspendedEVSE, S::Charging}, {S::SuspendedEV, S::Preparing}};
  constexpr uint32_t kSite = 20;
  for (uint32_t guns : {1u, 2u}) {
    for (const auto& pair : pairs) {
      SCOPED_TRACE(std::to_string(guns) + " gun(s), " +
                   kChargePointStatusTexts[static_cast<size_t>(pair.one)] + " and " +
                   kChargePointStatusTexts[static_cast<size_t>(pair.two)]);
      reset_shared_current_control();
      CurrentSettings s;
      s.LimitCurrentForCharger = kSite;
      s.NumberOfConnectors = guns;
      Gun a(1);
      Gun b(2);
      a.status = pair.one;
      b.status = guns == 2 ? pair.two : S::Available;
      for (Gun* g : {&a, &b}) g->gp.wakeUpStep = kStepWakeUp;
      a.gp.chargeStartTime = 1000;
      b.gp.chargeStartTime = 1001;
      // A gun's cycle; then its pilot shows its offer, as the status actions set it.
      auto step = [&](Gun& g, Gun& other, int64_t now) {
        g.draw();
        update_current_control(g.view(), other.view(), s, g.state, now);
        g.board.pilot = may_offer(g.status, g.gp) ? g.gp.WorkMaxCurent.load() : 0;
      };
      for (int64_t t = 0; t < 15 * 12 * 10; ++t) {
        step(a, b, 5000 + t / 10);
        ASSERT_LE(a.board.pilot + b.board.pilot, kSite * 10) << "cycle " << t << ", gun 1";
        if (guns == 1) continue;
        step(b, a, 5000 + t / 10);
        ASSERT_LE(a.board.pilot + b.board.pilot, kSite * 10) << "cycle " << t << ", gun 2";
      }
      EXPECT_LE(a.gp.WorkMaxCurent.load(), kSite * 10) << "even where the pilot carries no offer";
      if (pair.one == S::Charging || guns == 1 || pair.two == S::Available) {
        EXPECT_GE(a.board.pilot, 100u) << "gun 1 charges at its share at least";
      }
    }
  }
}

// Whichever gun takes the station limit first, both guns whose pilots may
// offer end up offering their shares: neither stalls the other (20 A,
// connectors of 8 A and 16 A).
TEST_F(CurrentControl, NeitherGunStallsTheOtherWhoeverReservesFirst) {
  settings.LimitCurrentForCharger = 20;
  settings.LimitCurrentForConnectorA = 8;
  settings.LimitCurrentForConnectorB = 16;
  const struct {
    S one;
    S two;
  } pairs[] = {{S::SuspendedEV, S::SuspendedEV}, {S::Preparing, S::Preparing}, {S::Preparing, S::SuspendedEV}};
  for (const auto& pair : pairs) {
    for (bool twoFirst : {true, false}) {
      SCOPED_TRACE(std::string(kChargePointStatusTexts[static_cast<size_t>(pair.one)]) + " and " +
                   kChargePointStatusTexts[static_cast<size_t>(pair.two)] + (twoFirst ? ", gun 2 first" : ""));
      reset_shared_current_control();
      Gun a(1);
      Gun b(2);
      a.status = pair.one;
      b.status = pair.two;
      for (Gun* g : {&a, &b}) g->gp.wakeUpStep = kStepWakeUp;
      auto step = [&](Gun& g, Gun& other) {
        update_current_control(g.view(), other.view(), settings, g.state, 100);
        g.board.pilot = g.gp.WorkMaxCurent.load();
      };
      for (int t = 0; t < 20; ++t) {
        if (twoFirst) step(b, a);
        step(a, b);
        if (!twoFirst) step(b, a);
        ASSERT_LE(a.board.pilot + b.board.pilot, 200u) << "cycle " << t;
      }
      EXPECT_EQ(a.board.pilot, 80u);
      EXPECT_GE(b.board.pilot, 100u) << "gun 2's half at least";
    }
  }
}

// A gun about to offer (Preparing at the wake-up step) takes its share as
// the later starter: the charging gun comes down to its half at once, and
// the waiting gun's pilot offers its half once the other pilot is down.
TEST_F(CurrentControl, AGunAboutToOfferTakesItsShareAsTheLaterStarter) {
  settings.LimitCurrentForCharger = 20;
  one.status = S::Charging;
  one.gp.chargeMode = kChargeModePlc;  // the offer is the ceiling, no feedback climb
  one.gp.chargeStartTime = 1000;
  two.status = S::Preparing;
  auto step = [&](Gun& g, Gun& other) {
    update_current_control(g.view(), other.view(), settings, g.state, 100);
    g.board.pilot = may_offer(g.status, g.gp) ? g.gp.WorkMaxCurent.load() : 0;
  };
  for (int i = 0; i < 3; ++i) {
    step(one, two);
    step(two, one);
  }
  EXPECT_EQ(one.board.pilot, 200u) << "a Preparing gun without an offer soon leaves the whole limit";
  two.gp.wakeUpStep = kStepWakeUp;
  step(two, one);
  EXPECT_EQ(two.board.pilot, 0u) << "until the charging gun is down";
  step(one, two);
  EXPECT_EQ(one.board.pilot, 100u);
  step(two, one);
  EXPECT_EQ(two.board.pilot, 100u);
  for (int i = 0; i < 10; ++i) {
    step(one, two);
    step(two, one);
    ASSERT_EQ(one.board.pilot, 100u);
    ASSERT_EQ(two.board.pilot, 100u);
  }
}

// Gun 1's EV takes only 7 A of its 10 A share: once its offer has settled
// 1 A above that draw, gun 2 gets the rest; the offers then hold steady,
// and when gun 1's EV stops drawing the shares go back to half each.
TEST_F(CurrentControl, AGunWhoseEvDrawsLessLeavesTheRestToTheOtherSteadily) {
  both_charging(20);
  one.evMax = 70;
  int64_t t = 0;
  auto run = [&](int64_t seconds) { run_within_limit(t, seconds); };
  run(60);
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 100u) << "half each while gun 1's offer still follows its EV";
  run(600);
  EXPECT_EQ(one.gp.WorkMaxCurent.load(), 80u) << "settled 1 A above the 7 A drawn";
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 120u) << "the rest";
  const uint32_t offers[2] = {one.gp.WorkMaxCurent.load(), two.gp.WorkMaxCurent.load()};
  for (int i = 0; i < 6000; ++i) {
    cycle(5000 + t / 10);
    ++t;
    ASSERT_EQ(one.gp.WorkMaxCurent.load(), offers[0]) << "cycle " << t;
    ASSERT_EQ(two.gp.WorkMaxCurent.load(), offers[1]) << "cycle " << t;
  }
  one.evMax = 0;  // gun 1's EV pauses
  run(60);
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 100u) << "gun 1 counts with its whole ceiling again";
}

// Both guns charging at 16 A under 32 A; the station limit then falls (a
// ChargePointMaxProfile lowers it so). Whichever gun's cycle comes first,
// each comes down to its new share in its next cycle, never through no
// offer while that share is an offer, the two together never above the
// limit before the change; the feedback goes on from there (no new climb
// from 6.1 A), and both hold their shares.
TEST_F(CurrentControl, WhenTheStationLimitFallsBothGunsComeDownToTheirSharesAtOnceNeverThroughNoOffer) {
  const struct {
    uint32_t site;    // A, after the fall
    uint32_t shares[2];  // 0.1 A
  } cases[] = {{20, {100, 100}}, {14, {70, 70}}, {24, {120, 120}}, {12, {120, 0}}};
  for (const auto& c : cases) {
    for (bool twoFirst : {false, true}) {
      SCOPED_TRACE(std::to_string(c.site) + " A" + (twoFirst ? ", gun 2's cycle first" : ""));
      reset_shared_current_control();
      CurrentSettings s;
      s.LimitCurrentForCharger = 32;
      Gun a(1);
      Gun b(2);
      a.evMax = b.evMax = 160;
      for (Gun* g : {&a, &b}) g->status = S::Charging;
      a.gp.chargeStartTime = 1000;
      b.gp.chargeStartTime = 1001;
      s.LimitCurrentForConnectorA = s.LimitCurrentForConnectorB = 16;
      int64_t t = 0;
      auto step = [&](Gun& g, Gun& other) {
        g.draw();
        update_current_control(g.view(), other.view(), s, g.state, 5000 + t / 10);
        g.board.pilot = g.gp.WorkMaxCurent.load();
      };
      auto cycle_both = [&] {
        if (twoFirst) step(b, a);
        step(a, b);
        if (!twoFirst) step(b, a);
        ++t;
      };
      while (t < 15 * 20 * 10) cycle_both();
      ASSERT_EQ(a.board.pilot, 160u);
      ASSERT_EQ(b.board.pilot, 160u);
      s.LimitCurrentForConnectorA = s.LimitCurrentForConnectorB = 32;  // the profile's 16 A, now shared
      s.LimitCurrentForCharger = c.site;
      cycle_both();
      EXPECT_EQ(a.board.pilot, c.shares[0]) << "gun 1 at its share in its next cycle";
      EXPECT_EQ(b.board.pilot, c.shares[1]) << "gun 2 at its share in its next cycle";
      for (int i = 0; i < 15 * 40 * 10; ++i) {
        cycle_both();
        ASSERT_LE(a.board.pilot + b.board.pilot, c.site * 10) << "cycle " << t;
        ASSERT_EQ(a.board.pilot, c.shares[0]) << "cycle " << t;
        ASSERT_EQ(b.board.pilot, c.shares[1]) << "cycle " << t;
      }
    }
  }
}

// A station limit of 6 A charges no gun (6.0 A is no offer). The station
// says so once while it lasts, whichever gun finds it first and while
// the two guns' settings disagree (each copies them on its own second);
// again once both found a limit that charges in between. A
// ChargePointMaxProfile under 7 A counts as 6 A.
TEST_F(CurrentControl, AStationLimitThatChargesNoGunIsLoggedOnceWhileItLasts) {
  testing_support::LogLines log;
  struct ProfileReset {
    ~ProfileReset() { reset_station_profile_limits(); }
  } profileReset;
  both_charging(6);
  int64_t t = 0;
  // Gun 1 on `a` A, gun 2 on `b` A, for `n` cycles.
  auto run = [&](uint32_t a, uint32_t b, int n) {
    CurrentSettings first = settings;
    CurrentSettings second = settings;
    first.LimitCurrentForCharger = a;
    second.LimitCurrentForCharger = b;
    for (int i = 0; i < n; ++i, ++t) {
      one.draw();
      two.draw();
      update_current_control(one.view(), two.view(), first, one.state, 5000 + t / 10);
      update_current_control(two.view(), one.view(), second, two.state, 5000 + t / 10);
    }
  };
  const std::string six = "station limit 6 A charges no gun: an offer must be above 6.0 A";
  run(6, 6, 600);
  EXPECT_EQ(one.gp.WorkMaxCurent.load(), 0u);
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 0u);
  EXPECT_EQ(log.count(six), 1u) << "once, for both guns, not every cycle";
  run(16, 6, 5);  // gun 1 found 16 A, gun 2 not yet
  EXPECT_GT(one.gp.WorkMaxCurent.load(), 60u) << "gun 1 offers again";
  run(6, 6, 5);
  EXPECT_EQ(log.count(six), 1u) << "gun 2 never left it: the same episode";
  run(16, 16, 50);
  EXPECT_GT(two.gp.WorkMaxCurent.load(), 60u);
  run(16, 6, 5);
  EXPECT_EQ(log.count(six), 2u) << "a limit that charges came between";
  run(16, 16, 5);
  EXPECT_EQ(log.count("charges no gun"), 2u);

  record_station_profile_limit(2, 6.9);
  run(16, 16, 50);
  EXPECT_EQ(one.gp.WorkMaxCurent.load() + two.gp.WorkMaxCurent.load(), 0u);
  EXPECT_EQ(log.count("station limit 6 A charges no gun: an offer must be above 6.0 A (LimitCurrentForCharger 16 A, "
                      "ChargePointMaxProfile 6.9 A)"),
            1u);
  record_station_profile_limit(2, 7.0);
  run(16, 16, 50);
  EXPECT_EQ(log.count("charges no gun"), 3u) << "7 A charges one gun";
  EXPECT_GT(one.gp.WorkMaxCurent.load(), 60u) << "the first starter";
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 0u);
}

// Gun 1's EV drew 7 A and settled, gun 2 took the rest; then gun 1's EV
// asks for its full current again: gun 1's offer climbs and takes its half
// back from gun 2, which comes down at once, the two never above the
// station limit.
TEST_F(CurrentControl, AGunWhoseEvDrawsMoreAgainTakesItsShareBack) {
  both_charging(20);
  one.evMax = 70;
  int64_t t = 0;
  auto run = [&](int64_t seconds) { run_within_limit(t, seconds); };
  run(660);
  ASSERT_EQ(one.gp.WorkMaxCurent.load(), 80u);
  ASSERT_EQ(two.gp.WorkMaxCurent.load(), 120u);
  one.evMax = 320;
  run(45);
  EXPECT_GT(one.gp.WorkMaxCurent.load(), 80u) << "gun 1 climbs again";
  run(120);
  EXPECT_EQ(one.gp.WorkMaxCurent.load(), 100u) << "its half back";
  EXPECT_EQ(two.gp.WorkMaxCurent.load(), 100u);
}

// The same seen one gun at a time: whichever gun lowers first, the
// other's pilot still carries its old offer, and neither is cut to nothing
// for it; a gun raises only into what the other's pilot has left.
TEST_F(CurrentControl, AGunLowersItsOfferWhateverTheOtherStillHoldsAndRaisesOnlyIntoWhatItLeaves) {
  both_charging(32);
  one.status = two.status = S::SuspendedEV;  // the ceiling is offered as it is
  // Each gun's step: both shares found (each sees what the other
  // published), then the gun's offer, which its pilot then carries.
  auto step = [&](Gun& g) {
    for (int i = 0; i < 2; ++i) {
      updateVolAndCurValue(one.view(), two.view(), settings, one.state);
      updateVolAndCurValue(two.view(), one.view(), settings, two.state);
    }
    Gun& other = &g == &one ? two : one;
    SetPower(g.view(), other.view(), settings, g.state, 100);
    g.board.pilot = g.gp.WorkMaxCurent.load();
    return g.board.pilot;
  };
  settings.LimitCurrentForConnectorA = settings.LimitCurrentForConnectorB = 16;
  ASSERT_EQ(step(one), 160u);
  ASSERT_EQ(step(two), 160u);
  settings.LimitCurrentForConnectorA = settings.LimitCurrentForConnectorB = 32;
  settings.LimitCurrentForCharger = 20;
  EXPECT_EQ(step(one), 100u) << "down to its share, though gun 2 still offers 16 A";
  EXPECT_EQ(step(two), 100u);
  settings.LimitCurrentForCharger = 32;
  EXPECT_EQ(step(one), 160u) << "its share: gun 2 holds only 10 A";
  EXPECT_EQ(step(two), 160u);
  // Gun 1 held to 10 A by its connector, gun 2 takes the rest.
  settings.LimitCurrentForConnectorA = 10;
  EXPECT_EQ(step(one), 100u);
  EXPECT_EQ(step(two), 220u);
  // Gun 1's connector back at 32 A: half each, but gun 1 keeps its 10 A
  // until gun 2's pilot is down.
  settings.LimitCurrentForConnectorA = 32;
  EXPECT_EQ(step(one), 100u) << "gun 2 still offers 22 A";
  EXPECT_EQ(step(two), 160u);
  EXPECT_EQ(step(one), 160u);
}
