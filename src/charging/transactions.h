// Transactions of each gun: the StartTransaction and StopTransaction of a
// session through the gun's resend list, the gun's part of their answers
// (the answers themselves are handled in ocpp/call_results.h), and the
// gun's order (OrderRecord), reused for every step of the session:
//   1 start (storage queue), 2 transactionId bound (queue, posted by the
//   answer's handler), 5 progress (queue, at most once a minute while
//   charging), 3 stop (queue; also written at once for PowerLoss, Reboot,
//   HardReset and SoftReset), 4 stop answered (queue, as 2).
// A transaction that starts on a reserved connector ends the reservation
// (its StartTransaction carries the reservationId).
// Offline, the messages are not queued; the order keeps what they carry,
// it is left to the session's upload (ocpp/order_upload.h), which reports
// it after the next log-in (one INFO line says so, it is no failure).
// A charge's later CALLs (its MeterValues and StopTransaction) wait on the
// gun's list behind its StartTransaction until the answer gives them the
// transactionId; when that StartTransaction is dropped (its attempts
// spent, or the connection lost) they are dropped with it, the charge
// sends no MeterValues until it has a transactionId, and the session's
// upload reports its start and stop. A charge still running when an answer
// binds it reports its own stop.
//
// A session's transaction ends when its stop is reported: the gun then
// forgets its transactionId and start time, so a late answer or the next
// session never reopens the old order. An answer binds or settles only
// the order it answers, and a charge is bound once: the answer handler
// hands the gun the charge's first transactionId only (ocpp/charge_ids.h).
//
// The gun-side functions run on the gun's thread (gun number 1..2). The
// functions for other threads (session, reset, reboot) hand their work to
// the gun thread as requests (gun_requests.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "charging/gun_context.h"
#include "ocpp/call_result_seams.h"
#include "ocpp/enum_tables.h"
#include "ocpp/ocpp_frame.h"
#include "storage/order_store.h"

// Gun thread ----------------------------------------------------------------

// Opens the transaction as the session flow leaves its first step.
void handle_start_transaction(GunContext& c);
// Closes the gun's transaction with the reason: step 3 and StopTransaction
// (held behind the charge's StartTransaction while no transactionId is
// known; left to the upload when that is not on the gun's list). Nothing
// when the gun has no open transaction.
void try_report_stop_transaction(GunContext& c, StopReason reason);
// True while the connector record holds a transaction (a transactionId or
// a start time).
bool transaction_open(const OCPP_CONNECTOR_STATE& cs);
// Puts a CALL of the gun's charge (its StopTransaction, or a MeterValues
// built while the transaction is open) on the gun's resend list: at once
// when it carries a transactionId, else held behind the charge's
// StartTransaction while that waits for its answer. False when it cannot
// go (the session is not running, the charge's StartTransaction is not on
// the list, the list is full): the frame stays with the caller.
bool queue_charge_message(int gun, OcppFramePtr& frame);
// Step 5 when due (through the storage queue, after the order's earlier
// steps): a transactionId bound, Charging or Suspended*, the last one more
// than 59 s ago.
void store_order_progress_snapshot(int gun);
// The gun's energy register at Available and Preparing entry.
void record_session_start_energy(int gun);
// The step of the gun's order (0 none).
int order_step(int gun);
// The StartTransaction status rule: a refused idTag stops the session.
void ocpp_handle_start_transaction_status(int gun, const char* status);

// The gun's part of the answers to StartTransaction and StopTransaction
// (wired as CallResultSeams::transaction_started and transaction_stopped;
// the answer handlers of call_results.h cache the idTagInfo and post the
// order's step first). From the gun's own list they run at once, on its
// thread; from the station's list (the orders' upload) they are handed to
// the gun thread. 0 when done or handed over.
// Started: when the order is the gun's running session (same idTag and
// start time) the gun binds the transactionId and applies the
// StartTransaction status rule; the gun's order learns the id, and a stop
// that waited for it is reported (from the gun's list; the upload reports
// its own).
int transaction_started(const StartTransactionAnswer& answer, AnswerList from);
// Stopped: the gun's order is settled and the gun forgets the transaction.
int transaction_stopped(const StopTransactionAnswer& answer, AnswerList from);

// The energy register the session started from (the display's session
// energy). Any thread.
uint32_t session_start_energy(int gun);
// A copy of the gun's order record. Gun thread (and tests).
OrderRecord gun_order(int gun);

// Other threads ---------------------------------------------------------------

// Prepares the resume of a charge that a power loss stopped, with the
// given idTag; the gun refuses it (logged) without a plugged EV, with a
// transaction, or outside Available and Preparing. 0 when handed over.
int request_resume_after_power_loss(int gun, const char* idTag);

// A reset: every gun with a transaction stops with the reason (HardReset
// or SoftReset) through SuspendedEVSE and Finishing. Returns once the guns
// took the request (at most about a second), with the number of sessions
// asked now: a session already asked by this reset is not asked again, so
// calling it again asks only the sessions that began meanwhile.
int request_active_transactions_reset_stop(StopReason reason);
// 1 when every gun stopped for a reset has reported its stop and unlocked.
int all_reset_stops_reported();

// Stops every transaction at once before a restart: the offer withdrawn,
// the stop reported (and written to Orders.db), the EV given up to 3 s to
// leave state C, then the contactor opened. Blocks for at most about 5 s.
// 0, or -1 when a gun did not answer.
int stop_all_active_transactions(StopReason reason);

// The station stops with its contactors open (board/contactor.h): each
// gun whose transaction they cut closes its order at once (step 3, reason
// Reboot, written to Orders.db) with the moment they opened and a meter
// reading asked after it, and sends nothing: the next start reports the
// stop with them. Nothing before a stop. Blocks for at most about
// kStopMeterWait + 1 s. 0, or -1 when a gun did not answer.
inline constexpr std::chrono::milliseconds kStopMeterWait{2000};
int close_charges_cut_by_station_stop();

// Tests: both guns' transaction state back to the start.
void reset_transactions();
