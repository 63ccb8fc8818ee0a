// Prints a sample of every OCPP message the station builds, one JSON object
// per line on standard output, for the end-to-end schema checks:
//   {"kind":"call","gun":G,"action":"A","frame":"<text>"}      a CALL for gun G
//   {"kind":"response","action":"A","frame":"<text>"}          the answer to a CALL A
//   {"kind":"error","action":"A","frame":"<text>"}             a CALLERROR answering A
// The frames are the builders' real output: real clock, real message ids.
// Log lines go to standard error; StopTransaction also writes its "timer"
// lines, ended by a carriage return, to standard output.
#include <cstdio>
#include <initializer_list>
#include <string>

#include "core/station_version.h"
#include "ocpp/measurand.h"
#include "ocpp/message_builders.h"
#include "ocpp/message_id.h"
#include "ocpp/time_text.h"

namespace {

// Counts frames that could not be built or printed; main exits 1 when any occurred.
int g_failures = 0;

// A null frame, or one that cannot be turned into JSON text, is reported on standard error and
// counted, and no line is printed for it. A negative gun leaves out the "gun" key; responses pass
// -1.
void emit(const char* kind, int gun, const char* action, const OcppFramePtr& frame) {
  const std::optional<std::string> text =
      frame ? generate_ocpp_json_string(frame.get()) : std::nullopt;
  if (!text) {
    std::fprintf(stderr, "ocpp-samples: no %s frame for %s\n", kind, action);
    ++g_failures;
    return;
  }
  JsonPtr line(cJSON_CreateObject());
  cJSON_AddStringToObject(line.get(), "kind", kind);
  if (gun >= 0) cJSON_AddNumberToObject(line.get(), "gun", gun);
  cJSON_AddStringToObject(line.get(), "action", action);
  cJSON_AddStringToObject(line.get(), "frame", text->c_str());
  // The printed text may be null; that also counts as a failure.
  JsonText printed(cJSON_PrintUnformatted(line.get()));
  if (!printed) {
    ++g_failures;
    return;
  }
  std::printf("%s\n", printed.get());
}

void call(int gun, const char* action, const OcppFramePtr& frame) {
  emit("call", gun, action, frame);
}

// A meterValue array of one sample holding every measurand.
JsonPtr meter_values(const char* context) {
  // The sample object is appended to values only after every sampledValue entry has been added to
  // it.
  JsonPtr values(cJSON_CreateArray());
  JsonPtr value(cJSON_CreateObject());
  cJSON_AddStringToObject(value.get(), "timestamp", get_ocpp_timestamp().c_str());
  cJSON* sampled = cJSON_AddArrayToObject(value.get(), "sampledValue");
  for (size_t i = 0; i < kMeasurandCount; ++i) {
    JsonPtr sample(cJSON_CreateObject());
    // Values are 1000 plus the index, so each measurand has its own value: the third one gets
    // "1002".
    cJSON_AddStringToObject(sample.get(), "value", std::to_string(1000 + i).c_str());
    cJSON_AddStringToObject(sample.get(), "context", context);
    cJSON_AddStringToObject(sample.get(), "measurand", Measurand[i]);
    // Only the measurand at index 1 carries a unit.
    if (i == 1) cJSON_AddStringToObject(sample.get(), "unit", "Wh");
    json_append(sampled, std::move(sample));
  }
  json_append(values.get(), std::move(value));
  return values;
}

void calls() {
  // Gun 0 is passed for the station-wide messages.
  call(0, "Heartbeat", generateOCPPHeartbeat(0));

  BuildBoardVersionText(AppVersion, decltype(BoardVersionText)::kCapacity + 1);
  // Copied into a string whose c_str() backs firmwareVersion in both BootNotification samples, so
  // it must outlive both calls.
  const std::string firmwareVersion = BoardVersionText.get();
  BootNotificationFields ethernet;
  ethernet.firmwareVersion = firmwareVersion.c_str();
  call(0, "BootNotification", generateOCPPBootNotification(0, ethernet));
  // The modem sample copies the ethernet fields and adds a serial number, ICCID and IMSI, giving
  // one sample with these fields and one without.
  BootNotificationFields modem = ethernet;
  modem.chargePointSerialNumber = "AC0123456789ABCD";
  modem.iccid = "89860012345678901234";
  modem.imsi = "460001234567890";
  call(0, "BootNotification", generateOCPPBootNotification(0, modem));

  call(0, "Authorize", generateOCPPAuthorizeMessage(0, "04A1B2C3D4E5F6"));
  call(2, "Authorize", generateOCPPAuthorizeMessage(2, "04A1B2C3D4E5F6"));

  for (int gun = 1; gun <= 2; ++gun) {
    // Each index of the status text table is cast to ChargePointStatus, so every status text is
    // sampled once for each gun.
    for (size_t status = 0; status < kChargePointStatusTexts.size(); ++status) {
      call(gun, "StatusNotification",
           generateOCPPStatusNotification(gun, gun, static_cast<ChargePointStatus>(status),
                                          ChargePointErrorCode::NoError));
    }
  }
  // Every error code is sampled once, as a Faulted status with 7 as the second argument.
  for (size_t code = 0; code < kChargePointErrorCodeTexts.size(); ++code) {
    call(1, "StatusNotification",
         generateOCPPStatusNotification(1, 7, ChargePointStatus::Faulted,
                                        static_cast<ChargePointErrorCode>(code)));
  }

  // The two StartTransaction samples differ in their last three arguments: zeros and nullptr in
  // one, set numbers and a timestamp in the other.
  call(1, "StartTransaction", generateOCPPStartTransaction(1, 1, "04A1B2C3D4E5F6", 0, 0, nullptr));
  call(2, "StartTransaction",
       generateOCPPStartTransaction(2, 2, "TAG2", 123456, 17, get_ocpp_timestamp().c_str()));

  // One StopTransaction for each stop reason in kStopReasonTexts, without timestamp or meter
  // values.
  for (size_t reason = 0; reason < kStopReasonTexts.size(); ++reason) {
    call(1, "StopTransaction",
         generateOCPPStopTransaction(1, 17, 2000, "04A1B2C3D4E5F6", static_cast<StopReason>(reason),
                                     nullptr, nullptr));
  }
  // This one passes no idTag, the raw reason value 0xFFFF, a timestamp and Transaction.End meter
  // values.
  call(2, "StopTransaction",
       generateOCPPStopTransaction(2, 18, 4000, nullptr, static_cast<StopReason>(0xFFFF),
                                   get_ocpp_timestamp().c_str(), meter_values("Transaction.End")));

  // The two MeterValues samples differ in context, and the second passes 0 in the third argument.
  call(1, "MeterValues", generateOCPPMeterValues(1, 1, 17, meter_values("Sample.Periodic")));
  call(2, "MeterValues", generateOCPPMeterValues(2, 2, 0, meter_values("Sample.Clock")));

  // Every firmware status, then every diagnostics status, is sampled once.
  for (size_t status = 0; status < kFirmwareStatusTexts.size(); ++status) {
    call(0, "FirmwareStatusNotification",
         generateFirmwareStatusNotification(0, static_cast<FirmwareStatus>(status)));
  }
  for (size_t status = 0; status < kDiagnosticsStatusTexts.size(); ++status) {
    call(0, "DiagnosticsStatusNotification",
         generateDiagnosticsStatusNotification(0, static_cast<DiagnosticsStatus>(status)));
  }
  call(1, "DataTransfer", generateOCPPDataTransfer(1, "ACTSRU", "Info", "{\"a\":1}"));
}

// A CALL of the central system, as the session receives it.
OcppFramePtr request(const char* action) {
  // Builds the CALL as text with a fresh message id and parses it, so each response answers a
  // frame as the session would receive it.
  const std::string text = "[2,\"" + generate_message_uuid(0) + "\",\"" + action + "\",{}]";
  return parseOCPPFrameFromJSON(text.c_str());
}

void respond(const char* action, std::initializer_list<const char*> statuses) {
  OcppFramePtr req = request(action);
  for (const char* status : statuses) {
    // All the statuses answer the same parsed request.
    emit("response", -1, action, generateOCPPResponse(OCPP_CALLRESULT, *req, status, nullptr));
  }
}

void respond_with(const char* action, const char* payload) {
  OcppFramePtr req = request(action);
  // The payload is parsed from JSON text and handed to the builder instead of a status.
  emit("response", -1, action,
       generateOCPPResponse(OCPP_CALLRESULT, *req, nullptr, json_parse(payload)));
}

void responses() {
  respond("ChangeAvailability", {"Accepted", "Rejected", "Scheduled"});
  respond("ChangeConfiguration", {"Accepted", "Rejected", "RebootRequired", "NotSupported"});
  respond("ClearCache", {"Accepted", "Rejected"});
  respond("RemoteStartTransaction", {"Accepted", "Rejected"});
  respond("RemoteStopTransaction", {"Accepted", "Rejected"});
  respond("Reset", {"Accepted", "Rejected"});
  respond("UnlockConnector", {"Unlocked", "UnlockFailed", "NotSupported"});
  respond("ReserveNow", {"Accepted", "Faulted", "Occupied", "Rejected", "Unavailable"});
  respond("CancelReservation", {"Accepted", "Rejected"});
  respond("DataTransfer", {"Accepted", "Rejected", "UnknownMessageId", "UnknownVendorId"});
  respond("SendLocalList", {"Accepted", "Failed", "NotSupported", "VersionMismatch"});
  respond("SetChargingProfile", {"Accepted", "Rejected", "NotSupported"});
  respond("ClearChargingProfile", {"Accepted", "Unknown"});
  respond("GetCompositeSchedule", {"Accepted", "Rejected"});
  respond("TriggerMessage", {"Accepted", "Rejected", "NotImplemented"});
  respond_with(
      "GetConfiguration",
      R"({"configurationKey":[{"key":"HeartbeatInterval","readonly":false,"value":"300"},)"
      R"({"key":"NumberOfConnectors","readonly":true,"value":"2"}],"unknownKey":["Foo"]})");
  respond_with("GetLocalListVersion", R"({"listVersion":3})");
  respond_with("GetDiagnostics", R"({"fileName":"Logs_20240501.tar"})");
  respond_with("UpdateFirmware", "{}");

  // CALLERROR samples pass nullptr for both of the last two arguments.
  for (const char* action : {"DataTransfer", "Heartbeat"}) {
    OcppFramePtr req = request(action);
    emit("error", -1, action, generateOCPPResponse(OCPP_CALLERROR, *req, nullptr, nullptr));
  }
}

}  // namespace

int main() {
  calls();
  responses();
  std::fflush(stdout);
  // Exit status 1 when any sample was missing.
  return g_failures == 0 ? 0 : 1;
}
