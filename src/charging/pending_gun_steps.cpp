// Cycle steps whose modules are not built yet: each does nothing. A module
// that brings a body removes its line.
#include "charging/gun_cycle_steps.h"

void evaluateChargingStrategy(int) {}
void updateSampledValueByConnector(int) {}
void report_clock_aligned_data_interval(int) {}
void report_meter_value_sample_interval(int) {}
void UpdateConnectorAvailabilityStatus(int) {}
void handle_connector_status(int) {}
void update_status_and_notify_if_changed(int) {}
