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

#include <cstdint>
#include <functional>
#include <string>

#include "ocpp/ocpp_frame.h"

// One step of a stored order, as the answer handlers hand it to the order
// store: 2 binds the transactionId to an order made offline (matched by
// gunNum, cardId, startTime and meterStartValue), 4 settles a finished
// order. Texts are cut to 29 characters, as the store keeps them.
struct OfflineOrderStep {
  uint8_t step = 0;
  uint8_t gunNum = 0;
  int32_t orderNum = 0;  // the transactionId
  std::string cardId;
  std::string startTime;  // step 2
  std::string endTime;    // step 4
  int32_t meterStartValue = 0;
  int32_t meterEndValue = 0;
  uint16_t stopReason = 0;  // StopReason index; 0xFFFF for an unknown reason text
};

inline constexpr size_t kOrderTextLimit = 29;

// What the handlers hand on to modules that are built separately (the
// authorization flow, the authorization cache, the gun control and the
// order store). A member left empty is a module not present: its part of
// the handling is left out. Set at start-up, before the session runs.
struct CallResultNeighbours {
  // The card and free-mode flows wait for this (status, parentIdTag and
  // expiryDate; each nullptr when the answer had no text).
  std::function<void(const char* status, const char* parentIdTag, const char* expiryDate)>
      store_authorize_result;
  // Writes one idTag into the authorization cache.
  std::function<void(const char* idTag, const char* status, const char* parentIdTag,
                     const char* expiryDate)>
      auth_cache_put;
  // Applies an idTagInfo status (caching it); gives its AuthorizationStatus
  // index. Without it the index is read from the text alone.
  std::function<int(const char* status, const char* idTag)> handle_authorize_status;
  // An offline StartTransaction was answered: when the order is the gun's
  // running session (same idTag and start time, gun Charging) the gun binds
  // the transactionId and stops if the status was not accepted. The gun
  // applies this on its own thread.
  std::function<void(int gun, const std::string& idTag, const std::string& startTime,
                     int32_t transactionId, const std::string& status)>
      bind_running_transaction;
  // Posts an order step to the order store; 0 when it was taken.
  std::function<int(const OfflineOrderStep& step)> post_order_step;
};

void set_call_result_neighbours(CallResultNeighbours neighbours);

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
