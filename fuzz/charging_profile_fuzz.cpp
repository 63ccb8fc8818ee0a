// The charging-profile parser: a SetChargingProfile or ClearChargingProfile
// payload from the central system read and checked, a period array as
// charging.db holds it, and the limit the profile read sets at a few
// moments around its dates.
//
// Input: byte 0 chooses the limits (the most periods, 1 + byte % 32) and
// the moments; the rest is the JSON text (cut at its first NUL).
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "charging/profile_limit.h"
#include "charging/profile_requests.h"
#include "ocpp/json_ptr.h"

namespace {

void evaluate(const ChargingProfileRecord& record, uint8_t choice) {
  const std::vector<ChargingProfileRecord> records = {record};
  const int64_t base = record.startSchedule != 0 ? record.startSchedule : 1736935200;  // 2025-01-15
  for (int64_t step : {int64_t{0}, int64_t{choice} * 97, int64_t{86400} * 7 + choice}) {
    calculate_effective_limit(records, 1 + choice % 2, base + step, choice & 1 ? base : 0);
    get_profile_limit_now(record, base - step, base);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

  ProfileRequestLimits limits;
  limits.maxPeriods = 1 + choice % 32;
  limits.allowedUnit = choice & 0x40 ? "Power" : "Current";
  JsonPtr payload = json_parse(text.c_str());
  if (cJSON_IsObject(payload.get())) {
    std::variant<SetProfileRequest, ProfileRefusal> set = read_set_charging_profile(payload.get(), limits);
    if (const SetProfileRequest* request = std::get_if<SetProfileRequest>(&set)) {
      evaluate(request->record, choice);
      // What is stored reads back as the same profile.
      evaluate(record_of(request->row, limits.maxPeriods), choice);
    }
    read_clear_charging_profile(payload.get());
  }

  // The text as a stored period array and as the dates of a stored row.
  ChargingProfileRow row;
  row.chargingProfilePurpose = "TxDefaultProfile";
  row.chargingProfileKind = choice & 2 ? "Recurring" : choice & 4 ? "Relative" : "Absolute";
  row.recurrencyKind = choice & 8 ? "Weekly" : "Daily";
  row.chargingRateUnit = "A";
  row.cjson = text;
  row.startSchedule = text;
  row.validFrom = choice & 16 ? text : "";
  row.duration = choice & 32 ? choice * 60 : 0;
  evaluate(record_of(row, limits.maxPeriods), choice);
  return 0;
}
