// The two text queues between the WebSocket connection and the rest of the
// station: received texts for the session, texts to send for the
// connection thread. Every text is a separate heap string; whoever pops
// one owns it.
//
// Each connection the transport establishes gets the next number (the
// first is 1). A received text carries the number of its connection, and
// so does the answer to it, whoever writes it and however late: an answer
// goes only on the connection its CALL came on.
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
  OCPP_SEND_NOT_LOGGED_IN = -5,    // a Message before the central system accepted the log-in
  OCPP_SEND_CONNECTION_ENDED = -6,  // an answer whose CALL came on a connection that has ended
};

// Bounds of the two queues, kept without losing a CALL or an answer:
// - Reading from the connection pauses (flow control) once
//   kOcppRecvQueueSlots received texts wait, and goes on when the session
//   has taken half of them. The queue still takes up to kOcppRecvQueueSpare
//   texts that the connection had read before it paused.
// - The session takes a received text only while the send queue has room
//   (webSocketSendHasRoom), so the answer always fits: answers may use
//   kOcppAnswerSpare slots beyond kOcppSendQueueSlots, the station's own
//   messages may not (a refused transaction CALL stays on its resend list).
// What a queue refuses all the same is logged (at most one line a second).
inline constexpr uint32_t kOcppRecvQueueSlots = 32;
inline constexpr uint32_t kOcppRecvQueueSpare = 32;
inline constexpr uint32_t kOcppSendQueueSlots = 64;
inline constexpr uint32_t kOcppAnswerSpare = 32;

// What a text to send is. Which CALLs may go before the log-in is
// accepted is the session's rule (session.h); the transport holds each
// kind to its state in one step with a connection's end.
enum class OcppSendKind {
  Message,      // a CALL of the station's own: only once the log-in is accepted (state 3 on)
  BeforeLogin,  // a CALL that may go in state 2 too: the BootNotification, a triggered message
  Answer,       // the answer to a received CALL: only on the connection it came on
};

// Queues a copy of the text for writing and wakes the connection thread.
// Refused while the session state is below 2 (not connected); for a
// Message in state 2 (OCPP_SEND_NOT_LOGGED_IN, logged at most once a
// second); for an answer whose `connection` (the number its CALL came
// with) is not the established one (OCPP_SEND_CONNECTION_ENDED, one INFO
// line each); while the send queue is full for its kind
// (OCPP_SEND_REFUSED). The checks and the queueing are one step against
// websocket_connection_ends, so a text queued for one connection never
// goes out on the next.
int sendOcppMessage(std::string_view text, OcppSendKind kind = OcppSendKind::Message, uint64_t connection = 0);
// True while a message of the station's own would be taken (the session
// takes a received CALL, or a gun's text, only then).
bool webSocketSendHasRoom();

// Results of webSocketEnqueueRecv.
enum : int {
  OCPP_RECV_QUEUED = 0,
  OCPP_RECV_PAUSE = 1,  // queued; the queue is full: pause reading
  OCPP_RECV_REFUSED = -1,
};
// Copies one received text onto the receive queue, with the number of the
// established connection: OCPP_RECV_QUEUED, OCPP_RECV_PAUSE once
// kOcppRecvQueueSlots texts wait, or OCPP_RECV_REFUSED for an empty text
// or a queue full with its spare.
int webSocketEnqueueRecv(const char* data, size_t length);
// The connection thread paused reading (true) or reads again (false).
// While reading is paused, a text taken off the queue that leaves room
// wakes the connection thread (set_send_wakeup's function), which then
// reads again.
void set_receive_paused(bool paused);
bool receive_paused();
// True when the receive queue has room to read again (half empty).
bool webSocketReceiveHasRoom();
// The received texts waiting for the session.
uint32_t webSocketReceiveWaiting();

// A received text and the number of the connection it came on.
struct ReceivedText {
  OcppText text;
  uint64_t connection = 0;
  explicit operator bool() const { return text != nullptr; }
};
// The oldest received text, or none.
ReceivedText receiveOcppMessage();
// As receiveOcppMessage, waiting up to timeoutMs for a text, or for other
// work of the session (session_wakeup), or until the task is asked to
// stop; none when no text came.
ReceivedText receiveOcppMessageWait(uint32_t timeoutMs);

// Wakes the session when it has work: a received text, a text a gun
// queued, a CALL put on the host resend list, a connection made or lost.
class TaskWakeup;
TaskWakeup& session_wakeup();

// The oldest text to send, or nullptr (the connection thread). A text
// taken off a full queue wakes the session, which may wait for room.
OcppText webSocketDequeueSend();
// True while texts wait to be written.
bool webSocketSendPending();

// Called by sendOcppMessage after queueing, and when reading may go on:
// the connection thread sets it to wake its service loop (never call into
// libwebsockets from here).
void set_send_wakeup(std::function<void()> wakeup);

// The transport established a connection: it takes the next number and
// the session state 2 (BootNotification) in one step. Its number.
uint64_t websocket_connection_begins();
// The number of the connection established last (0 before the first).
uint64_t ocpp_connection_number();
// True while the connection of this number is the established one.
bool ocpp_connection_open(uint64_t connection);

// The transport: the connection ended, or none is established yet. Sets
// the session state (below OCPP_BOOTING) and empties the send queue in one
// step: what was queued for the connection goes with it (the orders of its
// transaction messages wait in Orders.db for the upload), and from then on
// no answer to one of its CALLs is taken. The number of texts dropped.
uint32_t websocket_connection_ends(uint32_t state);

// Drops every queued text in both directions, and the next refusal of each
// queue is logged at once (tests, and a fresh start).
void websocket_queues_clear();

uint32_t get_ocpp_connection_state();
// 1 while the session uploads offline orders or reports status (3 to 5).
int is_ocpp_session_syncing();
