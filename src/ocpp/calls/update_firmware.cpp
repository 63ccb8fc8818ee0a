#include <cjson/cJSON.h>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/server_url.h"

namespace {

// On the OCPP writer: the transfer keeps its bookkeeping in a file.
void download_and_answer(const ocpp_frame& call) {
  const char* location = text_of(exact_member(call, "location"));
  const char* retrieveDate = text_of(member(call, "retrieveDate"));
  const TransferRetries retries{integer_of(member(call, "retries")), integer_of(member(call, "retryInterval"))};
  LOGI("UpdateFirmware 参数：URL=%s, retrieveDate=%s, retries=%d, retryInterval=%d",
       url_for_log(location).c_str(), retrieveDate, retries.retries.value_or(0), retries.retryInterval.value_or(0));
  if (station_seams()->sendDownloadFile(location, retries, retrieveDate) != 0) {
    LOGE("UpdateFirmware: the download was not taken");
    answer_error(call, "InternalError");
    return;
  }
  answer_payload(call, JsonPtr(cJSON_CreateObject()));
}

}  // namespace

// Taken: an empty answer (the only one the request has); a request the
// station cannot take is answered with a CALLERROR. The dispatch checked
// the retrieveDate: a date the station cannot read never gets here.
static void handleUpdateFirmware(const ocpp_frame& call) {
  if (transfer_location(call) == nullptr) return;
  answer_after_storage(call, download_and_answer);
}

constexpr Field kFields[] = {{"location", FieldType::String, true, true},
                             {"retries", FieldType::Integer, false},
                             {"retrieveDate", FieldType::DateTime, true},
                             {"retryInterval", FieldType::Integer, false}};

StationCall UpdateFirmware_row() { return {"UpdateFirmware", handleUpdateFirmware, kFields}; }
