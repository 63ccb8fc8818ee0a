#include "core/iso8601_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Central European time with daylight saving, so that zone-less texts are
// read against a known zone.
void pin_time_zone() {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

TEST(ParseIso8601, AcceptedTextsGiveTheirMoment) {
  pin_time_zone();
  struct Case {
    const char* text;
    int64_t utc;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:00Z", 1714566600},
      {"2024-05-01T12:30:00z", 1714566600},
      {"2024-05-01T14:30:00+02:00", 1714566600},
      {"2024-05-01T14:30:00+0200", 1714566600},
      {"2024-05-01T07:30:00-05:00", 1714566600},
      {"2024-05-01T07:30:00-0500", 1714566600},
      {"2024-05-01T12:30:00.999Z", 1714566600},
      {"2024-05-01T12:30:00.123+02:00", 1714559400},
      {"2024-05-01T12:30:00.Z", 1714566600},
      {"2024-05-01T11:30:00.123-00:30", 1714564800},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1970-01-01T00:00:00Z", 0},
      // Without a zone: local time, read as standard time (CET) all year.
      {"2024-01-15T12:00:00", 1705316400},
      {"2024-07-01T12:00:00", 1719831600},
      // Beyond 2038.
      {"2039-01-19T03:14:08Z", 2179019648},
      {"2099-12-31T23:59:59Z", 4102444799},
  };
  for (const auto& c : cases) {
    const std::optional<int64_t> when = parse_iso8601_time(c.text);
    ASSERT_TRUE(when) << c.text;
    EXPECT_EQ(*when, c.utc) << c.text;
  }
}

TEST(ParseIso8601, RefusedTexts) {
  pin_time_zone();
  const char* cases[] = {
      nullptr,
      "",
      "2024-05-01",
      "2024-05-01T12:30",
      "2024-05-01T12:30:0",
      "2024-05-01T12:30:00Zjunk",
      "2024-05-01T12:30:00+",
      "2024-05-01T12:30:00+2",
      "2024-05-01T12:30:00+02:0",
      "2024-05-01T12:30:00+02:00x",
      "2024-05-01T12:30:00+0200Z",
      "2024-05-01T12:30:00+24:00",
      "2024-05-01T12:30:00+02:60",
      "2024-05-01T12:30:00 ",
      "2024-05-01T12:30:00.12a",
      "2024-13-01T12:30:00Z",
      "2024-00-01T12:30:00Z",
      "2023-02-29T12:30:00Z",
      "2024-04-31T12:30:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:30:61Z",
      "2024-05-01 12:30:00Z",
      "2024-5-1T12:30:00Z+0100",
      "+024-05-01T12:30:00Z",
      "not-a-date-at-all!!",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_iso8601_time(text)) << (text != nullptr ? text : "(none)");
  }
}

TEST(Iso8601Passed, AnUnreadableOrMissingDateHasPassed) {
  const int64_t now = 1714566600;  // 2024-05-01T12:30:00Z
  struct Case {
    const char* text;
    bool passed;
  };
  const Case cases[] = {
      {"2024-05-01T12:29:59Z", true},
      {"2024-05-01T12:30:00Z", false},  // not before now
      {"2099-01-01T00:00:00Z", false},
      {"2024-05-01T12:30:00+2", true},
      {"", true},
      {nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso8601_time_passed(c.text, now), c.passed) << (c.text != nullptr ? c.text : "(none)");
  }
}

}  // namespace
