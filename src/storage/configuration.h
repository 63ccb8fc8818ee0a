// The station's configuration: ParameterConf and Ocpp_Client, read as
// snapshots and changed through one function that validates, applies and
// saves.
//
// Reading takes a copy under a plain mutex that is held only for the copy,
// so no reader ever waits on Storage.db:
//   uint8_t netType = parameter_conf_snapshot().NetType;
//   OCPP_CONFIG_STRUCT ocpp = ocpp_client_snapshot().DEFAULT_CONFIG;
//
// Changing: change_configuration hands `edit` a copy of both records; the
// edit checks the new values and sets them (false refuses: nothing
// changes). The fields the edit changed are then written to Storage.db
// (the others keep what it holds), and only when that succeeds do readers
// see them; a save that fails keeps the old values.
//   ConfigChange result = change_configuration([&](ConfigRecords& c) {
//     if (seconds > 86400) return false;
//     c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = seconds;
//     return true;
//   });
// Changes are serialised among themselves (a second change waits for the
// first one's save); readers never wait for them. The edit runs on the
// caller's thread and must not change the configuration itself.
//
// A value that is deliberately not stored (the Heartbeat interval a
// BootNotification answer gives, the connection's URL) is set with
// change_configuration_unsaved: readers see it at once, Storage.db keeps
// what it has. A later change stores it only when that change sets the
// field to another value.
#pragma once

#include <functional>

#include "storage/config_records.h"

// Copies of the current records. Any thread.
ConfigRecords configuration_snapshot();
PARAMETER_STRUCT parameter_conf_snapshot();
OCPP_CLIENT ocpp_client_snapshot();

enum class ConfigChange {
  Saved,     // validated, written to Storage.db and now seen by every reader
  Refused,   // the edit refused the values: nothing changed
  NotSaved,  // Storage.db could not be written (busy for 2 s, unwritable): nothing changed
};

// Validates, applies and saves one change (see above). Any thread; waits
// for a change already in progress, and for Storage.db (up to its 2 s busy
// time-out), but holds no lock that a reader takes while it does.
ConfigChange change_configuration(const std::function<bool(ConfigRecords& records)>& edit);

// Sets values that are not saved. `set` runs while the snapshot lock is
// held: it only assigns fields. A save in progress keeps the values too.
void change_configuration_unsaved(const std::function<void(ConfigRecords& records)>& set);

// Start-up, before any task runs: loads Storage.db into the configuration
// (load_configuration_at_power_on of config_store.h on a copy of the
// current records, which then become the configuration, loaded or not).
// Returns what the load returned.
int load_configuration_at_power_on();
