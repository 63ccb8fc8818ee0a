#include "charging/station_profile_limit.h"

#include <array>
#include <atomic>
#include <cstddef>

#include "charging/gun_process.h"
#include "core/gun_events.h"

namespace {

// A ChargePointMaxProfile's periods may count from a gun's own transaction
// start, so each gun keeps what it found.
std::array<std::atomic<double>, kMaxGuns> g_found{kNoLimit, kNoLimit};

}  // namespace

void record_station_profile_limit(int gun, double amps) {
  if (gun < 1 || gun > static_cast<int>(kMaxGuns)) return;
  g_found[static_cast<size_t>(gun - 1)] = amps;
}

double station_profile_limit() {
  double lowest = kNoLimit;
  for (const std::atomic<double>& found : g_found) {
    const double limit = found.load();
    if (limit >= 0.0 && (lowest < 0.0 || limit < lowest)) lowest = limit;
  }
  return lowest;
}

void reset_station_profile_limits() {
  for (std::atomic<double>& found : g_found) found = kNoLimit;
}
