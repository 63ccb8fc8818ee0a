// The steps of a gun's 100 ms cycle that the gun's control modules bring.
// charge_point_thread calls them in this order, each with the gun number
// (1-based), between its received-text and resend steps; each is defined
// by the module that owns it (pending_gun_steps.cpp holds empty bodies for
// those not built yet: a module that brings a body removes its line there).
//
// The cycle order is fixed: entry detection in the status steps depends on
// it. Time-driven steps read the cycle's monotonic time with
// gun_cycle_now(gun) (charge_point.h), so they run in virtual time in
// tests; tick counts count cycles.
#pragma once

// Charging-profile evaluation (first in the cycle).
void evaluateChargingStrategy(int gun);
// Meter sample, current control and order progress snapshot.
void updateSampledValueByConnector(int gun);
// MeterValues: clock-aligned, then sampled.
void report_clock_aligned_data_interval(int gun);
void report_meter_value_sample_interval(int gun);
// Connector status decision.
void UpdateConnectorAvailabilityStatus(int gun);
// Status actions and the charging flow.
void handle_connector_status(int gun);
// StatusNotification when the status or error code changed.
void update_status_and_notify_if_changed(int gun);
