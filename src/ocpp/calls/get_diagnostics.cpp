#include <cjson/cJSON.h>

#include <filesystem>
#include <string>

#include "core/logger.h"
#include "host/sandbox.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/diagnostics_archive.h"
#include "ocpp/session.h"
#include "ocpp/time_text.h"

namespace {

// On the OCPP writer: the archive is made there.
void archive_and_answer(const ocpp_frame& call) {
  const char* location = text_of(exact_member(call, "location"));
  JsonPtr payload(cJSON_CreateObject());
  const std::optional<std::string> name =
      archive_logs_for_upload(charge_point_serial_number(), get_ocpp_timestamp().view());
  if (name) {
    const std::string archive = std::string(kUploadLogFolder) + "/" + *name;
    if (station_seams()->sendUploadFile(location, archive) == 0) {
      if (payload) cJSON_AddStringToObject(payload.get(), "fileName", name->c_str());
    } else {
      LOGE("GetDiagnostics: the upload of %s was not taken", name->c_str());
      std::error_code ec;
      std::filesystem::remove(host::platform_path(archive), ec);
    }
  }
  answer_payload(call, std::move(payload));
}

}  // namespace

// The answer names the archive only when it was made and its upload was
// taken; otherwise it is empty (no diagnostics to come). A location the
// station cannot upload to is answered with a CALLERROR.
void handleGetDiagnostics(const ocpp_frame& call) {
  if (transfer_location(call) == nullptr) return;
  answer_after_storage(call, archive_and_answer);
}
