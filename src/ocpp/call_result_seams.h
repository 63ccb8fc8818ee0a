// What the answer handlers of the station's own CALLs (call_results.h)
// hand on to modules above them or not built yet: the authorization flow,
// the authorization cache, the gun control and the order store. The app
// wires every member at start-up, before the session thread starts
// (src/app/wiring.cpp): the real module's function where it exists, a
// stand-in where not. A module that brings one of them wires its own
// function there and deletes the stand-in.
//
// Every member is called on the session thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

struct CallResultSeams {
  // The card and free-mode flows wait for this: the idTag the Authorize
  // was sent for, and the answer's status, parentIdTag and expiryDate (each
  // nullptr when the answer had no text).
  std::function<void(const char* idTag, const char* status, const char* parentIdTag, const char* expiryDate)>
      store_authorize_result;
  // Writes one idTag into the authorization cache.
  std::function<void(const char* idTag, const char* status, const char* parentIdTag,
                     const char* expiryDate)>
      auth_cache_put;
  // Applies an idTagInfo (caching it with its parentIdTag and expiryDate);
  // gives its status's AuthorizationStatus index.
  std::function<int(const char* status, const char* idTag, const char* parentIdTag, const char* expiryDate)>
      handle_authorize_status;
  // An offline StartTransaction was answered: when the order is the gun's
  // running session (same idTag and start time, gun Charging) the gun binds
  // the transactionId and stops if the status was not accepted. The gun
  // applies this on its own thread; 0 when the gun took it.
  std::function<int(int gun, const std::string& idTag, const std::string& startTime,
                     int32_t transactionId, const std::string& status)>
      bind_running_transaction;
  // Posts an order step to the order store; 0 when it was taken.
  std::function<int(const OfflineOrderStep& step)> post_order_step;
};

// Start-up, before the session thread starts (tests: between runs).
void wire_call_results(CallResultSeams seams);
