// Charging profiles as the charging control reads them, and the limit they
// set for a connector at a given moment. Pure functions over their inputs:
// any thread.
//
// Times are 64-bit seconds since the epoch. Date texts are read by the one
// date reader (core/iso8601_time.h), as the station clock is set. An empty
// or unreadable text is no time (0).
//
// Which profile sets the limit now:
// - a profile is valid when validFrom (if set) is not after now and
//   validTo (if set) not before now; a Relative one with a duration needs
//   the transaction's start and ends at start + duration (included);
// - its periods: Absolute from startSchedule, or else from the
//   transaction's start (or from now without one); Relative from the
//   transaction's start (none without one); Recurring from the local
//   midnight (Daily) or Monday 00:00 (Weekly) by local clock time, so a
//   period at 08:00 begins at 08:00 on a day of a daylight-saving change
//   too; startSchedule is not used for them. A period is active from its
//   own start; with a schedule duration it ends that long after its own
//   start (the next period's start does not end it). Of the active
//   periods the one with the latest start (compared unsigned) gives the
//   limit, on a tie the later in the array;
// - within a purpose the valid profile with an active period, on the
//   connector or on 0, of the highest stack level wins, then the higher
//   id, then the one earlier in the list;
// - the TxProfile's limit, else the TxDefaultProfile's, capped by the
//   ChargePointMaxProfile's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "charging/gun_process.h"
#include "storage/charging_profile_store.h"

enum class ChargingProfilePurpose { Unknown = 0, ChargePointMaxProfile = 1, TxDefaultProfile = 2, TxProfile = 3 };
enum class ChargingProfileKind { Unknown = 0, Absolute = 1, Recurring = 2, Relative = 3 };
enum class RecurrencyKind { None = 0, Daily = 1, Weekly = 2 };
enum class ChargingRateUnit { Unknown = 0, A = 1, W = 2 };

// The enumeration texts, matched without regard to case; none for another text.
std::optional<ChargingProfilePurpose> parse_purpose(const char* text);
std::optional<ChargingProfileKind> parse_kind(const char* text);
std::optional<RecurrencyKind> parse_recurrency(const char* text);
std::optional<ChargingRateUnit> parse_rate_unit(const char* text);
// The OCPP texts ("Unknown" for Unknown, "" for RecurrencyKind::None).
const char* purpose_to_string(ChargingProfilePurpose purpose);
const char* kind_to_string(ChargingProfileKind kind);
const char* recurrency_to_string(RecurrencyKind kind);
const char* rate_unit_to_string(ChargingRateUnit unit);

struct ChargingSchedulePeriodRecord {
  int32_t startPeriod = 0;  // s
  double limit = 0.0;       // in the profile's unit
  int32_t numberPhases = 0;
};

// A profile in memory.
struct ChargingProfileRecord {
  int32_t connectorId = 0;
  int32_t transactionId = -1;
  int32_t chargingProfileId = 0;
  int32_t stackLevel = 0;
  ChargingProfilePurpose purpose = ChargingProfilePurpose::Unknown;
  ChargingProfileKind kind = ChargingProfileKind::Unknown;
  RecurrencyKind recurrency = RecurrencyKind::None;
  int64_t validFrom = 0;      // 0: none
  int64_t validTo = 0;
  int64_t startSchedule = 0;
  int32_t duration = 0;       // s, 0: none
  ChargingRateUnit unit = ChargingRateUnit::Unknown;
  std::vector<ChargingSchedulePeriodRecord> periods;  // empty: gives no limit
  double minChargingRate = 0.0;
};

// A date text as a time; 0 for an empty or unreadable one.
int64_t parse_profile_time(const char* text);

// The periods of a compact JSON period array of 1 to maxPeriods items
// (members startPeriod, limit, numberPhases; a missing or non-numeric one
// reads 0); none for another text ("JSON parse error or not an array" when
// it is no array).
std::optional<std::vector<ChargingSchedulePeriodRecord>> parse_schedule_periods(std::string_view cjson,
                                                                                uint32_t maxPeriods);

// A stored row in memory: texts turned into enumerations and times, the
// periods read as parse_schedule_periods reads them.
ChargingProfileRecord record_of(const ChargingProfileRow& row, uint32_t maxPeriods);

// Local clock seconds since midnight and since Monday 00:00.
int64_t seconds_of_day(int64_t now);
int64_t seconds_of_week(int64_t now);
// t not before begin and, with a duration (not 0), before begin + duration.
bool in_time_window(int64_t t, int64_t begin, int64_t duration);

// Whether a profile with this validTo (0: none) has expired at `now`.
bool profile_expired(int64_t validTo, int64_t now);
// `transactionStart` 0: no transaction (Charging not reached yet).
bool profile_is_valid_now(const ChargingProfileRecord& record, int64_t now, int64_t transactionStart);
// The limit of the record now, or kNoLimit.
double get_profile_limit_now(const ChargingProfileRecord& record, int64_t now, int64_t transactionStart);
// The index of the winning record of the purpose for the connector (above
// 0), or -1.
int select_highest_stack_profile(const std::vector<ChargingProfileRecord>& records, ChargingProfilePurpose purpose,
                                 int32_t connectorId, int64_t now, int64_t transactionStart);

// The two limits that apply to a connector now, in the profiles' unit;
// kNoLimit for none.
struct ProfileLimits {
  double connector = kNoLimit;  // the TxProfile's, else the TxDefaultProfile's
  double station = kNoLimit;    // the ChargePointMaxProfile's
};
ProfileLimits profile_limits_now(const std::vector<ChargingProfileRecord>& records, int32_t connectorId,
                                 int64_t now, int64_t transactionStart);
// The connector's limit capped by the station's (either alone when the
// other is none); kNoLimit when nothing applies or the connectorId
// is not above 0 ("calculate_effective_limit: invalid connectorId %d").
double calculate_effective_limit(const std::vector<ChargingProfileRecord>& records, int32_t connectorId,
                                 int64_t now, int64_t transactionStart);

// The rate unit ChargingScheduleAllowedChargingRateUnit takes (any case):
// A for "Current", W for "Power"; none for another setting.
std::optional<ChargingRateUnit> allowed_rate_unit(const char* allowedUnit);

// A limit beyond any station's current: higher limits are taken as it, so
// every limit converts to a whole number of 0.1 A.
inline constexpr double kHighestProfileAmps = 10000.0;

// A limit of the profiles' unit in A, by ChargingScheduleAllowedChargingRateUnit
// (any case): "Current" keeps it; "Power" spreads watts over three phases
// at the L1 voltage (0.01 V), none without a voltage; at most
// kHighestProfileAmps. Another setting, or no limit, gives kNoLimit.
double convertLimitToCurrent(const char* allowedUnit, double limit, uint32_t voltageL1);
