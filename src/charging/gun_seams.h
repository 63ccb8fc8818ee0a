// What a gun's thread calls in the modules that bring the gun's control:
// the steps of its 100 ms cycle, its request table and its reply table.
// The app wires every member at start-up (src/app/wiring.cpp): the real
// module's function where it exists, a stand-in where not. A module that
// brings a step wires its own function there and deletes the stand-in.
//
// Every member runs on the gun thread with the gun number (1-based), so it
// may use the gun's own record (gun_state.h). Time-driven steps read the
// cycle's monotonic time with gun_cycle_now(gun) (charge_point.h), so they
// run in virtual time in tests; tick counts count cycles.
#pragma once

#include <functional>

#include "ocpp/ocpp_frame.h"

struct GunSeams {
  // The cycle steps, called in this order after the gun's requests
  // (post_gun_request) and one received text; the order is fixed: entry
  // detection in the status steps depends on it.
  // Charging-profile evaluation.
  std::function<void(int gun)> evaluateChargingStrategy;
  // Meter sample, current control and order progress snapshot.
  std::function<void(int gun)> updateSampledValueByConnector;
  // MeterValues: clock-aligned, then sampled.
  std::function<void(int gun)> report_clock_aligned_data_interval;
  std::function<void(int gun)> report_meter_value_sample_interval;
  // Connector status decision.
  std::function<void(int gun)> UpdateConnectorAvailabilityStatus;
  // Status actions and the charging flow.
  std::function<void(int gun)> handle_connector_status;
  // StatusNotification when the status or error code changed.
  std::function<void(int gun)> update_status_and_notify_if_changed;

  // The gun's request table: a CALL forwarded to the gun (valid gun,
  // non-empty action), answered through the gun's send queue. An action
  // without a handler is answered by answer_gun_call_not_implemented.
  std::function<void(int gun, const ocpp_frame& call)> handle_gun_call;
  // The gun's reply table: the answer matched to a CALL of the gun's
  // resend list (a CALLERROR carries no payload). The handler's result,
  // -1 when the sent CALL's action has none.
  std::function<int(int gun, const ocpp_frame& sent, const ocpp_frame& answer)>
      sendDataTransferReplyByGun;
};

// Start-up, before the gun threads run (tests: between runs).
void wire_gun(GunSeams seams);
