// The OCPP session (ocpp_handler): on top of the WebSocket transport it
// logs the station in with BootNotification, uploads the orders made
// offline, reports each gun's status and then, every 100 ms, dispatches the
// central system's messages, forwards the guns' texts, resends the
// station's unanswered CALLs and sends Heartbeat.
//
// States (session_state.h): 0 and 1 what a lost connection left (below);
// 2 BootNotification; 3 and 4 the log-in's first round of the orders'
// upload (order_upload.h): the StartTransactions, then the
// StopTransactions of the orders due, each once; 5 one StatusNotification
// per gun; 6 running, where every order left goes at its own time. Every
// CALL received gets one answer on its connection: before state 6 it is
// served once the log-in is accepted or pending and refused with a
// CALLERROR "SecurityError" until then, each logged as answered outside
// the running session. Every answer, the session's, a gun's or the OCPP
// writer's, carries the number of the connection its CALL came on, and the
// transport drops one whose connection has ended (websocket_queue.h): a
// late answer never goes on a later connection. A CALL that a lost
// connection left unread is dropped (its central system can get no
// answer); its answers are still taken. The guns' answers and triggered
// StatusNotifications are forwarded in every state; a gun's own messages
// wait for state 6, and those queued before the status report are dropped
// by it. Until the log-in is accepted (also while it is pending) the
// station sends none of its own CALLs but the BootNotification and the
// messages a TriggerMessage asked for: a Heartbeat on the host list, one
// rule (goes_before_login, session.cpp), and a StatusNotification on its
// gun's queue (GunTexts::Asked, gun_channel.h), so it never goes ahead of
// a status the gun queued before it, nor after a later one. The station's
// other CALLs wait on the host list for state 3, the guns' own for state
// 6, and the transport refuses a CALL sent as a Message in state 2. A
// triggered message an earlier log-in left unsent is dropped when the
// next begins. What the transport had not sent when a connection ended
// goes with it.
//
// The transfers' statuses (FirmwareStatusNotification,
// DiagnosticsStatusNotification) are kept on the host list until the
// central system answers them, the latest of each kind only: one reported
// while logged in goes at once, one reported before (offline, logging in)
// or left unanswered goes after the next accepted BootNotification, once
// in each log-in. The "Installed" of a board image a restart took into use
// is one of them; its answer drops the UPdate_log marker.
//
// Until state 6 every answer received goes to the host resend list.
// Running, an answer whose id ends in a gun digit goes to that gun when
// the gun's resend list holds its CALL; the others go to the host resend
// list, or are taken as the late answer of a CALL whose answer may still
// come (order_upload.h), or are dropped. A received text is taken only
// while its answer has room (the send queue, the OCPP writer's queue);
// until then it waits, and the connection stops reading once the receive
// queue is full (websocket_queue.h).
//
// The session thread runs the OCPP writer (station_work.h) for the
// handlers' work that waits on a file.
//
// Intervals (resends, Heartbeat, BootNotification retries, the 1 s pauses
// after states 3 and 4, the upload's times) run on the session's monotonic
// clock, which tests replace to run in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ocpp/ocpp_frame.h"
#include "ocpp/resend_list.h"
#include "ocpp/session_seams.h"

inline constexpr uint32_t kSessionCycleMs = 100;
// The longest wait of the session thread while it is disconnected, or
// running with nothing due; work wakes it at once (session_wakeup).
inline constexpr uint32_t kSessionIdleMs = 1000;
// Heartbeat interval used while HeartbeatInterval is 0.
inline constexpr uint32_t kHeartbeatFallbackSeconds = 1800;
// Retry interval used while TransactionMessageRetryInterval is 0.
inline constexpr uint16_t kDefaultTransactionRetrySeconds = 30;
// Retry interval of the card and free-mode Authorize.
inline constexpr uint16_t kHostAuthorizeRetrySeconds = 5;
// HeartbeatInterval and BootNotification intervals are taken within 0..86400.
inline constexpr int64_t kMaxIntervalSeconds = 86400;
inline constexpr int kResumeGunRecords = 8;
// The longest the log-in's upload waits for the order steps posted before
// it to reach Orders.db before it reads the orders to report.
inline constexpr uint32_t kOrderStepsWaitSeconds = 10;

// The session's monotonic clock (ResendClock::now unless a test installs
// another; nullptr restores it).
using SessionClock = ResendClock::time_point (*)();
void set_session_clock(SessionClock clock);
ResendClock::time_point session_now();

// The modules the session calls are wired as SessionSeams (session_seams.h).

// The answer to a CALL the station has no handler for: a CALLERROR
// "NotImplemented", so the central system never waits for nothing.
void answer_call_not_implemented(const ocpp_frame& call);

// Everything below runs on the session thread, except add_ocpp_resend_msg
// (any thread) and the resume flags (atomic).

// The session thread (ocpp_handler): ocpp_session_start unless the start-up
// ran it already, starts the OCPP writer, then a pass every kSessionCycleMs
// until the task is asked to stop, then stops the writer once its work is
// done.
void ocpp_handler(void* argument);

// Start of the session: creates the host resend list (empty), clears the
// session's and the resume records and closes the orders a restart left
// open. The start-up runs it before any gun thread starts, so no order of
// this run is closed.
void ocpp_session_start();
// One pass of the loop. A pass that takes a received text waits up to
// waitMs for one; a pass with nothing to take sleeps waitMs; either wait
// ends early when the session has work (session_wakeup). Tests call it
// with 0 in virtual time.
void ocpp_session_pass(uint32_t waitMs);

// The wait of the session thread's next pass: logging in, until its
// BootNotification is sent or resent or the next one is due after a
// refusal; the 100 ms cycle while it uploads orders and reports status;
// running, until the host resend list or the Heartbeat is next due (0
// while a gun's text waits and the send queue has room). At most
// kSessionIdleMs, as while disconnected; a received text ends the wait.
uint32_t session_wait_ms();

// The station's serial number as BootNotification reports it:
// chargePointSerialNumber, else the first 16 characters of Sn. Any thread.
std::string charge_point_serial_number();

// The host resend list; nullptr until the session thread has started.
ocpp_resend_list* host_resend_list();

// Appends a CALL to the host resend list (attempts 0, sent on the next
// pass). 0, or -1 when there is no frame, no list (the frame is released)
// or no memory. Any thread.
int add_ocpp_resend_msg(OcppFramePtr frame, uint16_t retryInterval, uint8_t limit);
// A message a TriggerMessage asked for (a Heartbeat), on the host list as
// add_ocpp_resend_msg puts it (one attempt): it goes in the session's next
// pass, before the log-in is accepted too. Any thread.
int add_triggered_message(OcppFramePtr frame);
// A transfer's status (FirmwareStatusNotification or
// DiagnosticsStatusNotification): kept on the host list in place of the
// earlier one of its kind until the central system answers it; sent at
// once while the log-in is accepted, else after the next accepted
// BootNotification (one INFO line). Before the session has started (OCPP
// off) it is only sent, if it can be. Any thread.
void report_transfer_status(OcppFramePtr frame);
// Sends the due CALLs of the list and drops those past their limit. Until
// the log-in is accepted (state below 3) only the BootNotification and the
// triggered messages go, the other CALLs wait; after, a transfer's status
// sent in this log-in waits for its answer or the next log-in.
void process_ocpp_resend_list_by_host(ocpp_resend_list* list);
// Matches an answer to its CALL, runs the CALL's answer handler and drops
// the node (a transfer's status is settled by any answer). 0 when matched,
// -1 otherwise.
int remove_ocpp_resend_msg(ocpp_resend_list* list, const ocpp_frame* answer);
// Sends Heartbeat on the first call and then every HeartbeatInterval
// seconds (kHeartbeatFallbackSeconds while it is 0).
void send_heartbeat();
// TriggerMessage, on the session thread: a BootNotification queued on the
// host list now (its answer sets the clock and the Heartbeat interval as
// at the log-in, and changes no state), and a triggered Heartbeat, from
// which the periodic one counts; both go out after the trigger's answer in
// the same pass, while the log-in is pending too.
void trigger_boot_notification();
void trigger_heartbeat();

// TransactionMessageRetryInterval for the station's tracked CALLs
// (kDefaultTransactionRetrySeconds when 0, at most 65535).
uint16_t transaction_retry_interval();
// When the BootNotification answer refused the log-in: the delay before
// the next BootNotification and why, which the session logs in its one
// line about the refusal (the answer handler).
void set_boot_retry_delay(uint32_t seconds, std::string why);
// Whether the last BootNotification answer was "Pending": the central
// system may then ask the station for information or change its
// configuration before it accepts the log-in (the answer handler).
void set_boot_pending(bool pending);

// The upload reports a stop with a reboot reason: the gun's charge may
// resume once the log-in's upload is done.
void note_reboot_order(int gun);
// True while the gun runs this charge (Charging, SuspendedEVSE or
// SuspendedEV): the same transactionId, and the same start time where both
// are known (a central system may hand an id out again): its stop is not
// reported.
bool gun_runs_charge(int gun, int32_t transactionId, const std::string& startTime);

// Resume after power loss.
int is_reboot_stop_reason(int stopReason);  // 1 for HardReset, Reboot and SoftReset
void mark_reboot_resume_pending(int gun);   // guns 1..8
void clear_reboot_resume_pending();
int has_reboot_resume_pending();
