// The one reader of the dates OCPP sends (expiry dates of reservations, of
// the local list, the cache and the bound cards), and the one rule for an
// expiry date that cannot be read: it has passed. A date the station
// cannot read never admits a card nor holds a connector.
//
// Times are 64-bit seconds since the epoch: dates after 2038 work. Any
// thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction (".", digits), then
// "Z" or "z" (UTC), an offset "+HH:MM" or "+HHMM" (or "-"), or nothing
// (the station's local time, read as standard time). Nothing may follow;
// every field must be in range (the day within its month). None for any
// other text.
std::optional<int64_t> parse_iso8601_time(const char* text);

// The date and time of the first 19 characters of text, read as the
// station's local time by the zone's rules (daylight saving included);
// what follows them (a fraction, "Z", an offset) is ignored. None when
// those characters are no date.
std::optional<int64_t> local_time_of(const char* text);

// True when the date of text lies before `now` (seconds since the epoch),
// and for a text that is missing or cannot be read.
bool iso8601_time_passed(const char* text, int64_t now);

// A broken-down time of the fields as read (month 1..12), for mktime;
// isdst as mktime takes it (0 standard time, -1 the zone's rule).
std::tm broken_down_time(int year, int month, int day, int hour, int minute, int second, int isdst);
