// What the OCPP session calls in modules above it (the gun control) or
// not built yet (the order store, the firmware bookkeeping, the station's
// request handlers). The app wires every member at start-up, before the
// session thread starts (src/app/wiring.cpp): the real module's function
// where it exists, a stand-in that answers failure where not. A module
// that brings one of them wires its own function there and deletes the
// stand-in.
//
// Every member is called on the session thread.
#pragma once

#include <cstdint>
#include <functional>

#include "ocpp/ocpp_frame.h"

// Order-store callbacks, called by the store's fetch functions with the
// oldest such order. StopReason index as stored.
using StartOrderReport = void (*)(int gun, int meterStart, const char* idTag, const char* startTime);
using StopOrderReport = void (*)(int gun, int orderNum, int meterEnd, const char* idTag,
                                 const char* endTime, int stopReason);

// What the session reads of a gun's connector.
struct SessionConnectorView {
  uint32_t status = 0;     // ChargePointStatus index
  uint32_t errorCode = 6;  // ChargePointErrorCode index
  uint32_t transactionId = 0;
  uint32_t reservationId = 0;
};

struct SessionSeams {
  // Order store: closes the orders a restart left open (end time, StopReason
  // index); the number closed, or negative on failure.
  std::function<int(const char* endTime, int stopReason)> finalizeRebootOrders;
  // Calls the report at most once with the oldest order without
  // transactionId / the oldest finished, unsettled order.
  std::function<void(StartOrderReport report)> fetchUnstartedOrder;
  std::function<void(StopOrderReport report)> fetchUnsettledOrder;
  // The number of such orders; negative on failure (counted as none).
  std::function<int()> countUnstartedOrders;
  std::function<int()> countUnsettledOrders;
  // Firmware bookkeeping: 0 when the upgrade marker existed and was dropped.
  std::function<int()> drop_rename_log_table;
  // Gun control: the gun's connector as its thread published it last.
  std::function<SessionConnectorView(int gun)> connector_view;
  // Gun control: resumes a charge that a reboot stopped; 0 when the gun
  // took the request, negative when it refused it.
  std::function<int(int gun, const char* idTag)> request_resume_after_power_loss;
};

// Start-up, before the session thread starts (tests: between runs).
void wire_session(SessionSeams seams);
