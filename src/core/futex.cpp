/*
 * Wraps the Linux futex system call over a std::atomic<uint32_t>. The static_assert makes sure the
 * atomic is a plain lock-free 32-bit word the kernel can address. Every operation is
 * process-private. The timed wait uses FUTEX_WAIT_BITSET, which takes an absolute time, so the
 * steady-clock deadline is converted once and needs no recomputing after a spurious wake.
 */
#include "core/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

namespace {
long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* at, uint32_t mask) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, at, nullptr, mask);
}
}  // namespace

bool futex_wait_until(std::atomic<uint32_t>& word, uint32_t expected,
                      std::chrono::steady_clock::time_point deadline) {
  auto since = deadline.time_since_epoch();
  // A deadline before the clock's epoch is clamped to zero so the timespec holds no negative
  // field; such a wait times out at once.
  if (since.count() < 0) since = {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // Without FUTEX_CLOCK_REALTIME the absolute time is on the monotonic clock.
  long r = futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, &at, FUTEX_BITSET_MATCH_ANY);
  // Only ETIMEDOUT means the deadline passed; EAGAIN (the word already differed) and EINTR both
  // read as true, and the caller looks again.
  return !(r != 0 && errno == ETIMEDOUT);
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr, 0);
}

// INT32_MAX as the count wakes every sleeper.
void futex_wake_all(std::atomic<uint32_t>& word) { futex(word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, 0); }
