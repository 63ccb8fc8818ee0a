#include <string_view>

#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/config_keys.h"

namespace {

// On the OCPP writer: the QR code's link prefix, saved; "Rejected" (old
// prefix kept) for a prefix that does not fit or cannot be saved.
void save_qr_prefix(const ocpp_frame& call) {
  const char* data = text_of(member(call, "data"));
  const bool saved =
      data != nullptr && ocpp_config_set("QRqodePrefix", data, ConfigSource::CentralSystem) == "Accepted";
  answer_status(call, saved ? "Accepted" : "Rejected");
}

// On the OCPP writer: the display's image to download.
void download_display_image(const ocpp_frame& call) {
  const char* data = text_of(member(call, "data"));
  if (!is_transfer_location(data)) {
    answer_status(call, "Rejected");
    return;
  }
  answer_status(call, station_seams()->sendDownloadDispFile(data) == 0 ? "Accepted" : "Rejected");
}

}  // namespace

// vendorId and data (when present) are texts: the dispatch checked them.
static void handleDataTransfer(const ocpp_frame& call) {
  const std::string_view vendor = text_of(member(call, "vendorId"));
  if (vendor == "qrcode") {
    answer_after_storage(call, save_qr_prefix);
  } else if (vendor == "price") {
    const char* data = text_of(member(call, "data"));
    LOGI("data: %s", data != nullptr ? data : "");
    answer_status(call, "Accepted");
  } else if (vendor == "Disp_Update") {
    answer_after_storage(call, download_display_image);
  } else {
    LOGW("DataTransfer of the unknown vendorId %.*s", static_cast<int>(vendor.size()), vendor.data());
    answer_status(call, "UnknownVendorId");
  }
}

constexpr Field kFields[] = {{"vendorId", FieldType::String, true},
                             {"messageId", FieldType::String, false},
                             {"data", FieldType::String, false}};

StationCall DataTransfer_row() { return {"DataTransfer", handleDataTransfer, kFields}; }
