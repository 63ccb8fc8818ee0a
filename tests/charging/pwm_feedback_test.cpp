#include "charging/pwm_feedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using S = ChargePointStatus;

// An EV that draws what it is offered, up to its own maximum, and the gun
// cycle every 100 ms in virtual time: the offer is read back by the EV in
// the next cycle.
class FeedbackRun {
 public:
  int32_t evMax = 320;  // 0.1 A
  int32_t ceiling = 320;
  DynamicPwmState state;
  int64_t cycle = 0;
  int32_t offer = 0;

  int64_t seconds() const { return 1000 + cycle / 10; }

  // Runs for the given virtual seconds; returns the offer at the end.
  int32_t run(double forSeconds) {
    const int64_t cycles = static_cast<int64_t>(forSeconds * 10);
    for (int64_t i = 0; i < cycles; ++i) {
      const int32_t drawn = std::min(offer, evMax);
      offer = ApplyDynamicPwmFeedback(state, S::Charging, false, ceiling, drawn, seconds());
      ++cycle;
    }
    return offer;
  }
};

TEST(PwmFeedback, StartsAt6AAndClimbsTwoAmpsEveryFifteenSecondsWhileTheEvTakesTheOffer) {
  FeedbackRun r;
  EXPECT_EQ(r.run(0.1), 61);
  EXPECT_EQ(r.run(14.8), 61) << "silent for the first window";
  EXPECT_EQ(r.run(0.2), 81) << "8.1 A after 15 s";
  EXPECT_EQ(r.run(15), 101);
  EXPECT_EQ(r.run(15 * 12), 320) << "up to the ceiling and no further";
  EXPECT_EQ(r.run(60), 320);
}

TEST(PwmFeedback, SettlesOneAmpAboveWhatAnEvTakingLessDraws) {
  FeedbackRun r;
  r.evMax = 160;
  std::vector<int32_t> windows;
  int32_t last = -1;
  for (int i = 0; i < 20 * 15 * 10; ++i) {
    const int32_t offer = r.run(0.1);
    if (offer != last) windows.push_back(offer);
    last = offer;
  }
  EXPECT_EQ(windows.back(), 170) << "17.0 A for a 16 A EV";
  EXPECT_EQ(*std::max_element(windows.begin(), windows.end()), 201) << "after a 2 A probe above 18.1 A";
  EXPECT_EQ(r.state.state, FeedbackState::Hold);
}

TEST(PwmFeedback, FollowsAnEvThatLowersItsDrawAndOneThatRaisesItAgain) {
  FeedbackRun r;
  r.run(15 * 16);
  ASSERT_EQ(r.offer, 320);
  r.evMax = 100;  // the EV cuts its draw to 10 A
  r.run(15 * 10);
  EXPECT_LT(r.offer, 320) << "on its way down";
  r.run(15 * 45);
  EXPECT_EQ(r.offer, 110) << "down to 1 A above the draw, 0.5 A per window";
  r.ceiling = 300;  // no rise: the hold stays
  r.run(30);
  EXPECT_EQ(r.offer, 110);
  r.ceiling = 320;  // a rising ceiling starts following again
  r.evMax = 320;
  r.run(15 * 16);
  EXPECT_EQ(r.offer, 320);
}

// An EV that draws less than it may settles 1 A above its draw and holds
// there, one offer for as long as its draw stays (a draw 0.4 A higher is
// still the same); once it takes all it is offered again, the offer climbs
// by the usual 2 A a window back to the ceiling.
TEST(PwmFeedback, AHeldOfferClimbsAgainOnceTheEvDrawsMoreAndHoldsWhileItDoesNot) {
  const struct {
    int32_t draw;     // what the EV takes for a while, 0.1 A
    int32_t ceiling;  // 0.1 A
  } cases[] = {{60, 320}, {100, 320}, {160, 200}, {45, 320}, {20, 320}};
  constexpr int kWindow = 15 * 10;  // cycles
  for (const auto& c : cases) {
    SCOPED_TRACE("an EV drawing " + std::to_string(c.draw) + " under a ceiling of " + std::to_string(c.ceiling));
    FeedbackRun r;
    r.ceiling = c.ceiling;
    r.evMax = c.draw;
    r.run(15 * 30);
    const int32_t settled = std::max(c.draw + 10, 61);
    ASSERT_EQ(r.state.state, FeedbackState::Hold);
    ASSERT_EQ(r.offer, settled);
    EXPECT_EQ(settled_offer(r.state), settled);
    r.evMax = c.draw + 4;  // within the stable band
    for (int i = 0; i < 40 * kWindow; ++i) {
      r.run(0.1);
      ASSERT_EQ(r.offer, settled) << "one offer, cycle " << i;
    }
    r.evMax = 320;  // the EV asks for its full current again
    int windows = 0;
    while (r.offer == settled && windows < 3) {
      r.run(15);
      ++windows;
    }
    EXPECT_LE(windows, 2) << "the offer rises within two windows";
    EXPECT_EQ(settled_offer(r.state), 0) << "no longer settled";
    int32_t last = r.offer;
    for (int i = 0; i < 30 * kWindow && r.offer < c.ceiling; ++i) {
      r.run(0.1);
      ASSERT_LE(r.offer - last, 20) << "2 A a window at most";
      last = r.offer;
    }
    EXPECT_EQ(r.offer, c.ceiling) << "back to the ceiling";
    r.run(15 * 40);
    EXPECT_EQ(r.offer, c.ceiling) << "and there it stays";
  }
}

// An EV that draws more again while the offer is still coming down to its
// draw: the offer follows it up at once, never held below what it takes.
TEST(PwmFeedback, AnEvThatDrawsMoreWhileTheOfferComesDownIsFollowedUp) {
  FeedbackRun r;
  r.evMax = 60;
  while (r.state.state != FeedbackState::Descend) r.run(0.1);
  r.run(15);
  ASSERT_EQ(r.state.state, FeedbackState::Descend);
  const int32_t descending = r.offer;
  r.evMax = 320;
  r.run(30);
  EXPECT_GT(r.offer, descending);
  EXPECT_EQ(r.state.state, FeedbackState::Follow);
  r.run(15 * 16);
  EXPECT_EQ(r.offer, 320);
}

TEST(PwmFeedback, ADrawOfNothingStartsAgainAt6AAtOnce) {
  FeedbackRun r;
  r.run(15 * 6);
  ASSERT_GT(r.offer, 61);
  const int32_t offer = ApplyDynamicPwmFeedback(r.state, S::Charging, false, r.ceiling, 0, r.seconds());
  EXPECT_EQ(offer, 61);
}

TEST(PwmFeedback, ALowerCeilingCutsTheOfferAtOnceAndNoCeilingOffersNothing) {
  FeedbackRun r;
  r.run(15 * 16);
  ASSERT_EQ(r.offer, 320);
  r.ceiling = 200;
  r.run(0.1);
  EXPECT_EQ(r.offer, 200);
  r.ceiling = 60;
  r.run(0.1);
  EXPECT_EQ(r.offer, 0);
  r.ceiling = 320;
  r.run(0.1);
  EXPECT_EQ(r.offer, 61) << "a new stretch";
}

TEST(PwmFeedback, OutsideChargingOrInPlcModeTheCeilingIsOfferedAsItIs) {
  DynamicPwmState s;
  EXPECT_EQ(ApplyDynamicPwmFeedback(s, S::Preparing, false, 320, 0, 10), 320);
  EXPECT_EQ(ApplyDynamicPwmFeedback(s, S::SuspendedEV, false, 200, 0, 10), 200);
  EXPECT_EQ(ApplyDynamicPwmFeedback(s, S::Charging, true, 320, 50, 10), 320);
  EXPECT_FALSE(s.initialised);
  EXPECT_EQ(ApplyDynamicPwmFeedback(s, S::Charging, false, 320, 0, 10), 61);
}

}  // namespace
