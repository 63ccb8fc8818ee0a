// Answers to the CALLs the station tracks on its host resend list:
// BootNotification, the StartTransaction and StopTransaction of orders made
// offline, and the Authorize of the card and free-mode flows.
//
// The session's answer matching hands the sent CALL and the received answer
// (a CALLERROR arrives without payload) to dispatchOcppCallResult, which
// runs the handler chosen by the sent CALL's action. Every handler runs on
// the session thread and returns 0, or a negative value when it refused the
// answer (logged; nothing changed).
#pragma once

#include "ocpp/call_result_seams.h"
#include "ocpp/ocpp_frame.h"

// The modules the handlers hand on to are wired as CallResultSeams
// (call_result_seams.h).

// Runs the answer handler of the sent CALL's action (exact comparison:
// "Authorize", "BootNotification", "StartTransaction", "StopTransaction");
// any other action has none and gives 0.
int dispatchOcppCallResult(const ocpp_frame& sent, const ocpp_frame& answer);

// Stores the Authorize answer for the waiting card flow and caches the idTag
// when AuthorizationCacheEnabled is set.
int sendAuthorizeReply(const ocpp_frame& sent, const ocpp_frame& answer);

// Accepted with a readable currentTime: sets the station clock (local time,
// fraction and zone ignored), records "hwclock --systohc", moves the session
// from 2 to 3 and takes the answer's interval as HeartbeatInterval when it
// lies within 0..86400 (not saved). Anything else changes nothing and tells
// the session when to send the next BootNotification: after the answer's
// interval for Pending or Rejected (1..86400), else after the transaction
// retry interval.
int sendBootNotificationReply(const ocpp_frame& sent, const ocpp_frame& answer);

// Offline-order StartTransaction: posts step 2 with the answer's transactionId.
int sendStartTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer);

// Offline-order StopTransaction: caches the idTag and posts step 4.
int sendStopTransactionReply(const ocpp_frame& sent, const ocpp_frame& answer);
