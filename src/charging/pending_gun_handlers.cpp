// The gun's request and reply tables while no handler is built yet: every
// CALL is answered "NotImplemented", every answer is recorded. The module
// that brings the handlers replaces this file.
#include <deque>
#include <mutex>

#include "charging/gun_handlers.h"
#include "core/logger.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"

namespace {
// The mutex guards the deque in every function here that reads or changes it.
std::mutex g_recordMutex;
std::deque<RecordedGunReply> g_recorded;
}  // namespace

// The frame and its action are checked before the gun number. An unknown command gets a CALLERROR
// built from the frame, and nothing is sent if that builder returns null.
void handle_gun_command(int gun, const ocpp_frame* frame) {
  if (frame == nullptr || !frame->action || frame->action->empty()) {
    LOGW("Gun %d received invalid frame or empty action", gun);
    return;
  }
  if (!is_valid_gun(gun)) {
    LOGE("Received invalid gun id: %d", gun);
    return;
  }
  LOGW("Gun %d received unknown command: %s", gun, frame->action->c_str());
  OcppFramePtr answer = generateOCPPResponse(OCPP_CALLERROR, *frame, nullptr, nullptr);
  if (!answer) return;
  send_ocpp_message_by_gun(gun, std::move(answer));
}

// Each answer is recorded, with the oldest entry dropped once kRecordedGunReplies are held. The
// last field notes whether the answer carried a JSON payload. The function returns -1 on every
// path.
int sendDataTransferReplyByGun(int gun, const ocpp_frame& sent, const ocpp_frame& answer) {
  const char* action = sent.action ? sent.action->c_str() : "";
  LOGD("sendDataTransferReplyByGun 0 %s", action);
  {
    std::lock_guard lock(g_recordMutex);
    if (g_recorded.size() >= kRecordedGunReplies) g_recorded.pop_front();
    g_recorded.push_back(RecordedGunReply{gun, action, answer.messageID, answer.messageCode,
                                          answer.jsonPacket != nullptr});
  }
  LOGD("sendDataTransferReplyByGun 2 %s", action);
  return -1;
}

// A copy is taken under the lock, so callers read it without holding the mutex.
std::vector<RecordedGunReply> recorded_gun_replies() {
  std::lock_guard lock(g_recordMutex);
  return {g_recorded.begin(), g_recorded.end()};
}

void clear_recorded_gun_replies() {
  std::lock_guard lock(g_recordMutex);
  g_recorded.clear();
}
