// The station's time texts and the time tests of OCPP dates.
//
// OCPP timestamp: the station clock's UTC time printed as
// "%Y-%m-%dT%H:%M:%S" followed by the milliseconds as ".%03dZ", e.g.
// 2024-05-01T12:34:56.789Z (24 characters); a fraction of a millisecond
// rounds up, so no text names a moment before the one it stamps. The
// station's clock is set from the central system's currentTime, its
// fraction of a second included, by the one date reader
// (core/iso8601_time.h), so a text repeats the central system's UTC time
// whatever the station's zone. File time: "%Y-%m-%d_%H-%M-%S" with the same
// ending.
//
// Each text is returned by value, so every caller holds its own copy; all
// functions here may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/iso8601_time.h"  // parse_iso8601_time, the one reader of date texts
#include "host/wall_clock.h"

// A time text held by value (at most 29 characters); empty when the clock
// could not be read.
struct TimeText {
  std::array<char, 30> text{};
  const char* c_str() const { return text.data(); }
  std::string_view view() const { return std::string_view(text.data()); }
  bool empty() const { return text[0] == '\0'; }
};

// The clock every time text and time test reads: the station's clock
// (host::station_now), which every other reader of the time of day reads
// too. Tests move it with set_ocpp_clock (nullptr restores it).
using OcppClock = host::StationClock;
void set_ocpp_clock(OcppClock clock);
host::WallClock::time_point ocpp_now();

// The texts of the current instant.
TimeText get_ocpp_timestamp();
TimeText get_file_timestamp();
// The texts of a given instant.
TimeText format_ocpp_timestamp(host::WallClock::time_point when);
TimeText format_file_timestamp(host::WallClock::time_point when);

// True when the time of text (read by parse_iso8601_time, core/
// iso8601_time.h), plus grace seconds (a negative grace counts as 0), lies
// before now. A missing text is expired; so is one that cannot be read,
// which also prints "[Reservation] Invalid expiryDate format: <text>" on
// standard output. Times are 64-bit: dates after 2038 work.
bool is_time_expired_after(const char* text, int64_t graceSeconds);
bool is_time_expired(const char* text);  // grace 0
// True when now is at or after the time of text, and for a missing or
// unreadable text (a date that cannot be read has passed).
bool is_time_reached(const char* text);
