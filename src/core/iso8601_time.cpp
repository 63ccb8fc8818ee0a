/*
 * Parses ISO 8601 date-times by consuming a string_view piece by piece: the fields, an optional
 * fraction, an optional zone, and then nothing may be left. With a zone, timegm on the fields
 * minus the offset gives UTC. Without one, the fields are local time through mktime, checked by
 * converting back with localtime_r. The seconds-only parser and the passed test are built on the
 * instant parser.
 */
#include "core/iso8601_time.h"

#include <ctime>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at the front of text and moves past them.
std::optional<int> take_digits(std::string_view& text, size_t count) {
  // The view only moves forward after every digit is read, so a failed read leaves the text where
  // it was.
  if (text.size() < count) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return value;
}

bool take_char(std::string_view& text, std::string_view oneOf) {
  if (text.empty() || oneOf.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1..12. The check that calls this tests the month range first and stops
  // at the first failure, so kDays is never indexed out of range.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

struct Fields {
  int year, month, day, hour, minute, second;
};

std::optional<Fields> take_fields(std::string_view& text) {
  Fields f{};
  std::optional<int> year = take_digits(text, 4);
  if (!year || !take_char(text, "-")) return std::nullopt;
  std::optional<int> month = take_digits(text, 2);
  if (!month || !take_char(text, "-")) return std::nullopt;
  std::optional<int> day = take_digits(text, 2);
  // The date and time may be separated by "T", "t" or a space.
  if (!day || !take_char(text, "Tt ")) return std::nullopt;
  std::optional<int> hour = take_digits(text, 2);
  if (!hour || !take_char(text, ":")) return std::nullopt;
  std::optional<int> minute = take_digits(text, 2);
  if (!minute || !take_char(text, ":")) return std::nullopt;
  std::optional<int> second = take_digits(text, 2);
  if (!second) return std::nullopt;
  f = {*year, *month, *day, *hour, *minute, *second};
  // A second of 60 lets a leap second through; the year bounds come from kFirstDateYear and
  // kLastDateYear.
  if (f.year < kFirstDateYear || f.year > kLastDateYear || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  return f;
}

// "Z", "+HH:MM", "+HHMM" or "+HH" (or "-"): the offset east of UTC in
// seconds. None when the text has no zone; `bad` when what is there is
// no zone.
std::optional<int64_t> take_zone(std::string_view& text, bool& bad) {
  if (take_char(text, "Zz")) return 0;
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
  const int sign = text.front() == '-' ? -1 : 1;
  text.remove_prefix(1);
  const std::optional<int> hours = take_digits(text, 2);
  std::optional<int> minutes = 0;
  // Minutes are read only when text follows the hours, so "+05" gives 18000. With text, the colon
  // is optional and two digits must follow: "+05:30" and "+0530" both give 19800, and "+05x" is
  // bad.
  if (hours && !text.empty()) {
    take_char(text, ":");
    minutes = take_digits(text, 2);
  }
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    bad = true;
    return std::nullopt;
  }
  return sign * (int64_t{*hours} * 3600 + int64_t{*minutes} * 60);
}

std::tm broken_down(const Fields& f) {
  std::tm t{};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  // -1 leaves the choice of daylight saving time to mktime.
  t.tm_isdst = -1;
  return t;
}

// The fields as the station's local time; none when that time does not
// exist there.
std::optional<int64_t> local_instant(const Fields& f) {
  std::tm local = broken_down(f);
  const std::time_t when = std::mktime(&local);
  std::tm back{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &back) == nullptr) return std::nullopt;
  // mktime moves a wall time that does not exist, such as one in a daylight-saving gap, to a
  // different one, so the mismatch rejects it; a second of 60 also comes back as :00 of the next
  // minute and is refused here.
  if (back.tm_year != f.year - 1900 || back.tm_mon != f.month - 1 || back.tm_mday != f.day ||
      back.tm_hour != f.hour || back.tm_min != f.minute || back.tm_sec != f.second) {
    return std::nullopt;
  }
  return static_cast<int64_t>(when);
}

// An optional fraction ("." and one or more digits) in nanoseconds, 0
// without one; digits past the ninth are dropped. None when a "." has no
// digit behind it.
std::optional<int64_t> take_fraction(std::string_view& text) {
  if (!take_char(text, ".")) return 0;
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  int64_t nanoseconds = 0;
  // The first digit is worth 100000000 ns, so ".5" gives 500000000 and ".123" gives 123000000;
  // after the ninth digit the scale is 0, so later digits add nothing.
  int64_t scale = 100'000'000;
  while (!text.empty() && is_digit(text.front())) {
    nanoseconds += (text.front() - '0') * scale;
    scale /= 10;
    text.remove_prefix(1);
  }
  return nanoseconds;
}

}  // namespace

std::optional<Iso8601Instant> parse_iso8601_instant(std::string_view text) {
  const std::optional<Fields> fields = take_fields(text);
  if (!fields) return std::nullopt;
  const std::optional<int64_t> nanoseconds = take_fraction(text);
  if (!nanoseconds) return std::nullopt;
  bool bad = false;
  const std::optional<int64_t> offset = take_zone(text, bad);
  // Any text left after the zone, or a malformed zone, rejects the whole string.
  if (bad || !text.empty()) return std::nullopt;
  std::optional<int64_t> seconds;
  if (!offset) {
    seconds = local_instant(*fields);
    if (!seconds) return std::nullopt;
  } else {
    std::tm utc = broken_down(*fields);
    utc.tm_isdst = 0;
    // The fields are read as if UTC, and the offset east is then subtracted: "12:00:00+02:00"
    // gives timegm of 12:00 minus 7200, which is 10:00 UTC.
    seconds = static_cast<int64_t>(timegm(&utc)) - *offset;
  }
  return Iso8601Instant(std::chrono::seconds(*seconds) + std::chrono::nanoseconds(*nanoseconds));
}

std::optional<Iso8601Instant> parse_iso8601_instant(const char* text) {
  if (text == nullptr) return std::nullopt;
  return parse_iso8601_instant(std::string_view(text));
}

std::optional<int64_t> parse_iso8601_time(std::string_view text) {
  const std::optional<Iso8601Instant> instant = parse_iso8601_instant(text);
  if (!instant) return std::nullopt;
  // The fraction is never negative, so flooring simply drops it and leaves the whole seconds.
  return std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
}

std::optional<int64_t> parse_iso8601_time(const char* text) {
  if (text == nullptr) return std::nullopt;
  return parse_iso8601_time(std::string_view(text));
}

bool iso8601_time_passed(const char* text, int64_t now) {
  const std::optional<int64_t> when = parse_iso8601_time(text);
  // A null or unparsable text counts as passed; a time equal to now does not.
  return !when || *when < now;
}
