#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/session.h"
#include "storage/configuration.h"

namespace {

// The QR code's link prefix, saved: false (old prefix kept) when it could
// not be saved.
bool save_qr_prefix(std::string_view data) {
  const ConfigChange result = change_configuration([data](ConfigRecords& c) {
    char(&field)[sizeof c.ParameterConf.QRqodePrefix] = c.ParameterConf.QRqodePrefix;
    const size_t length = std::min(data.size(), sizeof field - 1);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, data.data(), length);
    return true;
  });
  return result == ConfigChange::Saved;
}

}  // namespace

void handleDataTransfer(const ocpp_frame& call) {
  const char* vendorId = text_of(member(call, "vendorId"));
  const char* data = text_of(member(call, "data"));
  if (vendorId == nullptr || data == nullptr) {
    answer_call_not_implemented(call);
    return;
  }
  const std::string_view vendor(vendorId);
  if (vendor == "qrcode") {
    answer_status(call, save_qr_prefix(data) ? "Accepted" : "Rejected");
  } else if (vendor == "price") {
    LOGI("data: %s", data);
    answer_status(call, "Accepted");
  } else if (vendor == "Disp_Update") {
    if (!has_transfer_scheme(data)) {
      LOGW("Unsupported URL scheme: %s", data);
      answer_status(call, "Rejected");
      return;
    }
    answer_status(call, station_seams()->sendDownloadDispFile(data) == 0 ? "Accepted" : "Rejected");
  } else {
    answer_call_not_implemented(call);
  }
}
