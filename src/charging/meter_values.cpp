/*
 * Turns each gun's meter reading into OCPP MeterValues JSON. update_meter_sample copies the meter
 * registers, fault state and offered current into a per-gun sample under its lock, and the
 * builders read a copy of that sample. They add one sampledValue per enabled measurand bit (three
 * for a per-phase one) and wrap the rows in a timestamped meterValue array. The clock-aligned and
 * periodic reports send on their intervals, and the start, trigger and stop reports at those
 * events. All of them read the MeterValues keys through a per-gun copy that is refreshed at most
 * once per wall second.
 */
#include "charging/meter_values.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/adc_measure.h"
#include "board/fault_flags.h"
#include "board/meter.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "charging/transactions.h"
#include "core/logger.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/session_state.h"
#include "ocpp/time_text.h"
#include "storage/configuration.h"

namespace {

// Indexed by the ReadingContext value, so the order must follow that enum.
constexpr std::array<const char*, 8> kContextTexts = {
    "Interruption.Begin", "Interruption.End", "Other",           "Sample.Clock",
    "Sample.Periodic",    "Transaction.Begin", "Transaction.End", "Trigger",
};

// The keys the MeterValues read, copied at most once a second.
struct MeterSettings {
  // -1 differs from any second after the epoch, so the first read after a reset copies the
  // configuration.
  int64_t copiedAt = -1;
  uint32_t sampleInterval = 0;
  uint32_t clockInterval = 0;
  std::string sampledData;
  std::string alignedData;
};

struct GunMeter {
  // Only sample is guarded; the send times and settings are read and written without this lock.
  mutable std::mutex mutex;  // the sample, for readers on other threads
  OcppMeterSample sample;
  // With 0 here, the first interval check passes at once, since now minus 0 exceeds any interval.
  int64_t lastClockSend = 0;     // wall seconds; 0 none yet
  int64_t lastPeriodicSend = 0;
  MeterSettings settings;
};

std::array<GunMeter, 2> g_meters;

// Only guns 1 and 2 have a meter record; any other number gives nullptr.
GunMeter* meter_of(int gun) { return gun >= 1 && gun <= 2 ? &g_meters[static_cast<size_t>(gun - 1)] : nullptr; }

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ocpp_now().time_since_epoch()).count();
}

// Within one wall second the cached copy is returned, so a change to these keys takes effect
// within about a second. strnlen bounds each copy, so a field that fills its whole array stops at
// the array end. The returned reference points into m.settings.
const MeterSettings& settings_of(GunMeter& m) {
  const int64_t now = now_seconds();
  if (m.settings.copiedAt == now) return m.settings;
  const OCPP_CONFIG_STRUCT k = ocpp_client_snapshot().DEFAULT_CONFIG;
  m.settings.copiedAt = now;
  m.settings.sampleInterval = k.MeterValueSampleInterval;
  m.settings.clockInterval = k.ClockAlignedDataInterval;
  m.settings.sampledData.assign(k.MeterValuesSampledData, strnlen(k.MeterValuesSampledData, sizeof k.MeterValuesSampledData));
  m.settings.alignedData.assign(k.MeterValuesAlignedData, strnlen(k.MeterValuesAlignedData, sizeof k.MeterValuesAlignedData));
  return m.settings;
}

// The parser's own result is not checked; the mask holds whatever bits it set, or 0 when none.
MeasurandMask mask_of(const std::string& list) {
  MeasurandMask mask = 0;
  parse_measurand_list(list.c_str(), &mask);
  return mask;
}

// Any field that cannot be added makes the whole item nullptr. A null phase leaves the phase key
// out, and format is always Raw.
JsonPtr create_sampled_value_json(const char* value, const char* context, const char* measurand,
                                  const char* unit, const char* phase, int location) {
  JsonPtr item(cJSON_CreateObject());
  if (!item || !cJSON_AddStringToObject(item.get(), "value", value) ||
      !cJSON_AddStringToObject(item.get(), "context", context) ||
      !cJSON_AddStringToObject(item.get(), "format", "Raw") ||
      !cJSON_AddStringToObject(item.get(), "measurand", measurand) ||
      !cJSON_AddStringToObject(item.get(), "unit", unit) ||
      (phase != nullptr && !cJSON_AddStringToObject(item.get(), "phase", phase)) ||
      !cJSON_AddStringToObject(item.get(), "location", get_location_string(location))) {
    return nullptr;
  }
  return item;
}

// Formats the value ("%.2f" for volts, "%.3f" otherwise) and appends the
// item; false when it cannot be built.
bool append_item(cJSON* array, ReadingContext context, int measurand, const char* unit, const char* phase,
                 float value, int location) {
  char text[48];
  // For example, 230.456 V becomes "230.46" and 1.5 kWh becomes "1.500".
  std::snprintf(text, sizeof text, std::strcmp(unit, "V") == 0 ? "%.2f" : "%.3f", static_cast<double>(value));
  return json_append(array, create_sampled_value_json(text, kContextTexts[static_cast<size_t>(context)],
                                                      Measurand[static_cast<size_t>(measurand)], unit,
                                                      phase, location));
}

// Writes L1, L2, L3 rows of values[p] / scale and stops at the first row that fails. For currents,
// 16000 with scale 1000 gives "16.000" A.
bool append_phases(cJSON* array, ReadingContext context, int measurand, const char* unit, const uint32_t values[3],
                   float scale, int location) {
  static constexpr const char* kPhases[3] = {"L1", "L2", "L3"};
  for (int p = 0; p < 3; ++p) {
    if (!append_item(array, context, measurand, unit, kPhases[p], static_cast<float>(values[p]) / scale, location)) {
      return false;
    }
  }
  return true;
}

// Voltages are in 0.01 V, and a phase above 10 V counts as live. With fewer than two live phases
// only L1 is used, otherwise the sum of all three. For example, three phases of 23000 with
// currentOffered 16 give 690 × 16 / 1000 = 11.04 kW; L1 alone gives 3.68.
float power_offered_kw(const OcppMeterSample& s) {
  float volts[3];
  int live = 0;
  for (int p = 0; p < 3; ++p) {
    volts[p] = static_cast<float>(s.voltage[p]) / 100.0f;
    if (volts[p] > 10.0f) ++live;
  }
  const float sum = live < 2 ? volts[0] : volts[0] + volts[1] + volts[2];
  return sum * static_cast<float>(s.currentOffered) / 1000.0f;
}

// The rows of one measurand; true when nothing failed (a measurand with no
// reading adds nothing).
bool append_measurand(cJSON* array, const OcppMeterSample& s, ReadingContext c, int bit) {
  const auto f = [](uint32_t v) { return static_cast<float>(v); };
  // The energy rows are skipped while energyValid is false, but they return true, so the message
  // is still built from the other measurands.
  switch (bit) {
    case 0:
      return !s.energyValid || append_item(array, c, bit, "kWh", nullptr, f(s.energyActiveExport) / 1000.0f, kLocationOutlet);
    case 1:
      return !s.energyValid || append_item(array, c, bit, "kWh", nullptr, f(s.energyActiveImport) / 1000.0f, kLocationInlet);
    case 2:
      return !s.energyValid || append_item(array, c, bit, "kvarh", nullptr, f(s.energyReactiveExport) / 1000.0f, kLocationOutlet);
    case 3:
      return !s.energyValid || append_item(array, c, bit, "kvarh", nullptr, f(s.energyReactiveImport) / 1000.0f, kLocationInlet);
    case 8:
      return append_item(array, c, bit, "kW", nullptr, f(s.powerActiveExport) / 10000.0f, kLocationOutlet);
    case 9:
      return append_item(array, c, bit, "kW", nullptr, f(s.powerActiveImport) / 10000.0f, kLocationInlet);
    case 10:
      return append_item(array, c, bit, "kW", nullptr, power_offered_kw(s), kLocationOutlet);
    case 11:
      return append_item(array, c, bit, "kvar", nullptr, f(s.powerReactiveExport) / 10000.0f, kLocationOutlet);
    case 12:
      return append_item(array, c, bit, "kvar", nullptr, f(s.powerReactiveImport) / 10000.0f, kLocationInlet);
    case 13:
      // "%" is no unit a central system accepts: the factor goes as "Percent".
      return append_item(array, c, bit, "Percent", nullptr, f(s.powerFactor) / 10.0f, kLocationInlet);
    case 14:
      return append_phases(array, c, bit, "A", s.current, 1000.0f, kLocationInlet);
    case 15:
      return append_phases(array, c, bit, "A", s.current, 1000.0f, kLocationOutlet);
    case 16:
      return append_item(array, c, bit, "A", nullptr, f(s.currentOffered), kLocationOutlet);
    case 17:
      return append_phases(array, c, bit, "V", s.voltage, 100.0f, kLocationInlet);
    case 18:
      return append_item(array, c, bit, "Hz", nullptr, f(s.frequency) / 1000.0f, kLocationInlet);
    case 19:
      return append_item(array, c, bit, "Celsius", nullptr, static_cast<float>(s.temperature) / 10.0f, kLocationCable);
    case 20:
      return append_item(array, c, bit, "Percent", nullptr, f(s.soc) / 100.0f, kLocationEv);
    case 21:
      return append_item(array, c, bit, "Percent", nullptr, f(s.rpm), kLocationEv);
    // Only the bits listed above produce rows; every other set bit is passed over without failing.
    default:
      return true;  // the interval measurands and unused bits give nothing
  }
}

// True when the meterValue array's first object holds a sampledValue.
bool has_sampled_values(const cJSON* meterValue) {
  // Looks only at the first meterValue object, which is the only one the builders here create.
  const cJSON* first = cJSON_GetArrayItem(meterValue, 0);
  return cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(first, "sampledValue")) > 0;
}

// Builds and sends one MeterValues of the gun; `who` prefixes the logs.
// While the gun's transaction is open it is a message of the charge, on
// the gun's resend list (queue_charge_message); one that cannot go there
// is not sent, except the one a TriggerMessage asked for. Nothing is built
// while the session is not running: a sample taken offline would only be
// dropped. False when it holds no value (an offline meter's registers,
// measurands that give nothing) or could not be built or sent.
bool send_meter_values(int gun, ReadingContext context, MeasurandMask mask, const char* who) {
  if (ocpp_session_state.load() < OCPP_RUNNING) return false;
  JsonPtr meterValue = create_sampled_value_object(gun, context, mask);
  if (!meterValue) {
    LOGI("%s Failed to build sampled JSON, gun_id=%d", who, gun);
    return false;
  }
  // A mask whose measurands all gave nothing leaves an empty sampledValue, so nothing is sent.
  if (!has_sampled_values(meterValue.get())) return false;
  const ocpp_gun_channel* channel = gun_channel(gun);
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (channel == nullptr || cs == nullptr) return false;
  OcppFramePtr frame = generateOCPPMeterValues(static_cast<uint8_t>(gun), static_cast<int32_t>(channel->connectorId),
                                               static_cast<int32_t>(cs->transactionId), std::move(meterValue));
  if (!frame) {
    LOGI("%s Failed to generate MeterValues message", who);
    return false;
  }
  // With an open transaction, the message either goes onto the resend list or, when that fails, is
  // dropped while still returning true, except for Trigger. A Trigger message, and any message
  // outside a transaction, falls through to a direct send.
  if (transaction_open(*cs) && (queue_charge_message(gun, frame) || context != ReadingContext::Trigger)) {
    return true;
  }
  send_ocpp_message_by_gun(gun, std::move(frame));
  return true;
}

// The interval rule shared by both samples: due when the interval is set
// and has passed since the last send (a clock set back waits).
bool interval_due(int64_t last, uint32_t interval, int64_t now) {
  // For example, with interval 900 and last 1000, now 1800 gives 800 and waits, while 1900 is due.
  // An interval of 0 never sends, and a clock set before last waits until last + interval.
  return interval >= 1 && now - last >= static_cast<int64_t>(interval);
}

}  // namespace

// Any code not listed, kLocationOutlet included, maps to "Outlet".
const char* get_location_string(int code) {
  switch (code) {
    case kLocationCable:
      return "Cable";
    case kLocationEv:
      return "EV";
    case kLocationInlet:
      return "Inlet";
    default:
      return "Outlet";
  }
}

void update_meter_sample(int gun) {
  GunMeter* m = meter_of(gun);
  if (m == nullptr) return;
  // MeterRecord is indexed by gun - 1, as are the fault bits and the ADC temperature.
  const MeterValues& meter = MeterRecord[gun - 1];
  const uint8_t index = static_cast<uint8_t>(gun - 1);
  // A meter counts as offline when it says so or when the gun's meterError fault bit is set.
  const bool offline = meter.offline() || (gun_fault_bits(index) & meterError) != 0;
  std::lock_guard lock(m->mutex);
  OcppMeterSample& s = m->sample;
  s.powerActiveImport = meter.powerActiveImport();
  s.powerActiveExport = meter.powerActiveExport();
  for (int p = 0; p < 3; ++p) {
    s.voltage[p] = meter.voltage(p);
    s.current[p] = meter.current(p);
    // This is the product of the voltage and current registers divided by 1000; for example, 23000
    // and 16000 give 368000.
    s.phasePower[p] = static_cast<uint32_t>(static_cast<float>(s.voltage[p]) * static_cast<float>(s.current[p]) / 1000.0f);
  }
  const GunProcess* gp = gun_process(gun);
  // 0 when the gun has no process record.
  s.currentOffered = gp != nullptr ? gp->WorkMaxCurent.load() / 10 : 0;
  s.powerFactor = meter.powerFactor();
  s.frequency = meter.frequency();
  s.powerReactiveImport = meter.powerReactiveImport();
  s.powerReactiveExport = meter.powerReactiveExport();
  for (int w = 0; w < 3; ++w) s.reserved[w] = meter.get(static_cast<MeterWord>(kMeterPowerReactiveExport + 1 + w));
  // An offline meter reads zero: keep the registers it gave last.
  if (!offline && meter.missCount() == 0) {
    s.energyActiveImport = meter.energyActiveImport();
    s.energyReactiveImport = meter.energyReactiveImport();
    s.energyActiveExport = meter.energyActiveExport();
    s.energyReactiveExport = meter.energyReactiveExport();
    s.energyValid = true;
  } else if (offline) {
    s.energyValid = false;
  }
  s.temperature = Adcdata.temperature[index].load();
}

// Returns a copy taken under the lock, or a default sample for a gun other than 1 or 2.
OcppMeterSample meter_sample(int gun) {
  GunMeter* m = meter_of(gun);
  if (m == nullptr) return {};
  std::lock_guard lock(m->mutex);
  return m->sample;
}

// Replaces the whole sample, energyValid included; a gun other than 1 or 2 is ignored.
void set_meter_sample(int gun, const OcppMeterSample& sample) {
  if (GunMeter* m = meter_of(gun)) {
    std::lock_guard lock(m->mutex);
    m->sample = sample;
  }
}

// Mask bits are walked from low to high, so the rows follow bit order, and any measurand that
// fails discards the whole object.
JsonPtr createMeterValueSampledValues(const OcppMeterSample& sample, ReadingContext context, MeasurandMask mask,
                                      const char* timestamp) {
  JsonPtr object(cJSON_CreateObject());
  if (!object) return nullptr;
  // now lives to the end of the function, because stamp may point into it.
  const TimeText now = timestamp == nullptr ? get_ocpp_timestamp() : TimeText{};
  const char* stamp = timestamp != nullptr ? timestamp : now.c_str();
  if (stamp[0] == '\0') {
    LOGI("Failed to get current timestamp");
    return nullptr;
  }
  if (!cJSON_AddStringToObject(object.get(), "timestamp", stamp)) return nullptr;
  JsonPtr values(cJSON_CreateArray());
  if (!values) {
    LOGI("Failed to create JSON array");
    return nullptr;
  }
  for (int bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!append_measurand(values.get(), sample, context, bit)) {
      LOGI("[create_sampled_value_object] Failed to create sampledValue data");
      return nullptr;
    }
  }
  if (!json_add(object.get(), "sampledValue", std::move(values))) return nullptr;
  return object;
}

// The result is an array holding one object, with timestamp and sampledValue, built from a locked
// copy of the gun's sample.
JsonPtr create_sampled_value_object_at_timestamp(int gun, ReadingContext context, MeasurandMask mask,
                                                 const char* timestamp) {
  JsonPtr array(cJSON_CreateArray());
  if (!array) {
    LOGI("[create_sampled_value_object] Failed to create root JSON array");
    return nullptr;
  }
  JsonPtr object = createMeterValueSampledValues(meter_sample(gun), context, mask, timestamp);
  if (!object || !json_append(array.get(), std::move(object))) {
    LOGI("[create_sampled_value_object] Failed to create meterValue object");
    return nullptr;
  }
  return array;
}

JsonPtr create_sampled_value_object(int gun, ReadingContext context, MeasurandMask mask) {
  return create_sampled_value_object_at_timestamp(gun, context, mask, nullptr);
}

void report_clock_aligned_data_interval(int gun) {
  GunMeter* m = meter_of(gun);
  if (m == nullptr || !is_valid_gun(gun)) {
    LOGI("[ClockAligned] Invalid gun id: %d", gun);
    return;
  }
  const MeterSettings& k = settings_of(*m);
  const int64_t now = now_seconds();
  if (!interval_due(m->lastClockSend, k.clockInterval, now)) return;
  // The send time moves before the mask check and the send, so an empty AlignedData list or a
  // failed send waits a full interval before the next try.
  m->lastClockSend = now;
  const MeasurandMask mask = mask_of(k.alignedData);
  if (mask == 0) return;
  send_meter_values(gun, ReadingContext::SampleClock, mask, "[ClockAligned]");
}

void report_meter_value_sample_interval(int gun) {
  GunMeter* m = meter_of(gun);
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  if (m == nullptr || cs == nullptr || !is_valid_gun(gun)) {
    LOGI("[SampleInterval] Invalid gun id: %d", gun);
    return;
  }
  // A transaction is sampled from its StartTransaction to its stop,
  // whatever the connector's status.
  if (!transaction_open(*cs)) return;
  const MeterSettings& k = settings_of(*m);
  const int64_t now = now_seconds();
  if (!interval_due(m->lastPeriodicSend, k.sampleInterval, now)) return;
  // As with the clock-aligned report, the interval counts from this attempt, whether or not the
  // send succeeds.
  m->lastPeriodicSend = now;
  const MeasurandMask mask = mask_of(k.sampledData);
  if (mask == 0) return;
  send_meter_values(gun, ReadingContext::SamplePeriodic, mask, "[SampleInterval]");
}

void report_start_charging_meter_values(int gun) {
  GunMeter* m = meter_of(gun);
  if (m == nullptr || !is_valid_gun(gun)) {
    LOGI("[StartCharging] Invalid gun id: %d", gun);
    return;
  }
  // The periodic samples count their interval from here.
  m->lastPeriodicSend = now_seconds();
  const MeasurandMask mask = mask_of(settings_of(*m).sampledData);
  if (mask == 0) return;
  send_meter_values(gun, ReadingContext::SamplePeriodic, mask, "[StartCharging]");
}

void report_triggered_meter_values(int gun) {
  GunMeter* m = meter_of(gun);
  if (m == nullptr || !is_valid_gun(gun)) {
    LOGI("[Trigger] Invalid gun id: %d", gun);
    return;
  }
  update_meter_sample(gun);  // the reading of this moment
  const MeasurandMask mask = mask_of(settings_of(*m).sampledData);
  // The fallback mask is also used when the configured list builds nothing or its send fails, so a
  // second message may be attempted.
  if (mask != 0 && send_meter_values(gun, ReadingContext::Trigger, mask, "[Trigger]")) return;
  // The message asked for goes out even when the list gives nothing.
  send_meter_values(gun, ReadingContext::Trigger, kTriggerFallbackMask, "[Trigger]");
}

JsonPtr report_stop_charging_meter_values(int gun, const char* timestamp) {
  static constexpr const char* kWho = "[StopCharging]";
  GunMeter* m = meter_of(gun);
  if (m == nullptr) {
    LOGW("%s Invalid gun id: %d", kWho, gun);
    return nullptr;
  }
  const MeterSettings& k = settings_of(*m);
  const MeasurandMask mask = mask_of(k.sampledData);
  // An empty list, or one made only of separators and white space, counts as not configured; a
  // list with text but no known measurand reaches the mask check below.
  if (k.sampledData.find_first_not_of(" \t\r\n,") == std::string::npos) {
    LOGW("%s MeterValuesSampledData is not configured", kWho);
    return nullptr;
  }
  if (mask == 0) {
    LOGI("%s No measurement values need to be reported", kWho);
    return nullptr;
  }
  // Built with the caller's timestamp and the Transaction.End context; it is returned to the
  // caller, not sent from here.
  JsonPtr array = create_sampled_value_object_at_timestamp(gun, ReadingContext::TransactionEnd, mask, timestamp);
  if (!array) {
    LOGE("%s Failed to build sampled JSON, gun_id=%d", kWho, gun);
    return nullptr;
  }
  // Measurands without a reading (an offline meter's registers) leave the
  // values empty: nothing to send.
  if (!has_sampled_values(array.get())) {
    LOGW("%s the meter gives none of the configured values, gun_id=%d", kWho, gun);
    return nullptr;
  }
  return array;
}

// Clearing the settings resets copiedAt to -1, so the next report copies the keys again, and the
// zero send times make the first interval due at once.
void reset_meter_values() {
  for (GunMeter& m : g_meters) {
    std::lock_guard lock(m.mutex);
    m.sample = {};
    m.lastClockSend = 0;
    m.lastPeriodicSend = 0;
    m.settings = {};
  }
}
