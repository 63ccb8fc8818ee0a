// A gun's OCPP traffic and its cycle clock: the gun's resend list of
// CALLs that wait for their answer (StartTransaction, StopTransaction and
// MeterValues of its charges, the Authorize of a remote start), the
// answers to them, the answer to a CALL the gun has no handler for, and
// the monotonic time and count of the gun's cycles (gun_cycle.h runs the
// cycle, gun_thread.h the thread). The cycle keeps its cadence without
// drift; all tick counts of the gun control count cycles.
//
// Gun numbers are 1-based and checked against the configured gun count
// (at most two).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "charging/gun_clock.h"
#include "ocpp/gun_channel.h"
#include "ocpp/ocpp_frame.h"

inline constexpr std::chrono::milliseconds kGunCyclePeriod{100};

// The gun's cycle begins at monotonic time `now` / has ended (counted).
// Gun thread (run_charge_point_cycle).
void begin_gun_cycle(int gun, GunCycleClock::time_point now);
void end_gun_cycle(int gun);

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
  GUN_RESEND_FULL = -5,  // a MeterValues while kGunListMeterValues wait already
};

// MeterValues a gun's list holds at most (behind a StartTransaction that
// is retried, or for a central system that leaves them unanswered); a
// further one is not sent (logged at most once a minute).
inline constexpr uint32_t kGunListMeterValues = 16;

// Appends the CALL at the tail of the gun's resend list, to be sent by the
// resend pass at the end of the current cycle, and again while it is not
// answered: TransactionMessageRetryInterval seconds times the sends made
// after each, at most TransactionMessageAttempts times (at least once).
// A StartTransaction, StopTransaction or MeterValues is a transaction
// message (resend_list.h): sent in the order added, one at a time, and a
// CALLERROR answering it is a failed attempt. With `waitsFor` the CALL is
// held behind that one (its charge's StartTransaction) until
// release_held_messages gives it the transactionId; `order` is the order
// of the charge it reports (gunNum 0 for none), which names the charge in
// the logs (charge_label, resend_list.h) and goes to the upload with the
// CALL when it is dropped. Takes the frame on success; on every refusal
// the frame stays with the caller.
int add_ocpp_resend_node_by_gun(int gun, OcppFramePtr& frame, const std::string& waitsFor = {},
                                const OrderKey& order = {});

// The charge's StartTransaction `startId` was answered with this
// transactionId: the CALLs held behind it carry it and go in their turn.
// Returns how many. Gun thread.
uint32_t release_held_messages(int gun, const std::string& startId, int32_t transactionId);

// An answer (CALLRESULT or CALLERROR) the session handed to the gun, at the
// gun's cycle time `now`. A CALLERROR to a transaction message is a failed
// attempt: the CALL stays for its next one, logged at WARN, and so is a
// StartTransaction answer that neither names a transaction nor refuses
// the card. Any other answer takes its CALL off the list and runs its
// answer handler (call_results.h); an answered StopTransaction settles its
// order in the upload too (note_stop_answered). CALLs still held behind an
// answered StartTransaction that gave no transactionId are dropped: with
// an ERR line, or at DEBUG when the charge was refused (the handler logged
// the refusal). An answer no CALL waits for is dropped. Gun thread.
void handle_gun_answer(int gun, const ocpp_frame& answer, GunCycleClock::time_point now);

// 1 when the gun's list holds a StopTransaction, else 0. Any thread.
int has_pending_stop_transaction(int gun);

// The answer to a CALL whose action the gun has no handler for: "Gun %d
// received unknown command: %s" and a CALLERROR "NotImplemented" through
// the gun's send queue, so the central system never waits for nothing.
void answer_gun_call_not_implemented(int gun, const ocpp_frame& call);

// One resend pass over the gun's list at monotonic time `now`. Without a
// running session the transaction messages leave the list first: the
// orders of the StartTransaction and StopTransaction are left to the
// session's upload, which reports them after the log-in. A transaction
// message whose attempts are
// spent is dropped with one WARN line naming its charge, and the CALLs held
// behind it with it; its order stays in Orders.db, and a dropped
// StartTransaction or StopTransaction leaves it to the session's upload
// (order_upload.h), which also takes the dropped CALL's late answer, and
// a StartTransaction answered is kept there for a second answer. The
// first send of a StartTransaction or StopTransaction is one INFO line;
// the sends, their texts and the matched answers are traced at DEBUG.
void process_ocpp_resend_list_by_gun(int gun, GunCycleClock::time_point now);

// Logs "gun %d %s: code=%d action=%s messageId=%s connectorId=%d len=%zu".
void log_ocpp_message_summary_by_gun(int level, int gun, const char* label, const char* text);
// The same for a frame read already; " len=%zu" only when `length` is given.
void log_ocpp_frame_summary_by_gun(int level, int gun, const char* label, const ocpp_frame* frame,
                                   std::optional<size_t> length);
