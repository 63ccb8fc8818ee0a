// The limit that stacked charging profiles set for a connector at a given
// moment, in the station's local time of a zone with daylight saving
// (Central European: the clocks go from 02:00 to 03:00 on 2025-03-30 and
// from 03:00 back to 02:00 on 2025-10-26).
#include "charging/profile_limit.h"

#include <gtest/gtest.h>

#include <limits>

#include <ctime>
#include <string>
#include <vector>

#include "ocpp/ocpp_test_support.h"
#include "ocpp/time_text.h"
#include "support/kept_state.h"

namespace {

using Purpose = ChargingProfilePurpose;
using Kind = ChargingProfileKind;

// A POSIX TZ rule, installed before every test, so each local time text below, seconds_of_day and
// seconds_of_week are read in this zone.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class ProfileLimit : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  // The zone is set before any case calls at(), because texts without an offset are read as local
  // time.
  void SetUp() override { ocpp_test::set_time_zone(kZone); }
};

// A local time text as a time.
int64_t at(const char* text) {
  // A text that does not parse records a failure naming the text and yields 0, so one bad case
  // text cannot stop the rest of the table.
  const std::optional<int64_t> when = parse_iso8601_time(text);
  EXPECT_TRUE(when.has_value()) << text;
  return when.value_or(0);
}

// A profile, built by its chained settings.
struct P {
  // Each chained setter below copies this record and changes only the copy, so one base profile
  // can be varied inline without changing the original. The connector stays 0 unless on() sets it.
  ChargingProfileRecord r;
  P(Purpose purpose, Kind kind, int stack, int id, std::vector<ChargingSchedulePeriodRecord> periods) {
    r.connectorId = 0;
    r.chargingProfileId = id;
    r.stackLevel = stack;
    r.purpose = purpose;
    r.kind = kind;
    r.unit = ChargingRateUnit::A;
    r.periods = std::move(periods);
  }
  P on(int connector) const { P p = *this; p.r.connectorId = connector; return p; }
  P daily() const { P p = *this; p.r.recurrency = RecurrencyKind::Daily; return p; }
  P weekly() const { P p = *this; p.r.recurrency = RecurrencyKind::Weekly; return p; }
  P from(const char* t) const { P p = *this; p.r.validFrom = at(t); return p; }
  P to(const char* t) const { P p = *this; p.r.validTo = at(t); return p; }
  P starting(const char* t) const { P p = *this; p.r.startSchedule = at(t); return p; }
  P lasting(int seconds) const { P p = *this; p.r.duration = seconds; return p; }
  // The implicit conversion lets a braced list of P values fill a
  // std::vector<ChargingProfileRecord> in a Case.
  operator ChargingProfileRecord() const { return r; }  // NOLINT: a case lists profiles
};

// Builds a period from its start offset in seconds and its limit; every period built here carries
// 3 as its third field.
ChargingSchedulePeriodRecord period(int start, double limit) { return {start, limit, 3}; }

// TxProfiles are bound to connector 1, the connector most cases ask about. The other two helpers
// leave connector 0, which applies to the connector asked about.
P tx(int stack, int id, std::vector<ChargingSchedulePeriodRecord> periods, Kind kind = Kind::Absolute) {
  return P(Purpose::TxProfile, kind, stack, id, std::move(periods)).on(1);
}
P txDefault(int stack, int id, std::vector<ChargingSchedulePeriodRecord> periods, Kind kind = Kind::Absolute) {
  return P(Purpose::TxDefaultProfile, kind, stack, id, std::move(periods));
}
P stationMax(int stack, int id, std::vector<ChargingSchedulePeriodRecord> periods, Kind kind = Kind::Absolute) {
  return P(Purpose::ChargePointMaxProfile, kind, stack, id, std::move(periods));
}

struct Case {
  const char* what;
  // The order matters: when the same id is sent twice, the first entry wins ("a profile sent
  // again").
  std::vector<ChargingProfileRecord> profiles;  // newest first
  const char* now;
  const char* transactionStart;  // nullptr: no transaction
  // An expected limit of -1 marks the cases where no profile applies.
  double expected;
  int connector = 1;
};

TEST_F(ProfileLimit, StackedProfilesAcrossPeriodsValidityTheWeeksTurnAndDaylightSaving) {
  // This is used as both now and the transaction start in most cases, so Absolute and Relative
  // schedules sit at their zero offset. Example: "4000 s into the transaction" has now at
  // 11:06:40, past startPeriod 3600, so the limit is 8. With lasting(1800), each period ends 1800
  // s after its own start: 2000 s in lies after the first period's end and before the second's
  // start (3600 to 5400), so the expected limit is -1.
  const char* day = "2025-01-15T10:00:00";  // a Wednesday
  const Case cases[] = {
      {"a TxDefaultProfile alone", {txDefault(0, 1, {period(0, 16)})}, day, day, 16},
      {"a TxProfile before a TxDefaultProfile", {txDefault(0, 1, {period(0, 16)}), tx(0, 2, {period(0, 10)})}, day,
       day, 10},
      {"the ChargePointMaxProfile caps both",
       {stationMax(0, 3, {period(0, 12)}), txDefault(0, 1, {period(0, 16)}), tx(0, 2, {period(0, 20)})}, day, day,
       12},
      {"a ChargePointMaxProfile alone", {stationMax(0, 3, {period(0, 12)})}, day, day, 12},
      {"a higher ChargePointMaxProfile leaves the TxProfile",
       {stationMax(0, 3, {period(0, 32)}), tx(0, 2, {period(0, 10)})}, day, day, 10},
      {"the higher stack level wins", {txDefault(1, 1, {period(0, 16)}), txDefault(2, 2, {period(0, 8)})}, day, day, 8},
      {"a higher stack level without an active period gives way",
       {txDefault(1, 1, {period(0, 16)}), txDefault(2, 2, {period(0, 8)}).starting("2025-01-15T11:00:00")}, day, day,
       16},
      {"on equal stack levels the higher id wins", {txDefault(1, 5, {period(0, 16)}), txDefault(1, 7, {period(0, 11)})},
       day, day, 11},
      {"a profile sent again: the newest (first) wins",
       {txDefault(1, 5, {period(0, 13)}), txDefault(1, 5, {period(0, 16)})}, day, day, 13},
      {"a TxDefaultProfile of another connector does not apply", {txDefault(0, 1, {period(0, 16)}).on(2)}, day, day,
       -1},
      {"a TxDefaultProfile of this connector applies", {txDefault(0, 1, {period(0, 16)}).on(2)}, day, day, 16, 2},
      {"a limit of 0 stops the offer", {txDefault(0, 1, {period(0, 0)})}, day, day, 0},
      {"a profile of no known purpose never applies",
       {P(Purpose::Unknown, Kind::Absolute, 3, 1, {period(0, 6)})}, day, day, -1},

      // Absolute periods from the transaction's start, each bounded by the
      // schedule's duration from its own start.
      {"Absolute, 100 s into the transaction", {txDefault(0, 1, {period(0, 16), period(3600, 8)})},
       "2025-01-15T10:01:40", day, 16},
      {"Absolute, 4000 s into the transaction", {txDefault(0, 1, {period(0, 16), period(3600, 8)})},
       "2025-01-15T11:06:40", day, 8},
      {"Absolute, the latest start wins whatever the array's order",
       {txDefault(0, 1, {period(3600, 8), period(0, 16)})}, "2025-01-15T11:06:40", day, 8},
      {"duration 1800: 2000 s in, no period is active",
       {txDefault(0, 1, {period(0, 16), period(3600, 8)}).lasting(1800)}, "2025-01-15T10:33:20", day, -1},
      {"duration 1800: 4000 s in, the second period is", {txDefault(0, 1, {period(0, 16), period(3600, 8)}).lasting(1800)},
       "2025-01-15T11:06:40", day, 8},
      {"Absolute with a startSchedule counts from it",
       {txDefault(0, 1, {period(0, 16), period(3600, 8)}).starting("2025-01-15T09:30:00")}, day, day, 16},
      {"Absolute with a startSchedule, an hour later", {txDefault(0, 1, {period(0, 16), period(3600, 8)}).starting("2025-01-15T09:30:00")},
       "2025-01-15T10:30:00", day, 8},
      {"Absolute with a startSchedule yet to come", {txDefault(0, 1, {period(0, 16)}).starting("2025-01-15T10:00:01")},
       day, day, -1},
      {"Absolute periods count elapsed seconds across the spring change",
       {txDefault(0, 1, {period(0, 16), period(3 * 3600, 8)}).starting("2025-03-30T00:00:00")},
       "2025-03-30T03:59:59", "2025-03-30T00:00:00", 16},
      {"three hours after midnight of the spring change is 04:00",
       {txDefault(0, 1, {period(0, 16), period(3 * 3600, 8)}).starting("2025-03-30T00:00:00")}, "2025-03-30T04:00:00",
       "2025-03-30T00:00:00", 8},

      // Relative periods from the transaction's start.
      {"Relative without a transaction", {txDefault(0, 1, {period(0, 16)}, Kind::Relative)}, day, nullptr, -1},
      {"Relative, second period", {txDefault(0, 1, {period(0, 16), period(600, 10)}, Kind::Relative)},
       "2025-01-15T10:10:00", day, 10},
      {"Relative with a duration, at its end", {txDefault(0, 1, {period(0, 16)}, Kind::Relative).lasting(600)},
       "2025-01-15T10:09:59", day, 16},
      {"Relative with a duration, after its end", {txDefault(0, 1, {period(0, 16)}, Kind::Relative).lasting(600)},
       "2025-01-15T10:10:01", day, -1},

      // Daily recurrence by local clock time, startSchedule not used.
      {"Daily, before 08:00", {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily()},
       "2025-01-15T07:59:59", day, 6},
      {"Daily, from 08:00 whatever the startSchedule",
       {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily().starting("2025-01-10T13:17:00")},
       "2025-01-15T08:00:00", day, 16},
      {"Daily, 08:00 on the day of the spring change",
       {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily()}, "2025-03-30T08:00:00", day,
       16},
      {"Daily, 07:59 on the day of the spring change",
       {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily()}, "2025-03-30T07:59:59", day,
       6},
      {"Daily, a period at 02:30 begins at 03:00 when 02:30 is skipped",
       {txDefault(0, 1, {period(0, 6), period(9000, 12)}, Kind::Recurring).daily()}, "2025-03-30T03:00:00", day, 12},
      {"Daily, 08:00 on the day of the autumn change",
       {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily()}, "2025-10-26T08:00:00", day,
       16},
      {"Daily, the 02:00 hour of the autumn change (first pass)",
       {txDefault(0, 1, {period(0, 6), period(7200, 10), period(10800, 16)}, Kind::Recurring).daily()},
       "2025-10-26T01:59:59", day, 6},
      {"Daily with a duration ends each period that long after its start",
       {txDefault(0, 1, {period(0, 6), period(8 * 3600, 16)}, Kind::Recurring).daily().lasting(3600)},
       "2025-01-15T09:00:00", day, -1},

      // Weekly recurrence from Monday 00:00 local.
      {"Weekly, Sunday 23:59:59 before the week's turn",
       {txDefault(0, 1, {period(0, 8), period(6 * 86400, 20)}, Kind::Recurring).weekly()}, "2025-01-19T23:59:59", day,
       20},
      {"Weekly, Monday 00:00 after the week's turn",
       {txDefault(0, 1, {period(0, 8), period(6 * 86400, 20)}, Kind::Recurring).weekly()}, "2025-01-20T00:00:00", day,
       8},
      {"Weekly, Monday 08:00 after the spring change",
       {txDefault(0, 1, {period(0, 8), period(8 * 3600, 14)}, Kind::Recurring).weekly()}, "2025-03-31T08:00:00", day,
       14},
      {"Weekly, Sunday of the spring change from 00:00",
       {txDefault(0, 1, {period(0, 8), period(6 * 86400, 20)}, Kind::Recurring).weekly()}, "2025-03-30T12:00:00", day,
       20},
      {"Recurring without a recurrency kind never applies",
       {txDefault(0, 1, {period(0, 8)}, Kind::Recurring)}, day, day, -1},

      // Validity windows (64-bit: 2099 works).
      {"valid until 2099", {txDefault(0, 1, {period(0, 16)}).to("2099-12-31T23:59:59")}, day, day, 16},
      {"valid from 2099 on: not yet", {txDefault(0, 1, {period(0, 16)}).from("2099-01-01T00:00:00")}, day, day, -1},
      {"validTo past: ignored though stored, the lower level applies",
       {txDefault(1, 1, {period(0, 16)}), txDefault(2, 2, {period(0, 8)}).to("2025-01-15T09:59:59")}, day, day, 16},
      {"validFrom reached this second", {txDefault(0, 1, {period(0, 16)}).from(day)}, day, day, 16},
      {"validTo this second still holds", {txDefault(0, 1, {period(0, 16)}).to(day)}, day, day, 16},
      {"a window given in local time across the autumn change",
       {stationMax(0, 1, {period(0, 10)}).from("2025-10-26T01:00:00").to("2025-10-26T04:00:00")},
       "2025-10-26T03:30:00", day, 10},
  };
  for (const Case& c : cases) {
    // Without a transaction the start is 0, which is why "Relative without a transaction" expects
    // no limit (-1).
    const int64_t start = c.transactionStart != nullptr ? at(c.transactionStart) : 0;
    EXPECT_DOUBLE_EQ(calculate_effective_limit(c.profiles, c.connector, at(c.now), start), c.expected) << c.what;
  }
}

TEST_F(ProfileLimit, TheRepeatedHourOfTheAutumnChangeCountsTwiceByClockTime) {
  const std::vector<ChargingProfileRecord> profiles = {
      txDefault(0, 1, {period(0, 6), period(7200, 10), period(10800, 16)}, Kind::Recurring).daily()};
  // 00:30 UTC is 02:30 CEST, 01:30 UTC is 02:30 CET: both at 02:30 by the clock.
  const int64_t firstPass = 1761438600;  // 2025-10-26T00:30:00Z
  // Both instants, an hour apart, read 9000 s of the day (02:30 by the clock), because the autumn
  // change repeats that hour.
  EXPECT_EQ(seconds_of_day(firstPass), 9000);
  EXPECT_EQ(seconds_of_day(firstPass + 3600), 9000);
  // Daily periods are looked up by clock seconds: 7200 <= 9000 < 10800 selects the period at 7200,
  // so both passes give 10.
  EXPECT_DOUBLE_EQ(calculate_effective_limit(profiles, 1, firstPass, 0), 10);
  EXPECT_DOUBLE_EQ(calculate_effective_limit(profiles, 1, firstPass + 3600, 0), 10);
  // firstPass + 5400 s is 02:00 UTC, which is 03:00 CET, i.e. 10800 s of the day, so the 16 A
  // period begins.
  EXPECT_DOUBLE_EQ(calculate_effective_limit(profiles, 1, firstPass + 3600 + 1800, 0), 16) << "03:00 CET";
}

TEST_F(ProfileLimit, ClockSecondsOfTheDayAndWeek) {
  // On the spring change day, the last second before the jump reads 7199.
  EXPECT_EQ(seconds_of_day(at("2025-03-30T01:59:59")), 7199);
  EXPECT_EQ(seconds_of_day(at("2025-03-30T01:59:59") + 1), 10800) << "02:00 is skipped";
  // The week counts from Monday 00:00 local, so Sunday's last second is 604799.
  EXPECT_EQ(seconds_of_week(at("2025-01-20T00:00:00")), 0) << "Monday";
  EXPECT_EQ(seconds_of_week(at("2025-01-19T23:59:59")), 7 * 86400 - 1) << "Sunday";
  // Clock seconds, not elapsed ones: the Monday after the spring change still reads 08:00 as
  // 28800, although the week was an hour shorter.
  EXPECT_EQ(seconds_of_week(at("2025-03-31T08:00:00")), 8 * 3600);
  // The window starts at the second argument, inclusive. With a third argument of 10 it ends
  // before 20 (19 is in, 20 is out); with 0, these cases check only the start bound.
  EXPECT_TRUE(in_time_window(10, 10, 0));
  EXPECT_FALSE(in_time_window(9, 10, 0));
  EXPECT_TRUE(in_time_window(19, 10, 10));
  EXPECT_FALSE(in_time_window(20, 10, 10));
}

// Read by the one date reader, as the station clock is set: a zone counts,
// a text without one is local time.
TEST_F(ProfileLimit, DateTextsReadByTheDateReaderIn64Bits) {
  // Empty, null, non-date and out-of-range texts all read as 0, the value RowsReadAsRecords shows
  // for an absent validTo.
  EXPECT_EQ(parse_profile_time(""), 0);
  EXPECT_EQ(parse_profile_time(nullptr), 0);
  EXPECT_EQ(parse_profile_time("tomorrow"), 0);
  EXPECT_EQ(parse_profile_time("2025-13-01T00:00:00"), 0);
  const int64_t far = parse_profile_time("2099-12-31T23:59:59Z");
  // Above 2^31, so the result is not cut to 32 bits.
  EXPECT_GT(far, int64_t{1} << 31) << "past 2038";
  EXPECT_EQ(far, 4102444799);
  EXPECT_EQ(far, at("2100-01-01T00:59:59")) << "an hour later in Central Europe";
  // 12:00+05:00 is 07:00 UTC, which is 09:00 in summer time; the fraction of a second does not
  // count.
  EXPECT_EQ(parse_profile_time("2025-06-01T12:00:00.250+05:00"), at("2025-06-01T09:00:00")) << "the offset counts";
  // 31 + 28 + 31 + 30 + 31 = 151 days lie between the two UTC texts.
  EXPECT_EQ(parse_profile_time("2025-06-01T12:00:00Z") - parse_profile_time("2025-01-01T12:00:00Z"), 151 * 86400);
  // Read as local time, the June text is in summer time, so it lies an hour earlier in UTC than
  // the same clock time in winter. The difference shrinks by 3600 s.
  EXPECT_EQ(parse_profile_time("2025-06-01T12:00:00") - parse_profile_time("2025-01-01T12:00:00"),
            151 * 86400 - 3600)
      << "local summer time";
}

TEST_F(ProfileLimit, PeriodTextsAreBounded) {
  // These texts are rejected: empty, an object instead of an array, an empty array, and three
  // entries when at most two are allowed.
  EXPECT_FALSE(parse_schedule_periods("", 24));
  EXPECT_FALSE(parse_schedule_periods("{\"startPeriod\":0}", 24));
  EXPECT_FALSE(parse_schedule_periods("[]", 24));
  EXPECT_FALSE(parse_schedule_periods("[{},{},{}]", 2));
  // Entries that are present but malformed do not reject the text: a missing startPeriod and a
  // non-numeric limit each read 0.
  const auto periods = parse_schedule_periods(R"([{"startPeriod":60,"limit":7.5,"numberPhases":1},{"limit":"x"}])", 24);
  ASSERT_TRUE(periods);
  ASSERT_EQ(periods->size(), 2u);
  EXPECT_EQ((*periods)[0].startPeriod, 60);
  EXPECT_DOUBLE_EQ((*periods)[0].limit, 7.5);
  EXPECT_EQ((*periods)[0].numberPhases, 1);
  EXPECT_EQ((*periods)[1].startPeriod, 0) << "missing reads 0";
  EXPECT_DOUBLE_EQ((*periods)[1].limit, 0.0) << "not a number reads 0";

  // A schedule of the most periods keeps all of them, however long its text.
  std::string text = "[";
  // 24 hourly periods, each starting at i x 3600 s with limit 32.5.
  for (int i = 0; i < 24; ++i) text += (i ? "," : "") + std::string(R"({"startPeriod":)") + std::to_string(i * 3600) + R"(,"limit":32.5,"numberPhases":3})";
  text += "]";
  // Checks that the text really is long, so this case exercises a schedule text longer than 511
  // characters.
  ASSERT_GT(text.size(), 511u);
  ChargingProfileRow row;
  row.chargingProfilePurpose = "TxDefaultProfile";
  row.chargingProfileKind = "Recurring";
  row.recurrencyKind = "Daily";
  row.chargingRateUnit = "A";
  row.cjson = text;
  const ChargingProfileRecord record = record_of(row, 24);
  EXPECT_EQ(record.periods.size(), 24u);
  // 23:30 local is 84600 s of the day, inside the last period, which starts at 23 x 3600 = 82800,
  // so its 32.5 applies.
  EXPECT_DOUBLE_EQ(get_profile_limit_now(record, at("2025-01-15T23:30:00"), 0), 32.5);
}

TEST_F(ProfileLimit, RowsReadAsRecords) {
  ChargingProfileRow row;
  row.connectorId = 2;
  row.transactionId = 77;
  row.chargingProfileId = 9;
  row.stackLevel = 3;
  // The names are given in odd letter cases; the expectations below show they are matched
  // regardless of case.
  row.chargingProfilePurpose = "txdefaultprofile";
  row.chargingProfileKind = "RECURRING";
  row.recurrencyKind = "weekly";
  row.validFrom = "2025-01-01T00:00:00Z";
  // An empty validTo reads 0, as checked below.
  row.validTo = "";
  row.chargingRateUnit = "a";
  row.cjson = R"([{"startPeriod":0,"limit":16}])";
  const ChargingProfileRecord r = record_of(row, 24);
  EXPECT_EQ(r.purpose, Purpose::TxDefaultProfile);
  EXPECT_EQ(r.kind, Kind::Recurring);
  EXPECT_EQ(r.recurrency, RecurrencyKind::Weekly);
  EXPECT_EQ(r.unit, ChargingRateUnit::A);
  EXPECT_EQ(r.validFrom, at("2025-01-01T01:00:00")) << "midnight UTC is 01:00 in Central Europe";
  EXPECT_EQ(r.validTo, 0);
  EXPECT_EQ(r.periods.size(), 1u);
  // An unrecognised purpose text becomes Unknown, which calculate_effective_limit never applies
  // (see the "no known purpose" case).
  row.chargingProfilePurpose = "Cheapest";
  EXPECT_EQ(record_of(row, 24).purpose, Purpose::Unknown);
}

TEST_F(ProfileLimit, LimitsInWattsBecomeAmperesOverThreePhases) {
  // A voltage of 23000 here stands for 230.00 V, so 11040 W / (3 x 230 V) = 16 A.
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Power", 11040, 23000), 16.0);
  // With no L1 voltage, watts cannot become amperes, so the result is -1, meaning no limit.
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("power", 11040, 0), -1.0) << "no L1 voltage";
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Current", 16.5, 0), 16.5);
  // -1 passes through unchanged as "no limit".
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("CURRENT", -1.0, 23000), -1.0);
  // A unit other than power or current gives -1.
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Energy", 16, 23000), -1.0);
  // Limits beyond any station's current are held to one it can compute with.
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Current", 1e300, 0), kHighestProfileAmps);
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Power", 1e308, 23000), kHighestProfileAmps);
  // NaN is treated as no limit (-1) rather than clamped.
  EXPECT_DOUBLE_EQ(convertLimitToCurrent("Current", std::numeric_limits<double>::quiet_NaN(), 0), -1.0);
}

TEST_F(ProfileLimit, AConnectorBelowOneHasNoLimit) {
  const std::vector<ChargingProfileRecord> profiles = {txDefault(0, 1, {period(0, 16)})};
  // Asking for connector 0 gives -1, although a connector-0 profile applies to connector 1.
  EXPECT_DOUBLE_EQ(calculate_effective_limit(profiles, 0, at("2025-01-15T10:00:00"), 0), -1.0);
  // A negative connector also makes the stack selection report -1.
  EXPECT_EQ(select_highest_stack_profile(profiles, Purpose::TxDefaultProfile, -3, 0, 0), -1);
}

}  // namespace
