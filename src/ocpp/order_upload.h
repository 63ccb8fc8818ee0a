// The orders the station reports from Orders.db: the upload's messages
// (the StartTransaction and StopTransaction of a stored order, on the
// session's host list), the orders left to the upload while the
// connection stays up and the rounds that report them, and the answers
// that arrive after their CALL was dropped.
//
// While the session runs, an order is left to the upload when a gun drops
// its StartTransaction or StopTransaction after their attempts, when a gun
// stops a charge that has no transactionId and no StartTransaction on its
// list, and when the upload after the log-in gives an order up for this
// connection. The first round runs TransactionMessageRetryInterval times
// (TransactionMessageAttempts + 1) after an order is left; a round sends,
// one at a time and in the order they were left, the StartTransaction of
// each order left without a transactionId and then, once it has one, its
// StopTransaction when its stop was left too, each once. The session
// thread reads Orders.db for each (the log-in's upload does too). An order whose messages were
// answered drops out; while orders remain the next round waits twice the
// last wait, at most kUploadRoundWaitLimit. A charge still running is bound
// to the answer's transactionId (call_results.h) and reports its own stop.
// A new connection forgets the orders left: its log-in's upload finds them
// in Orders.db. While Orders.db refuses order steps (storage_queue.h) a
// round due waits its wait again.
//
// A gun's StartTransaction or StopTransaction dropped after its attempts,
// and an upload message that got no answer, is kept (the last kLateCalls)
// until the next connection: an answer that still arrives is taken as if
// it came in time (one INFO line), unless the charge got an answer
// otherwise meanwhile.
//
// A CALLERROR answering an upload message is a refusal: one WARN line
// naming the charge (the log-in's upload sends that order again after
// TransactionMessageRetryInterval at the earliest, session.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ocpp/ocpp_frame.h"
#include "ocpp/resend_list.h"
#include "storage/order_store.h"

inline constexpr size_t kLateCalls = 8;
// Orders left to the upload held in memory at most; further ones wait in
// Orders.db for the next log-in (logged at most once a minute).
inline constexpr size_t kUploadOrdersKept = 64;
inline constexpr std::chrono::seconds kUploadRoundWaitLimit{3600};

// What of an order is left to the upload.
enum UploadPart : uint8_t {
  kUploadStart = 1,  // its StartTransaction (nothing once it has a transactionId)
  kUploadStop = 2,   // its StopTransaction, once it has a transactionId and its stop is stored
};

// Any thread ---------------------------------------------------------------------

// Leaves the order's parts to the upload; joins what was left of it
// already. The caller leaves an order only while the session runs.
void leave_order_to_upload(const OrderKey& key, uint8_t parts);

// A gun's StartTransaction or StopTransaction dropped after its attempts
// while the session runs: its order is left to the upload (the start, with
// its stop when `withStop`; or the stop) and the CALL kept for a late
// answer. Any other CALL is released.
void leave_dropped_call_to_upload(int gun, OcppFramePtr call, bool withStop);

// The order a StartTransaction (gun digit, idTag, timestamp, meterStart)
// or StopTransaction (gun digit, idTag, transactionId) reports; nullopt
// for another CALL or one without those members.
std::optional<OrderKey> order_key_of(const ocpp_frame& call);

// Session thread ---------------------------------------------------------------

// The session's start: nothing left, no late call kept.
void order_upload_start();
// A new connection's log-in begins: the orders left, the round and the
// late calls are forgotten.
void order_upload_connection_begins();

// The upload's messages on the host list (TransactionMessageRetryInterval,
// sent once), with one INFO line naming the charge; the message id, or
// nullopt when it could not be queued.
std::optional<std::string> queue_upload_start(int gun, uint32_t meterStart, const char* idTag,
                                              const char* startTime);
std::optional<std::string> queue_upload_stop(int gun, uint32_t orderNum, uint32_t meterEnd, const char* idTag,
                                             const char* endTime, int stopReason);

// True for a StartTransaction or StopTransaction on the host list: an
// upload message.
bool is_upload_message(const ocpp_frame& sent);
// The answer matched an upload message (taken off the host list). A
// CALLERROR is a refusal (logged); a CALLRESULT goes to its answer handler
// unless a late answer bound its charge meanwhile. Late calls of the same
// charge are forgotten.
void upload_message_answered(const ocpp_frame& sent, const ocpp_frame& answer);
// An upload message got no answer within its interval (the host list
// drops it): logged, and kept for a late answer.
void upload_message_unanswered(OcppFramePtr sent);

// An answer no list holds: when it answers a late call, it is taken (true).
bool take_late_answer(const ocpp_frame& answer);

// One running pass: takes the orders left, starts a round when due, and
// sends the round's next message once the last one is answered or dropped
// and `stepsWritten()` says the answers' order steps are in Orders.db.
void run_order_upload(const std::function<bool()>& stepsWritten);
// When the running session has upload work next: the next cycle while a
// round goes on with no message in flight (a message in flight is due as
// the host list's node), the next round's time while orders are left, now
// when orders were left since the last pass; nullopt none.
std::optional<ResendClock::time_point> order_upload_due();
// Orders left to the upload and held in memory (tests).
size_t orders_left_to_upload();
