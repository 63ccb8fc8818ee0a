#include "core/iso8601_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Central European time with daylight saving, so that zone-less texts are
// read against a known zone; the zone the process had is given back.
class DateReader : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// Every form of date the reader meets, and what it reads: the one table.
struct DateForm {
  const char* text;
  std::optional<int64_t> utc;  // none: refused
  int64_t nanoseconds = 0;     // the fraction kept by the instant reader
};

const DateForm kForms[] = {
    // RFC 3339 as OCPP peers write it: fraction or none, "Z" or an offset.
    {"2024-05-01T12:30:00Z", 1714566600},
    {"2024-05-01T12:30:00.000Z", 1714566600},
    {"2024-05-01T12:30:00.999999999Z", 1714566600, 999999999},
    {"2024-05-01T12:30:00.750Z", 1714566600, 750000000},
    {"2024-05-01T12:30:00.000000001Z", 1714566600, 1},
    {"2024-05-01T12:30:00.1234567891Z", 1714566600, 123456789},  // past the ninth digit: dropped
    {"2024-05-01T12:30:00.97200000000000000000Z", 1714566600, 972000000},
    {"2024-05-01T12:30:00.5z", 1714566600, 500000000},
    {"2024-05-01t12:30:00Z", 1714566600},
    {"2024-05-01 12:30:00Z", 1714566600},
    {"2024-05-01T14:30:00+02:00", 1714566600},
    {"2024-05-01T14:30:00.123+02:00", 1714566600, 123000000},
    {"2024-05-01T14:30:00.04+0200", 1714566600, 40000000},
    {"2024-05-01T07:30:00.972-05:00", 1714566600, 972000000},
    {"2024-05-01 12:30:00.25Z", 1714566600, 250000000},
    {"2024-05-01T14:30:00+0200", 1714566600},
    {"2024-05-01T14:30:00+02", 1714566600},
    {"2024-05-01T07:30:00-05:00", 1714566600},
    {"2024-05-01T12:30:00+00:00", 1714566600},
    {"2024-05-01T12:30:00-00:00", 1714566600},
    {"2024-05-01T12:00:00-00:30", 1714566600},
    {"2026-12-13T13:00:00Z", 1797166800},
    {"2026-12-13T14:00:00+01:00", 1797166800},
    {"2024-02-29T00:00:00Z", 1709164800},
    {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
    {"2016-12-31T23:59:60.5Z", 1483228800, 500000000},
    {"1970-01-01T00:00:00Z", 0},
    {"2039-01-19T03:14:08Z", 2179019648},  // past the 32-bit limit
    {"2099-12-31T23:59:59Z", 4102444799},
    {"2199-12-31T23:59:59Z", 7258118399},
    {"2199-12-31T23:59:59.999Z", 7258118399, 999000000},
    // Without a zone: the station's local time by its zone's rules.
    {"2024-01-15T12:00:00", 1705316400},  // CET
    {"2024-07-01T12:00:00", 1719828000},  // CEST
    {"2024-07-01T12:00:00.250", 1719828000, 250000000},
    {"2024-03-31T02:30:00", std::nullopt},  // inside the spring-forward gap
    {"2024-07-01T12:00:60", std::nullopt},  // no leap second on a local clock
    // Impossible dates.
    {"2026-02-30T10:00:00.000Z", std::nullopt},
    {"2023-02-29T12:30:00Z", std::nullopt},
    {"2024-04-31T12:30:00Z", std::nullopt},
    {"2026-13-45T99:99:99.000Z", std::nullopt},
    {"2024-00-01T12:30:00Z", std::nullopt},
    {"2024-05-00T12:30:00Z", std::nullopt},
    {"2024-05-01T24:00:00Z", std::nullopt},
    {"2024-05-01T12:60:00Z", std::nullopt},
    {"2024-05-01T12:30:61Z", std::nullopt},
    // Years the clock cannot hold, or outside the range.
    {"123456789-05-01T12:30:00.000Z", std::nullopt},
    {"2200-01-01T00:00:00Z", std::nullopt},
    {"9999-12-31T23:59:59Z", std::nullopt},
    {"1969-12-31T23:59:59Z", std::nullopt},
    {"0000-01-01T00:00:00Z", std::nullopt},
    // No date-time, or something more.
    {"", std::nullopt},
    {"2024-05-01", std::nullopt},
    {"2024-05-01T12:30", std::nullopt},
    {"2024-05-01T12:30:0", std::nullopt},
    {"2024-5-1T12:30:00Z", std::nullopt},
    {"+024-05-01T12:30:00Z", std::nullopt},
    {"2024-05-01X12:30:00Z", std::nullopt},
    {"2024-05-01T12:30:00.Z", std::nullopt},
    {"2024-05-01T12:30:00.12a", std::nullopt},
    {"2024-05-01T12:30:00Zjunk", std::nullopt},
    {"2024-05-01T12:30:00Z ", std::nullopt},
    {"2024-05-01T12:30:00 ", std::nullopt},
    {"2024-05-01T12:30:00+", std::nullopt},
    {"2024-05-01T12:30:00+2", std::nullopt},
    {"2024-05-01T12:30:00+02:0", std::nullopt},
    {"2024-05-01T12:30:00+02:00x", std::nullopt},
    {"2024-05-01T12:30:00+0200Z", std::nullopt},
    {"2024-05-01T12:30:00+24:00", std::nullopt},
    {"2024-05-01T12:30:00+02:60", std::nullopt},
    {"not-a-date-at-all!!", std::nullopt},
};

TEST_F(DateReader, EveryFormReadsAsTheTableSays) {
  for (const DateForm& form : kForms) {
    EXPECT_EQ(parse_iso8601_time(form.text), form.utc) << form.text;
    EXPECT_EQ(parse_iso8601_time(std::string_view(form.text)), form.utc) << form.text;
  }
}

// The instant reader reads the same texts, keeping the fraction.
TEST_F(DateReader, TheInstantKeepsTheFractionOfEveryForm) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  for (const DateForm& form : kForms) {
    const std::optional<Iso8601Instant> instant = parse_iso8601_instant(form.text);
    ASSERT_EQ(instant.has_value(), form.utc.has_value()) << form.text;
    if (!instant) continue;
    EXPECT_EQ(instant->time_since_epoch(), seconds(*form.utc) + nanoseconds(form.nanoseconds)) << form.text;
    EXPECT_EQ(parse_iso8601_instant(std::string_view(form.text)), instant) << form.text;
  }
  EXPECT_FALSE(parse_iso8601_instant(static_cast<const char*>(nullptr)));
}

TEST_F(DateReader, ALocalTimeThatHappensTwiceReadsAsOneOfItsInstants) {
  const std::optional<int64_t> read = parse_iso8601_time("2024-10-27T02:30:00");  // the autumn change
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == 1729989000 || *read == 1729992600) << *read;
}

TEST_F(DateReader, ALengthAndANulAreRespected) {
  EXPECT_FALSE(parse_iso8601_time(static_cast<const char*>(nullptr)));
  EXPECT_EQ(parse_iso8601_time(std::string_view("2024-05-01T12:30:00Zjunk", 20)), 1714566600);
  EXPECT_FALSE(parse_iso8601_time(std::string_view("2024-05-01T12:30:00Z\0", 21)));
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
