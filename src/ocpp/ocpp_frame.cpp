#include "ocpp/ocpp_frame.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/logger.h"
#include "ocpp/websocket_queue.h"

namespace {

// The messageCode of a parsed element 0, or nullopt when it has the wrong type.
std::optional<uint32_t> read_message_code(const cJSON* item) {
  if (cJSON_IsNumber(item)) {
    const double value = item->valuedouble;
    // Truncated toward zero; what a u32 cannot hold is no known type.
    if (value > -1.0 && value < 4294967296.0) return static_cast<uint32_t>(value);
    return OCPP_MESSAGE_UNKNOWN;
  }
  if (cJSON_IsString(item)) {
    const char* text = item->valuestring;
    if (std::strcmp(text, "2") == 0) return OCPP_CALL;
    if (std::strcmp(text, "3") == 0) return OCPP_CALLRESULT;
    if (std::strcmp(text, "4") == 0) return OCPP_CALLERROR;
    return OCPP_MESSAGE_UNKNOWN;
  }
  return std::nullopt;
}

// Appends a string element; false when cJSON cannot.
bool append_string(cJSON* array, const char* text) {
  return json_append(array, JsonPtr(cJSON_CreateString(text)));
}

// Attaches the payload to the printed array without copying it: a
// reference item is released with the array, the payload stays the frame's.
bool append_payload(cJSON* array, cJSON* payload) {
  return cJSON_AddItemReferenceToArray(array, payload) != 0;
}

enum class Filled { Ok, ElementFailed, PayloadFailed };

// Appends the frame's elements to the empty array root.
Filled fill_array(cJSON* root, const ocpp_frame& frame) {
  if (!json_append(root, JsonPtr(cJSON_CreateNumber(frame.messageCode))) ||
      !append_string(root, frame.messageID.c_str())) {
    return Filled::ElementFailed;
  }
  if (frame.messageCode == OCPP_CALLERROR) {
    const char* errorCode = frame.action ? frame.action->c_str() : "GenericError";
    if (!append_string(root, errorCode) || !append_string(root, "")) return Filled::ElementFailed;
    if (!frame.jsonPacket) {
      return json_append(root, JsonPtr(cJSON_CreateObject())) ? Filled::Ok : Filled::ElementFailed;
    }
  } else if (frame.messageCode == OCPP_CALL && frame.action &&
             !append_string(root, frame.action->c_str())) {
    return Filled::ElementFailed;
  }
  if (frame.jsonPacket && !append_payload(root, frame.jsonPacket.get()))
    return Filled::PayloadFailed;
  return Filled::Ok;
}

}  // namespace

std::optional<std::string> generate_ocpp_json_string(const ocpp_frame* frame) {
  if (frame == nullptr || frame->messageID.empty()) {
    LOGE("Invalid OCPP frame or empty messageID");
    return std::nullopt;
  }
  JsonPtr root(cJSON_CreateArray());
  if (!root) {
    LOGE("Failed to create cJSON root object");
    return std::nullopt;
  }
  switch (fill_array(root.get(), *frame)) {
    case Filled::Ok:
      break;
    case Filled::ElementFailed:
      LOGE("Failed to create cJSON root object");
      return std::nullopt;
    case Filled::PayloadFailed:
      LOGE("cJSON_Duplicate failed");
      return std::nullopt;
  }
  JsonText printed(cJSON_PrintUnformatted(root.get()));
  if (!printed) {
    LOGE("Failed to generate JSON string");
    return std::nullopt;
  }
  try {
    return std::string(printed.get());
  } catch (const std::bad_alloc&) {
    LOGE("Failed to generate JSON string");
    return std::nullopt;
  }
}

OcppFramePtr parseOCPPFrameFromJSON(const char* text) {
  OcppFramePtr frame(new (std::nothrow) ocpp_frame());
  if (!frame) {
    LOGI("Failed to allocate memory for ocpp frame");
    return nullptr;
  }
  JsonPtr root = json_parse(text);
  if (!root) {
    LOGI("Failed to parse JSON");
    return nullptr;
  }
  if (!cJSON_IsArray(root.get()) || cJSON_GetArraySize(root.get()) < 2) {
    LOGI("JSON array length is insufficient");
    return nullptr;
  }
  const cJSON* codeItem = cJSON_GetArrayItem(root.get(), 0);
  const std::optional<uint32_t> code = read_message_code(codeItem);
  if (!code) {
    LOGI("messageCode is neither a string nor a number");
    return nullptr;
  }
  const cJSON* idItem = codeItem->next;
  if (!cJSON_IsString(idItem)) {
    LOGI("messageID is not a string");
    return nullptr;
  }
  try {
    frame->messageCode = *code;
    frame->messageID = idItem->valuestring;
    cJSON* third = idItem->next;
    if (frame->messageCode == OCPP_CALL && third != nullptr) {
      if (cJSON_IsString(third)) frame->action = third->valuestring;
      cJSON* payload = third->next;
      if (cJSON_IsObject(payload)) {
        frame->jsonPacket.reset(cJSON_DetachItemViaPointer(root.get(), payload));
      }
    } else if (frame->messageCode == OCPP_CALLRESULT && cJSON_IsObject(third)) {
      frame->jsonPacket.reset(cJSON_DetachItemViaPointer(root.get(), third));
    }
  } catch (const std::bad_alloc&) {
    LOGI("Failed to allocate memory for ocpp frame");
    return nullptr;
  }
  return frame;
}

int send_ocpp_frame_and_free(OcppFramePtr frame) {
  if (!frame) return -1;
  std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  frame.reset();
  if (!text) return -1;
  return sendOcppMessage(*text) == OCPP_SEND_QUEUED ? 0 : -1;
}
