// What the station's request handlers share: the rows of the station's
// table (station_calls.def; each action's handler in its own file in this
// folder), their answers, the reading of request members and the
// hand-over of a CALL to a gun's thread. Session thread.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ocpp/json_ptr.h"
#include "ocpp/ocpp_frame.h"
#include "ocpp/session_seams.h"
#include "ocpp/station_handler_seams.h"

// The JSON type of a request field, as the OCPP 1.6 schemas give it. A
// DateTime is a string the date reader must read (core/iso8601_time.h).
enum class FieldType : uint8_t { String, Integer, Array, Object, DateTime };

// A field of a request: looked up without regard to case unless `exact`,
// as the handler reads it.
struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  bool exact = false;
};

// One row of the station's table: the action (exact case), its handler,
// and the fields dispatchOcppCall checks before the handler runs (a
// missing required field or one of the wrong type: TypeConstraintViolation;
// a DateTime the date reader refuses: PropertyConstraintViolation). The
// charging-profile CALLs are checked whole by the module that answers
// them.
using StationCallHandler = void (*)(const ocpp_frame& call);
struct StationCall {
  std::string_view action;
  StationCallHandler handler;
  std::span<const Field> fields = {};
};

// Each action's row, from its own file.
#define STATION_CALL(action) StationCall action##_row();
#include "ocpp/calls/station_calls.def"
#undef STATION_CALL

// The seams the app wired (station_handler_seams.h).
std::shared_ptr<const StationHandlerSeams> station_seams();

// Answers sent with the CALL's id: {"status":status}; a payload of the
// handler's own; a CALLERROR with the errorCode.
void answer_status(const ocpp_frame& call, const char* status);
void answer_payload(const ocpp_frame& call, JsonPtr payload);
void answer_error(const ocpp_frame& call, const char* errorCode);

// Members of the CALL's payload: named without regard to case, or exactly.
const cJSON* member(const ocpp_frame& call, const char* key);
const cJSON* exact_member(const ocpp_frame& call, const char* key);
// The text of a string item; nullptr for anything else.
const char* text_of(const cJSON* item);
// The value of a number item that is a whole 32-bit number; none otherwise.
std::optional<int32_t> integer_of(const cJSON* item);

// True for a location the file transfers take: an "http", "https", "ftp"
// or "ftps" URL that libcurl's URL API takes apart (net/
// transfer_location.h); false (logged) for any other text or none.
bool is_transfer_location(const char* location);
// The request's "location" (exact key) when it is such a text; otherwise
// the CALL is answered with a CALLERROR (logged) and the result is
// nullptr.
const char* transfer_location(const ocpp_frame& call);

// Hands `work` and a copy of the CALL to the OCPP writer (station_work.h),
// for work that waits on a file; the work answers the copy once it is
// done, on the CALL's connection. A CALL that cannot be handed over is answered with a CALLERROR
// "InternalError" (logged).
void answer_after_storage(const ocpp_frame& call, void (*work)(const ocpp_frame& call));

// Hands a copy of the CALL to the gun's thread, which answers it. False
// when it could not be copied ("Failed to generate <action> JSON string")
// or the gun's queue refused it (logged): the caller answers its refusal
// then.
bool forward_to_gun(int gun, const ocpp_frame& call);

// An id a connector holds (its transactionId, its reservationId).
using ConnectorIdField = int64_t (*)(const SessionConnectorView&);

// The first gun (1..n) whose published connector has `value` in `field`;
// none for 0, which a gun holding no such id shows: no gun holds it.
std::optional<int> gun_holding(ConnectorIdField field, int64_t value);

// Hands the CALL to the gun whose connector holds the id that the request
// member `key` names (RemoteStopTransaction's transactionId,
// CancelReservation's reservationId), logging "<what> matched connector
// <gun>". Otherwise, 0 included, answers "Rejected", logging `invalid` (no
// whole number) or "No matching <what> found: <id>".
void forward_to_gun_holding(const ocpp_frame& call, const char* key, ConnectorIdField field, const char* invalid);
