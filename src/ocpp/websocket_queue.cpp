/*
 * Keeps the session state, the number of the established connection and the two bounded text
 * queues between the connection thread and the session. sendOcppMessage copies a text, then checks
 * the state and connection number and pushes the copy, all under g_connectionMutex.
 * websocket_connection_begins and websocket_connection_ends take the same lock, so a text checked
 * against one connection never stays queued for the next. A received text is queued with the
 * current connection number and wakes the session. Taking a received text may wake the connection
 * thread so it reads again, and taking a text to send may wake a session waiting for room.
 */
#include "ocpp/websocket_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>

#include "core/fifo_queue.h"
#include "core/log_throttle.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/ocpp_frame.h"
#include "ocpp/session_state.h"

// ocpp_session_transition changes this only while it still holds `from`, so when two threads try
// the same transition only one succeeds.
std::atomic<uint32_t> ocpp_session_state{OCPP_DISCONNECTED};
std::atomic<uint32_t> ocpp_session_state_seen{OCPP_DISCONNECTED};

bool ocpp_session_transition(uint32_t from, uint32_t to) {
  return ocpp_session_state.compare_exchange_strong(from, to);
}

namespace {

queue_t<ReceivedText>& recvQueue() {
  // The capacity includes the spare: 32 + 32 = 64 slots. webSocketEnqueueRecv asks for a pause at
  // 32, and the other 32 slots hold what was read before the pause took effect.
  static queue_t<ReceivedText> queue(kOcppRecvQueueSlots + kOcppRecvQueueSpare);
  return queue;
}

queue_t<OcppText>& sendQueue() {
  // 64 + 32 = 96 slots. Texts of the station's own push with a limit of kOcppSendQueueSlots, while
  // answers pass 0 and may use the spare.
  static queue_t<OcppText> queue(kOcppSendQueueSlots + kOcppAnswerSpare);
  return queue;
}

// Set by the connection thread through set_receive_paused; taken() reads it to decide whether to
// wake that thread.
std::atomic<bool> g_recvPaused{false};

// Held across a text's check of the state and its queueing, and across a
// connection's start and end (the number and the state set, the send
// queue emptied).
std::mutex g_connectionMutex;
// The number of the connection established last; written under the lock.
std::atomic<uint64_t> g_connection{0};

// A refused text is logged only when allow() agrees, and the line reports how many refusals were
// skipped since the last one.
LogThrottle g_sendRefusals;
LogThrottle g_loginRefusals;
LogThrottle g_recvRefusals;
TaskWakeup g_sessionWakeup;

// What wakes the connection thread for a text to send: set by the
// connection, called from any thread (outside the lock).
class ConnectionWakeup {
 public:
  void set(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
  }
  // Copies the function under the lock and calls it outside, so a concurrent set() neither waits
  // on the wakeup nor replaces the function while it runs.
  void operator()() {
    std::function<void()> wakeup;
    {
      std::lock_guard lock(mutex_);
      wakeup = wakeup_;
    }
    if (wakeup) wakeup();
  }

 private:
  std::mutex mutex_;
  std::function<void()> wakeup_;
};
ConnectionWakeup g_wakeup;

// Returns nullptr on allocation failure instead of throwing, so callers can answer with
// OCPP_SEND_NO_MEMORY or OCPP_RECV_REFUSED.
OcppText copy_text(std::string_view text) {
  try {
    return std::make_unique<std::string>(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void wake_connection() { g_wakeup(); }

// The id and action of a text the transport refuses, for its log line.
struct Named {
  std::string id;
  std::string action;
};
// The parse serves only the log line, and the std::string copy gives the parser a terminated
// string. An unparsable text logs as "?"/"text", and a frame with no action logs as "CALL".
Named name_of(std::string_view text) {
  const ReceivedMessage message = read_ocpp_message(std::string(text).c_str());
  if (!message.frame) return {"?", "text"};
  return {message.frame->messageID, message.frame->action.value_or("CALL")};
}

// After a received text was taken: reading goes on once there is room.
ReceivedText taken(ReceivedText text) {
  // Wakes only while reading is paused and the queue is back to half (16 of 32), so pops in
  // between cause no wake-ups.
  if (text && g_recvPaused.load() && webSocketReceiveHasRoom()) wake_connection();
  return text;
}

}  // namespace

int sendOcppMessage(std::string_view text, OcppSendKind kind, uint64_t connection) {
  const bool answer = kind == OcppSendKind::Answer;
  // This unlocked check saves a copy when not connected. Answers skip it so they get
  // OCPP_SEND_CONNECTION_ENDED, and the state is checked again under the lock because a connection
  // may end in between.
  if (!answer && ocpp_session_state.load() < OCPP_BOOTING) {
    LOGW("Not connected, outgoing message was dropped");
    return OCPP_SEND_NOT_CONNECTED;
  }
  if (text.data() == nullptr) {
    LOGE("Message is NULL, unable to send");
    return OCPP_SEND_NO_TEXT;
  }
  OcppText copy = copy_text(text);
  if (!copy) {
    LOGE("strdup failed, insufficient memory");
    return OCPP_SEND_NO_MEMORY;
  }
  const uint32_t limit = answer ? 0 : kOcppSendQueueSlots;
  int result = OCPP_SEND_QUEUED;
  {
    std::lock_guard lock(g_connectionMutex);
    const uint32_t state = ocpp_session_state.load();
    // For example, an answer to a CALL that came on connection 3, written after connection 4
    // began: g_connection is 4, so the answer is not queued.
    if (answer && (state < OCPP_BOOTING || connection != g_connection.load())) {
      result = OCPP_SEND_CONNECTION_ENDED;
    } else if (state < OCPP_BOOTING) {
      result = OCPP_SEND_NOT_CONNECTED;
    } else if (state == OCPP_BOOTING && kind == OcppSendKind::Message) {
      result = OCPP_SEND_NOT_LOGGED_IN;
    } else if (sendQueue().push_below(std::move(copy), limit) != 0) {
      result = OCPP_SEND_REFUSED;
    }
  }
  // Waking and logging run after the lock is released, so neither the wakeup function nor
  // name_of's parse runs while g_connectionMutex is held.
  switch (result) {
    case OCPP_SEND_QUEUED:
      wake_connection();
      break;
    case OCPP_SEND_CONNECTION_ENDED:
      LOGI("Answer %s dropped: the connection its CALL came on has ended", name_of(text).id.c_str());
      break;
    case OCPP_SEND_NOT_CONNECTED:
      LOGW("Not connected, outgoing message was dropped");
      break;
    case OCPP_SEND_NOT_LOGGED_IN:
      if (uint64_t skipped = 0; g_loginRefusals.allow(skipped)) {
        LOGW("%s not sent: the central system has not accepted the log-in (%llu more not logged)",
             name_of(text).action.c_str(), static_cast<unsigned long long>(skipped));
      }
      break;
    default:
      if (uint64_t skipped = 0; g_sendRefusals.allow(skipped)) {
        LOGE("Send queue is full or enqueue failed (%u texts waiting; %llu more refusals not logged)",
             sendQueue().size(), static_cast<unsigned long long>(skipped));
      }
      break;
  }
  return result;
}

// Number and state change under the lock that sendOcppMessage checks under, so each text is either
// refused or queued for this connection. The first connection gets 1.
uint64_t websocket_connection_begins() {
  std::lock_guard lock(g_connectionMutex);
  const uint64_t number = g_connection.load() + 1;
  g_connection.store(number);
  ocpp_session_state.store(OCPP_BOOTING);
  return number;
}

uint64_t ocpp_connection_number() { return g_connection.load(); }

bool ocpp_connection_open(uint64_t connection) {
  return connection == g_connection.load() && ocpp_session_state.load() >= OCPP_BOOTING;
}

// The state is set and the queue emptied under one lock hold, so no text can be queued between the
// two steps. remove_if returns how many texts were dropped.
uint32_t websocket_connection_ends(uint32_t state) {
  std::lock_guard lock(g_connectionMutex);
  ocpp_session_state.store(state);
  return sendQueue().remove_if([](const OcppText&) { return true; });
}

// Counts answers too: it is false from 64 on, even though answers may fill up to 96.
bool webSocketSendHasRoom() { return sendQueue().size() < kOcppSendQueueSlots; }

int webSocketEnqueueRecv(const char* data, size_t length) {
  if (data == nullptr || length == 0) {
    LOGE("webSocketEnqueueRecv received invalid arguments");
    return OCPP_RECV_REFUSED;
  }
  OcppText copy = copy_text(std::string_view(data, length));
  if (!copy) {
    LOGE("webSocketEnqueueRecv data allocation failed");
    return OCPP_RECV_REFUSED;
  }
  // Queued with the number of the connection established last, which an answer must later quote.
  if (recvQueue().push(ReceivedText{std::move(copy), g_connection.load()}) != 0) {
    if (uint64_t skipped = 0; g_recvRefusals.allow(skipped)) {
      LOGE("recvQueue enqueue failed: %u texts waiting, text dropped (%llu more not logged)",
           recvQueue().size(), static_cast<unsigned long long>(skipped));
    }
    return OCPP_RECV_REFUSED;
  }
  g_sessionWakeup.notify();
  // The push that brings the queue to 32 returns OCPP_RECV_PAUSE; later pushes still succeed until
  // the 64 slots are full.
  return recvQueue().size() >= kOcppRecvQueueSlots ? OCPP_RECV_PAUSE : OCPP_RECV_QUEUED;
}

void set_receive_paused(bool paused) { g_recvPaused = paused; }

bool receive_paused() { return g_recvPaused.load(); }

bool webSocketReceiveHasRoom() { return webSocketReceiveWaiting() <= kOcppRecvQueueSlots / 2; }

uint32_t webSocketReceiveWaiting() { return recvQueue().size(); }

ReceivedText receiveOcppMessage() { return taken(recvQueue().pop()); }

ReceivedText receiveOcppMessageWait(uint32_t timeoutMs) {
  // The wakeup count is read before the first pop, so a text pushed between that pop and the wait
  // still ends the wait.
  uint64_t seen = g_sessionWakeup.seen();
  if (ReceivedText text = recvQueue().pop()) return taken(std::move(text));
  if (timeoutMs == 0) return {};
  g_sessionWakeup.wait(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  return taken(recvQueue().pop());
}

TaskWakeup& session_wakeup() { return g_sessionWakeup; }

OcppText webSocketDequeueSend() {
  OcppText text = sendQueue().pop();
  // The session may wait for room to take a received text.
  if (text && sendQueue().size() + 1 >= kOcppSendQueueSlots) g_sessionWakeup.notify();
  return text;
}

bool webSocketSendPending() { return !sendQueue().is_empty(); }

void set_send_wakeup(std::function<void()> wakeup) { g_wakeup.set(std::move(wakeup)); }

// Leaves the session state and the connection number as they are.
void websocket_queues_clear() {
  recvQueue().clear();
  sendQueue().clear();
  g_recvPaused = false;
  g_sendRefusals.reset();
  g_loginRefusals.reset();
  g_recvRefusals.reset();
}

uint32_t get_ocpp_connection_state() { return ocpp_session_state.load(); }

int is_ocpp_session_syncing() {
  uint32_t state = ocpp_session_state.load();
  return state >= OCPP_UPLOAD_STARTS && state <= OCPP_REPORTING_STATUS ? 1 : 0;
}
