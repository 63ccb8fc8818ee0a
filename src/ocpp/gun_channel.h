// The per-gun channel through which a gun thread meets the OCPP session:
// the gun's outgoing texts, the messages addressed to it (read once, by
// the session), and its resend list of transaction CALLs. Gun numbers are
// 1-based; every operation checks 1 <= gun <= the configured gun count (at
// most two). Both queues are bounded; what they refuse is logged (at most
// one line a second each) and a refused transaction CALL stays on the
// resend list.
//
// The gun's outgoing texts are of three kinds: its answers to the central
// system's CALLs (the gun's request handlers), each with the number of the
// connection its CALL came on, and the StatusNotification a TriggerMessage
// asked for (BeforeLogin), which the session forwards in every state (the
// transport drops an answer whose connection has ended and holds each kind
// to its state), and its own messages (CALLs), which wait for the running
// session. One queue keeps a connector's statuses in the order they arose.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/fifo_queue.h"
#include "core/log_throttle.h"
#include "ocpp/ocpp_frame.h"
#include "ocpp/resend_list.h"
#include "ocpp/websocket_queue.h"

inline constexpr uint32_t kMaxOcppGuns = 2;
// The gun thread takes one message a cycle; the session forwards one text
// of each gun a pass.
inline constexpr uint32_t kGunRecvQueueSlots = 8;
inline constexpr uint32_t kGunSendQueueSlots = 32;
// Answers and triggered StatusNotifications may use these slots beyond
// kGunSendQueueSlots, the gun's own messages may not: a queue full of them
// (they wait for the running session) still takes what was asked for.
inline constexpr uint32_t kGunAnswerSpare = 8;

// A text of the gun for the connection: what it is, and for an answer the
// number of the connection its CALL came on.
struct GunText {
  OcppText text;
  OcppSendKind kind = OcppSendKind::Message;
  uint64_t connection = 0;
  explicit operator bool() const { return text != nullptr; }
};

struct ocpp_gun_channel {
  uint32_t gunId = 0;        // 1..kMaxOcppGuns
  uint32_t connectorId = 0;  // the OCPP connectorId configured for the gun
  queue_t<GunText> send_queue{kGunSendQueueSlots + kGunAnswerSpare};  // from the gun, drained by the session
  queue_t<OcppFramePtr> recv_queue{kGunRecvQueueSlots};                // CALLs and answers addressed to the gun
  ocpp_resend_list resend_list;  // transaction CALLs waiting for their answer
  LogThrottle sendRefusals;      // what send_queue refuses
  LogThrottle recvRefusals;      // what recv_queue refuses
  LogThrottle listRefusals{std::chrono::minutes(1)};  // what resend_list's bound refuses
};

// Results of send_ocpp_message_by_gun.
enum : int {
  GUN_SEND_QUEUED = 0,
  GUN_SEND_BAD_GUN = 1,
  GUN_SEND_NO_FRAME = 2,
  GUN_SEND_PRINT_FAILED = 3,
  GUN_SEND_OFFLINE = 4,  // OCPP is off (NetType 0): nothing would ever drain the queue
  GUN_SEND_REFUSED = 5,
};

// Sets the number of guns in use and whether OCPP runs (the client
// start-up). Fills gunId and connectorId; empties the queues and lists; the
// next refusal of each queue is logged at once.
void init_gun_channels(uint32_t gunCount, const uint32_t connectorIds[kMaxOcppGuns],
                       bool ocppEnabled);

// The configured number of guns (0 before init_gun_channels).
uint32_t gun_channel_count();
bool is_valid_gun(int gun);

// The channel of a gun, or nullptr for a gun out of range.
ocpp_gun_channel* gun_channel(int gun);

// Prints the frame, releases it and queues the text on the gun's send
// queue (a CALLRESULT or CALLERROR as an answer on the frame's connection).
int send_ocpp_message_by_gun(int gun, OcppFramePtr frame);

// Queues a text on the gun's send queue and wakes the session; false when
// the gun is out of range or the queue refused it (logged at most once a
// second, naming `who`). An answer names its CALL's connection.
bool queue_gun_text(int gun, std::string text, const char* who, OcppSendKind kind = OcppSendKind::Message,
                    uint64_t connection = 0);

// The oldest text of the gun's send queue, or none.
GunText dequeue_ocpp_message_by_gun(int gun);

// Which of the guns' texts the session forwards: all of them, in order,
// while it runs; before that only what the central system asked for (the
// answers, the triggered StatusNotifications), in order, the guns' own
// messages waiting in their queues.
enum class GunTexts { All, Asked };
// Forwards one text of each gun onto the connection while the send queue
// has room (sendOcppMessage with the text's kind and connection: an answer
// whose connection has ended is dropped there). Session thread.
void forward_gun_texts(GunTexts which);
// Drops the gun's queued texts of one kind; the number dropped. The status
// report drops the gun's own messages queued before it.
uint32_t drop_gun_texts(int gun, OcppSendKind kind);

// Queues a message addressed to the gun; 0, or -1 (gun out of range, no
// frame, or the queue is full: the message is dropped).
int enqueue_gun_recv_message(int gun, OcppFramePtr frame);

// True when the gun's resend list holds a CALL with this messageID (the
// only answers the gun is handed). Any thread.
bool gun_awaits_answer(int gun, const std::string& messageID);
