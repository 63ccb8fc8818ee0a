// A gun-thread clock in virtual time: the thread's wait between cycles
// blocks until the test moves the time on, and advance() runs the cycles
// that fall due one after the other, each to its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "charging/gun_clock.h"
#include "core/task.h"

namespace ocpp_test {

class VirtualGunClock final : public GunCycleClock {
 public:
  explicit VirtualGunClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool wait_next_cycle(time_point& next, std::chrono::milliseconds period) override {
    std::unique_lock lock(mutex_);
    next += period;
    if (next <= now_) next = now_ + period;
    deadline_ = next;
    waiting_ = true;
    ++waits_;
    cv_.notify_all();
    while (now_ < next && !xTaskStopRequested()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    waiting_ = false;
    return !xTaskStopRequested();
  }

  // Moves the time on by `step`, running every cycle that falls due on the
  // way. False when the thread did not come back within a real deadline.
  bool advance(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    const time_point target = now_ + step;
    for (;;) {
      if (!cv_.wait_for(lock, kRealDeadline, [&] { return waiting_; })) return false;
      if (deadline_ > target) {
        now_ = target;
        return true;
      }
      const uint64_t before = waits_;
      now_ = deadline_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, kRealDeadline, [&] { return waiting_ && waits_ > before; })) {
        return false;
      }
    }
  }

  // Waits until the thread has finished its first cycle.
  bool wait_idle() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kRealDeadline, [&] { return waiting_; });
  }

 private:
  static constexpr std::chrono::seconds kRealDeadline{10};
  std::mutex mutex_;
  std::condition_variable cv_;
  time_point now_;
  time_point deadline_{};
  bool waiting_ = false;
  uint64_t waits_ = 0;
};

}  // namespace ocpp_test
