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

// What a StartTransaction answer did with its transactionId.
enum class StartAnswer {
  Bound,    // the charge's id now
  Again,    // the charge has this id already: nothing more (DEBUG)
  Extra,    // the charge has another id: this one is closed (one WARN line)
  Refused,  // no usable answer (logged)
};

// The transactionId of a StartTransaction answer's payload when it names a
// transaction: an integer of OCPP's 32-bit range other than 0. Anything
// else binds nothing: the answer counts as a failed attempt of its CALL.
std::optional<int32_t> usable_transaction_id(const cJSON* answerPayload);

// StartTransaction: caches the idTagInfo, then asks the charge's binding
// (charge_ids.h): a first id posts step 2 and hands the gun its part
// (transaction_started); an extra one is closed with a StopTransaction of
// no energy (close_extra_transaction_id, order_upload.h).
StartAnswer take_start_transaction_answer(const ocpp_frame& sent, const ocpp_frame& answer,
                                          AnswerList from = AnswerList::Station);
// take_start_transaction_answer: 0, or -1 when Refused.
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
