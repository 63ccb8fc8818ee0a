// The two text queues between the WebSocket connection and the rest of the
// station: received texts for the session, texts to send for the
// connection thread. Every text is a separate heap string; whoever pops
// one owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

using OcppText = std::unique_ptr<std::string>;

// Results of sendOcppMessage.
enum : int {
  OCPP_SEND_QUEUED = 0,
  OCPP_SEND_NOT_CONNECTED = -1,
  OCPP_SEND_NO_TEXT = -2,
  OCPP_SEND_NO_MEMORY = -3,
  OCPP_SEND_REFUSED = -4,
};

// Bounds of the two queues: what they refuse is logged (at most one line a
// second); a refused transaction CALL stays on its resend list.
inline constexpr uint32_t kOcppRecvQueueSlots = 32;
inline constexpr uint32_t kOcppSendQueueSlots = 64;

// Queues a copy of the text for writing and wakes the connection thread.
// Refused while the session state is below 2 (not connected), and while
// the send queue holds kOcppSendQueueSlots texts (OCPP_SEND_REFUSED).
int sendOcppMessage(std::string_view text);

// Copies one received text onto the receive queue; 0, or -1 for an empty
// one or a full queue (kOcppRecvQueueSlots texts).
int webSocketEnqueueRecv(const char* data, size_t length);

// The oldest received text, or nullptr.
OcppText receiveOcppMessage();
// As receiveOcppMessage, waiting up to timeoutMs for a text, or for other
// work of the session (session_wakeup), or until the task is asked to
// stop; nullptr when no text came.
OcppText receiveOcppMessageWait(uint32_t timeoutMs);

// Wakes the session when it has work: a received text, a text a gun
// queued, a CALL put on the host resend list, a connection made or lost.
class TaskWakeup;
TaskWakeup& session_wakeup();

// The oldest text to send, or nullptr (the connection thread).
OcppText webSocketDequeueSend();
// True while texts wait to be written.
bool webSocketSendPending();

// Called by sendOcppMessage after queueing: the connection thread sets it
// to wake its service loop (never call into libwebsockets from here).
void set_send_wakeup(std::function<void()> wakeup);

// Drops every queued text in both directions (tests, and a fresh start).
void websocket_queues_clear();

uint32_t get_ocpp_connection_state();
// 1 while the session uploads offline orders or reports status (3 to 5).
int is_ocpp_session_syncing();
