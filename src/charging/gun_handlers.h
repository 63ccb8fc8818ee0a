// The gun's request table (CALLs forwarded to the gun by the station
// request handlers) and reply table (answers matched in the gun's resend
// list). Both run on the gun thread and keep none of the frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ocpp/ocpp_frame.h"

// Dispatches a CALL addressed to the gun by its action. No frame or an
// empty action: "Gun %d received invalid frame or empty action" (WARN), no
// answer. Gun out of range: "Received invalid gun id: %d", no answer. An
// action the gun has no handler for: "Gun %d received unknown command: %s"
// and a CALLERROR "NotImplemented" through the gun's send queue, so the
// central system never waits for nothing.
void handle_gun_command(int gun, const ocpp_frame* frame);

// Runs the reply handler chosen by the action of the sent CALL with the
// answer that matched it (a CALLERROR carries no payload). Returns the
// handler's result, -1 when the action has none.
int sendDataTransferReplyByGun(int gun, const ocpp_frame& sent, const ocpp_frame& answer);

// Until the gun's reply handlers exist, sendDataTransferReplyByGun records
// each answer it is given (the last kRecordedGunReplies) and returns -1.
// The module that brings the handlers removes this record, and the tests
// that read it move to the handlers' own effects.
inline constexpr size_t kRecordedGunReplies = 32;
struct RecordedGunReply {
  int gun = 0;
  std::string sentAction;
  std::string messageID;
  uint32_t answerCode = 0;  // 3 CALLRESULT, 4 CALLERROR
  bool hasPayload = false;
};
std::vector<RecordedGunReply> recorded_gun_replies();
void clear_recorded_gun_replies();
