/*
 * Maps OCPP configuration keys to fields of the stored configuration records and enforces each
 * key's rule when a value is set by the central system or by the station. A key is looked up in
 * ocpp_config_table by exact name. Its storage column is resolved once by name into key_columns,
 * and field_of turns that column into a typed view of a ConfigRecords. Writes go through
 * change_configuration, with apply_key validating and storing the value, while reads and
 * GetConfiguration answers use a snapshot and read_key. Factory defaults are staged key by key
 * through the same apply_key path as station writes.
 */
#include "ocpp/config_keys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/log_mask.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "ocpp/config_values.h"
#include "ocpp/server_url.h"
#include "storage/config_columns.h"
#include "storage/configuration.h"
#include "storage/parameter_conf.h"

namespace {

// How a key reads and takes its value.
enum class Rule : uint8_t {
  Text,           // at most `max` characters; empty empties it
  BackendUrl,     // the central system's URL
  ChargeBoxId,    // at most `max` URL-safe characters
  Boolean,        // parse_bool_config
  Integer,        // parse_int_config within min..max
  MeasurandList,  // validate_measurand_list, at most `maxKey` items
  PhaseRotation,  // white space removed, upper case, checked by the charging control
  CardId,         // an idTag: at most `max` characters
  ReadOnly,       // reported only
};

// One table row. min and max bound an Integer's value, or the length in characters for Text,
// ChargeBoxId, CardId and PhaseRotation; the other rules ignore them.
struct ConfigKey {
  std::string_view key;
  std::string_view column;  // the field, named as its column of Storage.db
  Rule rule;
  uint32_t min = 0;
  uint32_t max = 0;
  std::string_view maxKey = {};  // MeasurandList: the key holding its item limit
  bool allowEmpty = false;       // MeasurandList: white space only empties it
  bool station = false;          // the field is in ParameterConf, not DEFAULT_CONFIG
  bool stationOnly = false;      // writable from the station only, never by the central system
};

// These rows name fields of ParameterConf. They set station but not stationOnly, so the central
// system may still write them within their rule.
constexpr ConfigKey station_text(std::string_view key, std::string_view column, Rule rule, uint32_t longest) {
  return {key, column, rule, 0, longest, {}, false, true};
}
constexpr ConfigKey boolean(std::string_view key) { return {key, key, Rule::Boolean}; }
constexpr ConfigKey integer(std::string_view key, uint32_t min, uint32_t max) {
  return {key, key, Rule::Integer, min, max};
}
constexpr ConfigKey measurands(std::string_view key, std::string_view maxKey, bool allowEmpty) {
  return {key, key, Rule::MeasurandList, 0, 0, maxKey, allowEmpty};
}
constexpr ConfigKey read_only(std::string_view key) { return {key, key, Rule::ReadOnly}; }
// Read-write keys of OCPP 1.6 that the station's operator sets (the
// display's admin menu, the web console) and the central system may not.
constexpr ConfigKey operator_boolean(std::string_view key) {
  // Only stationOnly is set among the trailing flags; station stays false, so the field is in
  // DEFAULT_CONFIG.
  return {key, key, Rule::Boolean, 0, 0, {}, false, false, true};
}
constexpr ConfigKey operator_integer(std::string_view key, uint32_t min, uint32_t max) {
  return {key, key, Rule::Integer, min, max, {}, false, false, true};
}

// Bytes of the URL field including its terminator, so a stored URL holds at most kUrlField - 1
// characters.
constexpr uint32_t kUrlField = sizeof PARAMETER_STRUCT{}.OcppURL;  // 100
// read_key cuts a stored rotation longer than this, and apply_key refuses one.
constexpr uint32_t kPhaseRotationLongest = 29;
// An OCPP idTag (CiString20Type): PredefinedCardID is sent as one.
constexpr uint32_t kIdTagLongest = 20;

// Searched in order, exact case; GetConfiguration lists them in this order.
constexpr std::array<ConfigKey, 53> ocpp_config_table{{
    station_text("Cst_BackendUrl", "OcppURL", Rule::BackendUrl, kUrlField - 1),
    station_text("Cst_ChargeBoxId", "ChargeId", Rule::ChargeBoxId, 29),
    station_text("QRqodePrefix", "QRqodePrefix", Rule::Text, 254),
    station_text("QRcodeID1", "QRqodeID1", Rule::Text, 254),
    station_text("QRcodeID2", "QRqodeID2", Rule::Text, 254),
    boolean("AllowOfflineTxForUnknownId"),
    boolean("AuthorizationCacheEnabled"),
    boolean("AuthorizeRemoteTxRequests"),
    operator_integer("BlinkRepeat", 0, 100),
    read_only("ChargeProfileMaxStackLevel"),
    read_only("ChargingScheduleAllowedChargingRateUnit"),
    read_only("ChargingScheduleMaxPeriods"),
    integer("ClockAlignedDataInterval", 0, 86400),
    integer("ConnectionTimeOut", 10, 300),
    {"ConnectorPhaseRotation", "ConnectorPhaseRotation", Rule::PhaseRotation, 1, kPhaseRotationLongest},
    read_only("ConnectorPhaseRotationMaxLength"),
    read_only("GetConfigurationMaxKeys"),
    integer("HeartbeatInterval", 0, 86400),
    integer("LightIntensity", 0, 100),
    boolean("LocalAuthListEnabled"),
    read_only("LocalAuthListMaxLength"),
    boolean("LocalAuthorizeOffline"),
    boolean("LocalPreAuthorize"),
    integer("MaxChargingProfilesInstalled", 1, 10),
    integer("MaxEnergyOnInvalidId", 0, 100000),
    integer("MeterValueSampleInterval", 0, 7200),
    measurands("MeterValuesAlignedData", "MeterValuesAlignedDataMaxLength", false),
    read_only("MeterValuesAlignedDataMaxLength"),
    measurands("MeterValuesSampledData", "MeterValuesSampledDataMaxLength", true),
    read_only("MeterValuesSampledDataMaxLength"),
    operator_integer("MinimumStatusDuration", 0, 3600),
    boolean("DelayedRemoteStopTransaction"),
    boolean("ResumeAfterPowerLoss"),
    read_only("NumberOfConnectors"),
    read_only("ReserveConnectorZeroSupported"),
    integer("ResetRetries", 1, 5),
    read_only("SendLocalListMaxLength"),
    operator_boolean("StopTransactionOnEVSideDisconnect"),
    boolean("StopTransactionOnInvalidId"),
    measurands("StopTxnAlignedData", "StopTxnAlignedDataMaxLength", false),
    read_only("StopTxnAlignedDataMaxLength"),
    measurands("StopTxnSampledData", "StopTxnSampledDataMaxLength", true),
    read_only("StopTxnSampledDataMaxLength"),
    read_only("SupportedFeatureProfiles"),
    read_only("SupportedFeatureProfilesMaxLength"),
    read_only("SupportedFileTransferProtocols"),
    integer("TransactionMessageAttempts", 0, 5),
    integer("TransactionMessageRetryInterval", 1, 60),
    operator_boolean("UnlockConnectorOnEVSideDisconnect"),
    integer("WebSocketPingInterval", 0, 3600),
    boolean("AuthenticationFirst"),
    {"PredefinedCardID", "PredefinedCardID", Rule::CardId, 0, kIdTagLongest},
    boolean("OcppFreeModeEnabled"),
}};

struct FactoryValue {
  std::string_view key;
  std::string_view value;
};

// Each value passes the same rule as a station write; the first refused value stops the whole
// restore.
constexpr std::array<FactoryValue, 32> ocpp_factory_defaults{{
    {"Cst_BackendUrl", kDefaultOcppUrl},
    {"QRqodePrefix", kDefaultQrLink},
    {"QRcodeID1", "1"},
    {"QRcodeID2", "2"},
    {"AllowOfflineTxForUnknownId", "false"},
    {"AuthorizationCacheEnabled", "true"},
    {"AuthorizeRemoteTxRequests", "false"},
    {"ClockAlignedDataInterval", "0"},
    {"ConnectionTimeOut", "60"},
    {"ConnectorPhaseRotation", "0.RST,1.STR,2.RST"},
    {"HeartbeatInterval", "1800"},
    {"LightIntensity", "100"},
    {"LocalAuthListEnabled", "false"},
    {"LocalAuthorizeOffline", "true"},
    {"LocalPreAuthorize", "false"},
    {"MaxChargingProfilesInstalled", "2"},
    {"MaxEnergyOnInvalidId", "0"},
    {"MeterValueSampleInterval", "900"},
    {"MeterValuesAlignedData",
     "Energy.Active.Import.Register, Power.Offered, Power.Active.Import, Current.Import, "
     "Current.Offered, Voltage, Temperature"},
    {"MeterValuesSampledData", "Energy.Active.Import.Register"},
    {"DelayedRemoteStopTransaction", "false"},
    {"ResumeAfterPowerLoss", "false"},
    {"ResetRetries", "2"},
    {"StopTransactionOnInvalidId", "true"},
    {"StopTxnAlignedData", "Energy.Active.Import.Register"},
    {"StopTxnSampledData", "Energy.Active.Import.Register"},
    {"TransactionMessageAttempts", "2"},
    {"TransactionMessageRetryInterval", "30"},
    {"WebSocketPingInterval", "30"},
    {"AuthenticationFirst", "true"},
    {"PredefinedCardID", "actsru"},
    {"OcppFreeModeEnabled", "false"},
}};

// Filled by wire_config_keys; apply_key asks it whether a phase rotation is valid.
SeamSlot<ConfigKeySeams> g_seams("configuration keys");

// A linear search in table order; nullptr for an unknown key, which ocpp_config_set answers as
// NotSupported.
const ConfigKey* find_key(std::string_view key) {
  for (const ConfigKey& row : ocpp_config_table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// The column of each row, found once by name.
const std::array<const ConfigColumn*, ocpp_config_table.size()>& key_columns() {
  // Built once on first use. Each row takes the last column in its list that has a field and the
  // row's column name. A row left null is logged, then reads as an empty value and refuses every
  // write.
  static const auto columns = [] {
    std::array<const ConfigColumn*, ocpp_config_table.size()> found{};
    for (size_t i = 0; i < ocpp_config_table.size(); ++i) {
      const ConfigKey& row = ocpp_config_table[i];
      // Station rows look in the ParameterConf schema, the others in the OCPP configuration
      // columns.
      const std::span<const ConfigColumn> list = row.station ? storage_schema_columns : OcppConfigurationColumns;
      for (const ConfigColumn& column : list) {
        if (column.field != nullptr && row.column == column.name) found[i] = &column;
      }
      if (found[i] == nullptr) LOGE("configuration key %.*s has no field", static_cast<int>(row.key.size()), row.key.data());
    }
    return found;
  }();
  return columns;
}

std::optional<FieldRef> field_of(const ConfigKey& row, ConfigRecords& records) {
  // The row's index comes from its address, so row must be an element of ocpp_config_table itself,
  // not a copy.
  const ConfigColumn* column = key_columns()[static_cast<size_t>(&row - ocpp_config_table.data())];
  if (column == nullptr) return std::nullopt;
  return column->field(view_of(records));
}

std::string text_of(const FieldRef& field) {
  const char* text = static_cast<const char*>(field.data);
  // strnlen stops at the field's size, so a field with no terminator is read only up to its size.
  return std::string(text, strnlen(text, field.size));
}

uint32_t number_of(const FieldRef& field) {
  switch (field.kind) {
    case FieldKind::U8:
    case FieldKind::Bool:
      return *static_cast<const uint8_t*>(field.data);
    case FieldKind::U16:
      return *static_cast<const uint16_t*>(field.data);
    case FieldKind::U32:
      return *static_cast<const uint32_t*>(field.data);
    case FieldKind::Text:
      break;
  }
  // A text field has no number and reads as 0.
  return 0;
}

std::string read_key(const ConfigKey& row, ConfigRecords& records) {
  const std::optional<FieldRef> field = field_of(row, records);
  if (!field) return "";
  switch (field->kind) {
    case FieldKind::Text: {
      std::string text = text_of(*field);
      // Writes refuse a rotation this long, so only a value stored by other means is cut here.
      if (row.rule == Rule::PhaseRotation && text.size() > kPhaseRotationLongest) text.resize(kPhaseRotationLongest);
      return text;
    }
    case FieldKind::Bool:
      return number_of(*field) != 0 ? "true" : "false";
    default:
      return std::to_string(static_cast<int32_t>(number_of(*field)));
  }
}

// Sets the text field; false, the field unchanged, when the value does not
// fit it whole (it is never cut).
bool store_text(const FieldRef& field, std::string_view value) {
  // The value must leave room for the terminator: a 100-byte field takes 99 characters and refuses
  // 100.
  if (value.size() >= field.size) return false;
  // The whole field is zeroed first, so no tail of an older, longer value remains after the new
  // one.
  std::memset(field.data, 0, field.size);
  if (!value.empty()) std::memcpy(field.data, value.data(), value.size());
  return true;
}

void store_number(const FieldRef& field, uint32_t value) {
  // Any field kind other than U32 is written as a single byte.
  if (field.kind == FieldKind::U32) {
    *static_cast<uint32_t*>(field.data) = value;
  } else {
    *static_cast<uint8_t*>(field.data) = static_cast<uint8_t>(value);
  }
}

// An id counts as URL-safe when percent_encode_id returns it unchanged.
bool url_safe(std::string_view id) { return percent_encode_id(id) == id; }

// The URL as it is stored ("/" appended), or none when refused.
std::optional<std::string> backend_url(std::string_view value, const std::string& current, ConfigSource source) {
  // The limit allows for the slash added below. With kUrlField at 100, a 99-character value is
  // taken only if it already ends in '/', and a 98-character value is taken in either case.
  if (value.size() >= kUrlField || (value.size() == kUrlField - 1 && !value.ends_with('/'))) return std::nullopt;
  std::string url(value);
  if (!url.empty() && !url.ends_with('/')) url += '/';
  ServerAddress address;
  // Any space or control character refuses the URL before it is parsed.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }) ||
      parse_server_url(url.c_str(), &address) != 0) {
    LOGW("Cst_BackendUrl refused: not a ws:// or wss:// URL with a host");
    return std::nullopt;
  }
  if (source == ConfigSource::CentralSystem && current.starts_with("wss://") && url.starts_with("ws://")) {
    LOGW("Cst_BackendUrl refused: the central system may not turn wss:// into ws://");
    return std::nullopt;
  }
  return url;
}

// Validates the value by the key's rule and sets it in the records; false
// (records unchanged) when refused.
bool apply_key(const ConfigKey& row, std::string_view value, ConfigSource source, ConfigRecords& records) {
  const std::optional<FieldRef> field = field_of(row, records);
  if (!field) return false;
  // A read-write key marked stationOnly is refused for the central system before its value is
  // looked at.
  if (row.stationOnly && source == ConfigSource::CentralSystem) {
    LOGW("%.*s refused: set at the station only", static_cast<int>(row.key.size()), row.key.data());
    return false;
  }
  switch (row.rule) {
    case Rule::Text:
    case Rule::CardId:
      // The length is checked against the row's max and then against the field's size; either
      // refusal leaves the field as it was.
      return value.size() <= row.max && store_text(*field, value);
    case Rule::ChargeBoxId:
      return value.size() <= row.max && url_safe(value) && store_text(*field, value);
    case Rule::BackendUrl: {
      // The URL stored now is passed in, so a central system's change is judged against the
      // current scheme.
      const std::optional<std::string> url = backend_url(value, text_of(*field), source);
      return url && store_text(*field, *url);
    }
    case Rule::Boolean: {
      const std::optional<bool> flag = parse_bool_config(value);
      if (!flag) return false;
      // Booleans are stored as 1 or 0.
      store_number(*field, *flag ? 1 : 0);
      return true;
    }
    case Rule::Integer: {
      const std::optional<uint32_t> number = parse_int_config(value);
      // Example: HeartbeatInterval 90000 is above its max of 86400 and is refused; 900 is stored.
      if (!number || *number < row.min || *number > row.max) return false;
      store_number(*field, *number);
      return true;
    }
    case Rule::MeasurandList: {
      // The item limit is the current value of the paired read-only key, such as
      // MeterValuesSampledDataMaxLength. A missing key or field refuses the list.
      const ConfigKey* limitKey = find_key(row.maxKey);
      const std::optional<FieldRef> limit = limitKey ? field_of(*limitKey, records) : std::nullopt;
      if (!limit || !validate_measurand_list(value, number_of(*limit), row.allowEmpty)) return false;
      // Once validate_measurand_list accepts it, a value of white space only is stored as an empty
      // field; any other value is stored as given, untrimmed.
      return store_text(*field, trim_spaces(value).empty() ? std::string_view() : value);
    }
    case Rule::PhaseRotation: {
      // The enum says white space is removed and case raised; the length limits and the seam check
      // apply to this result.
      const std::string rotation = copy_upper_no_spaces(value);
      if (rotation.size() < row.min || rotation.size() > row.max ||
          !g_seams.get()->phase_rotation_valid(rotation.c_str())) {
        return false;
      }
      return store_text(*field, rotation);
    }
    case Rule::ReadOnly:
      // ocpp_config_set refuses read-only keys before reaching here; staging and factory defaults
      // end here with false.
      return false;
  }
  return false;
}

// The keys whose changes are logged at NOTICE, as they were before a change.
struct WatchedKeys {
  std::string url;
  std::string chargeBoxId;

  // Read from the records inside the change, so before and after describe the same change.
  static WatchedKeys of(ConfigRecords& records) {
    return {read_key(*find_key("Cst_BackendUrl"), records), read_key(*find_key("Cst_ChargeBoxId"), records)};
  }
  void log_changes(const WatchedKeys& now, const char* by) const {
    if (now.url != url) {
      LOGN("Cst_BackendUrl changed from %s to %s by the %s", url_for_log(url).c_str(), url_for_log(now.url).c_str(), by);
    }
    if (now.chargeBoxId != chargeBoxId) {
      LOGN("Cst_ChargeBoxId changed from %s to %s by the %s", chargeBoxId.c_str(), now.chargeBoxId.c_str(), by);
    }
  }
};

const char* source_name(ConfigSource source) {
  return source == ConfigSource::CentralSystem ? "central system" : "station";
}

// The value as the station's own prints show it: a card id masked.
const char* shown_value(std::string_view key, const std::string& value) {
  // PredefinedCardID returns masked_value's result; any other key returns a pointer into value,
  // which must outlive its use.
  return key == "PredefinedCardID" ? masked_value(value.c_str()) : value.c_str();
}

bool add_entry(cJSON* list, const ConfigKey& row, ConfigRecords& records) {
  JsonPtr entry(cJSON_CreateObject());
  const std::string key(row.key);
  // Any failed cJSON step fails the entry, and processConfigRequest then returns null for the
  // whole answer.
  return entry && cJSON_AddStringToObject(entry.get(), "key", key.c_str()) != nullptr &&
         cJSON_AddStringToObject(entry.get(), "value", read_key(row, records).c_str()) != nullptr &&
         cJSON_AddBoolToObject(entry.get(), "readonly", row.rule == Rule::ReadOnly) != nullptr &&
         json_append(list, std::move(entry));
}

}  // namespace

void wire_config_keys(ConfigKeySeams seams) { g_seams.wire(std::move(seams)); }

// Gives the ChangeConfiguration status: NotSupported for an unknown key, Rejected for a read-only,
// refused or unsaved value, and Accepted once saved.
std::string ocpp_config_set(std::string_view key, std::string_view value, ConfigSource source) {
  const ConfigKey* row = find_key(key);
  const std::string name(key);
  if (row == nullptr) {
    LOGD("No handler found for key: %s", name.c_str());
    return "NotSupported";
  }
  if (row->rule == Rule::ReadOnly) {
    LOGD("Write not allowed for key: %s", name.c_str());
    return "Rejected";
  }
  WatchedKeys before;
  WatchedKeys after;
  // The lambda's false tells change_configuration that the value was refused; after is filled only
  // when apply_key took it.
  const ConfigChange result = change_configuration([&](ConfigRecords& records) {
    before = WatchedKeys::of(records);
    if (!apply_key(*row, value, source, records)) return false;
    after = WatchedKeys::of(records);
    return true;
  });
  // A refusal by rule is logged only at debug; NotSaved, where the value passed but was not
  // stored, is also logged as an error.
  if (result != ConfigChange::Saved) {
    LOGD("Failed to process configuration for key: %s, result: Rejected", name.c_str());
    if (result == ConfigChange::NotSaved) LOGE("configuration key %s not saved: the old value stays", name.c_str());
    return "Rejected";
  }
  // Changes to the URL or charge box id are logged only after the save succeeded.
  before.log_changes(after, source_name(source));
  LOGD("Configuration processed successfully for key: %s", name.c_str());
  return "Accepted";
}

// Validates and sets the value in records the caller holds, without saving, so several keys can be
// staged into one change. It returns false for an unknown, read-only or refused key.
bool ocpp_config_stage(std::string_view key, std::string_view value, ConfigSource source, ConfigRecords& records) {
  const ConfigKey* row = find_key(key);
  return row != nullptr && apply_key(*row, value, source, records);
}

// Reads a snapshot of the configuration, not records being changed; an unknown key gives nullopt.
std::optional<std::string> ocpp_config_get(std::string_view key) {
  const ConfigKey* row = find_key(key);
  if (row == nullptr) return std::nullopt;
  ConfigRecords records = configuration_snapshot();
  return read_key(*row, records);
}

bool ocpp_config_read_only(std::string_view key) {
  const ConfigKey* row = find_key(key);
  return row != nullptr && row->rule == Rule::ReadOnly;
}

// Handles one ChangeConfiguration payload. Both key and value must be strings, otherwise the
// answer is Rejected without touching storage.
std::string processConfigItem(const cJSON* payload, ConfigSource source) {
  if (payload == nullptr) {
    LOGD("Received NULL JSON packet.");
    return "Rejected";
  }
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(payload, "key");
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(payload, "value");
  if (key == nullptr || value == nullptr) {
    LOGD("Missing key or value in the configuration packet.");
    return "Rejected";
  }
  if (!cJSON_IsString(key) || !cJSON_IsString(value)) {
    LOGD("Invalid key or value.");
    return "Rejected";
  }
  // The value is logged both as given and unescaped, with a card id masked; the unescaped text is
  // the one that is set.
  const std::string given(value->valuestring);
  const std::string unescaped = unescape_html_entities(given);
  LOGD("Processing configuration: key = %s, value = %s", key->valuestring,
              shown_value(key->valuestring, given));
  LOGD("Unescaped value = %s", shown_value(key->valuestring, unescaped));
  return ocpp_config_set(key->valuestring, unescaped, source);
}

JsonPtr processConfigRequest(const cJSON* payload) {
  JsonPtr answer(cJSON_CreateObject());
  JsonPtr known(cJSON_CreateArray());
  JsonPtr unknown(cJSON_CreateArray());
  if (!answer || !known || !unknown) return nullptr;
  ConfigRecords records = configuration_snapshot();
  const cJSON* keys = cJSON_GetObjectItemCaseSensitive(payload, "key");
  // An absent, non-array or empty key list answers every table key in table order, and unknownKey
  // is then an empty array.
  if (!cJSON_IsArray(keys) || cJSON_GetArraySize(keys) == 0) {
    for (const ConfigKey& row : ocpp_config_table) {
      if (!add_entry(known.get(), row, records)) return nullptr;
    }
  } else {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, keys) {
      // Items that are not strings are skipped and listed neither as known nor as unknown.
      if (!cJSON_IsString(item)) continue;
      const ConfigKey* row = find_key(item->valuestring);
      LOGD("GetConfiguration key %s: %s", item->valuestring, row != nullptr ? "found" : "unknown");
      // A key asked for twice is listed twice.
      const bool added = row != nullptr ? add_entry(known.get(), *row, records)
                                        : json_append(unknown.get(), JsonPtr(cJSON_CreateString(item->valuestring)));
      if (!added) return nullptr;
    }
  }
  if (!json_add(answer.get(), "configurationKey", std::move(known)) ||
      !json_add(answer.get(), "unknownKey", std::move(unknown))) {
    return nullptr;
  }
  return answer;
}

bool ocpp_config_stage_factory_defaults(ConfigRecords& records) {
  for (const FactoryValue& pair : ocpp_factory_defaults) {
    const ConfigKey* row = find_key(pair.key);
    // A read-only key among the defaults counts as a failure, just like a refused value.
    if (row == nullptr || row->rule == Rule::ReadOnly ||
        !apply_key(*row, pair.value, ConfigSource::Station, records)) {
      LOGE("Restore factory OCPP config failed: %.*s", static_cast<int>(pair.key.size()), pair.key.data());
      return false;
    }
  }
  return true;
}

// Returns 0 when the defaults were saved and -1 otherwise; the URL and charge box id changes are
// logged with "factory restore" as their source.
int restoreOcppConfigurationFactoryDefaults() {
  WatchedKeys before;
  WatchedKeys after;
  const ConfigChange result = change_configuration([&](ConfigRecords& records) {
    before = WatchedKeys::of(records);
    if (!ocpp_config_stage_factory_defaults(records)) return false;
    after = WatchedKeys::of(records);
    return true;
  });
  if (result == ConfigChange::Saved) {
    before.log_changes(after, "factory restore");
    LOGN("Restored %zu OCPP configuration items to factory defaults", ocpp_factory_defaults.size());
    return 0;
  }
  if (result == ConfigChange::NotSaved) LOGE("Restore factory OCPP config failed: not saved");
  return -1;
}
