/*
 * Tests the UTC timestamp texts and the expiry checks against a clock the tests control.
 * set_ocpp_clock installs injected_now, which returns g_now, so a test sets the zone, then g_now,
 * then the clock, and reads texts or checks dates that follow whatever g_now holds at each call.
 * Passing nullptr puts the real clock back. A parameter table runs is_time_expired_after over
 * zones, offsets, grace periods and unreadable dates, all with now at 2024-05-01 12:00:00 UTC.
 */
#include "ocpp/time_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ocpp_test_support.h"
#include "support/kept_state.h"

namespace {

using ocpp_test::utc;

// The instant every formatting or expiry call reads through injected_now; tests change it between
// calls and the next text follows at once.
host::WallClock::time_point g_now;
host::WallClock::time_point injected_now() { return g_now; }

// Every test here reads the injected clock; the zone is set per test.
class TimeTexts : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  // fixed_now is 2024-05-01 12:34:56.789 UTC, as the first test's expected texts show.
  void SetUp() override {
    ocpp_test::set_time_zone("UTC0");
    g_now = ocpp_test::fixed_now();
    set_ocpp_clock(injected_now);
  }
  // Without this the injected clock would outlive the fixture and reach tests that expect real
  // time.
  void TearDown() override { set_ocpp_clock(nullptr); }
};

TEST_F(TimeTexts, OcppAndFileTextsOfTheInjectedClock) {
  EXPECT_EQ(get_ocpp_timestamp().view(), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(get_file_timestamp().view(), "2024-05-01_12-34-56.789Z");
  // utc's seventh argument is milliseconds: 6 prints as ".006", so the fraction is always three
  // digits.
  g_now = utc(2040, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(get_ocpp_timestamp().view(), "2040-01-02T03:04:05.006Z");
}

// The "Z" is true whatever the station's zone: the clock holds the instant
// the central system's currentTime names (the one date reader).
TEST_F(TimeTexts, TextsAreUtcWhateverTheStationsZone) {
  // A zone one hour ahead of UTC changes none of the texts below, so formatting never applies the
  // local zone.
  ocpp_test::set_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(format_ocpp_timestamp(utc(2024, 5, 1, 12, 0, 0)).view(), "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(format_ocpp_timestamp(utc(2024, 1, 1, 12, 0, 0, 999)).view(), "2024-01-01T12:00:00.999Z");
  EXPECT_EQ(format_file_timestamp(utc(2024, 5, 1, 12, 0, 0)).view(), "2024-05-01_12-00-00.000Z");
}

// Whole milliseconds: a fraction of one rounds up, so a text never names a
// moment before the one it stamps.
TEST_F(TimeTexts, AFractionOfAMillisecondRoundsUp) {
  using namespace std::chrono_literals;
  // 750 ms exactly stays .750; adding 1 ns or 999 us both give .751; 23:59:59.999 on the last day
  // of 2024 plus 1 us carries into 2025-01-01T00:00:00.000Z.
  const struct {
    host::WallClock::time_point when;
    const char* text;
  } cases[] = {
      {utc(2024, 5, 1, 12, 0, 0, 750), "2024-05-01T12:00:00.750Z"},
      {utc(2024, 5, 1, 12, 0, 0, 750) + 1ns, "2024-05-01T12:00:00.751Z"},
      {utc(2024, 5, 1, 12, 0, 0, 750) + 999us, "2024-05-01T12:00:00.751Z"},
      {utc(2024, 12, 31, 23, 59, 59, 999) + 1us, "2025-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ocpp_timestamp(c.when).view(), c.text);
    // Reading the text back must give an instant no earlier than the one stamped, which rounding
    // up guarantees.
    EXPECT_GE(*parse_iso8601_instant(format_ocpp_timestamp(c.when).view()), c.when) << c.text;
  }
  EXPECT_EQ(format_file_timestamp(utc(2024, 5, 1, 12, 0, 0, 750) + 1ns).view(), "2024-05-01_12-00-00.751Z");
}

TEST_F(TimeTexts, RealClockTextHasTheOcppShape) {
  // With nullptr the texts come from real time, so only their shape can be checked.
  set_ocpp_clock(nullptr);
  const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  const std::string text(get_ocpp_timestamp().view());
  // 10 date characters, "T", 8 time characters, ".", 3 digits and "Z" make 24.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_TRUE(std::regex_match(std::string(get_file_timestamp().view()),
                               std::regex(R"(^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.\d{3}Z$)")));
}

// Four threads format different years at once; a text shared between callers would let one thread
// see another's year, and the loop then stops with that wrong text kept for the check below.
TEST_F(TimeTexts, EachCallerHoldsItsOwnText) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 2000; ++i) {
        const TimeText text = format_ocpp_timestamp(utc(2000 + t, 1, 1, 0, 0, 0));
        seen[t] = text.c_str();
        if (seen[t].compare(0, 4, std::to_string(2000 + t)) != 0) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t], std::to_string(2000 + t) + "-01-01T00:00:00.000Z");
}

struct ExpiryCase {
  const char* zone;
  const char* text;
  // Seconds added to the date before comparing: 11:59:00 with 120 is 12:01:00, not expired; with
  // 59 it is 11:59:59, expired.
  int64_t grace;
  bool expired;
};

// Now is 2024-05-01 12:00:00 UTC in every case.
const ExpiryCase kExpiryCases[] = {
    {"UTC0", "2020-01-01T00:00:00Z", 0, true},
    {"UTC0", "2024-05-01T11:59:59Z", 0, true},
    {"UTC0", "2024-05-01T12:00:00Z", 0, false},  // not before now
    {"UTC0", "2024-05-01T12:00:00.000z", 0, false},
    {"UTC0", "2099-01-01T00:00:00+01:00", 0, false},
    {"UTC0", "2039-01-19T03:14:08Z", 0, false},  // past the 32-bit limit
    {"UTC0", "2100-06-30T23:59:59.999Z", 0, false},
    {"UTC0", "2024-05-01T13:30:00+02:00", 0, true},   // 11:30 UTC
    {"UTC0", "2024-05-01T08:30:00-04:00", 0, false},  // 12:30 UTC
    {"UTC0", "2024-05-01T11:30:00.123-00:30", 0, false},
    {"UTC0", "2024-05-01T11:59:00Z", 120, false},
    {"UTC0", "2024-05-01T11:59:00Z", 59, true},
    {"UTC0", "2024-05-01T12:00:00Z", -1000, false},  // a negative grace counts as 0
    {"EST5", "2024-05-01T08:00:00", 0, false},       // local: 13:00 UTC
    {"EST5", "2024-05-01T06:00:00", 0, true},        // local: 11:00 UTC
    {"EST5", "2024-05-01T06:00:00+", 0, true},       // unreadable
    {"EST5", "2099-05-01T06:00:00+2", 0, true},      // unreadable, even far ahead
    // Local times are read by the zone's rules: 13:30 CEST is 11:30 UTC.
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T13:30:00", 0, true},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T14:30:00", 0, false},
    // An impossible date is unreadable: expired.
    {"UTC0", "2099-02-30T00:00:00Z", 0, true},
    {"UTC0", "2024-05-01T12:00:0", 0, true},  // 18 characters
    {"UTC0", "", 0, true},
};

// Lets a failing case print its zone, text and grace instead of raw bytes.
void PrintTo(const ExpiryCase& c, std::ostream* os) {
  *os << c.zone << " \"" << c.text << "\" grace " << c.grace;
}

// Not derived from TimeTexts, so each case sets the zone and installs the clock itself.
class ExpiryTable : public testing::TestWithParam<ExpiryCase> {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
};

TEST_P(ExpiryTable, ComparesWithInjectedNow) {
  const ExpiryCase& c = GetParam();
  ocpp_test::set_time_zone(c.zone);
  g_now = utc(2024, 5, 1, 12, 0, 0);
  set_ocpp_clock(injected_now);
  EXPECT_EQ(is_time_expired_after(c.text, c.grace), c.expired) << c.zone << " " << c.text;
  // is_time_expired must agree with the table only where the grace is zero.
  if (c.grace == 0) {
    EXPECT_EQ(is_time_expired(c.text), c.expired);
  }
  set_ocpp_clock(nullptr);
}

INSTANTIATE_TEST_SUITE_P(TimeText, ExpiryTable, testing::ValuesIn(kExpiryCases));

TEST_F(TimeTexts, MissingTextIsExpired) {
  EXPECT_TRUE(is_time_expired(nullptr));
  EXPECT_TRUE(is_time_reached(nullptr));
}

TEST_F(TimeTexts, UnreadableDateIsReportedAndExpired) {
  testing::internal::CaptureStderr();
  const bool expired = is_time_expired("not-a-date-at-all!!");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(expired);
  EXPECT_NE(out.find("[WARN] "), std::string::npos) << out;
  // The warning is one line that ends with the unreadable text itself.
  EXPECT_TRUE(out.ends_with(" - [Reservation] Invalid expiryDate format: not-a-date-at-all!!\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  testing::internal::CaptureStderr();
  // A month of 13 fails the same way as a shapeless text.
  EXPECT_TRUE(is_time_expired("2024-13-01T00:00:00Z"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid expiryDate format"),
            std::string::npos);
}

TEST_F(TimeTexts, TimeReached) {
  g_now = utc(2024, 5, 1, 12, 0, 0);
  EXPECT_TRUE(is_time_reached("2024-05-01T12:00:00Z"));
  // 13:00 at +01:00 is exactly 12:00 UTC, and equal to now counts as reached.
  EXPECT_TRUE(is_time_reached("2024-05-01T13:00:00+01:00"));
  EXPECT_FALSE(is_time_reached("2024-05-01T12:00:01Z"));
  // A date that cannot be read has passed, as for the expiry test.
  EXPECT_TRUE(is_time_reached("2024-05-01"));
  // Unlike the expiry check, an unreadable date here is treated as passed without writing anything
  // to either stream.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(is_time_reached("xxxxxxxxxxxxxxxxxxxxxxx"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
