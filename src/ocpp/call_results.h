// Answers to the CALLs the station tracks on its resend lists, one handler
// per answer type whichever list sent the CALL: the session's host list
// (BootNotification, the StartTransaction and StopTransaction of the
// orders' upload, the Authorize of the card and free-mode flows) and each
// gun's list (its StartTransaction and StopTransaction, the Authorize of a
// remote start).
//
// The list's answer matching hands the sent CALL and the received answer
// (a CALLERROR arrives without payload) to dispatchOcppCallResult, which
// runs the handler chosen by the sent CALL's action. A handler runs on the
// thread of its list (the session's, or the gun's) and returns 0, or a
// negative value when it refused the answer (logged; nothing changed).
//
// Every idTagInfo an answer carries (Authorize, StartTransaction,
// StopTransaction) goes into the authorization cache while
// AuthorizationCacheEnabled is set. Order steps are handed to the storage
// writer: no handler waits for Orders.db.
#pragma once

#include <cstdint>
#include <optional>

#include "ocpp/call_result_seams.h"
#include "ocpp/ocpp_frame.h"

// The modules the handlers hand on to are wired as CallResultSeams
// (call_result_seams.h).

// Runs the answer handler of the sent CALL's action (exact comparison:
// "Authorize", "BootNotification", "StartTransaction", "StopTransaction");
// any other action has none and gives 0. `from` names the list that held
// the CALL.
int dispatchOcppCallResult(const ocpp_frame& sent, const ocpp_frame& answer,
                           AnswerList from = AnswerList::Station);

// Caches the idTag's idTagInfo, then: from the station's list, stores the
// answer for the waiting card flow; from a gun's, hands its status to the
// gun's remote start.
int sendAuthorizeReply(const ocpp_frame& sent, const ocpp_frame& answer,
                       AnswerList from = AnswerList::Station);

// Accepted with a readable currentTime: sets the station clock (local time,
// fraction and zone ignored), records "hwclock --systohc", moves the session
// from 2 to 3 and takes the answer's interval as HeartbeatInterval when it
// lies within 0..86400 (not saved). Anything else changes nothing and tells
// the session when to send the next BootNotification: after the answer's
// interval for Pending or Rejected (1..86400), else after the transaction
// retry interval.
int sendBootNotificationReply(const ocpp_frame& sent, const ocpp_frame& answer);

// What a StartTransaction answer's payload gives.
enum class StartAnswerKind {
  Transaction,  // a usable transactionId (its idTagInfo may still refuse the card)
  Refusal,      // no usable id, and an idTagInfo status other than Accepted
  Unusable,     // neither: a failed attempt of its CALL
};

// The transactionId of a StartTransaction answer's payload when it names a
// transaction: an integer of OCPP's signed 32-bit range other than 0.
std::optional<int32_t> usable_transaction_id(const cJSON* answerPayload);
// The answer's kind. A refusal is an answer: it ends its CALL's attempts
// whatever its transactionId; only an Unusable one is a failed attempt.
StartAnswerKind start_answer_kind(const cJSON* answerPayload);

// What a StartTransaction answer did.
enum class StartAnswer {
  Bound,     // the charge's id now
  Again,     // the charge has this outcome already: nothing more (DEBUG)
  Extra,     // the charge has another id, or was refused: this one is closed (one WARN line)
  Refused,   // the charge was refused without a transaction: settled (one WARN line)
  Unusable,  // no usable answer (logged): a failed attempt of its CALL
};

// StartTransaction: caches the idTagInfo, then asks the charge's outcome
// (charge_ids.h): a first id posts step 2 and hands the gun its part
// (transaction_started); an extra one is closed with a StopTransaction of
// no energy (close_extra_transaction_id, order_upload.h); a first refusal
// without an id posts step 7 (the order settled) and hands the gun the
// refusal (transactionId 0).
StartAnswer take_start_transaction_answer(const ocpp_frame& sent, const ocpp_frame& answer,
                                          AnswerList from = AnswerList::Station);
// take_start_transaction_answer: 0, or -1 when Unusable.
int sendStartTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer,
                              AnswerList from = AnswerList::Station);

// StopTransaction: caches the idTagInfo, posts step 4 (the order settled),
// and hands the gun its part (transaction_stopped).
int sendStopTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer,
                             AnswerList from = AnswerList::Station);

// An idTagInfo status: its AuthorizationStatus index ("Accepted" 1 ..
// "ConcurrentTx" 5, -1 for any other text); with `cache`,
// AuthorizationCacheEnabled, a non-empty idTag and a status Accepted,
// Blocked, Expired or Invalid, the idTag is cached with it and the given
// parentIdTag and expiryDate.
int ocpp_handle_authorize_status(const char* status, const char* idTag, bool cache,
                                 const char* parentIdTag = nullptr, const char* expiryDate = nullptr);
