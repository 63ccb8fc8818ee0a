// Where a gun's session meets the modules around the charging control.
#pragma once

#include <functional>

#include "ocpp/enum_tables.h"

// The moments of a session where other modules act: transactions, the
// authorization of free mode and of a power-loss resume, the display. The
// app wires every member at start-up (wire_charging, gun_control.h): the
// real module's function, or a named stand-in for a module not built yet;
// the control calls them without testing them.
struct ChargingSeams {
  // The session flow left its first step: open the transaction
  // (StartTransaction, order step 1). Gun number.
  std::function<void(int gun)> handle_start_transaction;
  // The session ended (Finishing or Faulted entry, or the delayed remote
  // stop at unplug): close and report the transaction with the reason.
  std::function<void(int gun, StopReason reason)> try_report_stop_transaction;
  // The display's admin menu is open (free-mode starts are held).
  std::function<bool()> admin_session_active;
};
