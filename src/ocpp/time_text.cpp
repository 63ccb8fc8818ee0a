#include "ocpp/time_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/iso8601_time.h"

namespace {

using host::WallClock;

TimeText format_time(WallClock::time_point when, const char* dateFormat) {
  TimeText out;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) return out;
  const size_t used = std::strftime(out.text.data(), out.text.size(), dateFormat, &local);
  if (used == 0) return out;
  std::snprintf(out.text.data() + used, out.text.size() - used, ".%03dZ", static_cast<int>(millis));
  return out;
}

std::time_t now_seconds() {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(ocpp_now()).time_since_epoch().count());
}

// Reads one number as "%d" does (leading white space, a sign, digits) and
// moves p past it; false when there is none or it does not fit an int.
bool scan_int(const char*& p, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  out = static_cast<int>(value);
  p = end;
  return true;
}

bool scan_char(const char*& p, char expected) {
  if (*p != expected) return false;
  ++p;
  return true;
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

bool is_valid_retrieve_date(const char* text, const char* format) {
  if (text == nullptr || format == nullptr || std::strcmp(format, "%Y-%m-%dT%H:%M:%S") != 0) {
    return false;
  }
  int year, month, day, hour, minute, second, fraction;
  const char* p = text;
  const bool read = scan_int(p, year) && scan_char(p, '-') && scan_int(p, month) &&
                    scan_char(p, '-') && scan_int(p, day) && scan_char(p, 'T') &&
                    scan_int(p, hour) && scan_char(p, ':') && scan_int(p, minute) &&
                    scan_char(p, ':') && scan_int(p, second) && scan_char(p, '.') &&
                    scan_int(p, fraction);
  if (!read) return false;
  std::tm local = broken_down_time(year, month, day, hour, minute, second, -1);
  return mktime(&local) != static_cast<std::time_t>(-1);
}

bool is_time_expired_after(const char* text, int64_t graceSeconds) {
  if (graceSeconds < 0) graceSeconds = 0;
  const std::optional<int64_t> instant = parse_iso8601_time(text);
  if (!instant) {
    if (text != nullptr) {
      std::printf("[Reservation] Invalid expiryDate format: %s\n", text);
      std::fflush(stdout);
    }
    return true;
  }
  return *instant + graceSeconds < int64_t{now_seconds()};
}

bool is_time_expired(const char* text) { return is_time_expired_after(text, 0); }

bool is_time_reached(const char* text) {
  const std::optional<int64_t> instant = parse_iso8601_time(text);
  return !instant || now_seconds() >= *instant;
}

int parse_iso_datetime_fields(const char* text, std::tm* fields) {
  if (text == nullptr || fields == nullptr) return 0;
  const int read =
      std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &fields->tm_year, &fields->tm_mon,
                  &fields->tm_mday, &fields->tm_hour, &fields->tm_min, &fields->tm_sec);
  return read < 0 ? 0 : read;
}
