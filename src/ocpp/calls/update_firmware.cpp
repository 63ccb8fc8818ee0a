#include <cjson/cJSON.h>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/server_url.h"
#include "ocpp/time_text.h"

namespace {

// On the OCPP writer: the transfer keeps its bookkeeping in a file.
void download_and_answer(const ocpp_frame& call) {
  const char* location = text_of(exact_member(call, "location"));
  const char* retrieveDate = text_of(member(call, "retrieveDate"));
  const int retries = integer_of(member(call, "retries")).value_or(0);
  const int retryInterval = integer_of(member(call, "retryInterval")).value_or(0);
  LOGI("UpdateFirmware 参数：URL=%s, retrieveDate=%s, retries=%d, retryInterval=%d",
       url_for_log(location).c_str(), retrieveDate, retries, retryInterval);
  if (station_seams()->sendDownloadFile(location, retries, retryInterval, retrieveDate) != 0) {
    LOGE("UpdateFirmware: the download was not taken");
    answer_error(call, "InternalError");
    return;
  }
  answer_payload(call, JsonPtr(cJSON_CreateObject()));
}

}  // namespace

// Taken: an empty answer (the only one the request has); a request the
// station cannot take is answered with a CALLERROR.
void handleUpdateFirmware(const ocpp_frame& call) {
  if (transfer_location(call) == nullptr) return;
  const char* retrieveDate = text_of(member(call, "retrieveDate"));
  if (retrieveDate == nullptr) {
    LOGE("retrieveDate is missing or malformed");
    answer_error(call, "TypeConstraintViolation");
    return;
  }
  if (!is_valid_retrieve_date(retrieveDate, "%Y-%m-%dT%H:%M:%S")) {
    LOGE("Invalid retrieveDate format: %s", retrieveDate);
    answer_error(call, "PropertyConstraintViolation");
    return;
  }
  answer_after_storage(call, download_and_answer);
}
