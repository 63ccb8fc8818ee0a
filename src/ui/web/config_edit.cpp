#include "ui/web/config_edit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/logger.h"
#include "ocpp/config_keys.h"
#include "storage/configuration.h"
#include "storage/config_columns.h"
#include "ui/web/web_json.h"

namespace web {
namespace {

// The stored fields of a snapshot, as the column lists name them.
struct SnapshotView {
  explicit SnapshotView(ConfigSnapshot& snapshot) {
    view.conf = &snapshot.params;
    view.ocpp = &snapshot.ocpp;
    // The availability values are runtime values, never part of an edit.
    view.usability = &unused;
    for (int gun = 0; gun < kOcppGunRecords; ++gun) view.availability[gun] = &availability[gun];
  }
  ConfigView view;
  uint32_t unused = 0;
  uint32_t availability[kOcppGunRecords] = {};
};

bool same_field(const FieldRef& a, const FieldRef& b) {
  if (a.kind == FieldKind::Text) {
    return strncmp(static_cast<const char*>(a.data), static_cast<const char*>(b.data), a.size) == 0;
  }
  return std::memcmp(a.data, b.data, a.size) == 0;
}

// Calls fn(column field in a, in b, in c) for every stored field.
template <class Fn>
void each_field(SnapshotView& a, SnapshotView& b, SnapshotView& c, Fn fn) {
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const auto& column : list) {
      if (column.field == nullptr) continue;
      fn(column.field(a.view), column.field(b.view), column.field(c.view));
    }
  }
}

bool snapshots_differ(const ConfigSnapshot& x, const ConfigSnapshot& y) {
  ConfigSnapshot a = x;
  ConfigSnapshot b = y;
  SnapshotView va(a), vb(b), vc(b);
  bool differ = a.params.flag != b.params.flag;
  each_field(va, vb, vc, [&](FieldRef fa, FieldRef fb, FieldRef) { differ = differ || !same_field(fa, fb); });
  return differ;
}

void set_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

const cJSON* any_case(const cJSON* object, const char* name) { return member(object, name); }

// Only letters, digits, ".", "_" and "-": these texts reach the OCPP URL
// and file names.
bool safe_identifier(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A text member written only when it passes the check.
template <size_t N, class Check>
void get_checked_string(const cJSON* request, const char* name, char (&field)[N], Check check) {
  char candidate[N];
  std::memcpy(candidate, field, N);
  if (json_get_string(request, name, candidate, N) && check(candidate)) std::memcpy(field, candidate, N);
}

bool ipv4_address(const char* text) {
  in_addr address{};
  return inet_pton(AF_INET, text, &address) == 1;
}

// The working copy while a write stages its members: a member that is an
// OCPP configuration key is checked by that key's own rule
// (ocpp_config_stage), the others are set on params() and ocpp() as they
// are; the copy goes back to the edit at the end.
class Staging {
 public:
  explicit Staging(ConfigSnapshot& work) : work_(work), records_(configuration_snapshot()) {
    records_.ParameterConf = work.params;
    records_.Ocpp_Client.DEFAULT_CONFIG = work.ocpp;
  }
  ~Staging() {
    work_.params = records_.ParameterConf;
    work_.ocpp = records_.Ocpp_Client.DEFAULT_CONFIG;
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  PARAMETER_STRUCT& params() { return records_.ParameterConf; }
  OCPP_CONFIG_STRUCT& ocpp() { return records_.Ocpp_Client.DEFAULT_CONFIG; }

  // A non-empty text, cut to the field's `size` - 1 characters.
  void text(const cJSON* request, const char* name, const char* key, size_t size) {
    std::string value(size, '\0');
    if (json_get_string(request, name, value.data(), size)) stage(name, key, value.c_str());
  }
  void flag(const cJSON* request, const char* name, const char* key) {
    uint8_t value;
    if (json_get_bool(request, name, value)) stage(name, key, value != 0 ? "true" : "false");
  }
  void number(const cJSON* request, const char* name, const char* key) {
    int32_t value;
    if (json_get_int(request, name, value)) stage(name, key, std::to_string(value));
  }

 private:
  void stage(const char* name, const char* key, const std::string& value) {
    if (!ocpp_config_stage(key, value, ConfigSource::Station, records_)) {
      LOGW("console setting %s refused by the rule of %s; it keeps its value", name, key);
    }
  }

  ConfigSnapshot& work_;
  ConfigRecords records_;
};

template <class T>
void get_low_byte(const cJSON* request, const char* name, T& field) {
  int32_t value;
  if (json_get_int(request, name, value)) field = static_cast<T>(static_cast<uint32_t>(value) & 0xff);
}

void get_u32(const cJSON* request, const char* name, uint32_t& field) {
  int32_t value;
  if (json_get_int(request, name, value)) field = static_cast<uint32_t>(value);
}

}  // namespace

bool json_get_string(const cJSON* object, const char* name, char* field, size_t size) {
  const cJSON* item = any_case(object, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0' || size == 0) {
    return false;
  }
  std::snprintf(field, size, "%s", item->valuestring);
  return true;
}

bool json_get_int(const cJSON* object, const char* name, int32_t& out) {
  const cJSON* item = any_case(object, name);
  if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) return false;
  double value = std::trunc(item->valuedouble);
  out = value >= 2147483647.0 ? INT32_MAX : value <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(value);
  return true;
}

bool json_get_bool(const cJSON* object, const char* name, uint8_t& out) {
  const cJSON* item = any_case(object, name);
  if (cJSON_IsBool(item)) {
    out = cJSON_IsTrue(item) ? 1 : 0;
    return true;
  }
  int32_t value;
  if (!json_get_int(object, name, value)) return false;
  out = value != 0 ? 1 : 0;
  return true;
}

void normalize_auth_modes(PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp) {
  ocpp.OcppFreeModeEnabled = params.AuthenticationType == 1 ? 1 : 0;
  AUTHENTICATION_METHOD& modes = params.Authentication_Method;
  if (params.AuthenticationType == 1 || params.AuthenticationType == 2) {
    modes.Rfid_Mode_Enable = modes.Qr_Code_Mode_Enable = modes.Evm_Mode_Enable = 0;
  } else if (params.AuthenticationType == 3 || params.AuthenticationType == 4) {
    modes.Rfid_Mode_Enable = 1;
    modes.Qr_Code_Mode_Enable = modes.Evm_Mode_Enable = 0;
  }
}

bool parse_device_time(const char* text, std::time_t& out) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  if (length != 16 && length != 19) return false;
  for (size_t i = 0; i < length; ++i) {
    char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    bool ok = expected == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == expected;
    if (!ok) return false;
  }
  int year, month, day, hour, minute, second = 0;
  int fields = std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second);
  if (fields != (length == 16 ? 5 : 6)) return false;
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  std::tm back{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &back) == nullptr) return false;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
      back.tm_min != minute || back.tm_sec != second) {
    return false;
  }
  out = when;
  return true;
}

ConfigEdit::ConfigEdit(EditServices services) : services_(std::move(services)) {}

void ConfigEdit::begin_locked() {
  if (active_) return;
  orig_ = read_live_configuration();
  work_ = orig_;
  active_ = true;
}

void ConfigEdit::begin() {
  std::lock_guard lock(mutex_);
  begin_locked();
}

bool ConfigEdit::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool ConfigEdit::changed() const {
  std::lock_guard lock(mutex_);
  return active_ && snapshots_differ(work_, orig_);
}

void ConfigEdit::end() {
  std::lock_guard lock(mutex_);
  active_ = false;
}

ConfigSnapshot ConfigEdit::view() const {
  {
    std::lock_guard lock(mutex_);
    if (active_) return work_;
  }
  return read_live_configuration();
}

bool ConfigEdit::commit() {
  std::lock_guard lock(mutex_);
  if (!active_) return true;
  ConfigSnapshot work = work_;
  ConfigSnapshot orig = orig_;
  bool saved = change_live_configuration([&](PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp) {
    ConfigSnapshot live{params, ocpp};
    SnapshotView vw(work), vo(orig), vl(live);
    each_field(vw, vo, vl, [](FieldRef w, FieldRef o, FieldRef l) {
      if (!same_field(w, o)) std::memcpy(l.data, w.data, l.size);
    });
    if (work.params.flag != orig.params.flag) live.params.flag = work.params.flag;
    params = live.params;
    ocpp = live.ocpp;
  });
  if (!saved) {
    LOGE("the console's settings could not be saved; they stay staged");
    return false;
  }
  // What is live now is the edit's new starting point.
  orig_ = work_;
  return true;
}

void ConfigEdit::apply_basic_settings(const cJSON* request) {
  std::lock_guard lock(mutex_);
  begin_locked();
  Staging staging(work_);
  PARAMETER_STRUCT& p = staging.params();
  staging.text(request, "chargerId", "Cst_ChargeBoxId", sizeof p.ChargeId);
  get_checked_string(request, "connectorAId", p.PileNum1, [](const char*) { return true; });
  get_checked_string(request, "connectorBId", p.PileNum2, [](const char*) { return true; });
  get_checked_string(request, "serialNumber", p.Sn, safe_identifier);
  get_low_byte(request, "networkMethod", p.NetType);
  get_low_byte(request, "cardReaderModel", p.CardType);
  get_low_byte(request, "authentication", p.AuthenticationType);
  get_low_byte(request, "rfidMode", p.Authentication_Method.Rfid_Mode_Enable);
  get_low_byte(request, "qrCodeMode", p.Authentication_Method.Qr_Code_Mode_Enable);
  get_low_byte(request, "ewvMode", p.Authentication_Method.Evm_Mode_Enable);
  staging.flag(request, "OcppFreeModeEnabled", "OcppFreeModeEnabled");
  normalize_auth_modes(p, staging.ocpp());
}

void ConfigEdit::apply_network_settings(const cJSON* request) {
  std::lock_guard lock(mutex_);
  begin_locked();
  Staging staging(work_);
  PARAMETER_STRUCT& p = staging.params();
  get_low_byte(request, "DhcpType", p.DhcpType);
  // Addresses reach the interface and the name-server file: IPv4 only.
  get_checked_string(request, "localIpSetting", p.IpAddr, ipv4_address);
  get_checked_string(request, "subnetMask", p.NetMask, ipv4_address);
  get_checked_string(request, "gateway", p.GwAddr, ipv4_address);
  get_checked_string(request, "dns", p.DNSAddr, ipv4_address);
  json_get_string(request, "apn", p.APN, sizeof p.APN);
  json_get_string(request, "username", p.user, sizeof p.user);
  json_get_string(request, "password", p.passwd, sizeof p.passwd);
  staging.text(request, "serverDomain", "Cst_BackendUrl", sizeof p.OcppURL);
  staging.text(request, "qrcodeLinkPrefix", "QRqodePrefix", sizeof p.QRqodePrefix);
  staging.text(request, "qrcodeId1", "QRcodeID1", sizeof p.QRqodeID1);
  staging.text(request, "qrcodeId2", "QRcodeID2", sizeof p.QRqodeID2);
}

void ConfigEdit::apply_password_settings(const cJSON* request) {
  std::lock_guard lock(mutex_);
  begin_locked();
  json_get_string(request, "operatorPassword", work_.params.OpeartorPwd, sizeof work_.params.OpeartorPwd);
  json_get_string(request, "chargePassword", work_.params.ChargePwd, sizeof work_.params.ChargePwd);
}

void ConfigEdit::apply_ocpp_settings(const cJSON* request) {
  // Every member is the OCPP key of its name.
  static constexpr const char* kFlags[] = {
      "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests",
      "LocalAuthorizeOffline",      "LocalPreAuthorize",         "OcppFreeModeEnabled",
      "StopTransactionOnInvalidId", "AuthenticationFirst",
  };
  static constexpr const char* kNumbers[] = {
      "MeterValueSampleInterval", "MaxEnergyOnInvalidId",  "TransactionMessageAttempts",
      "TransactionMessageRetryInterval", "LightIntensity", "WebSocketPingInterval",
      "ClockAlignedDataInterval", "ResetRetries",          "ConnectionTimeOut",
  };
  std::lock_guard lock(mutex_);
  begin_locked();
  Staging staging(work_);
  OCPP_CONFIG_STRUCT& o = staging.ocpp();
  for (const char* name : kFlags) staging.flag(request, name, name);
  staging.text(request, "PredefinedCardID", "PredefinedCardID", sizeof o.PredefinedCardID);
  staging.text(request, "MeterValuesAlignedData", "MeterValuesAlignedData", sizeof o.MeterValuesAlignedData);
  staging.text(request, "MeterValuesSampledData", "MeterValuesSampledData", sizeof o.MeterValuesSampledData);
  staging.text(request, "StopTxnAlignedData", "StopTxnAlignedData", sizeof o.StopTxnAlignedData);
  staging.text(request, "StopTxnSampledData", "StopTxnSampledData", sizeof o.StopTxnSampledData);
  for (const char* name : kNumbers) staging.number(request, name, name);
  normalize_auth_modes(staging.params(), o);
}

void ConfigEdit::apply_power_management(const cJSON* request) {
  std::lock_guard lock(mutex_);
  begin_locked();
  Staging staging(work_);
  OCPP_CONFIG_STRUCT& o = staging.ocpp();
  get_u32(request, "LimitCurrentForCharger", o.LimitCurrentForCharger);
  get_u32(request, "LimitCurrentForConnectorA", o.LimitCurrentForConnectorA);
  get_u32(request, "LimitCurrentForConnectorB", o.LimitCurrentForConnectorB);
  staging.text(request, "ConnectorPhaseRotation", "ConnectorPhaseRotation", 30);
}

TimeOutcome ConfigEdit::apply_time_settings(const cJSON* request) {
  uint8_t liveMode = read_live_configuration().params.AuthenticationType;
  std::lock_guard lock(mutex_);
  begin_locked();
  if (liveMode == 0 || liveMode == 1) return {false, "manual time disabled in OCPP mode"};
  bool clockSet = false;
  if (const cJSON* item = any_case(request, "deviceTime"); item != nullptr) {
    std::time_t when;
    if (!cJSON_IsString(item) || !parse_device_time(item->valuestring, when)) return {false, "invalid deviceTime"};
    if (!services_.set_time || services_.set_time(when) != 0) return {false, "setting system time failed"};
    if (!services_.sync_rtc || services_.sync_rtc() != 0) return {false, "system time set but RTC sync failed"};
    clockSet = true;
  }
  int32_t zone;
  if (json_get_int(request, "timeZone", zone)) {
    work_.params.TimeZone = static_cast<uint32_t>(std::clamp<int32_t>(zone, 0, 24));
    work_.params.flag = 1;
    return {true, clockSet ? "time applied; timezone pending reboot" : "timezone pending reboot"};
  }
  return {true, clockSet ? "time applied" : "no changes"};
}

int ConfigEdit::factory_defaults_restore() {
  std::lock_guard lock(mutex_);
  // The OCPP keys' factory values and the station's, saved as one change.
  ConfigChange result = change_configuration([](ConfigRecords& records) {
    if (!ocpp_config_stage_factory_defaults(records)) return false;
    PARAMETER_STRUCT& p = records.ParameterConf;
    OCPP_CONFIG_STRUCT& o = records.Ocpp_Client.DEFAULT_CONFIG;
    const PARAMETER_STRUCT defaults{};
    char serial[sizeof p.Sn] = {};
    std::memcpy(serial, p.Sn, 16);
    p.NetType = 0;
    p.CardType = 1;
    p.AuthenticationType = 2;
    p.Authentication_Method.Rfid_Mode_Enable = 0;
    p.Authentication_Method.Qr_Code_Mode_Enable = 0;
    p.Authentication_Method.Evm_Mode_Enable = 0;
    set_text(p.PileNum1, sizeof p.PileNum1, "1");
    set_text(p.PileNum2, sizeof p.PileNum2, "2");
    p.DhcpType = 0;
    set_text(p.IpAddr, sizeof p.IpAddr, "169.254.0.46");
    set_text(p.NetMask, sizeof p.NetMask, "255.255.0.0");
    set_text(p.GwAddr, sizeof p.GwAddr, "169.254.0.1");
    set_text(p.DNSAddr, sizeof p.DNSAddr, "8.8.8.8");
    set_text(p.APN, sizeof p.APN, defaults.APN);
    set_text(p.user, sizeof p.user, defaults.user);
    set_text(p.passwd, sizeof p.passwd, defaults.passwd);
    set_text(p.OcppURL, sizeof p.OcppURL, kDefaultOcppUrl);
    set_text(p.QRqodePrefix, sizeof p.QRqodePrefix, kDefaultQrLink);
    set_text(p.QRqodeID1, sizeof p.QRqodeID1, "1");
    set_text(p.QRqodeID2, sizeof p.QRqodeID2, "2");
    p.OpeartorPwd[0] = '\0';
    p.ChargePwd[0] = '\0';
    std::memcpy(p.Sn, serial, sizeof p.Sn);
    set_text(p.ChargeId, sizeof p.ChargeId, serial);
    o.BlinkRepeat = 0;
    o.StopTransactionOnEVSideDisconnect = 1;
    o.MinimumStatusDuration = 0;
    o.UnlockConnectorOnEVSideDisconnect = 1;
    o.LimitCurrentForCharger = 64;
    o.LimitCurrentForConnectorA = 32;
    o.LimitCurrentForConnectorB = 32;
    set_text(o.ConnectorPhaseRotation, sizeof o.ConnectorPhaseRotation, "0.RST,1.STR,2.RST");
    return true;
  });
  if (result != ConfigChange::Saved) {
    LOGE("factory restore failed: %s; nothing changed",
         result == ConfigChange::Refused ? "an OCPP key refused its factory value" : "the configuration could not be saved");
    return -1;
  }
  active_ = false;
  LOGN("factory settings restored from the web console");
  return 0;
}

}  // namespace web
