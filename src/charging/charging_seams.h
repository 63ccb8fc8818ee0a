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
  // Available and Preparing entry: remember the energy register (gun number).
  std::function<void(int gun)> record_session_start_energy;
  // Every cycle, before current control: the gun's meter sample
  // (OcppMeterSample) from its meter.
  std::function<void(int gun)> update_meter_sample;
  // Every cycle, after current control: the order's progress step while a
  // transaction runs.
  std::function<void(int gun)> store_order_progress_snapshot;
  // The order step of the gun's open order (1 start, 2 transactionId known,
  // ...; 0 none), for the Faulted entry's "a transaction exists".
  std::function<int(int gun)> order_step;
  // The display's admin menu is open (free-mode starts are held).
  std::function<bool()> admin_session_active;
};
