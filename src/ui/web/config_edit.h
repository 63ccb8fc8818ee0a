// The console's settings edit: the writes of the settings groups (basic,
// network, password, time zone, OCPP settings, power management) go into
// working copies of the configuration records, one edit for the whole
// station, shared by every console. The edit is committed by
// "power_management" and "reboot_device" and dropped by a factory
// restore; until then the console reads the working copies.
//
// A commit copies into the live records only the stored fields that the
// edit changed (a change made meanwhile by another path is kept), then
// saves them; when the save fails the live records go back as they were,
// the edit stays open and the commit reports the failure.
//
// Thread-safe: one mutex guards the edit (the web worker and the pack
// installer both use it).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ui/web/web_config.h"

namespace web {

// Member readers, names matched in any case; a missing member or one of
// another type leaves the output as it was.
// A non-empty string, cut to size - 1 characters.
bool json_get_string(const cJSON* object, const char* name, char* field, size_t size);
// A number, its fraction dropped, limited to the signed 32-bit range.
bool json_get_int(const cJSON* object, const char* name, int32_t& out);
// A boolean, or a number (not 0 is 1).
bool json_get_bool(const cJSON* object, const char* name, uint8_t& out);

// The authentication-mode rule (settings::apply_auth_mode).
void normalize_auth_modes(PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp);

// "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", years 2000-2099, a local
// time that exists; true with the time.
bool parse_device_time(const char* text, std::time_t& out);

struct EditServices {
  // Sets the station's clock: 0, or -1.
  std::function<int(std::time_t when)> set_time;
  // Copies the clock to the hardware clock; the command's exit status.
  std::function<int()> sync_rtc;
};

struct TimeOutcome {
  bool ok = false;
  std::string message;
};

// Why a settings write was refused: the member it names, a code the
// console's page words in its own language, and an English message
// "<field>: <why>". For a value out of range, the range.
struct Refusal {
  std::string field;
  std::string reason;
  std::string message;
  std::optional<int64_t> min;
  std::optional<int64_t> max;
};
// Nothing: the write is staged. Otherwise nothing of it is.
using WriteOutcome = std::optional<Refusal>;

// Who writes: an administrator may change every field; a member not the
// security-relevant ones (the central system's URL, the serial number,
// the modem password, the console's host names).
enum class Writer { Admin, Member };

class GroupWrite;

class ConfigEdit {
 public:
  explicit ConfigEdit(EditServices services = {});

  // Opens the edit when none is open.
  void begin();
  bool active() const;
  // True when an edit is open and differs from its snapshot.
  bool changed() const;
  // Applies and saves what the edit changed; the edit stays open. False
  // when the save failed (nothing changed in the live records).
  bool commit();
  void end();

  // The records the console shows: the working copies while an edit is
  // open, else the live records.
  ConfigSnapshot view() const;

  // The group writers; each opens the edit first. Every member is checked
  // (a text that does not fit, a number out of its range, a value its
  // OCPP key refuses, a member of another JSON type); the first refused
  // member refuses the whole write, which then stages nothing.
  WriteOutcome apply_basic_settings(const cJSON* request, Writer writer);
  WriteOutcome apply_network_settings(const cJSON* request, Writer writer);
  WriteOutcome apply_password_settings(const cJSON* request);
  WriteOutcome apply_ocpp_settings(const cJSON* request);
  WriteOutcome apply_power_management(const cJSON* request);
  // Sets the clock at once and stages the time zone.
  TimeOutcome apply_time_settings(const cJSON* request);

  // Factory values for the whole configuration but the serial number (the
  // display passwords get their factory values too), saved; drops the
  // edit. 0, or -1 with the live records and the edit as they were.
  int factory_defaults_restore();

 private:
  void begin_locked();
  // Runs `fields` on a write of the working copies; stages it when no
  // member was refused.
  WriteOutcome stage(const cJSON* request, Writer writer, const std::function<void(GroupWrite&)>& fields);

  EditServices services_;
  mutable std::mutex mutex_;
  bool active_ = false;
  ConfigSnapshot orig_;
  ConfigSnapshot work_;
};

}  // namespace web
