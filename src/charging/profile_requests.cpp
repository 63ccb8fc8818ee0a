/*
 * Reads the chargingProfile of a SetChargingProfile or RemoteStartTransaction call and the
 * criteria of a ClearChargingProfile call, and answers the two profile calls.
 * read_charging_profile first checks the schema member by member (a breach answers with an OCPP
 * error code), then builds a storage row with canonical texts, turns it into a record with
 * record_of, and checks what the station can honour (a breach answers Rejected).
 * answer_set_charging_profile maps the connector to a gun and installs the profile, in charging.db
 * or, for a TxProfile, in memory for the gun's running transaction; answer_clear_charging_profile
 * removes matches from both places. Each successful change ends with reload_installed_profiles so
 * the guns evaluate the new set.
 */
#include "charging/profile_requests.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "charging/gun_state.h"
#include "charging/profile_evaluation.h"
#include "core/logger.h"
#include "host/wall_clock.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/json_ptr.h"
#include "ocpp/measurand.h"
#include "ocpp/station_handlers.h"
#include "ocpp/time_text.h"
#include "storage/configuration.h"

namespace {

// The OCPP error codes a schema breach is answered with: a required member missing, a member of
// the wrong type, a text that names no value the member takes.
constexpr const char* kOccurence = "OccurenceConstraintViolation";
constexpr const char* kType = "TypeConstraintViolation";
constexpr const char* kProperty = "PropertyConstraintViolation";

// The printf attribute lets the compiler check each call's arguments against its format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char line[256];
  va_list args;
  va_start(args, fmt);
  // vsnprintf cuts a longer line at 255 characters, so a log or refusal text never overflows the
  // buffer.
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}

// cJSON_GetObjectItem matches the key without regard to case, so a member name is found in any
// case here.
const cJSON* get(const cJSON* object, const char* key) { return cJSON_GetObjectItem(object, key); }

bool is_integer(const cJSON* item) { return integer_of(item).has_value(); }
bool is_text(const cJSON* item) { return cJSON_IsString(item) && item->valuestring != nullptr; }
bool is_object(const cJSON* item) { return cJSON_IsObject(item); }
bool is_array(const cJSON* item) { return cJSON_IsArray(item); }
// A number the station can compute with: 1e999 reads as infinity, which
// no limit can be.
bool is_number(const cJSON* item) { return cJSON_IsNumber(item) && std::isfinite(item->valuedouble); }

enum class Need { Required, Optional };

bool names_purpose(const char* text) { return parse_purpose(text).has_value(); }
bool names_kind(const char* text) { return parse_kind(text).has_value(); }
bool names_recurrency(const char* text) { return parse_recurrency(text).has_value(); }
bool names_unit(const char* text) { return parse_rate_unit(text).has_value(); }
// A date text of a length a date has ("2025-01-01T00:00:00.000+01:00")
// that the date reader reads.
constexpr size_t kMaxDateText = 40;
// strnlen stops at 41 characters, so an overlong text is refused without being scanned to its end
// or handed to the date reader.
bool is_date(const char* text) {
  return strnlen(text, kMaxDateText + 1) <= kMaxDateText && parse_iso8601_time(text).has_value();
}

// What the schema asks of one member: present when required, of its type,
// and for some texts a value they must name (an enumeration's, a date).
struct MemberRule {
  const cJSON* item;
  Need need;
  bool (*is_type)(const cJSON*);
  std::string line;  // logged when the member is missing or of another type
  // Called only after is_type passed, and only with is_text rules, so valuestring is present when
  // it runs; nullptr means the value is not checked.
  bool (*names_value)(const char*) = nullptr;
};

// The first rule a member breaks, in order; none when all pass.
std::optional<ProfileRefusal> check(std::initializer_list<MemberRule> rules) {
  for (const MemberRule& rule : rules) {
    if (rule.item == nullptr) {
      if (rule.need == Need::Optional) continue;
      return ProfileRefusal{kOccurence, rule.line};
    }
    if (!rule.is_type(rule.item)) return ProfileRefusal{kType, rule.line};
    if (rule.names_value != nullptr && !rule.names_value(rule.item->valuestring)) {
      return ProfileRefusal{kProperty, format("%s: %.64s is not a value it takes", rule.line.c_str(),
                                              rule.item->valuestring)};
    }
  }
  return std::nullopt;
}

// Each period must be an object with an integer startPeriod and a finite numeric limit;
// numberPhases may be absent. The log line counts periods from 0, so the third bad period reads
// "chargingSchedulePeriod 2".
std::optional<ProfileRefusal> check_periods(const cJSON* periods, const char* tag) {
  int index = 0;
  const cJSON* period = nullptr;
  cJSON_ArrayForEach(period, periods) {
    const std::string line = format("%s chargingSchedulePeriod %d is invalid", tag, index++);
    if (auto f = check({{period, Need::Required, is_object, line}})) return f;
    if (auto f = check({{get(period, "startPeriod"), Need::Required, is_integer, line},
                        {get(period, "limit"), Need::Required, is_number, line},
                        {get(period, "numberPhases"), Need::Optional, is_integer, line}})) {
      return f;
    }
  }
  return std::nullopt;
}

// A refusal without an error code is answered with a status, not a CALLERROR (see refuse).
ProfileRefusal rejected(std::string reason) { return ProfileRefusal{nullptr, std::move(reason)}; }

// Used only on members check already found to be text.
std::string text_or_empty(const cJSON* item) { return item != nullptr ? item->valuestring : ""; }

// The log tag of the request a profile came with.
const char* tag_of(ProfileSource source) {
  return source == ProfileSource::RemoteStart ? "[RemoteStartTransaction]" : "[SetChargingProfile]";
}

// What the station cannot honour in a well-formed profile.
std::optional<ProfileRefusal> check_honour(const SetProfileRequest& r, const ProfileRequestLimits& limits,
                                           int periodCount, ProfileSource source) {
  const char* tag = tag_of(source);
  const ChargingProfileRow& row = r.row;
  // The cast makes a negative stackLevel huge: -1 becomes 4294967295 and exceeds any configured
  // maximum.
  if (static_cast<uint32_t>(row.stackLevel) > limits.maxStackLevel) {
    return rejected(format("%s stackLevel: %d must not exceed ChargeProfileMaxStackLevel: %u", tag, row.stackLevel,
                           limits.maxStackLevel));
  }
  const std::optional<ChargingRateUnit> allowed = allowed_rate_unit(limits.allowedUnit.c_str());
  if (!allowed) {
    return rejected(format("%s Invalid system configuration ChargingScheduleAllowedChargingRateUnit: %.32s", tag,
                           limits.allowedUnit.c_str()));
  }
  // With ChargingScheduleAllowedChargingRateUnit "Power" a profile in "A" is refused as "should be
  // 'W', but got 'A'".
  if (r.record.unit != *allowed) {
    return rejected(format("%s chargingRateUnit should be '%s', but got '%s'", tag, rate_unit_to_string(*allowed),
                           row.chargingRateUnit.c_str()));
  }
  // The period count is judged here rather than in the schema, so too many or no periods is
  // answered Rejected, not with an error code.
  if (periodCount < 1 || static_cast<uint32_t>(periodCount) > limits.maxPeriods) {
    return rejected(format("%s Invalid chargingSchedulePeriod count: %d", tag, periodCount));
  }
  const ChargingProfilePurpose purpose = r.record.purpose;
  if (source == ProfileSource::RemoteStart && purpose != ChargingProfilePurpose::TxProfile) {
    return rejected(format("%s the chargingProfile of a remote start must be a TxProfile, not %s", tag,
                           purpose_to_string(purpose)));
  }
  if (purpose == ChargingProfilePurpose::TxProfile && row.connectorId == 0) {
    return rejected(format("%s ❌  only send connectorId > 0", tag));
  }
  if (purpose == ChargingProfilePurpose::ChargePointMaxProfile && row.connectorId != 0) {
    return rejected(format("%s ❌  only send connectorId = 0", tag));
  }
  // A SetChargingProfile TxProfile must name a transaction other than 0; a remote start's
  // TxProfile names none and is bound to the session it opens.
  if (source == ProfileSource::SetChargingProfile && purpose == ChargingProfilePurpose::TxProfile &&
      (!r.namesTransaction || row.transactionId == 0)) {
    return rejected(format("%s a TxProfile needs the transactionId of its transaction", tag));
  }
  if (r.record.kind == ChargingProfileKind::Recurring && r.record.recurrency == RecurrencyKind::None) {
    return rejected(format("%s a Recurring profile needs a recurrencyKind", tag));
  }
  if (row.duration < 0) return rejected(format("%s duration must not be negative: %d", tag, row.duration));
  // Each period start and limit must be 0 or more for the evaluation to apply it.
  for (size_t i = 0; i < r.record.periods.size(); ++i) {
    const ChargingSchedulePeriodRecord& p = r.record.periods[i];
    if (p.startPeriod < 0 || p.limit < 0.0) {
      return rejected(format("%s chargingSchedulePeriod %zu: startPeriod %d, limit %g cannot be applied", tag, i,
                             p.startPeriod, p.limit));
    }
  }
  return std::nullopt;
}

// The period array as compact JSON of the members the station reads.
std::optional<std::string> compact_periods(const cJSON* periods) {
  // Rebuilds the array with only startPeriod, limit and numberPhases as numbers, dropping any
  // other member the call carried. The get(...) results are present because check_periods ran on
  // the same array first.
  JsonPtr array(cJSON_CreateArray());
  if (!array) return std::nullopt;
  const cJSON* period = nullptr;
  cJSON_ArrayForEach(period, periods) {
    JsonPtr item(cJSON_CreateObject());
    if (!item) return std::nullopt;
    cJSON_AddNumberToObject(item.get(), "startPeriod", get(period, "startPeriod")->valuedouble);
    cJSON_AddNumberToObject(item.get(), "limit", get(period, "limit")->valuedouble);
    if (const cJSON* phases = get(period, "numberPhases")) {
      cJSON_AddNumberToObject(item.get(), "numberPhases", phases->valuedouble);
    }
    // A failed append or print gives none, which the caller turns into a Rejected answer.
    if (!json_append(array.get(), std::move(item))) return std::nullopt;
  }
  JsonText text(cJSON_PrintUnformatted(array.get()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// The configuration field is a fixed char array that need not end in a terminator; strnlen keeps
// the copy inside it.
std::string config_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

ProfileRequestLimits request_limits(const OCPP_CONFIG_STRUCT& c) {
  return {c.ChargeProfileMaxStackLevel, c.ChargingScheduleMaxPeriods,
          config_text(c.ChargingScheduleAllowedChargingRateUnit, sizeof c.ChargingScheduleAllowedChargingRateUnit)};
}

ProfileStoreLimits store_limits(const OCPP_CONFIG_STRUCT& c) {
  ProfileStoreLimits limits;
  limits.maxProfiles = c.MaxChargingProfilesInstalled;
  // The station time is taken once, so every stored row is judged expired against the same moment
  // during one store call.
  limits.expired = [now = host::station_time()](const ChargingProfileRow& row) {
    return profile_expired(parse_profile_time(row.validTo.c_str()), now);
  };
  return limits;
}

ProfileMatch by_id(int32_t chargingProfileId) {
  ProfileMatch match;
  match.chargingProfileId = chargingProfileId;
  return match;
}

// A refusal with an error code becomes a CALLERROR; one without becomes the status the caller
// passes ("Rejected" or "Unknown").
void refuse(const ocpp_frame& call, const ProfileRefusal& refusal, const char* rejectedStatus) {
  LOGW("%s", refusal.reason.c_str());
  if (refusal.errorCode != nullptr) {
    answer_error(call, refusal.errorCode);
  } else {
    answer_status(call, rejectedStatus);
  }
}

// Installs the profile: a TxProfile in memory for the transaction running
// on its gun, the others in charging.db. Either replaces the profile of
// the same id wherever it is kept. False when it is not installed.
bool manage_charging_profiles(int gun, const SetProfileRequest& request, const OCPP_CONFIG_STRUCT& config) {
  const int32_t id = request.row.chargingProfileId;
  // A stored profile replaces its id in charging.db; then any in-memory TxProfile with that id is
  // forgotten, so the id is kept in one place only.
  if (request.record.purpose != ChargingProfilePurpose::TxProfile) {
    if (station_charging_profiles().store(request.row, store_limits(config)) != ProfileStoreResult::Stored) {
      return false;
    }
    clear_runtime_tx_profiles(by_id(id));
    return true;
  }
  const int32_t running = gun_state_snapshot(gun).transactionId;
  // A transactionId of 0 in the gun's state means no transaction runs, so a TxProfile is refused
  // then, as it is for a transaction other than the running one.
  if (running == 0 || running != request.row.transactionId) {
    LOGW("[SetChargingProfile] transaction %d is not running on connector %d (running: %d)",
         request.row.transactionId, request.row.connectorId, running);
    return false;
  }
  // The stored profile with the same id goes before the TxProfile is saved; if that removal fails,
  // the memory is left as it was and the profile is not installed.
  if (station_charging_profiles().remove(by_id(id)) < 0) return false;
  clear_runtime_tx_profiles(by_id(id));
  save_runtime_tx_profile(gun, request.record);
  return true;
}

}  // namespace

// Takes the limits from a snapshot of the current configuration.
ProfileRequestLimits profile_request_limits() { return request_limits(ocpp_client_snapshot().DEFAULT_CONFIG); }

// Two passes: the schema check answers with an error code, the honour check with Rejected. Between
// them the row is built with canonical texts so charging.db stores, for example, "TxProfile"
// whatever case the call used.
std::variant<SetProfileRequest, ProfileRefusal> read_charging_profile(const cJSON* profile, int32_t connectorId,
                                                                      const ProfileRequestLimits& limits,
                                                                      ProfileSource source) {
  const char* tag = tag_of(source);
  if (auto f = check({{profile, Need::Required, is_object, format("%s Invalid field chargingProfile is invalid", tag)}})) {
    return *f;
  }
  const cJSON* id = get(profile, "chargingProfileId");
  const cJSON* stack = get(profile, "stackLevel");
  const cJSON* purpose = get(profile, "chargingProfilePurpose");
  const cJSON* kind = get(profile, "chargingProfileKind");
  const cJSON* schedule = get(profile, "chargingSchedule");
  // schedule may be missing; the rule for schedule comes before those for unit and periods, so a
  // missing schedule is reported as such.
  const cJSON* unit = get(schedule, "chargingRateUnit");
  const cJSON* periods = get(schedule, "chargingSchedulePeriod");
  const cJSON* recurrency = get(profile, "recurrencyKind");
  const cJSON* transaction = get(profile, "transactionId");
  const cJSON* validFrom = get(profile, "validFrom");
  const cJSON* validTo = get(profile, "validTo");
  const cJSON* duration = get(schedule, "duration");
  const cJSON* startSchedule = get(schedule, "startSchedule");
  const cJSON* minRate = get(schedule, "minChargingRate");
  const Need R = Need::Required;
  const Need O = Need::Optional;
  // With stackLevel missing and purpose "Foo", the call is answered OccurenceConstraintViolation
  // for stackLevel, because that rule comes first.
  if (auto f = check({
          {id, R, is_integer, format("%s Invalid field chargingProfileId is invalid", tag)},
          {stack, R, is_integer, format("%s Invalid field stackLevel is invalid", tag)},
          {purpose, R, is_text, format("%s Invalid field chargingProfilePurpose is invalid", tag), names_purpose},
          {kind, R, is_text, format("%s Invalid field chargingProfileKind is invalid", tag), names_kind},
          {schedule, R, is_object, format("%s Invalid field chargingSchedule is invalid", tag)},
          {unit, R, is_text, format("%s Invalid field chargingRateUnit is invalid", tag), names_unit},
          {periods, R, is_array, format("%s Invalid field chargingSchedulePeriod is invalid", tag)},
          {recurrency, O, is_text, format("%s recurrencyKind should be a string", tag), names_recurrency},
          {transaction, O, is_integer, format("%s transactionId has invalid type", tag)},
          {validFrom, O, is_text, format("%s validFrom should be a string", tag), is_date},
          {validTo, O, is_text, format("%s validTo should be a string", tag), is_date},
          {duration, O, is_integer, format("%s duration has invalid type", tag)},
          {startSchedule, O, is_text, format("%s startSchedule has invalid type", tag), is_date},
          {minRate, O, is_number, format("%s minChargingRate is invalid", tag)},
      })) {
    return *f;
  }

  // The items are read only when their number is one the station takes.
  const int periodCount = cJSON_GetArraySize(periods);
  // With maxPeriods 24 and 30 items, the items are not checked or copied, cjson becomes "[]" and
  // check_honour refuses with count 30.
  const bool countTaken = periodCount >= 1 && static_cast<uint32_t>(periodCount) <= limits.maxPeriods;
  if (countTaken) {
    if (auto f = check_periods(periods, tag)) return *f;
  }

  SetProfileRequest request;
  ChargingProfileRow& row = request.row;
  // The connector comes from the request, not from the profile object.
  row.connectorId = connectorId;
  // A remote start's profile is for the transaction the request starts,
  // which has no id yet: an id it names is none of that transaction's.
  if (transaction != nullptr && source == ProfileSource::RemoteStart) {
    LOGI("%s the chargingProfile names transactionId %d: it holds the transaction this request starts", tag,
         *integer_of(transaction));
  }
  // Only a SetChargingProfile can name a transaction; a remote start's row gets transactionId -1.
  request.namesTransaction = transaction != nullptr && source == ProfileSource::SetChargingProfile;
  row.transactionId = request.namesTransaction ? *integer_of(transaction) : -1;
  row.chargingProfileId = *integer_of(id);
  row.stackLevel = *integer_of(stack);
  // parse then to_string gives the canonical spelling; the parse has a value because names_purpose
  // passed in the schema check.
  row.chargingProfilePurpose = purpose_to_string(*parse_purpose(purpose->valuestring));
  row.chargingProfileKind = kind_to_string(*parse_kind(kind->valuestring));
  // An absent recurrencyKind is stored as "", which record_of reads back as RecurrencyKind::None.
  row.recurrencyKind = recurrency != nullptr ? recurrency_to_string(*parse_recurrency(recurrency->valuestring)) : "";
  row.validFrom = text_or_empty(validFrom);
  row.validTo = text_or_empty(validTo);
  // An absent duration is 0, which the evaluation takes as no duration.
  row.duration = duration != nullptr ? *integer_of(duration) : 0;
  row.startSchedule = text_or_empty(startSchedule);
  row.chargingRateUnit = rate_unit_to_string(*parse_rate_unit(unit->valuestring));
  row.minChargingRate = minRate != nullptr ? minRate->valuedouble : 0.0;
  if (countTaken) {
    std::optional<std::string> cjson = compact_periods(periods);
    if (!cjson) return rejected(format("%s Failed to serialize chargingSchedulePeriod", tag));
    row.cjson = std::move(*cjson);
  } else {
    row.cjson = "[]";  // refused below
  }
  request.record = record_of(row, limits.maxPeriods);
  if (auto f = check_honour(request, limits, periodCount, source)) return *f;
  return request;
}

// connectorId and csChargingProfiles are both required and share one log line, so either breach
// reads the same.
std::variant<SetProfileRequest, ProfileRefusal> read_set_charging_profile(const cJSON* payload,
                                                                          const ProfileRequestLimits& limits) {
  const char* kTop = "[SetChargingProfile] Invalid parameters: connectorId or csChargingProfiles is invalid";
  const cJSON* connector = get(payload, "connectorId");
  const cJSON* profile = get(payload, "csChargingProfiles");
  if (auto f = check({{connector, Need::Required, is_integer, kTop}, {profile, Need::Required, is_object, kTop}})) {
    return *f;
  }
  return read_charging_profile(profile, *integer_of(connector), limits, ProfileSource::SetChargingProfile);
}

// Every criterion is optional; only the members present are set in the match, so an empty payload
// gives a match with no criteria.
std::variant<ProfileMatch, ProfileRefusal> read_clear_charging_profile(const cJSON* payload) {
  const cJSON* id = get(payload, "id");
  const cJSON* connector = get(payload, "connectorId");
  const cJSON* purpose = get(payload, "chargingProfilePurpose");
  const cJSON* stack = get(payload, "stackLevel");
  if (auto f = check({
          {id, Need::Optional, is_integer, "[ClearChargingProfile] id is invalid"},
          {connector, Need::Optional, is_integer, "[ClearChargingProfile] connectorId is invalid"},
          {purpose, Need::Optional, is_text, "[ClearChargingProfile] chargingProfilePurpose is invalid", names_purpose},
          {stack, Need::Optional, is_integer, "[ClearChargingProfile] stackLevel is invalid"},
      })) {
    return *f;
  }
  ProfileMatch match;
  if (id != nullptr) match.chargingProfileId = integer_of(id);
  if (connector != nullptr) match.connectorId = integer_of(connector);
  if (purpose != nullptr) match.purpose = purpose_to_string(*parse_purpose(purpose->valuestring));
  if (stack != nullptr) match.stackLevel = integer_of(stack);
  return match;
}

// One configuration snapshot supplies both the request limits and, later, the store limits, so a
// configuration change during the call cannot mix the two.
void answer_set_charging_profile(const ocpp_frame& call) {
  LOGI("[SetChargingProfile] Request received");
  if (!call.jsonPacket) {
    LOGE("[SetChargingProfile] Invalid frame parameter");
    answer_error(call, "FormationViolation");
    return;
  }
  const OCPP_CONFIG_STRUCT config = ocpp_client_snapshot().DEFAULT_CONFIG;
  std::variant<SetProfileRequest, ProfileRefusal> read =
      read_set_charging_profile(call.jsonPacket.get(), request_limits(config));
  if (const ProfileRefusal* refusal = std::get_if<ProfileRefusal>(&read)) {
    refuse(call, *refusal, "Rejected");
    return;
  }
  const SetProfileRequest& request = std::get<SetProfileRequest>(read);
  // A connector that maps to no gun is answered Rejected without touching any profile.
  const std::optional<int> gun = getGunIdByConnectorId(request.row.connectorId);
  if (!gun) {
    refuse(call, rejected("[SetChargingProfile] ❌ Invalid  connectorId"), "Rejected");
    return;
  }
  LOGI("[SetChargingProfile] 🔌 gun_id: %d", *gun);
  const bool kept = manage_charging_profiles(*gun, request, config);
  // Only an installed profile triggers a reload; a refusal leaves the guns' copy as it was.
  if (kept) {
    LOGI("[SetChargingProfile] Result: %s", "Accepted");
    reload_installed_profiles();
  } else {
    LOGW("[SetChargingProfile] Result: %s", "Rejected");
  }
  answer_status(call, kept ? "Accepted" : "Rejected");
}

// Every refusal read_clear_charging_profile gives comes from check and carries an error code, so
// it is answered as a CALLERROR; "Unknown" is not reached through refuse here.
void answer_clear_charging_profile(const ocpp_frame& call) {
  if (!call.jsonPacket) {
    LOGE("[ClearChargingProfile] Invalid frame parameter");
    answer_error(call, "FormationViolation");
    return;
  }
  LOGI("[ClearChargingProfile] Received ClearChargingProfile request");
  std::variant<ProfileMatch, ProfileRefusal> read = read_clear_charging_profile(call.jsonPacket.get());
  if (const ProfileRefusal* refusal = std::get_if<ProfileRefusal>(&read)) {
    refuse(call, *refusal, "Unknown");
    return;
  }
  const ProfileMatch& match = std::get<ProfileMatch>(read);
  // Criteria the call left out are logged as -1 or NULL.
  LOGD("[ClearChargingProfile] 解析: id=%d, connectorId=%d, purpose=%s, stackLevel=%d",
       match.chargingProfileId.value_or(-1), match.connectorId.value_or(-1),
       match.purpose ? match.purpose->c_str() : "NULL", match.stackLevel.value_or(-1));
  // charging.db is cleared first; if that fails the call is answered InternalError and the
  // in-memory TxProfiles are left as they were.
  const int deleted = station_charging_profiles().remove(match);
  if (deleted < 0) {
    LOGE("[ClearChargingProfile] Deletion failed");
    if (!match.purpose) {
      LOGD("purposeStr=BULL");
      std::fflush(stdout);
    }
    answer_error(call, "InternalError");
    return;
  }
  const int forgotten = clear_runtime_tx_profiles(match);
  // Unknown only when nothing matched in either place; a match in memory alone still counts as
  // Accepted.
  if (deleted + forgotten == 0) {
    LOGI("[ClearChargingProfile] no charging profile matched");
    answer_status(call, "Unknown");
    return;
  }
  // The guns evaluate the reduced set at their next cycle.
  reload_installed_profiles();
  LOGI("[ClearChargingProfile] Clear completed: %d stored, %d in memory", deleted, forgotten);
  answer_status(call, "Accepted");
}
