/*
 * Turns stored charging-profile rows into in-memory records and works out, for one connector at
 * one moment, which period limit applies. record_of reads the enumeration texts, the dates and the
 * compact period JSON. get_profile_limit_now checks a record's validity, then uses place_of to put
 * each period on an absolute, daily or weekly time line and tests its window.
 * select_highest_stack_profile picks the winner of one purpose; profile_limits_now and
 * calculate_effective_limit combine the TxProfile or TxDefaultProfile with the
 * ChargePointMaxProfile, and convertLimitToCurrent turns the result into amps. The functions keep
 * no state; Recurring placement follows the process's local time zone.
 */
#include "charging/profile_limit.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include "core/logger.h"
#include "ocpp/json_ptr.h"
#include "ocpp/measurand.h"
#include "ocpp/time_text.h"

namespace {

// Used for Weekly placement: a day index times 86400 gives the seconds from Monday 00:00 to that
// day's midnight.
constexpr int64_t kDaySeconds = 86400;

// Linear scan of a small table with a case-insensitive compare, so "txprofile" and "TxProfile"
// both read as TxProfile; the first matching entry wins.
template <class Enum, size_t N>
std::optional<Enum> enum_of(const char* text, const std::array<std::pair<const char*, Enum>, N>& names) {
  for (const auto& [name, value] : names) {
    if (equals_ignore_case(text, name)) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<const char*, ChargingProfilePurpose>, 3> kPurposes{{
    {"ChargePointMaxProfile", ChargingProfilePurpose::ChargePointMaxProfile},
    {"TxDefaultProfile", ChargingProfilePurpose::TxDefaultProfile},
    {"TxProfile", ChargingProfilePurpose::TxProfile},
}};
constexpr std::array<std::pair<const char*, ChargingProfileKind>, 3> kKinds{{
    {"Absolute", ChargingProfileKind::Absolute},
    {"Recurring", ChargingProfileKind::Recurring},
    {"Relative", ChargingProfileKind::Relative},
}};
constexpr std::array<std::pair<const char*, RecurrencyKind>, 2> kRecurrencies{{
    {"Daily", RecurrencyKind::Daily},
    {"Weekly", RecurrencyKind::Weekly},
}};
constexpr std::array<std::pair<const char*, ChargingRateUnit>, 2> kUnits{{
    {"A", ChargingRateUnit::A},
    {"W", ChargingRateUnit::W},
}};

// The reverse lookup; a value not in the table, such as ChargingProfileKind::Unknown, gives the
// caller's fallback text.
template <class Enum, size_t N>
const char* name_of(Enum value, const std::array<std::pair<const char*, Enum>, N>& names, const char* none) {
  for (const auto& [name, v] : names) {
    if (v == value) return name;
  }
  return none;
}

// A number member of a period; 0 when missing or not a number.
const cJSON* number_member(const cJSON* item, const char* key) {
  // The key must match exactly in case; a member that is missing or not a number gives nullptr, so
  // the caller leaves the period's field at its default.
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(item, key);
  return cJSON_IsNumber(member) ? member : nullptr;
}

// localtime_r fills the caller's own struct, so the Recurring placement does not share a static
// buffer between threads.
std::tm local_fields(int64_t now) {
  const auto when = static_cast<std::time_t>(now);
  std::tm fields{};
  localtime_r(&when, &fields);
  return fields;
}

// Where a period of the record begins on the time line its window is
// tested on, and the moment tested; none when it cannot be placed.
struct PeriodPlace {
  int64_t t;
  int64_t begin;
};
std::optional<PeriodPlace> place_of(const ChargingProfileRecord& r, const ChargingSchedulePeriodRecord& p,
                                    int64_t now, int64_t transactionStart) {
  switch (r.kind) {
    case ChargingProfileKind::Absolute: {
      // startSchedule first, then the transaction start, then now: with no startSchedule, a
      // transaction started at 1000 and startPeriod 600, the period begins at 1600.
      const int64_t origin = r.startSchedule != 0 ? r.startSchedule : transactionStart != 0 ? transactionStart : now;
      return PeriodPlace{now, origin + p.startPeriod};
    }
    case ChargingProfileKind::Recurring:
      // A Daily period with startPeriod 28800 (08:00) tested at 09:00 local time gives t 32400 and
      // begin 28800, so it is active.
      if (r.recurrency == RecurrencyKind::Daily) return PeriodPlace{seconds_of_day(now), p.startPeriod};
      if (r.recurrency == RecurrencyKind::Weekly) return PeriodPlace{seconds_of_week(now), p.startPeriod};
      // A Recurring record without a recurrency places no period, so it gives no limit.
      return std::nullopt;
    case ChargingProfileKind::Relative:
      // Without a transaction start a Relative period cannot be placed and is skipped.
      if (transactionStart == 0) return std::nullopt;
      return PeriodPlace{now, transactionStart + p.startPeriod};
    case ChargingProfileKind::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ChargingProfilePurpose> parse_purpose(const char* text) { return enum_of(text, kPurposes); }
std::optional<ChargingProfileKind> parse_kind(const char* text) { return enum_of(text, kKinds); }
std::optional<RecurrencyKind> parse_recurrency(const char* text) { return enum_of(text, kRecurrencies); }
std::optional<ChargingRateUnit> parse_rate_unit(const char* text) { return enum_of(text, kUnits); }

const char* purpose_to_string(ChargingProfilePurpose purpose) { return name_of(purpose, kPurposes, "Unknown"); }
const char* kind_to_string(ChargingProfileKind kind) { return name_of(kind, kKinds, "Unknown"); }
const char* recurrency_to_string(RecurrencyKind kind) { return name_of(kind, kRecurrencies, ""); }
const char* rate_unit_to_string(ChargingRateUnit unit) { return name_of(unit, kUnits, "Unknown"); }

int64_t parse_profile_time(const char* text) {
  // Skips the date reader for a missing or empty text, so no time is 0 without a parse attempt.
  if (text == nullptr || *text == '\0') return 0;
  return parse_iso8601_time(text).value_or(0);
}

std::optional<std::vector<ChargingSchedulePeriodRecord>> parse_schedule_periods(std::string_view cjson,
                                                                                uint32_t maxPeriods) {
  const std::string text(cjson);
  JsonPtr array = json_parse(text.c_str());
  if (!cJSON_IsArray(array.get())) {
    LOGW("JSON parse error or not an array");
    return std::nullopt;
  }
  const int count = cJSON_GetArraySize(array.get());
  // With maxPeriods 24, an array of 0 or 25 items gives none, which record_of turns into an empty
  // period list.
  if (count < 1 || static_cast<uint32_t>(count) > maxPeriods) return std::nullopt;
  std::vector<ChargingSchedulePeriodRecord> periods;
  periods.reserve(static_cast<size_t>(count));
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array.get()) {
    ChargingSchedulePeriodRecord period;
    if (const cJSON* v = number_member(item, "startPeriod")) period.startPeriod = v->valueint;
    if (const cJSON* v = number_member(item, "limit")) period.limit = v->valuedouble;
    if (const cJSON* v = number_member(item, "numberPhases")) period.numberPhases = v->valueint;
    periods.push_back(period);
  }
  return periods;
}

// Texts that name no enumeration become Unknown (purpose, kind, unit) or None (recurrency); an
// Unknown purpose is never selected and an Unknown kind places no period.
ChargingProfileRecord record_of(const ChargingProfileRow& row, uint32_t maxPeriods) {
  ChargingProfileRecord r;
  r.connectorId = row.connectorId;
  r.transactionId = row.transactionId;
  r.chargingProfileId = row.chargingProfileId;
  r.stackLevel = row.stackLevel;
  r.purpose = parse_purpose(row.chargingProfilePurpose.c_str()).value_or(ChargingProfilePurpose::Unknown);
  r.kind = parse_kind(row.chargingProfileKind.c_str()).value_or(ChargingProfileKind::Unknown);
  r.recurrency = parse_recurrency(row.recurrencyKind.c_str()).value_or(RecurrencyKind::None);
  r.validFrom = parse_profile_time(row.validFrom.c_str());
  r.validTo = parse_profile_time(row.validTo.c_str());
  r.startSchedule = parse_profile_time(row.startSchedule.c_str());
  r.duration = row.duration;
  r.unit = parse_rate_unit(row.chargingRateUnit.c_str()).value_or(ChargingRateUnit::Unknown);
  // A period text that fails to read leaves periods empty, so the record gives no limit rather
  // than being dropped.
  r.periods = parse_schedule_periods(row.cjson, maxPeriods).value_or(std::vector<ChargingSchedulePeriodRecord>{});
  r.minChargingRate = row.minChargingRate;
  return r;
}

int64_t seconds_of_day(int64_t now) {
  const std::tm f = local_fields(now);
  // 08:00:05 local time gives 8*3600 + 0 + 5 = 28805.
  return int64_t{f.tm_hour} * 3600 + int64_t{f.tm_min} * 60 + f.tm_sec;
}

int64_t seconds_of_week(int64_t now) {
  const std::tm f = local_fields(now);
  // tm_wday counts from Sunday; (tm_wday + 6) % 7 makes Monday 0 and Sunday 6, so Wednesday
  // 08:30:00 gives 2*86400 + 30600 = 203400.
  return int64_t{(f.tm_wday + 6) % 7} * kDaySeconds + int64_t{f.tm_hour} * 3600 + int64_t{f.tm_min} * 60 + f.tm_sec;
}

bool in_time_window(int64_t t, int64_t begin, int64_t duration) {
  // begin 3600 with duration 1800 admits t from 3600 up to 5399; duration 0 leaves the window
  // open-ended.
  return t >= begin && (duration == 0 || t < begin + duration);
}

// A validTo equal to now has not expired yet.
bool profile_expired(int64_t validTo, int64_t now) { return validTo != 0 && validTo < now; }

bool profile_is_valid_now(const ChargingProfileRecord& record, int64_t now, int64_t transactionStart) {
  if (record.validFrom != 0 && record.validFrom > now) return false;
  if (profile_expired(record.validTo, now)) return false;
  // A Relative profile with duration 3600 and a transaction started at 1000 stays valid through
  // 4600 inclusive, and is not valid at all before the transaction starts.
  if (record.kind == ChargingProfileKind::Relative && record.duration > 0) {
    return transactionStart != 0 && now <= transactionStart + record.duration;
  }
  return true;
}

// With periods at 0 (32 A) and 3600 (16 A) and no duration, at 5000 s past the origin both are
// active and the later start gives 16; with duration 1800 only the 3600 period's window [3600,
// 5400) holds, still 16; at 2000 neither holds and the result stays kNoLimit.
double get_profile_limit_now(const ChargingProfileRecord& record, int64_t now, int64_t transactionStart) {
  if (record.periods.empty() || !profile_is_valid_now(record, now, transactionStart)) return kNoLimit;
  std::optional<uint32_t> latest;
  double limit = kNoLimit;
  for (const ChargingSchedulePeriodRecord& period : record.periods) {
    const std::optional<PeriodPlace> place = place_of(record, period, now, transactionStart);
    if (!place || !in_time_window(place->t, place->begin, record.duration)) continue;
    const auto start = static_cast<uint32_t>(period.startPeriod);
    // The >= lets a later array entry with the same start replace an earlier one.
    if (!latest || start >= *latest) {
      latest = start;
      limit = period.limit;
    }
  }
  return limit;
}

int select_highest_stack_profile(const std::vector<ChargingProfileRecord>& records, ChargingProfilePurpose purpose,
                                 int32_t connectorId, int64_t now, int64_t transactionStart) {
  // Connector 0 is refused here because a connector-0 profile applies to every connector, not the
  // other way round.
  if (connectorId <= 0) {
    LOGE("select_highest_stack_profile: invalid connectorId %d", connectorId);
    return -1;
  }
  int best = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    const ChargingProfileRecord& r = records[i];
    // A profile stored on connector 0 applies to whichever connector is asked about.
    if (r.purpose != purpose || (r.connectorId != connectorId && r.connectorId != 0)) continue;
    // A profile with no active period now gives a negative result and cannot win, even at a higher
    // stack level.
    if (get_profile_limit_now(r, now, transactionStart) < 0.0) continue;
    if (best >= 0) {
      const ChargingProfileRecord& b = records[static_cast<size_t>(best)];
      // Stack 2 id 5 beats stack 1 id 9; at equal stack, id 7 beats id 5; an equal id keeps the
      // earlier entry because <= skips the later one.
      if (r.stackLevel < b.stackLevel || (r.stackLevel == b.stackLevel && r.chargingProfileId <= b.chargingProfileId)) {
        continue;
      }
    }
    best = static_cast<int>(i);
  }
  return best;
}

ProfileLimits profile_limits_now(const std::vector<ChargingProfileRecord>& records, int32_t connectorId,
                                 int64_t now, int64_t transactionStart) {
  ProfileLimits limits;
  auto limit_of = [&](ChargingProfilePurpose purpose) {
    const int index = select_highest_stack_profile(records, purpose, connectorId, now, transactionStart);
    return index < 0 ? kNoLimit
                     : get_profile_limit_now(records[static_cast<size_t>(index)], now, transactionStart);
  };
  // Returns both limits as none for a connector that is not above 0.
  if (connectorId <= 0) return limits;
  limits.connector = limit_of(ChargingProfilePurpose::TxProfile);
  // The TxDefaultProfile is consulted only when no TxProfile gives a limit now.
  if (limits.connector < 0.0) limits.connector = limit_of(ChargingProfilePurpose::TxDefaultProfile);
  limits.station = limit_of(ChargingProfilePurpose::ChargePointMaxProfile);
  return limits;
}

double calculate_effective_limit(const std::vector<ChargingProfileRecord>& records, int32_t connectorId,
                                 int64_t now, int64_t transactionStart) {
  if (connectorId <= 0) {
    LOGE("calculate_effective_limit: invalid connectorId %d", connectorId);
    return kNoLimit;
  }
  const ProfileLimits limits = profile_limits_now(records, connectorId, now, transactionStart);
  // Connector 32 and station 16 give 16; connector none and station 20 give 20; connector 10 and
  // station 16 give 10.
  if (limits.station < 0.0) return limits.connector;
  if (limits.connector < 0.0 || limits.station < limits.connector) return limits.station;
  return limits.connector;
}

std::optional<ChargingRateUnit> allowed_rate_unit(const char* allowedUnit) {
  if (equals_ignore_case(allowedUnit, "Current")) return ChargingRateUnit::A;
  if (equals_ignore_case(allowedUnit, "Power")) return ChargingRateUnit::W;
  return std::nullopt;
}

double convertLimitToCurrent(const char* allowedUnit, double limit, uint32_t voltageL1) {
  // Written as !(limit >= 0.0) so a NaN limit also gives kNoLimit, as a negative one does.
  if (!(limit >= 0.0)) return kNoLimit;
  if (equals_ignore_case(allowedUnit, "Current")) return std::min(limit, kHighestProfileAmps);
  if (equals_ignore_case(allowedUnit, "Power") && voltageL1 > 0) {
    // voltageL1 is in 0.01 V: 11000 W at 23000 (230.00 V) gives 11000*100/69000, about 15.94 A.
    return std::min(limit * 100.0 / (voltageL1 * 3.0), kHighestProfileAmps);
  }
  return kNoLimit;
}
