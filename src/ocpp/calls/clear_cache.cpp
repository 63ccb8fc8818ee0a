/*
 * Answers ClearCache on the OCPP writer: the cache is cleared there, and the answer is "Accepted"
 * only when clearing succeeds, otherwise "Rejected".
 */
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "storage/auth_cache_store.h"

namespace {

void clear_and_answer(const ocpp_frame& call) {
  if (station_auth_cache().clear()) {
    LOGD("ClearCache success");
    answer_status(call, "Accepted");
  } else {
    LOGD("handleClearCache fail");
    answer_status(call, "Rejected");
  }
}

}  // namespace

static void handleClearCache(const ocpp_frame& call) { answer_after_storage(call, clear_and_answer); }

StationCall ClearCache_row() { return {"ClearCache", handleClearCache}; }
