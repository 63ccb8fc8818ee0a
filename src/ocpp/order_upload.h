// The upload of what the central system has not taken: the StartTransaction
// of each order of Orders.db without a transactionId, the StopTransaction of
// each finished order not settled, and a StopTransaction of no energy for
// each extra transactionId (charge_ids.h). One mechanism, on the session
// thread, from the log-in on; nothing of it waits on a file there.
//
// - Each connection's log-in reads Orders.db once (orders_to_upload, on the
//   OCPP writer, once the order steps posted before are written, or
//   kOrderStepsWaitSeconds after the log-in) and makes every order due: the
//   log-in's upload is only the first round. States 3 and 4 send the
//   StartTransactions and then the StopTransactions of the orders due, one
//   at a time and oldest first (the earliest start, the earliest end); once
//   none is due the session goes on, and
//   while it runs every order goes at its own time, one message at a time.
//   While Orders.db refuses order steps the log-in reads nothing (logged):
//   the orders in memory go, the others wait for the next log-in.
// - The guns leave orders to the upload at any time: a StartTransaction or
//   StopTransaction a gun could not put on its list (the session not
//   running, a stop without a transactionId or StartTransaction), one it
//   dropped after its attempts (its CALL kept for a late answer), and an
//   extra transactionId to close. An order left without having been tried
//   is due at once; one dropped after its attempts goes on as below.
// - Every order has its own attempts and next time. A message refused (a
//   CALLERROR) or left unanswered for TransactionMessageRetryInterval is a
//   failed attempt (one WARN line): the order goes again after the retry
//   interval, and once TransactionMessageAttempts have failed after twice
//   the last wait, at most kUploadWaitLimit, while the others go on.
//   A StartTransaction answered Accepted without a usable transactionId
//   (0, or outside OCPP's signed 32-bit integer) is a failed attempt too.
//   One answered with an idTagInfo other than Accepted is an answer: with
//   a usable id it binds as any other; without one its charge was refused
//   and has no transaction, so its order is settled (call_results.h) and
//   nothing of it goes again.
// - One connector's messages go in the order they arose: a charge's
//   StartTransaction waits while an earlier charge of its connector has
//   anything left to send, here or (upload_holds_charge_before) on the
//   gun's list, and its attempts last; the other connector goes on. Once
//   an order's message has failed TransactionMessageAttempts times it
//   holds back nothing more, and still goes at its times. A new
//   connection, or a restart, gives it its attempts afresh.
// - A stop whose charge its gun seems to run waits (the gun's record may
//   be a cycle old); a gun that does run it settles it with its own stop
//   (note_stop_answered). An answered stop settles its charge by the gun,
//   the charge's start where known, the transactionId and the end,
//   whatever idTag it carries; it is remembered so, never by the file's
//   transactionId, and not sent again while the file does not show it
//   settled yet. An id a central system hands out again (after its own
//   restart) names another charge: charges are told apart by their start.
// - A charge's StartTransaction goes before its StopTransaction, which
//   carries the transactionId the charge is bound to (charge_ids.h); a
//   charge bound meanwhile (a late answer, its gun) is not started again.
//   A charge still running is bound to the answer and its gun reports its
//   own stop.
// - CALLs whose answer may still come are kept (the last kLateCalls) until
//   the next connection: StartTransactions and StopTransactions dropped
//   after their attempts, and every StartTransaction answered (a central
//   system may answer a resend too). Their answer is taken as if it came in
//   time: a transactionId binds its charge, or, for a charge bound to
//   another, is closed; each is one log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ocpp/ocpp_frame.h"
#include "ocpp/resend_list.h"
#include "storage/order_store.h"

inline constexpr size_t kLateCalls = 16;
// Orders left and not yet taken by the session at most; further ones wait
// in Orders.db for the next log-in (logged at most once a minute).
inline constexpr size_t kUploadOrdersKept = 64;
inline constexpr std::chrono::seconds kUploadWaitLimit{3600};

// Any thread ---------------------------------------------------------------------

// A StartTransaction of the order (its key; no transactionId) or, with
// `withStop`, its StopTransaction too (the record's stop data; with the
// record's orderNum once known) that its gun could not send: due at once.
void leave_order_to_upload(const OrderRecord& order, bool withStop);

// A gun's StartTransaction or StopTransaction dropped after its attempts
// (`sinceLastSend`: how long ago its gun last sent it) or when the
// connection went (nullopt): its order (`order`, the key its gun gave the
// CALL; gunNum 0: read from the CALL) is left to the upload, the
// StartTransaction with the charge's StopTransaction held behind it
// (`heldStop`, may be null), and the CALL kept for a late answer. Any
// other CALL is released. One dropped after its attempts goes on at the
// times the upload would have given it, twice the retry interval after
// the gun's last send, then twice the last wait, and holds back no later
// charge of its connector.
void leave_dropped_call_to_upload(int gun, OcppFramePtr call, const OrderKey& order, OcppFramePtr heldStop,
                                  std::optional<ResendClock::duration> sinceLastSend);

// One connector's transaction messages go in the order they arose: true
// while the upload holds a charge of the gun that began before
// `startTime` (or a stop known by its transactionId only) whose attempts
// last; the gun's list, and the upload itself, then hold the
// StartTransaction back.
bool upload_holds_charge_before(int gun, const std::string& startTime);

// A StopTransaction answered from a gun's list, of the charge `charge`
// (its gun, start where known and transactionId as orderNum): the upload
// forgets the orders of that charge with that end, and a stop that waited
// while the gun ran the charge.
void note_stop_answered(const OrderKey& charge, const std::string& endTime);

// A StartTransaction its gun's list matched to its answer: kept for a
// further answer to the same CALL.
void keep_answered_start(int gun, OcppFramePtr call);

// The central system handed out `extraId` for a charge bound to another
// id: it is kept in Orders.db (step 6) and closed with a StopTransaction
// of no energy (meterStop the charge's meterStart, timestamp its start,
// reason Other), sent as any StopTransaction of the upload.
void close_extra_transaction_id(const OrderKey& charge, int32_t extraId);

// The order a StartTransaction (gun digit, idTag, timestamp, meterStart)
// or StopTransaction (gun digit, idTag, transactionId) reports; nullopt
// for another CALL or one without those members.
std::optional<OrderKey> order_key_of(const ocpp_frame& call);

// Session thread ---------------------------------------------------------------

// The session's start: nothing left, nothing kept, no charge bound.
void order_upload_start();
// A new connection's log-in begins: every order is due again and read
// afresh from Orders.db, the late calls are forgotten and the upload's
// messages of the last connection leave the host list.
void order_upload_connection_begins();

enum class UploadPhase {
  Starts,   // state 3: the StartTransactions due
  Stops,    // state 4: the StopTransactions due
  Running,  // state 6: whatever is due
};
// One pass: takes what was left, reads Orders.db at the log-in, and sends
// the next message due in the phase once none is in flight. False once the
// phase has nothing more to do now (the log-in's read done, no message in
// flight, none due).
bool run_order_upload(UploadPhase phase);

// When the running upload has work next: now while one is due and none in
// flight (a message in flight is due as the host list's node), else the
// next order's time; nullopt none.
std::optional<ResendClock::time_point> order_upload_due();

// The upload's messages on the host list (TransactionMessageRetryInterval,
// sent once): the Part's prints at DEBUG, one INFO line naming the charge;
// the message id, or nullopt when it could not be queued.
std::optional<std::string> report_missing_start_order(int gun, uint32_t meterStart, const char* idTag,
                                                      const char* startTime);
std::optional<std::string> report_unsettled_order(int gun, int32_t orderNum, uint32_t meterEnd, const char* idTag,
                                                  const char* endTime, int stopReason);

// True for a StartTransaction or StopTransaction on the host list: an
// upload message.
bool is_upload_message(const ocpp_frame& sent);
// The answer matched an upload message (taken off the host list): a
// CALLERROR is a failed attempt; a CALLRESULT goes to its answer handler.
void upload_message_answered(const ocpp_frame& sent, const ocpp_frame& answer);
// An upload message got no answer within its interval (the host list
// drops it): a failed attempt, and kept for a late answer.
void upload_message_unanswered(OcppFramePtr sent);

// An answer no list holds: when it answers a kept call, it is taken (true).
bool take_late_answer(const ocpp_frame& answer);

// Orders the upload holds (tests).
size_t orders_left_to_upload();
