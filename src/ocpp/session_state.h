// The state of the OCPP session, shared by the transport (states 0 to 2),
// the session thread (3 to 6), the gun threads, the card flow and the
// display feed.
#pragma once

#include <atomic>
#include <cstdint>

enum OcppSessionState : uint32_t {
  OCPP_DISCONNECTED = 0,
  OCPP_CONNECTING = 1,
  OCPP_BOOTING = 2,          // WebSocket established, BootNotification in progress
  OCPP_UPLOAD_STARTS = 3,    // uploading orders without transactionId
  OCPP_UPLOAD_STOPS = 4,     // uploading finished, unsettled orders
  OCPP_REPORTING_STATUS = 5,
  OCPP_RUNNING = 6,
};

// The current state. Transitions that must not overwrite a close seen by
// the transport use compare-and-set (ocpp_session_transition).
extern std::atomic<uint32_t> ocpp_session_state;
// The state seen by the session's previous pass; a pass whose state
// differs from it is the entry pass of that state.
extern std::atomic<uint32_t> ocpp_session_state_seen;

// Moves from `from` to `to` only if the state is still `from`.
bool ocpp_session_transition(uint32_t from, uint32_t to);
