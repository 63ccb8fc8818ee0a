// What the answer handlers (call_results.h) hand on to the module above
// them, the charging control (src/charging): the authorization flow and
// the gun control. The authorization cache and the storage writer below
// are called directly. The app wires every member at start-up, before the
// session and gun threads start (src/app/wiring.cpp).
//
// A member is called on the thread of the list that sent the CALL: the
// session thread for the station's list, the gun's thread for a gun's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/order_store.h"

// Which resend list sent the answered CALL.
enum class AnswerList {
  Station,  // the session's host list: BootNotification, the orders' upload, card and free-mode Authorize
  Gun,      // a gun's own list: its StartTransaction, StopTransaction and remote-start Authorize
};

// One step of a stored order, as an answer hands it to the order store:
// TransactionId binds the transactionId to the order (found by gunNum,
// cardId, startTime and meterStartValue), Refused settles an order without
// one (found the same way), StopReported settles it (found by gunNum,
// orderNum and its endTime, whatever idTag the stop carried). Texts are cut
// to 29 characters, as the store keeps them.
struct AnsweredOrderStep {
  OrderStep step = OrderStep::TransactionId;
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

// A text as the store keeps it: at most kOrderTextLimit characters, "" for none.
inline std::string order_text(const char* text) {
  return text == nullptr ? std::string() : std::string(std::string_view(text).substr(0, kOrderTextLimit));
}

// A StartTransaction answered: the sent CALL's order and the answer.
struct StartTransactionAnswer {
  int gun = 0;
  std::string callId;  // the answered CALL's messageID
  std::string idTag;
  std::string startTime;  // the sent timestamp
  int32_t meterStart = 0;
  // 0: the central system refused the charge (status) without handing out
  // a transaction.
  int32_t transactionId = 0;
  std::string status;  // idTagInfo's status; "" when the answer gave none
};

// A StopTransaction answered: the sent CALL's transaction.
struct StopTransactionAnswer {
  int gun = 0;
  int32_t transactionId = 0;
  std::string idTag;    // "" when the CALL carried none
  std::string endTime;  // the sent timestamp, as the store keeps it
};

struct CallResultSeams {
  // The card and free-mode flows wait for this: the idTag the Authorize
  // was sent for, and the answer's status, parentIdTag and expiryDate (each
  // nullptr when the answer had no text). Station list.
  std::function<void(const char* idTag, const char* status, const char* parentIdTag, const char* expiryDate)>
      store_authorize_result;
  // The Authorize of a gun's remote start was answered with this status;
  // the gun applies it. Gun list (the gun's thread).
  std::function<void(int gun, const std::string& idTag, const std::string& status)> remote_start_authorized;
  // The gun's part of a StartTransaction answer: when the order is its
  // running session it binds the transactionId (stopping for a refused
  // idTag), and its order learns the id; a charge refused without a
  // transaction (transactionId 0) stops as StopTransactionOnInvalidId
  // says and reports no stop. From a gun's list the gun applies
  // it at once (its thread); from the station's it is handed to the gun.
  // 0 when done or handed over.
  std::function<int(const StartTransactionAnswer& answer, AnswerList from)> transaction_started;
  // The gun's part of a StopTransaction answer: the gun forgets the
  // settled transaction. As above.
  std::function<int(const StopTransactionAnswer& answer, AnswerList from)> transaction_stopped;
};

// Start-up, before the session and gun threads start (tests: between runs).
// The last step's ticket is forgotten with the seams it came from.
void wire_call_results(CallResultSeams seams);
