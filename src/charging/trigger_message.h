// The central system's TriggerMessage and GetCompositeSchedule, answered on
// the session thread (wired as StationHandlerSeams members).
//
// TriggerMessage: "Accepted" and then the message asked for:
// BootNotification and Heartbeat from the session; StatusNotification and
// MeterValues from the gun of the connectorId, or from every gun when there
// is none (or it is 0). BootNotification and Heartbeat go on the host list
// as triggered messages (session.h), a StatusNotification on its gun's
// queue behind the gun's own statuses (gun_channel.h); all of them go while
// the log-in is pending too. A connectorId that names no gun is
// "Rejected", and so is MeterValues when no meter of the guns asked
// answers, or before the session runs (the guns send none until then).
// DiagnosticsStatusNotification and FirmwareStatusNotification answer
// "NotImplemented" until their modules exist.
//
// GetCompositeSchedule: "Rejected": the station computes no composite
// schedule.
#pragma once

#include "ocpp/ocpp_frame.h"

void answer_trigger_message(const ocpp_frame& call);
void answer_get_composite_schedule(const ocpp_frame& call);

// On the gun thread: the gun's StatusNotification (its status now), queued
// as a triggered message (BeforeLogin) on the gun's send queue, so a status
// the gun reports after it follows it. A triggered MeterValues is the meter
// values' own (report_triggered_meter_values, meter_values.h).
void send_triggered_status_notification(int gun);
