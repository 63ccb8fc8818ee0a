// The station's 53 OCPP configuration keys: one table row per key, with
// the rule its value follows, read and written through the station's
// configuration (storage/configuration.h), where each key's value is a
// field of DEFAULT_CONFIG or, for five keys, of ParameterConf.
//
// Every write validates, applies and saves in one step
// (change_configuration): a value is "Accepted" only once it is in
// Storage.db and seen by every reader; a refused value (one that does not
// fit its field whole included: a value is never cut) or a failed save
// (Storage.db busy past its time-out, unwritable) is "Rejected" and the
// old value stays; a key that is not in the table is "NotSupported".
//
// Rules beyond each key's type and range:
// - Cst_BackendUrl: a "ws://" or "wss://" URL with a host, under 100
//   characters with the "/" appended when it lacks one; never from
//   "wss://" to "ws://" when the central system asks. Its changes and
//   Cst_ChargeBoxId's are logged at NOTICE.
// - Cst_ChargeBoxId: at most 29 characters that need no escaping in a URL
//   path (letters, digits, "-", ".", "_", "~").
// - StopTransactionOnEVSideDisconnect, UnlockConnectorOnEVSideDisconnect,
//   BlinkRepeat (0..100) and MinimumStatusDuration (0..3600 s): read-write
//   as OCPP 1.6 has them, set by the station's operator (display, web
//   console); a change from the central system is refused.
// - PredefinedCardID: the idTag of free mode and of the power-loss resume;
//   an identifier shared by the stations that keep its default, not a
//   secret (set one per station to tell them apart). At most 20
//   characters, as an OCPP idTag.
//
// Every function here may be called from any thread at once (the session,
// the web console's worker, the display's admin menu).
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/json_ptr.h"
#include "storage/config_records.h"

// Who asks for a change: the central system (ChangeConfiguration) or
// someone at the station (the web console, the display's admin menu).
enum class ConfigSource { CentralSystem, Station };

// What the keys need of modules above them: whether a ConnectorPhaseRotation
// text is valid (the charging control's parser, checking only). The app
// wires it at start-up (src/app/wiring.cpp).
struct ConfigKeySeams {
  std::function<bool(const char* rotation)> phase_rotation_valid;
};
void wire_config_keys(ConfigKeySeams seams);

// Sets one key: "Accepted", "Rejected" or "NotSupported" (see above). The
// value is taken as it is (no unescaping). This is the one function the web
// console and the display call for an OCPP key.
std::string ocpp_config_set(std::string_view key, std::string_view value, ConfigSource source);

// Checks one key's value by the same rule and sets it in `records`
// without saving: for settings staged on a copy and saved later as one
// change (the web console's edit). False, records unchanged, for a value
// the key refuses or a key no request may write.
bool ocpp_config_stage(std::string_view key, std::string_view value, ConfigSource source, ConfigRecords& records);

// The key's current value as GetConfiguration reports it (booleans "true"
// or "false", numbers in decimal, texts as stored); none for a key that is
// not in the table. A whole copy, never shared with another reader.
std::optional<std::string> ocpp_config_get(std::string_view key);

// True for a key of the table that no request may write.
bool ocpp_config_read_only(std::string_view key);

// One ChangeConfiguration payload {"key","value"} (exact member names, both
// texts): "&amp;", "&lt;", "&gt;" are unescaped in the value, then
// ocpp_config_set. "Rejected" for anything else.
std::string processConfigItem(const cJSON* payload, ConfigSource source = ConfigSource::CentralSystem);

// The GetConfiguration answer {"configurationKey":[{"key","value",
// "readonly"}...],"unknownKey":[...]} for the payload's "key" array (every
// key, in table order, when it is missing or empty; elements that are not
// texts are skipped). nullptr when memory runs out.
JsonPtr processConfigRequest(const cJSON* payload);

// Sets the 32 factory values in `records` without saving, for a restore
// saved with other values as one change; false when one is refused (the
// records are then partly set: drop them).
bool ocpp_config_stage_factory_defaults(ConfigRecords& records);

// Applies the 32 factory values in one change, saved once: 0, or -1 with
// nothing changed.
int restoreOcppConfigurationFactoryDefaults();
