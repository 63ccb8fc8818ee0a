// The clock of a gun thread: the monotonic time its cycle reads and the
// wait between two cycles. The station runs on the real clock; tests hand
// the thread a clock of their own and move the time on themselves, so
// intervals of many seconds run in virtual time.
#pragma once

#include <chrono>

#include "ocpp/resend_list.h"

class GunCycleClock {
 public:
  using time_point = ResendClock::time_point;
  virtual ~GunCycleClock() = default;

  // The monotonic time (never set by the time of day).
  virtual time_point now() = 0;

  // Waits until the start of the next cycle and moves `next` on by one
  // period (a default-constructed `next` counts from now). Returns false
  // once the calling task is asked to stop.
  virtual bool wait_next_cycle(time_point& next, std::chrono::milliseconds period) = 0;
};

// The steady clock with a drift-free wait (vTaskDelayUntil).
class RealGunClock final : public GunCycleClock {
 public:
  time_point now() override;
  bool wait_next_cycle(time_point& next, std::chrono::milliseconds period) override;
};
