// What the OCPP session calls in the module above it, the charging control
// (src/charging): the orders a restart left open, the guns' connectors and
// the resume after a power loss. The order store and the firmware
// bookkeeping below it are called directly. The app wires every member at
// start-up, before the session thread starts (src/app/wiring.cpp).
//
// Every member is called on the session thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ocpp/ocpp_frame.h"

// What the session reads of a gun's connector.
struct SessionConnectorView {
  uint32_t status = 0;     // ChargePointStatus index
  uint32_t errorCode = 6;  // ChargePointErrorCode index
  int32_t transactionId = 0;
  int32_t reservationId = 0;
  std::string startTime;  // the running charge's, "" none
};

struct SessionSeams {
  // Charging control: closes the orders a restart left open (end time,
  // StopReason index), with each gun's meter reading; the number closed, or
  // negative on failure.
  std::function<int(const char* endTime, int stopReason)> finalizeRebootOrders;
  // Gun control: the gun's connector as its thread published it last.
  std::function<SessionConnectorView(int gun)> connector_view;
  // Gun control: resumes a charge that a reboot stopped; 0 when the gun
  // took the request, negative when it refused it.
  std::function<int(int gun, const char* idTag)> request_resume_after_power_loss;
};

// Start-up, before the session thread starts (tests: between runs).
void wire_session(SessionSeams seams);
