// Time-outs of the operating-system layer: milliseconds, 0 = do not wait,
// kWaitForever = wait for ever. Finite waits run on the monotonic clock,
// so setting the time of day never stretches or cuts them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Waits on cv until pred holds or the time-out passes; returns pred().
template <class Predicate>
bool wait_with_timeout(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       uint32_t timeoutMs, Predicate pred) {
  if (pred()) return true;
  if (timeoutMs == 0) return false;
  if (timeoutMs == kWaitForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                       pred);
}
