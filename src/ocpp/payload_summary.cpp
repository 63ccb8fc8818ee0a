/*
 * Builds one log line about an OCPP text. log_ocpp_payload_summary reads a raw text into a frame
 * and hands both to log_ocpp_frame_summary. That function takes the message code, action, id and a
 * numeric connectorId from the frame, and appends a masked, length-capped preview of the text.
 * Each field falls back to -1 or "unknown" when the frame or its part is missing.
 */
#include "ocpp/payload_summary.h"

#include <string>

#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/ocpp_frame.h"

namespace {
// A 2000-byte text logs its first 511 masked bytes and then "...". A text of exactly 511 bytes
// logs whole, with no marker.
constexpr size_t kPreviewBytes = 511;
}  // namespace

void log_ocpp_frame_summary(int level, const char* label, std::string_view text,
                            const ocpp_frame* frame) {
  if (label == nullptr) label = "payload";
  int code = -1;
  const char* action = "unknown";
  const char* messageId = "unknown";
  int connectorId = -1;
  if (frame != nullptr) {
    code = static_cast<int>(frame->messageCode);
    if (frame->action) action = frame->action->c_str();
    if (!frame->messageID.empty()) messageId = frame->messageID.c_str();
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "connectorId");
    if (cJSON_IsNumber(item)) connectorId = item->valueint;
  }
  // Masked whole before it is cut: a secret that the cut would split, or
  // whose end lies past the cut, is hidden too.
  std::string preview = mask_log_text(text);
  // The cut is judged on the unmasked length, so "..." marks every text over 511 bytes even when
  // masking changed the preview's size.
  bool cut = text.size() > kPreviewBytes;
  if (preview.size() > kPreviewBytes) preview.resize(kPreviewBytes);
  LOG_AT(level, "%s: code=%d action=%s messageId=%s connectorId=%d len=%zu preview=%s%s", label, code,
         action, messageId, connectorId, text.size(), preview.c_str(), cut ? "..." : "");
}

void log_ocpp_payload_summary(int level, const char* label, const char* text) {
  if (text == nullptr) {
    LOG_AT(level, "%s: payload is NULL", label ? label : "payload");
    return;
  }
  ReceivedMessage message = read_ocpp_message(text);
  log_ocpp_frame_summary(level, label, text, message.frame.get());
}
