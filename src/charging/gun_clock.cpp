/*
 * Steady-clock time for gun threads, and a wait until the next cycle that reports whether the task
 * should stop.
 */
#include "charging/gun_clock.h"

#include "core/task.h"

GunCycleClock::time_point RealGunClock::now() { return ResendClock::now(); }

bool RealGunClock::wait_next_cycle(time_point& next, std::chrono::milliseconds period) {
  static_assert(std::is_same_v<ResendClock, std::chrono::steady_clock>);
  vTaskDelayUntil(next, static_cast<uint32_t>(period.count()));
  return !xTaskStopRequested();
}
