/*
 * Keeps the station's time of day as the real clock plus an offset, unless a test has installed a
 * clock function, which then wins. Setting the time in the host build only moves the offset; the
 * target build calls settimeofday and leaves the offset at zero. Both values are atomics, so any
 * thread reads them without a lock.
 */
#include "host/wall_clock.h"

#include <sys/time.h>

#include <atomic>

namespace host {
namespace {
// Offset of the station's time from the real clock, in nanoseconds.
std::atomic<int64_t> g_offsetNs{0};
std::atomic<StationClock> g_clock{nullptr};
}  // namespace

WallClock::time_point station_now() {
  if (StationClock clock = g_clock.load()) return clock();
  return WallClock::now() +
         std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(g_offsetNs.load()));
}

std::time_t station_time() { return WallClock::to_time_t(station_now()); }

int set_station_time(WallClock::time_point when) {
#ifdef STATION_HOST_BUILD
  // Setting a time 90 s ahead stores 90000000000 ns, and every later read is then 90 s ahead.
  auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(when - WallClock::now());
  g_offsetNs.store(offset.count());
  return 0;
#else
  auto since = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(since - secs);
  timeval tv{static_cast<time_t>(secs.count()), static_cast<suseconds_t>(usecs.count())};
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
#endif
}

void set_station_clock(StationClock clock) { g_clock.store(clock); }

void reset_station_time() {
  g_clock.store(nullptr);
  // Clearing both returns station_now to the real clock.
  g_offsetNs.store(0);
}

}  // namespace host
