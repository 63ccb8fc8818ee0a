/*
 * Converts between ocpp_frame and the OCPP-J array text. For printing, fill_array builds a cJSON
 * array from the frame and attaches the payload by reference, so the frame keeps ownership;
 * generate_ocpp_json_string then prints that array. For reading, read_ocpp_message parses the text
 * and checks its shape with read_message_code and check_elements. It builds a frame even for a
 * malformed message and detaches the payload from the parsed tree into that frame. A text that is
 * not JSON but begins as a CALL is read by id_of_unreadable_call so the CALL can still be
 * answered. send_ocpp_frame_and_free prints a frame and hands the text to the transport; copy_call
 * makes a deep copy.
 */
#include "ocpp/ocpp_frame.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "core/logger.h"
#include "ocpp/websocket_queue.h"

namespace {

// The messageCode of a parsed element 0, or nullopt when it has the wrong type.
std::optional<uint32_t> read_message_code(const cJSON* item) {
  // The value is compared as a double: 2 and 2.0 give CALL, while 2.5 or 5 give
  // OCPP_MESSAGE_UNKNOWN.
  if (cJSON_IsNumber(item)) {
    for (uint32_t code : {OCPP_CALL, OCPP_CALLRESULT, OCPP_CALLERROR}) {
      if (item->valuedouble == static_cast<double>(code)) return code;
    }
    return OCPP_MESSAGE_UNKNOWN;
  }
  // A string type still gives a frame (UNKNOWN) rather than the "neither a string nor a number"
  // fault.
  if (cJSON_IsString(item)) return OCPP_MESSAGE_UNKNOWN;
  return std::nullopt;
}

constexpr const char* kNotJson = "Failed to parse JSON";

struct Fault {
  const char* callError;
  const char* text;
};

// The id of a CALL whose text is not JSON as a whole (a NaN, a cut text),
// read from its beginning: "[", the number 2, ",", then the id as a JSON
// string. None when the beginning does not read so.
std::optional<std::string> id_of_unreadable_call(std::string_view text) {
  size_t at = 0;
  auto skip_blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  auto take = [&](char c) {
    skip_blanks();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  if (!take('[')) return std::nullopt;
  skip_blanks();
  const size_t numberAt = at;
  while (at < text.size() && text[at] != '\0' && std::strchr("0123456789.eE+-", text[at]) != nullptr) ++at;
  JsonPtr code = json_parse(std::string(text.substr(numberAt, at - numberAt)).c_str());
  if (!cJSON_IsNumber(code.get()) || code->valuedouble != static_cast<double>(OCPP_CALL)) return std::nullopt;
  if (!take(',') || !take('"')) return std::nullopt;
  // Steps back one character so the slice starts at the opening quote and parses as a JSON string.
  const size_t idAt = at - 1;
  // A backslash skips the character after it, so in "a\"b" the escaped quote does not end the id.
  for (; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  // With no closing quote, as in a text cut short, there is no id.
  if (at >= text.size()) return std::nullopt;
  JsonPtr id = json_parse(std::string(text.substr(idAt, at + 1 - idAt)).c_str());
  if (!cJSON_IsString(id.get())) return std::nullopt;
  return std::string(id->valuestring);
}

// What is wrong with the elements after the id, or nullopt.
std::optional<Fault> check_elements(uint32_t code, const cJSON* third, int size) {
  switch (code) {
    case OCPP_CALL:
      // size counts every element, so [2,"id","Heartbeat",{}] has size 4 and passes.
      if (third == nullptr) return Fault{"ProtocolError", "CALL without action"};
      if (!cJSON_IsString(third)) return Fault{"FormationViolation", "CALL action is not a string"};
      if (third->next == nullptr) return Fault{"FormationViolation", "CALL without payload"};
      if (!cJSON_IsObject(third->next)) {
        return Fault{"FormationViolation", "CALL payload is not an object"};
      }
      if (size > 4) return Fault{"FormationViolation", "CALL with elements after its payload"};
      return std::nullopt;
    case OCPP_CALLRESULT:
      // Exactly three elements are required: [3,"id",{}] passes, while [3,"id"] and [3,"id",{},1]
      // fail.
      if (size != 3 || !cJSON_IsObject(third)) {
        return Fault{nullptr, "CALLRESULT is not [3, id, payload object]"};
      }
      return std::nullopt;
    case OCPP_CALLERROR: {
      // description and details may be absent: [4,"id","X"] passes. cJSON_IsString(nullptr) is
      // false, so [4,"id"] fails.
      const cJSON* description = third ? third->next : nullptr;
      const cJSON* details = description ? description->next : nullptr;
      if (!cJSON_IsString(third) || (description && !cJSON_IsString(description)) ||
          (details && !cJSON_IsObject(details)) || size > 5) {
        return Fault{nullptr, "CALLERROR is not [4, id, errorCode, description, details object]"};
      }
      return std::nullopt;
    }
    // An unknown type gets a fault text but no callError; its frame is still built.
    default:
      return Fault{nullptr, "unknown message type"};
  }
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
    // A CALLERROR without a payload is completed with {} and returns here, so the payload step
    // below never runs for it.
    const char* errorCode = frame.action ? frame.action->c_str() : "GenericError";
    if (!append_string(root, errorCode) || !append_string(root, "")) return Filled::ElementFailed;
    if (!frame.jsonPacket) {
      return json_append(root, JsonPtr(cJSON_CreateObject())) ? Filled::Ok : Filled::ElementFailed;
    }
  } else if (frame.messageCode == OCPP_CALL && frame.action &&
             !append_string(root, frame.action->c_str())) {
    return Filled::ElementFailed;
  }
  // The payload is appended last for every type; for a CALLERROR it becomes the details object.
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
  // On each failure root is released. This frees the reference item but not the frame's payload.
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
  // Copying the printed text can throw bad_alloc; it is caught and reported as no text.
  try {
    return std::string(printed.get());
  } catch (const std::bad_alloc&) {
    LOGE("Failed to generate JSON string");
    return std::nullopt;
  }
}

ReceivedMessage read_ocpp_message(const char* text) {
  ReceivedMessage result;
  JsonPtr root = json_parse(text);
  if (!root) {
    result.fault = kNotJson;
    // The frame keeps only code and id, so the caller can answer with FormationViolation. If
    // allocation fails, both frame and callError are cleared, leaving only the kNotJson fault.
    try {
      if (std::optional<std::string> id = id_of_unreadable_call(text != nullptr ? text : "")) {
        auto frame = std::make_unique<ocpp_frame>();
        frame->messageCode = OCPP_CALL;
        frame->messageID = std::move(*id);
        result.frame = std::move(frame);
        result.callError = "FormationViolation";
      }
    } catch (const std::bad_alloc&) {
      result.frame.reset();
      result.callError = nullptr;
    }
    return result;
  }
  // An object or a scalar counts as size 0 and gets the length fault.
  const int size = cJSON_IsArray(root.get()) ? cJSON_GetArraySize(root.get()) : 0;
  if (size < 2) {
    result.fault = "JSON array length is insufficient";
    return result;
  }
  const cJSON* codeItem = cJSON_GetArrayItem(root.get(), 0);
  const std::optional<uint32_t> code = read_message_code(codeItem);
  if (!code) {
    result.fault = "messageCode is neither a string nor a number";
    return result;
  }
  const cJSON* idItem = codeItem->next;
  if (!cJSON_IsString(idItem)) {
    result.fault = "messageID is not a string";
    return result;
  }
  cJSON* third = idItem->next;
  // The fault is recorded, but the frame is still built, so a malformed CALL can be answered with
  // its callError.
  if (std::optional<Fault> fault = check_elements(*code, third, size)) {
    result.callError = fault->callError;
    result.fault = fault->text;
  }
  try {
    auto frame = std::make_unique<ocpp_frame>();
    frame->messageCode = *code;
    frame->messageID = idItem->valuestring;
    // Detaching moves the payload out of root into the frame, so it survives root's release on
    // return.
    if (*code == OCPP_CALL && third != nullptr) {
      if (cJSON_IsString(third)) frame->action = third->valuestring;
      cJSON* payload = third->next;
      if (cJSON_IsObject(payload)) {
        frame->jsonPacket.reset(cJSON_DetachItemViaPointer(root.get(), payload));
      }
    } else if (*code == OCPP_CALLRESULT && cJSON_IsObject(third)) {
      frame->jsonPacket.reset(cJSON_DetachItemViaPointer(root.get(), third));
    }
    result.frame = std::move(frame);
  } catch (const std::bad_alloc&) {
    // Without a frame there is nothing to answer, so callError is cleared and the fault names the
    // allocation.
    result.callError = nullptr;
    result.fault = "Failed to allocate memory for ocpp frame";
  }
  return result;
}

OcppFramePtr parseOCPPFrameFromJSON(const char* text) {
  ReceivedMessage message = read_ocpp_message(text);
  // The comparison is by pointer, which is reliable because only kNotJson is ever assigned for
  // that case. It drops the salvaged CALL, so this wrapper returns no frame for non-JSON text.
  if (message.fault == kNotJson) message.frame.reset();
  if (!message.frame) LOGI("%s", message.fault);
  return std::move(message.frame);
}

int send_ocpp_frame_and_free(OcppFramePtr frame) {
  if (!frame) return -1;
  std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  // The kind is decided before the frame is released. Every type other than CALL, UNKNOWN
  // included, is sent as an Answer.
  const OcppSendKind kind = frame->messageCode == OCPP_CALL ? OcppSendKind::Message : OcppSendKind::Answer;
  // The connection is read before release because the frame is freed before sending on every path.
  const uint64_t connection = frame->connection;
  frame.reset();
  if (!text) return -1;
  return sendOcppMessage(*text, kind, connection) == OCPP_SEND_QUEUED ? 0 : -1;
}

OcppFramePtr copy_call(const ocpp_frame& call) {
  // Plain new is avoided, but the string copies can still throw, which is why the try block is
  // needed.
  OcppFramePtr copy(new (std::nothrow) ocpp_frame());
  try {
    if (copy) {
      copy->messageCode = call.messageCode;
      copy->messageID = call.messageID;
      copy->action = call.action;
      copy->connection = call.connection;
      if (call.jsonPacket) copy->jsonPacket.reset(cJSON_Duplicate(call.jsonPacket.get(), 1));
    }
  } catch (const std::bad_alloc&) {
    copy.reset();
  }
  // cJSON_Duplicate returns null when it fails; a copy missing its payload is discarded rather
  // than returned.
  if (copy && call.jsonPacket && !copy->jsonPacket) copy.reset();
  return copy;
}
