/*
 * Answers GetLocalListVersion with {"listVersion": n} on the OCPP writer, so the version read
 * follows any SendLocalList queued before it.
 */
#include <cjson/cJSON.h>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "storage/local_list_store.h"

namespace {

// On the OCPP writer, after the SendLocalLists before it.
void answer_version(const ocpp_frame& call) {
  const int version = station_local_list().version();
  // A negative version means the store could not be read; that is answered as a CALLERROR, never
  // sent as a version.
  if (version < 0) {
    LOGE("handleGetLocalListVersion: the local list's version could not be read");
    answer_error(call, "InternalError");
    return;
  }
  JsonPtr payload(cJSON_CreateObject());
  if (!payload || cJSON_AddNumberToObject(payload.get(), "listVersion", version) == nullptr) {
    LOGE("handleGetLocalListVersion: failed to build Get_tag_version payload");
    // A payload that cannot be built is dropped, so answer_payload answers InternalError instead.
    payload.reset();
  }
  answer_payload(call, std::move(payload));
}

}  // namespace

static void handleGetLocalListVersion(const ocpp_frame& call) {
  LOGI("Handling GetLocalListVersion request, messageID = %s", call.messageID.c_str());
  answer_after_storage(call, answer_version);
}

StationCall GetLocalListVersion_row() { return {"GetLocalListVersion", handleGetLocalListVersion}; }
