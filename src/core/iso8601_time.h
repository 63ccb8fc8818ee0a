// The one reader of date-times from outside: every date a central system
// sends (retrieveDate, expiryDate, startSchedule, validFrom, validTo,
// currentTime, startTime, stopTime) and the web console's times. The
// station clock is set with it too, so a date and the clock always agree.
// A date it refuses is refused where it is received, never stored.
//
// Times are 64-bit seconds since the epoch, or 64-bit nanoseconds where
// the fraction of a second counts: dates after 2038 work. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The years a date may name: what the station's clock (64-bit nanoseconds
// since 1970) holds with room to spare.
inline constexpr int kFirstDateYear = 1970;
inline constexpr int kLastDateYear = 2199;

// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t", or a blank),
// "HH:MM:SS", an optional fraction ("." and digits), then "Z" or
// "z" (UTC) or an offset "+HH:MM", "+HHMM" or "+HH" (or "-"). Without a
// zone the text is the station's local time by its zone's rules, and a
// local time that does not exist (inside a daylight-saving gap) is
// refused. Nothing may follow; every field must be in range: the day
// within its month, hour 0-23, minute 0-59, second 0-60 (a leap second
// only with a zone), the year within kFirstDateYear..kLastDateYear.
// None for any other text. The time is the whole second the text names
// (its fraction dropped).
std::optional<int64_t> parse_iso8601_time(std::string_view text);
std::optional<int64_t> parse_iso8601_time(const char* text);  // none for nullptr

// The same reader keeping the fraction: the instant to the nanosecond
// (digits past the ninth dropped). What sets the station's clock.
using Iso8601Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
std::optional<Iso8601Instant> parse_iso8601_instant(std::string_view text);
std::optional<Iso8601Instant> parse_iso8601_instant(const char* text);  // none for nullptr

// True when the date of text lies before `now` (seconds since the epoch),
// and for a text that is missing or cannot be read.
bool iso8601_time_passed(const char* text, int64_t now);
