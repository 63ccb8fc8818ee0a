#include "charging/pwm_feedback.h"

#include <algorithm>

namespace {

constexpr int32_t kStep = 20;        // 2.0 A
constexpr int32_t kTolerance = 15;   // the EV takes the offer within 1.5 A
constexpr int32_t kStableBand = 5;   // 0.5 A
constexpr int32_t kDescendStep = 5;  // 0.5 A
constexpr int32_t kMargin = 10;      // settle 1.0 A above the draw
constexpr uint8_t kStableWindows = 5;
constexpr int32_t kNoOffer = 60;

void reset(DynamicPwmState& s, int32_t pwm, int32_t measured, int64_t now, int32_t ceiling) {
  s.pwm = pwm;
  s.filtered = measured;
  s.initialised = false;
  s.state = FeedbackState::Follow;
  s.stableCount = 0;
  s.reference = measured;
  s.lastWindowTime = now;
  s.lastCeiling = ceiling;
}

void step_up(DynamicPwmState& s, int32_t ceiling) {
  if (s.pwm < ceiling) s.pwm = std::min(s.pwm + kStep, ceiling);
}

// The EV took more than it drew before: follow it up again.
void follow_again(DynamicPwmState& s, int32_t ceiling) {
  s.state = FeedbackState::Follow;
  s.stableCount = 0;
  s.reference = s.filtered;
  step_up(s, ceiling);
}

// The filtered draw lies above the reference by more than the stable band.
bool draws_more(const DynamicPwmState& s) { return s.filtered > s.reference + kStableBand; }

}  // namespace

int32_t ApplyDynamicPwmFeedback(DynamicPwmState& s, ChargePointStatus status, bool plcMode, int32_t ceiling,
                                int32_t measured, int64_t now, FeedbackStep* step) {
  if (step) *step = FeedbackStep{false, measured};
  if (status != ChargePointStatus::Charging || plcMode) {
    reset(s, ceiling, measured, now, ceiling);
    return ceiling;
  }
  if (ceiling <= kNoOffer) {
    reset(s, 0, measured, now, ceiling);
    return 0;
  }
  if (!s.initialised) {
    reset(s, kFeedbackStart, measured, now, ceiling);
    s.initialised = true;
    return kFeedbackStart;
  }
  s.filtered = (3 * measured + 7 * s.filtered) / 10;
  if (s.pwm > ceiling) s.pwm = ceiling;
  if (s.lastCeiling < ceiling && s.pwm < ceiling) {
    s.state = FeedbackState::Follow;
    s.stableCount = 0;
    s.reference = s.filtered;
  }
  if (measured == 0) {
    s.pwm = kFeedbackStart;
    s.filtered = 0;
    s.state = FeedbackState::Follow;
    s.stableCount = 0;
    s.reference = 0;
    s.lastWindowTime = now;
    s.lastCeiling = ceiling;
    return kFeedbackStart;
  }
  if (now - s.lastWindowTime < kFeedbackWindowSeconds) {
    s.lastCeiling = ceiling;
    return s.pwm;
  }

  s.lastWindowTime = now;
  switch (s.state) {
    case FeedbackState::Follow:
      if (s.filtered >= s.pwm - kTolerance) {
        s.stableCount = 0;
        s.reference = s.filtered;
        step_up(s, ceiling);
        break;
      }
      if (s.stableCount == 0 || (s.filtered >= s.reference - kStableBand && s.filtered <= s.reference + kStableBand)) {
        ++s.stableCount;
      } else {
        s.stableCount = 1;
      }
      s.reference = s.filtered;
      if (s.stableCount >= kStableWindows) {
        s.state = FeedbackState::Probe;
        s.stableCount = 0;
        s.reference = s.filtered;
        s.pwm = std::min(s.pwm + kStep, ceiling);
      }
      break;
    case FeedbackState::Probe:
      if (draws_more(s)) {
        follow_again(s, ceiling);
      } else {
        s.state = FeedbackState::Descend;
        s.stableCount = 0;
        s.reference = measured;
        s.pwm = std::max(s.pwm - kDescendStep, kFeedbackStart);
      }
      break;
    case FeedbackState::Descend:
      if (draws_more(s)) {
        follow_again(s, ceiling);
        break;
      }
      s.reference = std::max(s.reference, measured);
      // Down to 1.0 A above the most the EV drew, or to 6.1 A for an EV
      // drawing less than 5.1 A.
      if (s.pwm > std::max(s.reference + kMargin, kFeedbackStart)) {
        s.pwm = std::max({s.pwm - kDescendStep, s.reference + kMargin, kFeedbackStart});
      } else {
        s.state = FeedbackState::Hold;
      }
      break;
    case FeedbackState::Hold:
      // The reference is the most the EV drew while the offer came down: an
      // EV that now draws more (a battery warmed up, a load switched off)
      // may take more again.
      if (draws_more(s)) follow_again(s, ceiling);
      break;
  }
  s.pwm = std::max(s.pwm, kFeedbackStart);
  s.lastCeiling = ceiling;
  if (step) step->window = true;
  return s.pwm;
}

int32_t settled_offer(const DynamicPwmState& s) {
  return s.state == FeedbackState::Hold ? std::max(s.reference + kMargin, kFeedbackStart) : 0;
}
