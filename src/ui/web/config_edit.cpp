/*
 * Stages web-console settings over the live configuration and saves them as one merge. ConfigEdit
 * keeps an original and a working snapshot under one mutex. Each apply_* call runs a GroupWrite
 * over a copy of the working records: it reads the request's JSON members, checks them with the
 * shared setting rules or the OCPP key rules, and replaces the working snapshot only if nothing
 * was refused. commit copies into the live records only the fields that differ between the working
 * and original snapshots. SnapshotView and each_field line the three snapshots up column by column
 * for that comparison and merge.
 */
#include "ui/web/config_edit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/iso8601_time.h"
#include "core/logger.h"
#include "ocpp/config_keys.h"
#include "storage/configuration.h"
#include "storage/config_columns.h"
#include "ui/settings/setting_rules.h"
#include "ui/web/web_json.h"

namespace web {
namespace {

// The stored fields of a snapshot, as the column lists name them.
struct SnapshotView {
  // The column accessors take a ConfigView, so one is bound to the snapshot's two records.
  explicit SnapshotView(ConfigSnapshot& snapshot) {
    view.conf = &snapshot.params;
    view.ocpp = &snapshot.ocpp;
    // The availability values are runtime values, never part of an edit.
    view.usability = &unused;
    // The availability and usability columns are bound to this view's own storage, so comparing or
    // merging them never touches a snapshot.
    for (int gun = 0; gun < kOcppGunRecords; ++gun) view.availability[gun] = &availability[gun];
  }
  ConfigView view;
  uint32_t unused = 0;
  uint32_t availability[kOcppGunRecords] = {};
};

// Text fields are compared only up to their first NUL, so bytes left after the terminator never
// count as a change; other kinds compare every byte.
bool same_field(const FieldRef& a, const FieldRef& b) {
  if (a.kind == FieldKind::Text) {
    return strncmp(static_cast<const char*>(a.data), static_cast<const char*>(b.data), a.size) == 0;
  }
  return std::memcmp(a.data, b.data, a.size) == 0;
}

// Calls fn(column field in a, in b, in c) for every stored field.
template <class Fn>
void each_field(SnapshotView& a, SnapshotView& b, SnapshotView& c, Fn fn) {
  // The same column gives the field in each of the three views, so fn always sees matching fields
  // side by side.
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const auto& column : list) {
      // Columns without a field accessor have no stored field to compare or copy.
      if (column.field == nullptr) continue;
      fn(column.field(a.view), column.field(b.view), column.field(c.view));
    }
  }
}

bool snapshots_differ(const ConfigSnapshot& x, const ConfigSnapshot& y) {
  // Copies are taken because SnapshotView needs writable records.
  ConfigSnapshot a = x;
  ConfigSnapshot b = y;
  // The third view is bound to b only to fill each_field's third argument; the lambda ignores it.
  SnapshotView va(a), vb(b), vc(b);
  // flag is compared on its own, apart from the column walk, so a change to flag alone still
  // counts as a difference.
  bool differ = a.params.flag != b.params.flag;
  each_field(va, vb, vc, [&](FieldRef fa, FieldRef fb, FieldRef) { differ = differ || !same_field(fa, fb); });
  return differ;
}

// snprintf always terminates the field and cuts a longer text down to size - 1 characters.
void set_text(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

ConfigSnapshot snapshot_of(const ConfigRecords& records) {
  return {records.ParameterConf, records.Ocpp_Client.DEFAULT_CONFIG};
}

const cJSON* any_case(const cJSON* object, const char* name) { return member(object, name); }

// The reason code a refusal by an OCPP key's rule carries.
const char* key_reason(std::string_view key) {
  if (key == "Cst_BackendUrl") return "url";
  if (key == "Cst_ChargeBoxId") return "charge_box_id";
  return "key_rule";
}

const char* key_why(std::string_view key) {
  if (key == "Cst_BackendUrl") return "not a ws:// or wss:// address with a host, under 100 characters";
  if (key == "Cst_ChargeBoxId") return "at most 29 letters, digits, \"-\", \".\", \"_\" or \"~\"";
  return nullptr;
}

}  // namespace

// One write of a settings group: its members are read, checked and set on
// a copy of the edit's working records; the copy replaces them only when
// every member passed. A member that the request leaves out, or a text
// left empty, keeps its field.
class GroupWrite {
 public:
  // The records start as a full stored snapshot, and only the params and ocpp records are replaced
  // with the edit's working values, so ocpp_config_stage gets complete records to stage into.
  GroupWrite(const cJSON* request, const ConfigSnapshot& work, Writer writer)
      : request_(request), writer_(writer), records_(configuration_snapshot()) {
    records_.ParameterConf = work.params;
    records_.Ocpp_Client.DEFAULT_CONFIG = work.ocpp;
  }

  PARAMETER_STRUCT& params() { return records_.ParameterConf; }
  OCPP_CONFIG_STRUCT& ocpp() { return records_.Ocpp_Client.DEFAULT_CONFIG; }
  const WriteOutcome& outcome() const { return refusal_; }
  ConfigSnapshot result() const { return {records_.ParameterConf, records_.Ocpp_Client.DEFAULT_CONFIG}; }

  // A text into a field; `check` (may be null) refuses it with `reason`.
  template <size_t N>
  void text(const char* name, char (&field)[N], bool (*check)(std::string_view), const char* reason,
            const char* why, bool adminOnly = false, bool mayEmpty = false) {
    std::optional<std::string> value = text_member(name, mayEmpty);
    if (!value) return;
    // N - 1 leaves room for the terminator; a text of exactly N - 1 characters still fits.
    if (value->size() > N - 1) return refuse(name, "too_long", "longer than " + std::to_string(N - 1) + " characters", {}, N - 1);
    // The check never runs on an empty text, which only gets this far when mayEmpty lets a field
    // be cleared.
    if (check != nullptr && !value->empty() && !check(*value)) return refuse(name, reason, why);
    char candidate[N] = {};
    value->copy(candidate, value->size());
    // The change test compares the candidate with the current field, so a non-admin who sends back
    // the value already stored is not refused.
    if (adminOnly && !admin_may(name, strncmp(candidate, field, N) != 0)) return;
    std::memcpy(field, candidate, N);
  }

  // A text set by the rule of an OCPP key.
  void key_text(const char* name, const char* key, bool adminOnly = false) {
    // An empty text member is skipped, so it never reaches the key's rule.
    if (std::optional<std::string> value = text_member(name, false)) stage(name, key, *value, adminOnly);
  }
  void key_flag(const char* name, const char* key) {
    if (std::optional<bool> value = flag_member(name)) stage(name, key, *value ? "true" : "false", false);
  }
  void key_number(const char* name, const char* key) {
    // Numbers for OCPP keys are limited to the 32-bit signed range here and then passed to the
    // key's rule as decimal text.
    if (std::optional<int64_t> value = number_member(name, INT32_MIN, INT32_MAX)) {
      stage(name, key, std::to_string(*value), false);
    }
  }

  // A whole number within min..max.
  template <class T>
  void number(const char* name, T& field, int64_t min, int64_t max) {
    // The range test in number_member keeps the cast to T free of wrapping whenever T can hold
    // min..max.
    if (std::optional<int64_t> value = number_member(name, min, max)) field = static_cast<T>(*value);
  }

 private:
  void refuse(const char* name, const char* reason, const std::string& why, std::optional<int64_t> min = {},
              std::optional<int64_t> max = {}) {
    // Only the first refusal is kept; present() returns null once one exists, so the members after
    // it are not read.
    if (refusal_) return;
    refusal_ = Refusal{name, reason, std::string(name) + ": " + why, min, max};
  }

  // Present and not yet refused.
  const cJSON* present(const char* name) const { return refusal_ ? nullptr : any_case(request_, name); }

  std::optional<std::string> text_member(const char* name, bool mayEmpty) {
    const cJSON* item = present(name);
    if (item == nullptr) return std::nullopt;
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
      refuse(name, "wrong_type", "not a text");
      return std::nullopt;
    }
    // An empty text is treated like a missing member unless mayEmpty is set.
    if (item->valuestring[0] == '\0' && !mayEmpty) return std::nullopt;
    return std::string(item->valuestring);
  }

  std::optional<int64_t> number_member(const char* name, int64_t min, int64_t max) {
    const cJSON* item = present(name);
    if (item == nullptr) return std::nullopt;
    if (!cJSON_IsNumber(item)) {
      refuse(name, "wrong_type", "not a number");
      return std::nullopt;
    }
    double value = item->valuedouble;
    // NaN fails this test and is refused as not whole; an infinity passes it and is then refused
    // by the range test.
    if (!(value == std::trunc(value))) {
      refuse(name, "not_whole", "not a whole number");
      return std::nullopt;
    }
    if (value < static_cast<double>(min) || value > static_cast<double>(max)) {
      refuse(name, "out_of_range", "outside " + std::to_string(min) + ".." + std::to_string(max), min, max);
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }

  std::optional<bool> flag_member(const char* name) {
    const cJSON* item = present(name);
    if (item == nullptr) return std::nullopt;
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item);
    // Besides true and false, the numbers 0 and 1 are accepted; 2 or 0.5 is refused.
    if (cJSON_IsNumber(item) && (item->valuedouble == 0 || item->valuedouble == 1)) return item->valuedouble == 1;
    refuse(name, "wrong_type", "not true or false");
    return std::nullopt;
  }

  void stage(const char* name, const char* key, const std::string& value, bool adminOnly) {
    // The key is staged on a copy, so a refusal leaves records_ as it was.
    ConfigRecords candidate = records_;
    if (!ocpp_config_stage(key, value, ConfigSource::Station, candidate)) {
      const char* why = key_why(key);
      return refuse(name, key_reason(key), why != nullptr ? why : std::string("refused by the rule of ") + key);
    }
    // For admin-only keys, the change test compares the params and ocpp records before and after
    // staging, which catches any field the key's rule touched.
    if (adminOnly && !admin_may(name, snapshots_differ(snapshot_of(candidate), snapshot_of(records_)))) return;
    records_ = candidate;
  }

  bool admin_may(const char* name, bool changes) {
    // Admins pass every time, and so does anyone whose value leaves the records unchanged.
    if (!changes || writer_ == Writer::Admin) return true;
    refuse(name, "admin_only", "only administrators may change it");
    return false;
  }

  const cJSON* request_;
  Writer writer_;
  ConfigRecords records_;
  WriteOutcome refusal_;
};

namespace {

}  // namespace

bool json_get_string(const cJSON* object, const char* name, char* field, size_t size) {
  const cJSON* item = any_case(object, name);
  // An empty string or a zero-size buffer counts as not found, and field is left unchanged.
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
  // The value is truncated toward zero and then clamped: 2.7 gives 2, -2.7 gives -2, and 3e9 gives
  // INT32_MAX.
  out = value >= 2147483647.0 ? INT32_MAX : value <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(value);
  return true;
}

bool json_get_bool(const cJSON* object, const char* name, uint8_t& out) {
  const cJSON* item = any_case(object, name);
  // Booleans are read directly; otherwise any number counts as a flag, and every non-zero value
  // after truncation gives 1, so 0.5 gives 0.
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
  settings::apply_auth_mode(params, ocpp);
}

bool parse_device_time(const char* text, std::time_t& out) {
  if (text == nullptr) return false;
  const std::string_view given(text);
  // The console's form: a local time, no zone; seconds may be left out.
  if (given.size() != 16 && given.size() != 19) return false;
  for (size_t i = 0; i < given.size(); ++i) {
    // Position by position, the text must match YYYY-MM-DDTHH:MM with an optional :SS, where every
    // other position is a digit.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    const bool ok = expected == '0' ? (given[i] >= '0' && given[i] <= '9') : given[i] == expected;
    if (!ok) return false;
  }
  const int year = std::atoi(std::string(given.substr(0, 4)).c_str());
  // The year range is checked here, before the full parse, because parse_iso8601_time accepts the
  // text only once seconds are appended.
  if (year < 2000 || year > 2099) return false;
  // A 16-character text gets ":00", so minutes-only input means the start of that minute.
  const std::string whole = given.size() == 16 ? std::string(given) + ":00" : std::string(given);
  const std::optional<int64_t> when = parse_iso8601_time(whole);
  if (!when) return false;
  out = static_cast<std::time_t>(*when);
  return true;
}

ConfigEdit::ConfigEdit(EditServices services) : services_(std::move(services)) {}

void ConfigEdit::begin_locked() {
  // begin_locked is a no-op during an open edit, so repeated stage calls keep the original that
  // the edit began from.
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
  // Outside an edit nothing is staged, so nothing counts as changed.
  return active_ && snapshots_differ(work_, orig_);
}

void ConfigEdit::end() {
  std::lock_guard lock(mutex_);
  // Ending an edit drops its staged values without saving them; the next stage begins again from
  // the live configuration.
  active_ = false;
}

ConfigSnapshot ConfigEdit::view() const {
  {
    std::lock_guard lock(mutex_);
    // The lock is released before the live read, so the fallback does not run under the edit's
    // mutex.
    if (active_) return work_;
  }
  return read_live_configuration();
}

bool ConfigEdit::commit() {
  std::lock_guard lock(mutex_);
  if (!active_) return true;
  // The lambda works on copies, so the members are not reached through the callback passed to
  // change_live_configuration.
  ConfigSnapshot work = work_;
  ConfigSnapshot orig = orig_;
  bool saved = change_live_configuration([&](PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp) {
    ConfigSnapshot live{params, ocpp};
    SnapshotView vw(work), vo(orig), vl(live);
    each_field(vw, vo, vl, [](FieldRef w, FieldRef o, FieldRef l) {
      // This is a three-way merge: only fields the edit changed overwrite the live record, and
      // every other field keeps the value the live record holds now, even if it changed after the
      // edit began.
      if (!same_field(w, o)) std::memcpy(l.data, w.data, l.size);
    });
    // flag is outside the column lists, so it is merged by hand with the same rule.
    if (work.params.flag != orig.params.flag) live.params.flag = work.params.flag;
    params = live.params;
    ocpp = live.ocpp;
  });
  if (!saved) {
    // A failed save leaves the original snapshot, the working snapshot and the active edit as they
    // were, so commit can be called again.
    LOGE("the console's settings could not be saved; they stay staged");
    return false;
  }
  // What is live now is the edit's new starting point.
  orig_ = work_;
  return true;
}

WriteOutcome ConfigEdit::stage(const cJSON* request, Writer writer, const std::function<void(GroupWrite&)>& fields) {
  std::lock_guard lock(mutex_);
  // Staging opens an edit if none is open, so the first write fixes the original snapshot.
  begin_locked();
  GroupWrite write(request, work_, writer);
  fields(write);
  // A group is all or nothing: one refused member discards every member the group had already set.
  if (write.outcome()) {
    LOGW("console setting refused: %s", write.outcome()->message.c_str());
    return write.outcome();
  }
  // Only a group with no refusal reaches this point.
  work_ = write.result();
  return std::nullopt;
}

WriteOutcome ConfigEdit::apply_basic_settings(const cJSON* request, Writer writer) {
  return stage(request, writer, [](GroupWrite& w) {
    PARAMETER_STRUCT& p = w.params();
    w.key_text("chargerId", "Cst_ChargeBoxId");
    // Connector ids are checked as whole decimal numbers before they are copied into their text
    // fields.
    w.text("connectorAId", p.PileNum1, settings::connector_id, "connector_id", "not a whole number 1..999999999");
    w.text("connectorBId", p.PileNum2, settings::connector_id, "connector_id", "not a whole number 1..999999999");
    w.text("serialNumber", p.Sn, settings::safe_identifier, "characters",
           "only letters, digits, \".\", \"_\" and \"-\"", true);
    w.number("networkMethod", p.NetType, 0, 2);
    w.number("cardReaderModel", p.CardType, 0, 2);
    w.number("authentication", p.AuthenticationType, 0, 4);
    w.number("rfidMode", p.Authentication_Method.Rfid_Mode_Enable, 0, 1);
    w.number("qrCodeMode", p.Authentication_Method.Qr_Code_Mode_Enable, 0, 1);
    w.number("ewvMode", p.Authentication_Method.Evm_Mode_Enable, 0, 1);
    w.key_flag("OcppFreeModeEnabled", "OcppFreeModeEnabled");
    // The rule runs last, so it overrides the mode members just read: for example, authentication
    // 1 with rfidMode 1 ends with RFID cleared and OcppFreeModeEnabled set to 1.
    normalize_auth_modes(p, w.ocpp());
  });
}

WriteOutcome ConfigEdit::apply_network_settings(const cJSON* request, Writer writer) {
  return stage(request, writer, [](GroupWrite& w) {
    PARAMETER_STRUCT& p = w.params();
    constexpr const char* kIpv4 = "not a dotted IPv4 address";
    w.number("DhcpType", p.DhcpType, 0, 1);
    // Addresses reach the interface and the name-server file: IPv4 only.
    w.text("localIpSetting", p.IpAddr, settings::ipv4_address, "ipv4", kIpv4);
    w.text("subnetMask", p.NetMask, settings::ipv4_netmask, "netmask", "not a dotted IPv4 netmask");
    w.text("gateway", p.GwAddr, settings::ipv4_address, "ipv4", kIpv4);
    w.text("dns", p.DNSAddr, settings::ipv4_address, "ipv4", kIpv4);
    w.text("apn", p.APN, settings::printable_ascii, "characters", "not printable ASCII");
    w.text("username", p.user, settings::printable_ascii, "characters", "not printable ASCII");
    w.text("password", p.passwd, settings::printable_ascii, "characters", "not printable ASCII", true);
    w.key_text("serverDomain", "Cst_BackendUrl", true);
    w.key_text("qrcodeLinkPrefix", "QRqodePrefix");
    w.key_text("qrcodeId1", "QRcodeID1");
    w.key_text("qrcodeId2", "QRcodeID2");
    // The limit passed to the check is the field's capacity less the terminator. The list may be
    // set empty to clear it, and only admins may change it.
    w.text("webHostNames", p.WebHostNames,
           [](std::string_view names) { return settings::host_name_list(names, sizeof PARAMETER_STRUCT{}.WebHostNames - 1); },
           "host_names", "not a list of host names", true, true);
  });
}

WriteOutcome ConfigEdit::apply_password_settings(const cJSON* request) {
  // The writer is always Admin here, so these password fields are never refused as admin-only.
  return stage(request, Writer::Admin, [](GroupWrite& w) {
    PARAMETER_STRUCT& p = w.params();
    w.text("operatorPassword", p.OpeartorPwd, settings::printable_ascii, "characters", "not printable ASCII");
    w.text("chargePassword", p.ChargePwd, settings::printable_ascii, "characters", "not printable ASCII");
  });
}

WriteOutcome ConfigEdit::apply_ocpp_settings(const cJSON* request) {
  // Every member is the OCPP key of its name.
  static constexpr const char* kFlags[] = {
      "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests",
      "LocalAuthorizeOffline",      "LocalPreAuthorize",         "OcppFreeModeEnabled",
      "StopTransactionOnInvalidId", "AuthenticationFirst",
  };
  static constexpr const char* kTexts[] = {
      "PredefinedCardID", "MeterValuesAlignedData", "MeterValuesSampledData", "StopTxnAlignedData",
      "StopTxnSampledData",
  };
  static constexpr const char* kNumbers[] = {
      "MeterValueSampleInterval", "MaxEnergyOnInvalidId",  "TransactionMessageAttempts",
      "TransactionMessageRetryInterval", "LightIntensity", "WebSocketPingInterval",
      "ClockAlignedDataInterval", "ResetRetries",          "ConnectionTimeOut",
  };
  return stage(request, Writer::Member, [](GroupWrite& w) {
    for (const char* name : kFlags) w.key_flag(name, name);
    for (const char* name : kTexts) w.key_text(name, name);
    for (const char* name : kNumbers) w.key_number(name, name);
    // However the OcppFreeModeEnabled key was staged, the rule sets that field again from
    // AuthenticationType.
    normalize_auth_modes(w.params(), w.ocpp());
  });
}

WriteOutcome ConfigEdit::apply_power_management(const cJSON* request) {
  return stage(request, Writer::Member, [](GroupWrite& w) {
    OCPP_CONFIG_STRUCT& o = w.ocpp();
    const auto limit = [&w](const char* name, uint32_t& field, settings::CurrentLimit which) {
      // The range comes from the working params, so a station with MaxCurrent 320 and two guns
      // accepts 6..64 A for the charger and 6..32 A for each connector.
      const settings::CurrentRange range = settings::current_limit_range(which, w.params());
      w.number(name, field, range.min, range.max);
    };
    limit("LimitCurrentForCharger", o.LimitCurrentForCharger, settings::CurrentLimit::Charger);
    limit("LimitCurrentForConnectorA", o.LimitCurrentForConnectorA, settings::CurrentLimit::ConnectorA);
    limit("LimitCurrentForConnectorB", o.LimitCurrentForConnectorB, settings::CurrentLimit::ConnectorB);
    w.key_text("ConnectorPhaseRotation", "ConnectorPhaseRotation");
  });
}

TimeOutcome ConfigEdit::apply_time_settings(const cJSON* request) {
  // The mode is taken from the live configuration, not the staged one, so an AuthenticationType
  // that is staged but not yet committed does not change this decision.
  uint8_t liveMode = read_live_configuration().params.AuthenticationType;
  std::lock_guard lock(mutex_);
  begin_locked();
  // This refusal comes before any change, but the edit has already been opened by begin_locked.
  if (liveMode == 0 || liveMode == 1) return {false, "manual time disabled in OCPP mode"};
  bool clockSet = false;
  if (const cJSON* item = any_case(request, "deviceTime"); item != nullptr) {
    std::time_t when;
    if (!cJSON_IsString(item) || !parse_device_time(item->valuestring, when)) return {false, "invalid deviceTime"};
    // The clock is set at once, not staged. A missing service counts as a failure, and any failure
    // here also leaves timeZone unread.
    if (!services_.set_time || services_.set_time(when) != 0) return {false, "setting system time failed"};
    if (!services_.sync_rtc || services_.sync_rtc() != 0) return {false, "system time set but RTC sync failed"};
    clockSet = true;
  }
  int32_t zone;
  if (json_get_int(request, "timeZone", zone)) {
    // The zone is clamped to 0..24 and only staged; it reaches the live configuration at the next
    // commit.
    work_.params.TimeZone = static_cast<uint32_t>(std::clamp<int32_t>(zone, 0, 24));
    // Setting flag makes the edit count as changed even when the time zone value itself is the
    // same.
    work_.params.flag = 1;
    return {true, clockSet ? "time applied; timezone pending reboot" : "timezone pending reboot"};
  }
  return {true, clockSet ? "time applied" : "no changes"};
}

int ConfigEdit::factory_defaults_restore() {
  std::lock_guard lock(mutex_);
  // The OCPP keys' factory values and the station's, saved as one change.
  ConfigChange result = change_configuration([](ConfigRecords& records) {
    // When an OCPP key refuses its factory value, the lambda returns false, and the factory
    // restore fails with nothing saved.
    if (!ocpp_config_stage_factory_defaults(records)) return false;
    PARAMETER_STRUCT& p = records.ParameterConf;
    OCPP_CONFIG_STRUCT& o = records.Ocpp_Client.DEFAULT_CONFIG;
    const PARAMETER_STRUCT defaults{};
    char serial[sizeof p.Sn] = {};
    // The serial number is kept across the reset and written back afterwards, and ChargeId is
    // taken from it.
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
    // Never empty: the display's admin menu opens with the factory password.
    set_text(p.OpeartorPwd, sizeof p.OpeartorPwd, defaults.OpeartorPwd);
    set_text(p.ChargePwd, sizeof p.ChargePwd, defaults.ChargePwd);
    set_text(p.WebHostNames, sizeof p.WebHostNames, defaults.WebHostNames);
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
  // Any open edit is dropped, because its original snapshot predates the factory values that are
  // now live.
  active_ = false;
  LOGN("factory settings restored from the web console");
  return 0;
}

}  // namespace web
