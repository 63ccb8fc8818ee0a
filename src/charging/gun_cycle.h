// One cycle of a gun's control: its steps called directly, in this order
// (entry detection in the status steps depends on it):
//   apply_gun_requests                    requests other threads posted (gun_requests.h)
//   evaluateChargingStrategy              charging-profile limits (profile_evaluation.h)
//   handle_single_gun_recv_message        one received text: a CALL or an answer
//   updateSampledValueByConnector         settings, meter sample, current control,
//                                         order progress (gun_control.h)
//   report_clock_aligned_data_interval    MeterValues, clock-aligned (meter_values.h)
//   report_meter_value_sample_interval    MeterValues, sampled
//   UpdateConnectorAvailabilityStatus     the status decision (gun_control.h)
//   handle_connector_status               status actions and the charging flow
//   update_status_and_notify_if_changed   StatusNotification on a change
//   process_ocpp_resend_list_by_gun       the resend pass (charge_point.h)
//   publish_gun_state                     the gun's record for other threads (gun_state.h)
// The thread that runs it every kGunCyclePeriod is gun_thread.h.
//
// Gun thread. Gun numbers are 1-based.
#pragma once

#include "charging/gun_clock.h"
#include "ocpp/ocpp_frame.h"

// One cycle of the gun at monotonic time `now` (a gun out of range: none).
void run_charge_point_cycle(int gun, GunCycleClock::time_point now);

// Takes and handles at most one message of the gun's recv_queue (read by
// the session; logged "gun %d received message: ..."): a CALL goes to
// handle_gun_command (gun_commands.h), a CALLRESULT or CALLERROR to
// handle_gun_answer (charge_point.h) at the cycle's time.
void handle_single_gun_recv_message(int gun);
