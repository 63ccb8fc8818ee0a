// CALLs that wait for their answer, and the resend pass shared by the
// station's list (the session) and each gun's list (the gun threads).
//
// Intervals run on the monotonic clock, so setting the time of day never
// freezes or floods a list. The pass takes the time as an argument, so
// tests drive it in virtual time.
//
// A node's next send waits its retryInterval times the sends made so far
// (30 s after the first, 60 s after the second, ...), counted from its last
// send or from the CALLERROR that answered it: an unanswered CALL and one
// answered with a failure are retried by the same pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/owning_list.h"
#include "ocpp/ocpp_frame.h"
#include "storage/order_store.h"

using ResendClock = std::chrono::steady_clock;

struct ocpp_resend_node {
  uint16_t attempts = 0;       // sends so far
  uint16_t maxAttempts = 0;    // the node is dropped when attempts would exceed it
  uint16_t retryInterval = 0;  // seconds; the wait after n sends is n times it
  // Time of the last send, or of the CALLERROR that answered it; none
  // means "send at the next pass".
  std::optional<ResendClock::time_point> lastSendTime;
  // A transaction message (a gun's StartTransaction, StopTransaction or
  // charge MeterValues): sent one at a time, in list order with the list's
  // other transaction messages, and a CALLERROR answering it is a failed
  // attempt (note_failed_attempt), not its answer.
  bool transactionMessage = false;
  // The last send was answered with a CALLERROR.
  bool failed = false;
  // The messageID of the CALL whose answer this one needs (a charge's
  // StartTransaction, which gives its transactionId); never sent while set.
  std::string waitsFor;
  // Held back by ResendActions::held once already (logged once).
  bool heldBack = false;
  // Asked for by a TriggerMessage (the host list's): it may go before the
  // central system accepts the log-in (session.h).
  bool triggered = false;
  // The charge the CALL reports, as the logs name it; "" none.
  std::string charge;
  // The order a gun's transaction message reports (its row key, and its
  // transactionId once known); gunNum 0 for any other CALL.
  OrderKey order;
  OcppFramePtr frame;  // the CALL; its messageID stays the same for every send
};

using ocpp_resend_list = list_t<ocpp_resend_node>;

// How the logs name a charge: "idTag=*** started <startTime>", the idTag
// masked (log_mask.h), "?" for a missing start time.
std::string charge_label(const char* idTag, const char* startTime);

// A new node for the frame, not yet sent.
std::unique_ptr<ocpp_resend_node> make_resend_node(OcppFramePtr frame, uint16_t retryInterval,
                                                   uint16_t maxAttempts);

// The wait after the node's last send (or failure) before its next send,
// or before it is dropped once its attempts are spent: retryInterval times
// the sends made (at least once).
ResendClock::duration resend_wait(const ocpp_resend_node& node);

// What a resend pass does with each due node.
struct ResendActions {
  // Sends the node's CALL again (the node keeps it).
  std::function<void(ocpp_resend_node&)> send;
  // Reports a node dropped after its last attempt, just before it is freed
  // (its lastSendTime still that of its last send or failure).
  std::function<void(ocpp_resend_node&)> exhausted;
  // Optional, asked of a node that is due: true leaves it as it is for now
  // (no attempt counted); a transaction message held holds the list's later
  // ones with it. It may mark the node (once-only logging).
  std::function<bool(ocpp_resend_node&)> held;
};

// One pass, head first, under the list's lock (the actions must not touch
// the list). A node is due when it was never sent, when resend_wait has
// passed since its last send, or at once when a CALLERROR answered its last
// attempt; a node that waits for another CALL's answer is not, nor is one
// held, nor a transaction message behind an earlier one still on the
// list. Every due node counts an attempt; a node whose attempts exceed
// maxAttempts is dropped, the others are sent. Returns the number dropped.
uint32_t run_resend_pass(ocpp_resend_list& list, ResendClock::time_point now,
                         const ResendActions& actions);

// A CALLERROR answered the transaction message with this messageID at
// `now`: a failed attempt. The node stays on the list for its next attempt
// (resend_wait after now), or is dropped by the next pass once its attempts
// are spent.
struct FailedAttempt {
  std::string action;
  bool counted = false;  // false: the CALL was not awaiting an answer (never sent, or failed already)
  uint16_t attempts = 0;
  uint16_t maxAttempts = 0;
  ResendClock::duration wait{};  // until the next send
};
// What the failure left; nullopt when no transaction message has the id
// (the answer is then handled as any other). A transaction message never
// leaves the list on a CALLERROR.
std::optional<FailedAttempt> note_failed_attempt(ocpp_resend_list& list, const std::string& messageID,
                                                 ResendClock::time_point now);

enum class ResendSearch { FromHead, FromTail };

// Unlinks the node whose CALL has exactly this messageID and hands it
// back; nullptr when none matches.
std::unique_ptr<ocpp_resend_node> take_resend_node(ocpp_resend_list& list,
                                                   const std::string& messageID,
                                                   ResendSearch search = ResendSearch::FromHead);
