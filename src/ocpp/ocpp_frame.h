// One OCPP-J message in memory (ocpp_frame), its printing to and parsing
// from the OCPP-J array text, and the hand-over of a finished frame to the
// WebSocket transport.
//
// Texts on the wire:
//   CALL        [2,"<id>","<Action>",{payload}]
//   CALLRESULT  [3,"<id>",{payload}]
//   CALLERROR   [4,"<id>","<errorCode>","",{}]
// printed without whitespace. Frames are never shared between threads while
// in use; every function here may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp/json_ptr.h"

// OCPP-J message types.
enum OcppMessageCode : uint32_t {
  OCPP_MESSAGE_UNKNOWN = 0,  // parsed, but not a type the station knows: ignore it
  OCPP_CALL = 2,
  OCPP_CALLRESULT = 3,
  OCPP_CALLERROR = 4,
};

// One OCPP-J message. Held through OcppFramePtr: the frame, its texts and
// its payload tree are released together, once, when the pointer goes
// (there is no separate free call). Queues between threads carry the
// OcppFramePtr or the printed text, never a frame still in use.
struct ocpp_frame {
  // 2 CALL, 3 CALLRESULT, 4 CALLERROR; 0 for a received type that is none
  // of these (the session ignores it).
  uint32_t messageCode = OCPP_MESSAGE_UNKNOWN;
  // The message id: 36 characters for the station's own CALLs (see
  // message_id.h); for an answer the id of the CALL answered. Empty means
  // "no id", which printing refuses.
  std::string messageID;
  // CALL: the action ("BootNotification", ...). CALLERROR built by the
  // station: the errorCode ("NotImplemented"). CALLRESULT: none.
  std::optional<std::string> action;
  // The payload object of a CALL or CALLRESULT, or none. For a CALLERROR it
  // is printed as the details object when present.
  JsonPtr jsonPacket;
  // The number of the connection a received message came on
  // (websocket_queue.h), kept by its copies and by the answers built for
  // it; 0 for a message of the station's own.
  uint64_t connection = 0;
};
using OcppFramePtr = std::unique_ptr<ocpp_frame>;

// A copy of the frame (its payload duplicated, its connection kept), or
// nullptr when memory is short.
OcppFramePtr copy_call(const ocpp_frame& call);

// Prints the frame as its OCPP-J array, unformatted. Refusals give no text
// and are logged at level 1: "Invalid OCPP frame or empty messageID" (no
// frame, or no id), "Failed to create cJSON root object", "cJSON_Duplicate
// failed" (the payload could not be attached), "Failed to generate JSON
// string". A CALL prints its action (when present) before its payload; a
// CALLRESULT has three elements (code, id, payload when present); a
// CALLERROR has five: code, id, errorCode (the action, "GenericError" when
// absent), an empty description and the details (the payload, else {}).
std::optional<std::string> generate_ocpp_json_string(const ocpp_frame* frame);

// A received text read as one OCPP-J message, with what is wrong with it.
struct ReceivedMessage {
  // The message, when the text is a JSON array whose first element is a
  // number or a string and whose second is a string (the id). The first
  // element gives the messageCode only when it is the number 2, 3 or 4;
  // any other number and every string (a message type id as a string is
  // not a CALL) give OCPP_MESSAGE_UNKNOWN. A CALL keeps its action when it
  // is a string and its payload when it is an object, a CALLRESULT its
  // payload when it is an object; a CALLERROR keeps code and id.
  OcppFramePtr frame;
  // A CALL that cannot be handled as it stands: the errorCode of the
  // CALLERROR that answers it, "ProtocolError" (no action) or
  // "FormationViolation" (action not a string, payload missing or not an
  // object, elements after the payload, or a text that is no JSON but
  // begins as a CALL and its id: [2,"<id>", ...; its frame then holds
  // only code and id); nullptr otherwise.
  const char* callError = nullptr;
  // What is wrong, for the log; nullptr for a well-formed CALL, CALLRESULT
  // ([3,id,{payload}]) or CALLERROR ([4,id,errorCode,description,{details}],
  // description and details may be left out). Without a frame one of:
  //   "Failed to parse JSON"                         (not one JSON document;
  //                                                  a frame all the same
  //                                                  when it begins as a CALL)
  //   "JSON array length is insufficient"            (not an array of 2 or more)
  //   "messageCode is neither a string nor a number"
  //   "messageID is not a string"
  const char* fault = nullptr;
};

// Reads one complete OCPP-J text (trailing text after the array is
// refused). Logs nothing. A missing text is "Failed to parse JSON".
ReceivedMessage read_ocpp_message(const char* text);

// read_ocpp_message's frame, whatever is wrong with it, but none for a
// text that is no JSON; a text that gives no frame is logged at level 4
// with its fault (or "Failed to allocate memory for ocpp frame").
OcppFramePtr parseOCPPFrameFromJSON(const char* text);

// Prints the frame, queues the text for the connection (sendOcppMessage:
// a CALLRESULT or CALLERROR as an answer on the frame's connection, a CALL
// as a Message) and releases the frame on every path. 0 when the text was
// queued; -1 when there was no frame, printing failed or the connection
// refused it (an answer whose connection has ended is dropped so).
int send_ocpp_frame_and_free(OcppFramePtr frame);
