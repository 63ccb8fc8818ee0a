/*
 * Handles the display's text entries and keys for the admin menu and the charge password. A
 * correct operator password snapshots the configuration into AdminState::entry and copies it into
 * the display's working conf and ocpp. Setting rows, toggles and cycles then edit that working
 * copy, except OCPP keys, which are set and saved at once. Pressing back on the admin page with
 * changes sets savePending, and admin_cycle later writes only the changed columns over the current
 * configuration and reboots. A correct charge password starts the authorization on its own task,
 * and admin_cycle collects its outcome on a later call.
 */
#include "ui/display/display_admin.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "charging/authorization.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/config_keys.h"
#include "storage/config_columns.h"
#include "storage/configuration.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"
#include "ui/settings/setting_rules.h"

namespace {

constexpr int64_t kSaveNoticeMs = 300;       // the notice goes out before the save
constexpr int64_t kSaveNoticeLimitMs = 2000;  // even if the queue never empties
// Upper bound of the admin-password lockout; without it, the doubling in StrAdminPwdFunction
// reaches 64000 ms at the seventh failure.
constexpr int64_t kMaxLockoutMs = 60000;
constexpr const char* kSaveFailed = "Echec de l'enregistrement";
constexpr const char* kChargeRefused = "Charge impossible sur cette fiche";

// Held as an int in AdminState::startOutcome: run_start writes Accepted or Refused from its own
// task, and admin_cycle reads it and resets it to None.
enum class StartOutcome : int { None = 0, Pending, Accepted, Refused };

// Shared by the display handlers, admin_cycle and the start task; only startOutcome is written
// from the other task, hence its atomic type.
struct AdminState {
  bool open = false;
  std::unique_ptr<ConfigRecords> entry;  // the configuration when the menu opened
  // failures counts consecutive wrong admin passwords and is reset only by a right one or
  // admin_reset; lockedUntil is the display-clock time in ms before which no try is checked.
  uint32_t failures = 0;
  int64_t lockedUntil = 0;
  // savePending is set by the back key and cleared by admin_cycle or close_menu; saveAt holds the
  // display-clock time in ms when it was set.
  bool savePending = false;
  int64_t saveAt = 0;
  // A charge password start in progress (the authorization may take seconds).
  TaskHandle startTask;
  // Stays true from the start until admin_cycle collects an outcome, and refuses a second
  // charge-password start meanwhile.
  bool startRunning = false;
  uint8_t startGun = 0;
  std::atomic<int> startOutcome{0};
  // Copies for run_start, written before the task is created, so the task reads the gun number
  // (1-based) and the ID tag without touching the display state.
  uint8_t taskGunNumber = 0;
  std::string taskIdTag;
};

// A function-local static built on first call, so every handler and the start task share one
// AdminState.
AdminState& a() {
  static AdminState state;
  return state;
}
MonitorDisState& d() { return MonitorDisData; }

template <size_t N>
std::string_view field(const char (&text)[N]) {
  // strnlen bounds the length to N, so a full array with no terminator gives all N characters
  // instead of reading past it.
  return std::string_view(text, strnlen(text, N));
}

// Compares two texts in a time that does not depend on where they differ.
bool same_secret(std::string_view typed, std::string_view secret) {
  // An empty secret never matches, and a typed text of another length is refused before the byte
  // comparison.
  if (secret.empty() || typed.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(typed[i] ^ secret[i]);
  return diff == 0;
}

// Used only for its fields, as the factory values that password_in_force falls back to.
const PARAMETER_STRUCT kFactory{};

// A display password as it is in force: the stored one, or its factory
// value while none is stored, so the menu can always be opened.
template <size_t N>
std::string_view password_in_force(const char (&stored)[N], const char (&factory)[N]) {
  std::string_view value = field(stored);
  return value.empty() ? field(factory) : value;
}

void show_notice(const char* text) {
  // lastPicId keeps the page to return to; it is not overwritten while a notice is already shown,
  // so two notices in a row still return to the page before the first.
  if (d().currentPicId != kPageNotice) d().lastPicId = d().currentPicId;
  d().slots.set(kVarPrompt, text);
  d().currentPicId = kPageNotice;
}

bool same_field(const FieldRef& x, const FieldRef& y) {
  // Text fields compare only up to their terminator, so differing bytes after it do not count as a
  // change; numbers compare their raw bytes.
  if (x.kind == FieldKind::Text) {
    const char* tx = static_cast<const char*>(x.data);
    const char* ty = static_cast<const char*>(y.data);
    size_t lx = strnlen(tx, x.size);
    return lx == strnlen(ty, y.size) && std::memcmp(tx, ty, lx) == 0;
  }
  return std::memcmp(x.data, y.data, x.size) == 0;
}

// The records as the menu has edited them.
ConfigRecords working_records() {
  // Starts from the entry snapshot, so it may only be called while the menu is open (close_menu
  // resets entry); only the two structures the display edits are taken from the display state.
  ConfigRecords records = *a().entry;
  records.ParameterConf = d().conf;
  records.Ocpp_Client.DEFAULT_CONFIG = d().ocpp;
  return records;
}

// The stored columns whose values differ between `before` and `after`.
std::vector<const ConfigColumn*> changed_columns(ConfigRecords& before, ConfigRecords& after) {
  ConfigView was = view_of(before);
  ConfigView now = view_of(after);
  std::vector<const ConfigColumn*> changed;
  // Both column lists are walked; a column without a field accessor cannot be compared and is
  // skipped.
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const ConfigColumn& column : list) {
      if (column.field == nullptr) continue;
      if (!same_field(column.field(was), column.field(now))) changed.push_back(&column);
    }
  }
  return changed;
}

// Writes the changed fields over the configuration as it stands now (a
// change made meanwhile elsewhere stays) and saves it.
bool save_changes(ConfigRecords& working, const std::vector<const ConfigColumn*>& changed) {
  ConfigView from = view_of(working);
  // The callback gets the configuration as it stands at save time and copies into it only the
  // changed columns, each by its target's size; true comes back only when change_configuration
  // reports Saved.
  ConfigChange result = change_configuration([&](ConfigRecords& records) {
    ConfigView to = view_of(records);
    for (const ConfigColumn* column : changed) {
      FieldRef target = column->field(to);
      std::memcpy(target.data, column->field(from).data, target.size);
    }
    return true;
  });
  return result == ConfigChange::Saved;
}

// An OCPP key set through the keys' own checks, as a ChangeConfiguration
// sets it (it acts and is saved at once); the working copy takes what the
// change wrote, and the key counts as a change when the menu is left.
bool set_ocpp_key(const char* key, std::string_view value) {
  // The snapshots taken around the set show which columns the key's checks changed; only those are
  // copied into the working copy, so the menu's other unsaved edits stay.
  ConfigRecords before = configuration_snapshot();
  // Any answer other than Accepted leaves both the configuration and the working copy unchanged.
  if (ocpp_config_set(key, value, ConfigSource::Station) != "Accepted") return false;
  ConfigRecords after = configuration_snapshot();
  ConfigRecords working = working_records();
  ConfigView was = view_of(before);
  ConfigView now = view_of(after);
  ConfigView into = view_of(working);
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const ConfigColumn& column : list) {
      if (column.field == nullptr || same_field(column.field(was), column.field(now))) continue;
      FieldRef target = column.field(into);
      std::memcpy(target.data, column.field(now).data, target.size);
    }
  }
  // Written back so the menu shows the new value and working_records includes it; entry still
  // holds the old value, so changed_columns reports the column when the menu is left.
  d().conf = working.ParameterConf;
  d().ocpp = working.Ocpp_Client.DEFAULT_CONFIG;
  return true;
}

void close_menu() {
  // entry is released here, so working_records must not be called after the menu closes; clearing
  // savePending drops a save still waiting in admin_cycle.
  a().open = false;
  a().savePending = false;
  a().entry.reset();
  display_set_admin_session(false);
}

// The leading decimal number of a text, as C's atoi reads it; nothing
// when the text does not begin with one.
std::optional<long long> leading_number(const std::string& text) {
  // strtoll skips leading spaces and takes a sign: "12abc" gives 12, " -3" gives -3, "abc" gives
  // none, and a number beyond long long gives none through ERANGE.
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}

std::string without_trailing_ff(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) == 0xFF) text.remove_suffix(1);
  return std::string(text);
}

// ---- the settings writer ----

enum class Rule : uint8_t {
  Text,         // copied
  Number,       // a whole number; 0 or none leaves the field as it is
  NumberX10,    // the same, in tenths
  SmallNumber,  // 0 accepted, a negative number ignored
  Price,        // hundredths, cut toward zero; a negative price ignored
  TimeZone,     // -12..12 hours, anything else 0
  Exactly12,    // card key sectors
  Exactly8,     // the user sector
  CardNumber,   // checked, stored nowhere
  Address,      // the static address: also the netmask and gateway
  IpText,       // a dotted IPv4 address
  Netmask,      // a dotted IPv4 netmask
  Password,     // a text that may not be empty
  CurrentLimit,  // a power limit within what the station carries
  OcppKey,      // through the configuration keys' own checks
  Ignored,
};

// One display entry field. vp is matched against the vp of an incoming text, and rule picks the
// check in apply_setting. name is both the logged name and, for OcppKey rows, the key given to
// ocpp_config_set.
struct SettingRow {
  uint16_t vp;
  Rule rule;
  const char* name;  // the field, or the OCPP key
  // field and ocppField point into the working PARAMETER_STRUCT or OCPP_CONFIG_STRUCT. OcppKey,
  // CardNumber and Ignored rows have neither, and only CurrentLimit rows set ocppField.
  FieldRef (*field)(PARAMETER_STRUCT& conf) = nullptr;
  bool secret = false;
  FieldRef (*ocppField)(OCPP_CONFIG_STRUCT& ocpp) = nullptr;  // a stored OCPP value that is no key
  settings::CurrentLimit limit = settings::CurrentLimit::Charger;  // CurrentLimit: which one
};

template <size_t N>
FieldRef text_ref(char (&text)[N]) {
  return {FieldKind::Text, text, N};
}
FieldRef num_ref(uint8_t& v) { return {FieldKind::U8, &v, sizeof v}; }
FieldRef num_ref(uint16_t& v) { return {FieldKind::U16, &v, sizeof v}; }
FieldRef num_ref(uint32_t& v) { return {FieldKind::U32, &v, sizeof v}; }

// #name turns the member name into the row's name, so the name always matches the member's own
// spelling.
#define TEXT_ROW(vp, name) {vp, Rule::Text, #name, [](PARAMETER_STRUCT& c) { return text_ref(c.name); }}
#define SECRET_ROW(vp, rule, name) {vp, rule, #name, [](PARAMETER_STRUCT& c) { return text_ref(c.name); }, true}
#define NUM_ROW(vp, rule, name) {vp, rule, #name, [](PARAMETER_STRUCT& c) { return num_ref(c.name); }}
#define MODULE_ROW(vp, rule, name) \
  {vp, rule, #name, [](PARAMETER_STRUCT& c) { return num_ref(c.Module[0].name); }}
#define KEY_ROW(vp, name) {vp, Rule::OcppKey, #name}
#define LIMIT_ROW(vp, name, which)                                                                   \
  {vp, Rule::CurrentLimit, #name, nullptr, false, [](OCPP_CONFIG_STRUCT& o) { return num_ref(o.name); }, \
   settings::CurrentLimit::which}
#define IGNORED_ROW(vp) {vp, Rule::Ignored, ""}

// In the order of the display's text table.
const SettingRow kSettingRows[] = {
    TEXT_ROW(0x1000, PileNum1),
    TEXT_ROW(0x1010, PileNum2),
    KEY_ROW(0x1250, Cst_BackendUrl),
    NUM_ROW(0x1270, Rule::Number, ServerPort),
    {0x1280, Rule::Address, "IpAddr", [](PARAMETER_STRUCT& c) { return text_ref(c.IpAddr); }},
    KEY_ROW(0x1100, QRqodePrefix),
    NUM_ROW(0x1238, Rule::Number, StopSoc),
    NUM_ROW(0x1510, Rule::Number, ExternVol),
    NUM_ROW(0x1520, Rule::Number, OverTemp),
    NUM_ROW(0x1518, Rule::Number, GunOverTemp),
    NUM_ROW(0x1528, Rule::Number, AcOverVoltage),
    NUM_ROW(0x1530, Rule::Number, AcDownVoltage),
    NUM_ROW(0x1538, Rule::Number, DcOverVoltage),
    NUM_ROW(0x1540, Rule::Number, DcOverCurrent),
    MODULE_ROW(0x12E0, Rule::NumberX10, MaxOutputVoltage),
    MODULE_ROW(0x12E8, Rule::NumberX10, MinOutputVoltage),
    MODULE_ROW(0x12F0, Rule::NumberX10, MaxOutputCurrent),
    MODULE_ROW(0x12F8, Rule::SmallNumber, ModuleStartAddr),
    MODULE_ROW(0x1300, Rule::SmallNumber, ModuleCnt),
    SECRET_ROW(0x1310, Rule::Password, OpeartorPwd),
    SECRET_ROW(0x1320, Rule::Text, passwd),
    NUM_ROW(0x1545, Rule::NumberX10, MaxCurrent),
    NUM_ROW(0x15E0, Rule::Price, OfflineChargePrice),
    NUM_ROW(0x15F0, Rule::Price, OfflineServicePrice),
    SECRET_ROW(0x1600, Rule::Exactly12, keyASectorZero),
    SECRET_ROW(0x1610, Rule::Exactly12, keyASectorOne),
    SECRET_ROW(0x1620, Rule::Exactly8, UserSector),
    IGNORED_ROW(0x5030),  // the record pages' page number
    TEXT_ROW(0x16D0, Sn),
    IGNORED_ROW(0x16E0),
    IGNORED_ROW(0x16F0),
    SECRET_ROW(0x1630, Rule::Text, user),
    {0x1670, Rule::CardNumber, "card number 1"},
    {0x1680, Rule::CardNumber, "card number 2"},
    {0x1690, Rule::CardNumber, "card number 3"},
    IGNORED_ROW(0x1770),
    KEY_ROW(0x16B0, Cst_ChargeBoxId),
    TEXT_ROW(0x1660, APN),
    {0x1840, Rule::IpText, "DNSAddr", [](PARAMETER_STRUCT& c) { return text_ref(c.DNSAddr); }},
    {0x1850, Rule::IpText, "GwAddr", [](PARAMETER_STRUCT& c) { return text_ref(c.GwAddr); }},
    {0x1860, Rule::Netmask, "NetMask", [](PARAMETER_STRUCT& c) { return text_ref(c.NetMask); }},
    NUM_ROW(0x2100, Rule::TimeZone, TimeZone),
    KEY_ROW(0x3010, PredefinedCardID),
    IGNORED_ROW(0x1870),
    IGNORED_ROW(0x1880),
    IGNORED_ROW(0x1890),
    IGNORED_ROW(0x18A0),
    KEY_ROW(0x18F0, MaxEnergyOnInvalidId),
    IGNORED_ROW(0x1900),
    IGNORED_ROW(0x1910),
    KEY_ROW(0x1920, TransactionMessageAttempts),
    KEY_ROW(0x1930, TransactionMessageRetryInterval),
    KEY_ROW(0x1940, BlinkRepeat),
    KEY_ROW(0x1950, LightIntensity),
    KEY_ROW(0x1960, WebSocketPingInterval),
    KEY_ROW(0x1970, ClockAlignedDataInterval),
    KEY_ROW(0x1980, MinimumStatusDuration),
    KEY_ROW(0x19A0, ResetRetries),
    KEY_ROW(0x19D0, ConnectionTimeOut),
    IGNORED_ROW(0x1990),
    LIMIT_ROW(0x2220, LimitCurrentForCharger, Charger),
    LIMIT_ROW(0x2230, LimitCurrentForConnectorA, ConnectorA),
    LIMIT_ROW(0x2240, LimitCurrentForConnectorB, ConnectorB),
    KEY_ROW(0x2250, ConnectorPhaseRotation),
    KEY_ROW(0x6000, QRcodeID1),
    KEY_ROW(0x6100, QRcodeID2),
};

// A negative value or one above the field's width is refused and the field is left unchanged: 300
// fails in a U8 field and is stored in a U16 one.
bool store_number(const FieldRef& f, long long value) {
  long long max = f.kind == FieldKind::U8 ? UINT8_MAX : f.kind == FieldKind::U16 ? UINT16_MAX : UINT32_MAX;
  if (value < 0 || value > max) return false;
  if (f.kind == FieldKind::U8) *static_cast<uint8_t*>(f.data) = static_cast<uint8_t>(value);
  if (f.kind == FieldKind::U16) *static_cast<uint16_t*>(f.data) = static_cast<uint16_t>(value);
  if (f.kind == FieldKind::U32) *static_cast<uint32_t*>(f.data) = static_cast<uint32_t>(value);
  return true;
}

void write_static_address(PARAMETER_STRUCT& c, const std::string& text) {
  LOGD("strData = %s", text.c_str());
  if (!MonitorCheckIpFormat(text)) {
    LOGD("输入ip格式错误 默认为dhcp");
    c.DhcpType = 1;
    return;
  }
  MonitorCopyInput(c.IpAddr, sizeof c.IpAddr, text);
  c.DhcpType = 0;
  MonitorCopyInput(c.NetMask, sizeof c.NetMask, "255.255.255.0");
  std::string gateway = text.substr(0, text.rfind('.')) + ".1";
  MonitorCopyInput(c.GwAddr, sizeof c.GwAddr, gateway);
  LOGD("gwaddr = %s", c.GwAddr);
  LOGD("netmask = %s", c.NetMask);
  LOGD("IpAddr = %s", c.IpAddr);
}

// Applies one row to the working copy; false when the input was refused
// (its notice is already shown).
void apply_setting(const SettingRow& row, const std::string& input) {
  // Each rule edits the working copy in d().conf or d().ocpp, except OcppKey, which sets and saves
  // the key at once through set_ocpp_key.
  PARAMETER_STRUCT& c = d().conf;
  // Computed on the raw input: the sector, card-number and address rules measure or cut the raw
  // text instead of stripping every trailing 0xFF.
  const bool lastIsFF = !input.empty() && static_cast<unsigned char>(input.back()) == 0xFF;
  switch (row.rule) {
    case Rule::Ignored:
      return;
    case Rule::Text: {
      FieldRef f = row.field(c);
      MonitorCopyInput(static_cast<char*>(f.data), f.size, input);
      break;
    }
    case Rule::Number:
    case Rule::NumberX10: {
      // Zero, or a text with no leading number, is ignored without a notice; a value too big for
      // the field after scaling gets the format notice. Example: "25" on a NumberX10 row stores
      // 250, and "0" keeps the old value.
      auto value = leading_number(input);
      if (!value || *value == 0) return;  // the field keeps its value
      long long scaled = row.rule == Rule::NumberX10 ? *value * 10 : *value;
      if (!store_number(row.field(c), scaled)) return show_notice(notice::kBadFormat);
      break;
    }
    case Rule::CurrentLimit: {
      auto value = leading_number(input);
      if (!value || *value == 0) return;  // the field keeps its value
      // The limit is checked against the working PARAMETER_STRUCT, so it sees what the menu has
      // already edited; the value itself goes into the OCPP structure, not into conf.
      if (!settings::current_limit_valid(row.limit, *value, c)) return show_notice(notice::kBadFormat);
      store_number(row.ocppField(d().ocpp), *value);
      break;
    }
    case Rule::Password: {
      std::string text = without_trailing_ff(input);
      // Checked after stripping, so an entry made only of 0xFF bytes counts as empty and is
      // refused.
      if (text.empty()) return show_notice(notice::kBadFormat);
      FieldRef f = row.field(c);
      MonitorCopyInput(static_cast<char*>(f.data), f.size, text);
      break;
    }
    case Rule::SmallNumber: {
      auto value = leading_number(input);
      // Unlike Number, 0 is stored here; a negative or non-numeric entry is ignored without a
      // notice.
      if (!value || *value < 0) return;
      if (!store_number(row.field(c), *value)) return show_notice(notice::kBadFormat);
      break;
    }
    case Rule::Price: {
      const char* begin = input.c_str();
      char* end = nullptr;
      // strtod reads the leading decimal: "12.345" gives 1234.5 hundredths, cut to 1234. The
      // negated comparison below also sends a NaN to the notice.
      double value = std::strtod(begin, &end);
      if (end == begin) return show_notice(notice::kBadFormat);
      if (value < 0) return;
      double cents = std::trunc(value * 100);
      if (!(cents <= UINT32_MAX)) return show_notice(notice::kBadFormat);
      store_number(row.field(c), static_cast<long long>(cents));
      break;
    }
    case Rule::TimeZone: {
      if (input.empty()) return;
      // A text with no leading number becomes 0, and so does one out of range: "-5" stores -5 as
      // its 32-bit pattern, and "13" stores 0.
      long long hours = leading_number(input).value_or(0);
      if (hours < -12 || hours > 12) hours = 0;
      c.TimeZone = static_cast<uint32_t>(static_cast<int32_t>(hours));
      break;
    }
    case Rule::Exactly12:
    case Rule::Exactly8: {
      size_t wanted = row.rule == Rule::Exactly12 ? 12 : 8;
      // The length is checked on the raw input, so a trailing 0xFF is refused rather than
      // stripped.
      if (input.size() != wanted || lastIsFF) return show_notice(notice::kSectorLength);
      FieldRef f = row.field(c);
      MonitorCopyInput(static_cast<char*>(f.data), f.size, input);
      break;
    }
    case Rule::CardNumber: {
      bool letters = false;
      // The notice appears when the input is not 8 characters, ends in 0xFF or holds a letter from
      // g to y in either case; nothing is stored either way.
      for (char ch : input) letters |= (ch >= 'g' && ch <= 'y') || (ch >= 'G' && ch <= 'Y');
      if (input.size() != 8 || lastIsFF || letters) show_notice(notice::kCardNumberLength);
      return;  // stored nowhere
    }
    case Rule::Address:
      // Only one trailing 0xFF byte is cut here before the address check.
      write_static_address(c, lastIsFF ? input.substr(0, input.size() - 1) : input);
      break;
    case Rule::IpText:
    case Rule::Netmask: {
      std::string text = without_trailing_ff(input);
      // The text is stored only when it passes the netmask or address check, with its trailing
      // 0xFF bytes already gone.
      bool valid = row.rule == Rule::Netmask ? settings::ipv4_netmask(text) : MonitorCheckIpFormat(text);
      if (!valid) return show_notice(notice::kBadFormat);
      FieldRef f = row.field(c);
      MonitorCopyInput(static_cast<char*>(f.data), f.size, text);
      break;
    }
    case Rule::OcppKey: {
      std::string value = without_trailing_ff(input);
      if (!set_ocpp_key(row.name, value)) return show_notice(notice::kBadFormat);
      break;
    }
  }
  // Values are not printed: some are secrets.
  if (row.rule != Rule::CardNumber) LOGD("%s set", row.name);
}

// ---- keys ----

void toggle(uint8_t& flag) { flag = flag == 1 ? 0 : 1; }

// Sends the opposite of the current value as text: 1 gives "false", and any other value gives
// "true".
void toggle_ocpp_key(const char* key, uint8_t current) {
  if (!set_ocpp_key(key, current == 1 ? "false" : "true")) show_notice(notice::kBadFormat);
}

// One step up or down among 0..count-1; past either end gives 0.
uint8_t cycle(uint8_t value, int step, uint8_t count) {
  // Example: value 2 with step +1 and count 3 gives 0; value 0 with step -1 also gives 0, not
  // count-1.
  int next = static_cast<int>(value) + step;
  return next < 0 || next >= count ? 0 : static_cast<uint8_t>(next);
}

void run_start(void*) {
  AdminState& s = a();
  // Runs on its own task and reads only taskGunNumber and taskIdTag; a result of 0 counts as
  // accepted and anything else as refused.
  int result = record_authorized_id_tag(s.taskGunNumber, s.taskIdTag.c_str());
  s.startOutcome.store(static_cast<int>(result == 0 ? StartOutcome::Accepted : StartOutcome::Refused));
}

}  // namespace

void MonitorCopyInput(char* field, size_t size, std::string_view text) {
  // A null or zero-sized field is left untouched. Otherwise the whole field is zeroed and at most
  // size-1 bytes are copied, so it always ends in a terminator and a long text is cut.
  if (field == nullptr || size == 0) return;
  std::memset(field, 0, size);
  std::string clean = without_trailing_ff(text);
  std::memcpy(field, clean.data(), std::min(clean.size(), size - 1));
}

bool MonitorCheckIpFormat(std::string_view text) { return settings::ipv4_address(text); }

void MonitorApplyAuthMode(PARAMETER_STRUCT& conf, OCPP_CONFIG_STRUCT& ocpp) { settings::apply_auth_mode(conf, ocpp); }

void StrAdminPwdFunction(uint16_t, const std::string& text) {
  MonitorDisState& s = d();
  // While any gun has its starting or contactor bit set, the entry is dropped with no notice and
  // no counted failure.
  for (uint8_t gun = 0; gun < s.gunCount; ++gun) {
    if (GunEventWaitBits(gun, GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON, 0, 0) &
        (SESSION_STARTING | SESSION_CONTACTOR_ON)) {
      return;  // not while a gun starts or charges
    }
  }
  AdminState& st = a();
  // A second correct entry while the menu is open is ignored, so the snapshot taken when it opened
  // stays the comparison base.
  if (st.open) return;
  bool tooSoon = s.now < st.lockedUntil;
  // During a lockout even the right password is refused.
  if (!tooSoon && same_secret(without_trailing_ff(text), password_in_force(s.conf.OpeartorPwd, kFactory.OpeartorPwd))) {
    st.failures = 0;
    // The snapshot serves both as the base for changed_columns and as the source of the working
    // copy the menu shows.
    st.entry = std::make_unique<ConfigRecords>(configuration_snapshot());
    s.conf = st.entry->ParameterConf;
    s.ocpp = st.entry->Ocpp_Client.DEFAULT_CONFIG;
    st.open = true;
    display_set_admin_session(true);
    s.currentPicId = kPageAdmin;
    LOGN("admin menu opened");
    return;
  }
  if (!tooSoon) {
    ++st.failures;
    // The wait doubles per failure from 1 s: failures 1, 2 and 3 give 1000, 2000 and 4000 ms, and
    // from the seventh on 64000 ms is capped to 60000. Tries made during a lockout do not add to
    // failures.
    int64_t wait = int64_t{1000} << std::min<uint32_t>(st.failures - 1, 6);
    st.lockedUntil = s.now + std::min(wait, kMaxLockoutMs);
  }
  LOGW("admin password refused%s", tooSoon ? " (too soon after a failed try)" : "");
  show_notice(notice::kAdminPassword);
}

void StrChargePwdFunction(uint16_t, const std::string& text) {
  MonitorDisState& s = d();
  AdminState& st = a();
  if (!same_secret(without_trailing_ff(text), password_in_force(s.conf.ChargePwd, kFactory.ChargePwd))) {
    LOGW("charge password refused");
    show_notice(notice::kWrongPassword);
    return;
  }
  // The gun is the one the display last selected; an out-of-range number ends the call without a
  // notice.
  uint8_t gun = MonitorProData.gun.load();
  if (gun >= s.gunCount) return;
  DisplayGunView view = display_gun_view(gun);
  // Statuses 0, 1 and 6 count as idle. Any other status, a gun starting or charging, an open admin
  // menu, a start already running or an already authorized gun refuses the start.
  bool idle = view.status == 0 || view.status == 1 || view.status == 6;  // Available, Preparing, Reserved
  bool busy = (GunEventWaitBits(gun, GunEventSession, SESSION_STARTING | SESSION_CONTACTOR_ON, 0, 0) &
               (SESSION_STARTING | SESSION_CONTACTOR_ON)) != 0;
  if (st.open || st.startRunning || !idle || busy || view.authorized == 1) {
    LOGW("charge password on gun %u refused: the gun is not ready", gun + 1);
    show_notice(kChargeRefused);
    return;
  }
  LOGN("charge password accepted on gun %u", gun + 1);
  // Both bits are set before the authorization runs; admin_cycle clears them again if it is
  // refused.
  GunEventSetBits(gun, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD);
  GunEventSetBits(gun, GunEventSession, SESSION_DISPLAY_PASSWORD);
  st.startGun = gun;
  st.taskGunNumber = static_cast<uint8_t>(gun + 1);
  st.taskIdTag = std::string(field(s.ocpp.PredefinedCardID));
  st.startOutcome.store(static_cast<int>(StartOutcome::Pending));
  // A nonzero result from xTaskCreate is treated as failure: the outcome becomes Refused while
  // startRunning stays true, so admin_cycle reports the refusal and clears the bits on its next
  // call.
  st.startRunning = xTaskCreate(run_start, "display_start", nullptr, 0, &st.startTask) == 0;
  if (!st.startRunning) {
    st.startOutcome.store(static_cast<int>(StartOutcome::Refused));
    st.startRunning = true;
  }
}

void StrSetParamFunction(uint16_t vp, const std::string& text) {
  if (!a().open) return;  // settings change only inside the admin menu
  // Every row with this vp is applied, in table order.
  for (const SettingRow& row : kSettingRows) {
    if (row.vp == vp) apply_setting(row, text);
  }
}

bool monitor_string_table_run(uint16_t vp, const std::string& text) {
  // True for any vp this file owns, even when the menu is closed and the setting is dropped; false
  // only for a vp that is neither a password nor in kSettingRows.
  if (vp == kVpAdminPassword) {
    StrAdminPwdFunction(vp, text);
    return true;
  }
  if (vp == kVpChargePassword) {
    StrChargePwdFunction(vp, text);
    return true;
  }
  for (const SettingRow& row : kSettingRows) {
    if (row.vp == vp) {
      StrSetParamFunction(vp, text);
      return true;
    }
  }
  return false;
}

void BackKeyFunction(uint16_t key) {
  if (key != 5) return;
  MonitorDisState& s = d();
  AdminState& st = a();
  if (st.open) {
    LOGD("PicId = %u", s.currentPicId);
    // While a save waits in admin_cycle, further back presses are ignored, so the save cannot be
    // started twice and the menu cannot be left mid-save.
    if (st.savePending) return;
    switch (s.currentPicId) {
      case kPageAdmin: {
        ConfigRecords after = working_records();
        // With nothing changed, the menu closes at once with no save and no reboot.
        if (changed_columns(*st.entry, after).empty()) {
          close_menu();
          s.currentPicId = kPageHome;
          LOGN("admin menu closed without changes");
          return;
        }
        // The save itself is left to admin_cycle, which first gives this notice time to be sent.
        show_notice(notice::kSaving);
        st.savePending = true;
        st.saveAt = s.now;
        return;
      }
      case 53: s.currentPicId = kPageOrders; return;
      case kPageAuthMethod: s.currentPicId = kPageBasicSettings; return;
      case kPageCardBinding:
        // Leaving the card-binding page ends the enrol mode that SetPapgFunction set on entering
        // it.
        GunEventClearBits(0, GunEventCard, CARD_ENROL_MODE);
        s.currentPicId = kPageAdmin;
        return;
      default: s.currentPicId = kPageAdmin; return;
    }
  }
  // Outside the menu, the back key acts only on a two-gun station; on any other station the page
  // stays.
  if (s.gunCount != 2) return;
  uint32_t page = s.currentPicId;
  if (page == kPageFault || page == kPageSessionEnd) {
    // Fault and session-end pages set the dismissed bit on gun 0, and idle pages ask the selected
    // gun to refresh its LED; every page then returns home.
    GunEventSetBits(0, GunEventDisplay, DISPLAY_FAULT_DISMISSED);
  } else if (page == kPageIdleCard || page == kPageIdleCardQr || page == kPageAllModes || page == kPageIdleNone) {
    uint8_t gun = MonitorProData.gun.load();
    if (gun < s.gunCount) GunEventSetBits(gun, GunEventDisplay, DISPLAY_LED_REFRESH);
  }
  s.currentPicId = kPageHome;
}

void SetPapgFunction(uint16_t key) {
  MonitorDisState& s = d();
  if (!a().open) return;
  switch (key) {
    case 6: s.currentPicId = kPageBasicSettings; break;
    case 10: s.currentPicId = kPageNetwork; break;
    case 12: s.currentPicId = kPagePower; break;
    case 13: s.currentPicId = kPagePasswords; break;
    case 0x33: s.currentPicId = kPageTimeZone; break;
    case 0x74: s.currentPicId = kPageOcppKeys1; break;
    case 0x82:
      // The card-binding page opens only with NetType 0, and its enrol mode is set on gun 0 alone.
      if (s.conf.NetType == 0) {
        s.currentPicId = kPageCardBinding;
        GunEventSetBits(0, GunEventCard, CARD_ENROL_MODE);
      }
      break;
    case 0x87: s.currentPicId = kPageAuthMethod; break;
    default: break;  // 8, 9, 0x34: the record pages
  }
}

void ToggleParamFunction(uint16_t key) {
  if (!a().open) return;
  PARAMETER_STRUCT& c = d().conf;
  OCPP_CONFIG_STRUCT& o = d().ocpp;
  auto& modes = c.Authentication_Method;
  switch (key) {
    // toggle sets any value other than 1 to 1, while ^=1 flips the low bit: from 2, toggle gives 1
    // and ^=1 gives 3.
    case 0x0E: toggle(c.DhcpType); break;
    case 0x50: c.SuperCardSetFlag ^= 1; break;
    case 0x51: c.BleedFlag ^= 1; break;
    // These OCPP toggles go through the key checks and are saved at once, not when the menu is
    // left.
    case 0x75: toggle_ocpp_key("AllowOfflineTxForUnknownId", o.AllowOfflineTxForUnknownId); break;
    case 0x76: toggle_ocpp_key("AuthorizationCacheEnabled", o.AuthorizationCacheEnabled); break;
    case 0x77: toggle_ocpp_key("LocalAuthorizeOffline", o.LocalAuthorizeOffline); break;
    case 0x78: toggle_ocpp_key("LocalPreAuthorize", o.LocalPreAuthorize); break;
    case 0x79: toggle_ocpp_key("StopTransactionOnEVSideDisconnect", o.StopTransactionOnEVSideDisconnect); break;
    case 0x80: toggle_ocpp_key("StopTransactionOnInvalidId", o.StopTransactionOnInvalidId); break;
    case 0x81: toggle_ocpp_key("UnlockConnectorOnEVSideDisconnect", o.UnlockConnectorOnEVSideDisconnect); break;
    case 0x83: toggle_ocpp_key("AuthenticationFirst", o.AuthenticationFirst); break;
    case 0x84:  // the free-mode flag follows the authentication type
      MonitorApplyAuthMode(c, o);
      break;
    case 0x88:
    case 0x89:
    case 0x90: {
      uint8_t& flag = key == 0x88 ? modes.Rfid_Mode_Enable
                                  : key == 0x89 ? modes.Qr_Code_Mode_Enable : modes.Evm_Mode_Enable;
      // Turning a mode on moves AuthenticationType 2 to 0, while turning it off leaves the type as
      // it is; MonitorApplyAuthMode then works from the new flags.
      if (flag == 1) {
        flag = 0;
      } else {
        flag = 1;
        if (c.AuthenticationType == 2) c.AuthenticationType = 0;
      }
      MonitorApplyAuthMode(c, o);
      break;
    }
    default: break;
  }
}

void CycleParamFunction(uint16_t key) {
  if (!a().open) return;
  PARAMETER_STRUCT& c = d().conf;
  switch (key) {
    case 0x0F:
    case 0x10:
      c.NetType = cycle(c.NetType, key == 0x0F ? 1 : -1, NetTypeTexts.count());
      // Any network type other than 0 forces AuthenticationType back to 0.
      if (c.NetType != 0) c.AuthenticationType = 0;
      break;
    case 0x13:
    case 0x14: c.CardType = cycle(c.CardType, key == 0x13 ? 1 : -1, CardTypeTexts.count()); break;
    case 0x85:
    case 0x86:
      // The count comes from the text list, so the type always stays an index into it.
      c.AuthenticationType = cycle(c.AuthenticationType, key == 0x85 ? 1 : -1, AuthenticationTypeTexts.count());
      MonitorApplyAuthMode(c, d().ocpp);
      break;
    default: break;  // 0x46, 0x47: the bound-card list
  }
}

void admin_cycle() {
  MonitorDisState& s = d();
  AdminState& st = a();
  // Collects the charge-password start: once run_start has stored an outcome, the task is deleted
  // and the state cleared, so another start can begin.
  if (st.startRunning) {
    auto outcome = static_cast<StartOutcome>(st.startOutcome.load());
    if (outcome != StartOutcome::Pending) {
      vTaskDelete(&st.startTask);
      st.startRunning = false;
      st.startOutcome.store(static_cast<int>(StartOutcome::None));
      if (outcome == StartOutcome::Refused) {
        GunEventClearBits(st.startGun, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD);
        GunEventClearBits(st.startGun, GunEventSession, SESSION_DISPLAY_PASSWORD);
        LOGW("charge password start on gun %u refused by the authorization", st.startGun + 1);
        show_notice(kChargeRefused);
      }
    }
  }
  if (!st.open || !st.savePending) return;
  // The notice goes out first: the save may hold the cycle for a while.
  int64_t waited = s.now - st.saveAt;
  // Example: 150 ms after the back key nothing happens; at 500 ms with frames still queued it
  // keeps waiting; at 2000 ms it saves whatever the queue holds.
  if (waited < kSaveNoticeMs || (monitor_queued_frames() > 0 && waited < kSaveNoticeLimitMs)) return;
  ConfigRecords after = working_records();
  // Recomputed at save time rather than kept from the back key, and logged by column name only, so
  // secret values stay out of the log.
  std::vector<const ConfigColumn*> changed = changed_columns(*st.entry, after);
  for (const ConfigColumn* column : changed) LOGN("field %s changed", column->name);
  // On failure the menu stays open with its edits and savePending is cleared, so the back key can
  // try the save again; the prompt shows the failure and lastPicId points back to the admin page.
  if (!save_changes(after, changed)) {
    st.savePending = false;
    LOGE("display settings not saved: the admin menu stays open");
    s.slots.set(kVarPrompt, kSaveFailed);
    s.lastPicId = kPageAdmin;
    s.refreshFlag = true;
    return;
  }
  LOGN("display settings saved; restarting");
  close_menu();
  s.currentPicId = kPageHome;
  display_reboot();
}

void admin_reset() {
  AdminState& st = a();
  // A start still running is deleted without collecting its outcome, and the lockout is lifted
  // along with closing the menu.
  if (st.startRunning) vTaskDelete(&st.startTask);
  st.startRunning = false;
  st.startOutcome.store(0);
  st.failures = 0;
  st.lockedUntil = 0;
  close_menu();
}
