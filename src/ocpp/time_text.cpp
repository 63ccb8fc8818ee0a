/*
 * Prints the station clock's instants as UTC texts, and compares OCPP date texts with the current
 * whole second, treating a missing or unreadable text as already passed.
 */
#include "ocpp/time_text.h"

#include <cstdio>
#include <optional>

#include "core/iso8601_time.h"
#include "core/logger.h"

namespace {

using host::WallClock;

// The instant to the millisecond, rounded up: a text never names a moment
// before the one it was taken for.
TimeText format_time(WallClock::time_point when, const char* dateFormat) {
  TimeText out;
  // Example: 12:34:56.7891 rounds up to .790, so seconds is 56 and millis 790.
  const auto shown = std::chrono::ceil<std::chrono::milliseconds>(when);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(shown);
  const auto millis = (shown - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  // On either failure the zeroed array is returned, which TimeText::empty reports.
  if (gmtime_r(&whole, &utc) == nullptr) return out;
  const size_t used = std::strftime(out.text.data(), out.text.size(), dateFormat, &utc);
  if (used == 0) return out;
  std::snprintf(out.text.data() + used, out.text.size() - used, ".%03dZ", static_cast<int>(millis));
  return out;
}

std::time_t now_seconds() {
  // The fraction of the current second is dropped, so now at 100.9 still compares as 100.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(ocpp_now()).time_since_epoch().count());
}

}  // namespace

void set_ocpp_clock(OcppClock clock) { host::set_station_clock(clock); }

WallClock::time_point ocpp_now() { return host::station_now(); }

TimeText format_ocpp_timestamp(WallClock::time_point when) {
  return format_time(when, "%Y-%m-%dT%H:%M:%S");
}

TimeText format_file_timestamp(WallClock::time_point when) {
  return format_time(when, "%Y-%m-%d_%H-%M-%S");
}

TimeText get_ocpp_timestamp() { return format_ocpp_timestamp(ocpp_now()); }

TimeText get_file_timestamp() { return format_file_timestamp(ocpp_now()); }

bool is_time_expired_after(const char* text, int64_t graceSeconds) {
  if (graceSeconds < 0) graceSeconds = 0;
  const std::optional<int64_t> instant = parse_iso8601_time(text);
  if (!instant) {
    if (text != nullptr) {
      LOGW("[Reservation] Invalid expiryDate format: %s", text);
      std::fflush(stdout);
    }
    return true;
  }
  // Strictly before: with the date at second 100 and grace 5, now 105 is not expired and 106 is.
  return *instant + graceSeconds < int64_t{now_seconds()};
}

bool is_time_expired(const char* text) { return is_time_expired_after(text, 0); }

bool is_time_reached(const char* text) {
  const std::optional<int64_t> instant = parse_iso8601_time(text);
  // Unlike expiry, equality counts here: at now == instant the time is reached but not yet
  // expired.
  return !instant || now_seconds() >= *instant;
}
