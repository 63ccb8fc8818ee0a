#include "ocpp/calls/station_call.h"

// A location the station cannot upload to is answered with a CALLERROR
// (the dispatch checked the types and the dates); otherwise the file
// transfers make the archive and answer.
static void handleGetDiagnostics(const ocpp_frame& call) {
  const char* location = transfer_location(call);
  if (location == nullptr) return;
  const char* startTime = text_of(member(call, "startTime"));
  const char* stopTime = text_of(member(call, "stopTime"));
  const DiagnosticsAsk ask{location,
                           {integer_of(member(call, "retries")), integer_of(member(call, "retryInterval"))},
                           startTime != nullptr ? startTime : "",
                           stopTime != nullptr ? stopTime : ""};
  station_seams()->GetDiagnostics(call, ask);
}

constexpr Field kFields[] = {{"location", FieldType::String, true, true},
                             {"retries", FieldType::Integer, false},
                             {"retryInterval", FieldType::Integer, false},
                             {"startTime", FieldType::DateTime, false},
                             {"stopTime", FieldType::DateTime, false}};

StationCall GetDiagnostics_row() { return {"GetDiagnostics", handleGetDiagnostics, kFields}; }
