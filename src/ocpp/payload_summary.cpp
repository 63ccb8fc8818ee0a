#include "ocpp/payload_summary.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/logger.h"
#include "ocpp/ocpp_frame.h"

namespace {

constexpr size_t kPreviewBytes = 511;
constexpr std::array<std::string_view, 2> kMaskedKeys = {"\"idTag\"", "\"parentIdTag\""};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the JSON string that starts at `open` (its quote), or npos.
size_t string_end(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string mask_id_tags(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = std::string_view::npos;
    size_t keyLength = 0;
    for (std::string_view key : kMaskedKeys) {
      size_t at = text.find(key, pos);
      if (at < found) {
        found = at;
        keyLength = key.size();
      }
    }
    if (found == std::string_view::npos) break;
    size_t i = found + keyLength;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      pos = found + keyLength;
      continue;
    }
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') {
      pos = i;
      continue;
    }
    size_t close = string_end(text, i);
    masked.append(text.substr(copied, i + 1 - copied));
    masked += "***";
    if (close == std::string_view::npos) {
      copied = text.size();  // an unterminated value: hide the rest
      break;
    }
    copied = close;
    pos = close + 1;
  }
  masked.append(text.substr(std::min(copied, text.size())));
  return masked;
}

void log_ocpp_payload_summary(int level, const char* label, const char* text) {
  if (label == nullptr) label = "payload";
  if (text == nullptr) {
    LOG_AT(level, "%s: payload is NULL", label);
    return;
  }
  OcppFramePtr frame = parseOCPPFrameFromJSON(text);
  int code = -1;
  std::string action = "unknown";
  std::string messageId = "unknown";
  int connectorId = -1;
  if (frame) {
    code = static_cast<int>(frame->messageCode);
    if (frame->action) action = *frame->action;
    if (!frame->messageID.empty()) messageId = frame->messageID;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "connectorId");
    if (cJSON_IsNumber(item)) connectorId = item->valueint;
  }
  size_t length = std::strlen(text);
  std::string preview = mask_id_tags(std::string_view(text, length));
  bool cut = preview.size() > kPreviewBytes;
  if (cut) preview.resize(kPreviewBytes);
  LOG_AT(level, "%s: code=%d action=%s messageId=%s connectorId=%d len=%zu preview=%s%s", label, code,
         action.c_str(), messageId.c_str(), connectorId, length, preview.c_str(), cut ? "..." : "");
}
