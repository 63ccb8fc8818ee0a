#include <string_view>

#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/config_keys.h"
#include "ocpp/config_values.h"
#include "ocpp/session.h"

namespace {

// The QR code's link prefix (its first 254 characters), saved: false (old
// prefix kept) when it could not be saved.
bool save_qr_prefix(std::string_view data) {
  return ocpp_config_set("QRqodePrefix", utf8_prefix(data, 254), ConfigSource::CentralSystem) == "Accepted";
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
      LOGW("Unsupported URL scheme: %s", url_for_log(data).c_str());
      answer_status(call, "Rejected");
      return;
    }
    answer_status(call, station_seams()->sendDownloadDispFile(data) == 0 ? "Accepted" : "Rejected");
  } else {
    answer_call_not_implemented(call);
  }
}
