// The offer fitted to what the EV really draws, in basic PWM charging:
// each Charging stretch starts at 6.1 A and climbs 2.0 A every 15 s window
// while the EV takes what is offered; once it has drawn steadily below the
// offer for five windows, the offer probes 2.0 A higher, then descends
// 0.5 A per window to 1.0 A above the most the EV drew, and holds while
// the EV draws at most 0.5 A more than that; once it draws more, the offer
// climbs again. Never below 6.1 A, never above the ceiling: a
// ceiling that falls (above 6.0 A) cuts the offer to it and the feedback
// goes on from there; no ceiling, or a draw of 0, starts again at 6.1 A.
// Currents in 0.1 A, time in whole seconds of a monotonic clock.
#pragma once

#include <cstdint>

#include "ocpp/enum_tables.h"

inline constexpr int32_t kFeedbackStart = 61;     // 6.1 A
inline constexpr int64_t kFeedbackWindowSeconds = 15;

enum class FeedbackState : uint8_t { Follow = 0, Probe = 1, Descend = 2, Hold = 3 };

struct DynamicPwmState {
  int32_t pwm = 0;         // the offer
  int32_t filtered = 0;    // the measured current, filtered
  int32_t reference = 0;
  int64_t lastWindowTime = 0;
  int32_t lastCeiling = 0;
  bool initialised = false;
  FeedbackState state = FeedbackState::Follow;
  uint8_t stableCount = 0;
};

// What a window step looked like (for the log line).
struct FeedbackStep {
  bool window = false;
  int32_t measured = 0;
};

// The offer for this cycle. `ceiling` is what the limits allow, `measured`
// the largest phase current in 0.1 A; outside Charging or in PLC mode the
// state resets and the ceiling is offered as it is.
int32_t ApplyDynamicPwmFeedback(DynamicPwmState& s, ChargePointStatus status, bool plcMode, int32_t ceiling,
                                int32_t measured, int64_t now, FeedbackStep* step = nullptr);

// The offer the EV's draw settled at: while the feedback holds, 1.0 A
// above the most the EV drew (6.1 A at least), whatever ceiling cut the
// offer since; 0 otherwise.
int32_t settled_offer(const DynamicPwmState& s);
