// Thins out a log line that a flood from outside could repeat without end
// (a queue refusing texts): the first is logged at once, then at most one
// a second, each telling how many were left out in between.
//
//   static LogThrottle throttle;
//   if (uint64_t skipped; throttle.allow(skipped)) LOGW("... (%llu more not logged)", ...);
//
// For a state that lasts, logged when it begins and when it ends:
// lasting_state.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval) {}

  // True when this occurrence is to be logged; `skipped` is then the number
  // of occurrences left out since the last one logged. Any thread.
  bool allow(uint64_t& skipped) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < interval_) {
      ++skipped_;
      return false;
    }
    logged_ = true;
    last_ = now;
    skipped = skipped_;
    skipped_ = 0;
    return true;
  }

  // Forgets what was logged and left out: the next occurrence is logged at
  // once (the owner's fresh start). Any thread.
  void reset() {
    std::lock_guard lock(mutex_);
    logged_ = false;
    skipped_ = 0;
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t skipped_ = 0;
};
