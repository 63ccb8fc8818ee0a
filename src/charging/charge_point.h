// The gun thread: one per gun, owning the gun's OCPP traffic and running
// its whole control in a fixed 100 ms cycle, and the gun's resend list of
// transaction CALLs (StartTransaction, StopTransaction and the Authorize
// of a remote start).
//
// Cycle order: the requests other threads posted (gun_requests.h), the
// charging-profile evaluation, one received text, the meter sample and
// current control, MeterValues, the status decision, the status actions,
// StatusNotification (the steps the gun's control modules bring, wired as
// GunSeams, gun_seams.h), then the resend pass; the cycle ends by
// publishing the gun's record (gun_state.h). The cycle keeps its cadence
// without drift; all tick counts of the gun control count cycles.
//
// Gun numbers are 1-based and checked against the configured gun count
// (at most two).
#pragma once

#include <chrono>
#include <cstdint>

#include "charging/gun_clock.h"
#include "ocpp/gun_channel.h"
#include "ocpp/ocpp_frame.h"

inline constexpr std::chrono::milliseconds kGunCyclePeriod{100};

// The thread body on the real clock.
void charge_point_thread(ocpp_gun_channel* channel);
// The same as a task entry (xTaskCreate); the argument is the channel.
void charge_point_task(void* channel);
// The thread body on a given clock (tests drive it in virtual time). Runs
// until the calling task is asked to stop.
void run_charge_point_thread(ocpp_gun_channel* channel, GunCycleClock& clock);

// One cycle of the gun at monotonic time `now`.
void run_charge_point_cycle(int gun, GunCycleClock::time_point now);

// The monotonic time of the gun's current cycle (the clock's time when
// the cycle began), for time-driven steps; the steady clock's now before
// the gun's first cycle or for a gun out of range.
GunCycleClock::time_point gun_cycle_now(int gun);
// Cycles the gun has run since the process started.
uint64_t gun_cycle_count(int gun);

// Results of add_ocpp_resend_node_by_gun.
enum : int {
  GUN_RESEND_ADDED = 0,
  GUN_RESEND_REFUSED = -1,  // gun out of range, or the session is not running (state 6)
  GUN_RESEND_NO_FRAME = -2,
  GUN_RESEND_NO_LIST = -3,
  GUN_RESEND_NO_MEMORY = -4,
};

// Appends the CALL at the tail of the gun's resend list, to be sent by the
// resend pass at the end of the current cycle, then every
// TransactionMessageRetryInterval seconds, at most TransactionMessageAttempts
// times (at least once), until its answer arrives. Takes the frame on
// success; on every refusal the frame stays with the caller.
int add_ocpp_resend_node_by_gun(int gun, OcppFramePtr& frame);

// 1 when the gun's list holds a StopTransaction, else 0. Any thread.
int has_pending_stop_transaction(int gun);

// Hands a CALL addressed to the gun to the gun's request table
// (GunSeams::handle_gun_call). No frame or an empty action: "Gun %d
// received invalid frame or empty action" (WARN), no answer. Gun out of
// range: "Received invalid gun id: %d", no answer.
void handle_gun_command(int gun, const ocpp_frame* frame);

// The answer to a CALL whose action the gun has no handler for: "Gun %d
// received unknown command: %s" and a CALLERROR "NotImplemented" through
// the gun's send queue, so the central system never waits for nothing.
void answer_gun_call_not_implemented(int gun, const ocpp_frame& call);

// Takes and handles at most one message of the gun's recv_queue (read by
// the session; logged "gun %d received message: ..."): a CALL goes to
// handle_gun_command, a CALLRESULT or CALLERROR to the gun's reply table
// (GunSeams::sendDataTransferReplyByGun) with the sent CALL of the list
// node with the same messageID (none: dropped).
void handle_single_gun_recv_message(int gun);

// One resend pass over the gun's list at monotonic time `now`. Without a
// running session the StartTransaction and StopTransaction leave the list
// first: their orders wait in Orders.db for the upload after the log-in.
void process_ocpp_resend_list_by_gun(int gun, GunCycleClock::time_point now);

// Logs "gun %d %s: code=%d action=%s messageId=%s connectorId=%d len=%zu".
void log_ocpp_message_summary_by_gun(int level, int gun, const char* label, const char* text);
