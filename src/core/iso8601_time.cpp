#include "core/iso8601_time.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of `count` digits at p, or -1 when one of them is no digit.
int digits(const char* p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!is_digit(p[i])) return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), without
// the C library, so the result is 64-bit whatever time_t is.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// "+HH:MM", "+HHMM" (or "-") at p: the offset in seconds east of UTC, and
// p moved past it; false when it is none.
bool read_offset(const char*& p, int64_t& offset) {
  const int sign = *p == '+' ? 1 : *p == '-' ? -1 : 0;
  if (sign == 0) return false;
  const int hours = digits(p + 1, 2);
  if (hours < 0) return false;
  int minutes = -1;
  const char* end = nullptr;
  if (p[3] == ':') {
    minutes = digits(p + 4, 2);
    end = p + 6;
  } else {
    minutes = digits(p + 3, 2);
    end = p + 5;
  }
  if (hours > 23 || minutes < 0 || minutes > 59) return false;
  offset = sign * (int64_t{hours} * 3600 + int64_t{minutes} * 60);
  p = end;
  return true;
}

// The date and time fields of the first 19 characters,
// "YYYY-MM-DDTHH:MM:SS", each in range (the day within its month).
struct DateFields {
  int year, month, day, hour, minute, second;
};
std::optional<DateFields> read_date_fields(const char* text) {
  if (text == nullptr) return std::nullopt;
  // The separators first: the digit reads below never pass a NUL.
  for (int i = 0; i < 19; ++i) {
    if (text[i] == '\0') return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const DateFields f{digits(text, 4),      digits(text + 5, 2),  digits(text + 8, 2),
                     digits(text + 11, 2), digits(text + 14, 2), digits(text + 17, 2)};
  if (f.year < 0 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
      f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 60) {
    return std::nullopt;
  }
  return f;
}

// The instant of the fields read as the station's local time.
std::optional<int64_t> local_instant(const DateFields& f, int isdst) {
  std::tm local = broken_down_time(f.year, f.month, f.day, f.hour, f.minute, f.second, isdst);
  const std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(when);
}

}  // namespace

std::optional<int64_t> parse_iso8601_time(const char* text) {
  const std::optional<DateFields> fields = read_date_fields(text);
  if (!fields) return std::nullopt;
  const auto [year, month, day, hour, minute, second] = *fields;
  const char* p = text + 19;
  if (*p == '.') {
    ++p;
    while (is_digit(*p)) ++p;
  }
  bool zoned = false;
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    zoned = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    if (!read_offset(p, offset)) return std::nullopt;
    zoned = true;
  }
  if (*p != '\0') return std::nullopt;

  if (zoned) {
    return days_from_civil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second -
           offset;
  }
  return local_instant(*fields, 0);
}

std::optional<int64_t> local_time_of(const char* text) {
  const std::optional<DateFields> fields = read_date_fields(text);
  if (!fields) return std::nullopt;
  return local_instant(*fields, -1);
}

bool iso8601_time_passed(const char* text, int64_t now) {
  const std::optional<int64_t> when = parse_iso8601_time(text);
  return !when || *when < now;
}

std::tm broken_down_time(int year, int month, int day, int hour, int minute, int second, int isdst) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = isdst;
  return fields;
}
