// The name helpers of the file transfers, which read URLs the central
// system sends (UpdateFirmware, GetDiagnostics, DataTransfer "Disp_Update"):
// locations taken apart by libcurl, file names, packs and their paths,
// signature locations and the URLs as log lines show them.
//
// Input: the URL text (cut at its first NUL, as the station's texts are).
// Checked beside running: a file name never climbs out of its folder, a
// pack path stays in the download folder, a location's log text carries no
// credentials, and no logged URL keeps the user information of an FTP URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log_mask.h"
#include "net/transfer_location.h"
#include "upgrade/transfer_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  url.resize(url.find('\0') == std::string::npos ? url.size() : url.find('\0'));

  const std::string name = get_file_name(url);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
  if (const std::optional<std::string> fileName = url_file_name(url)) {
    if (name_would_climb(*fileName) || fileName->size() > kUrlNameMax) std::abort();
  }
  const std::string pack = build_ocpp_pack_path(url);
  if (pack.rfind(kOcppPackBase, 0) != 0 || pack.find('/', std::string(kOcppPackBase).size()) != std::string::npos ||
      (is_ocpp_pack_url(url) && !is_archive_file(pack))) {
    std::abort();
  }
  if (const std::optional<TransferLocation> location = TransferLocation::parse(url)) {
    const std::optional<TransferLocation> shownAgain = TransferLocation::parse(location->for_log());
    if (!shownAgain || shownAgain->has_credentials() || shownAgain->host() != location->host()) std::abort();
    signature_location(*location);
    location->url();
  }
  url_encode(url);
  const std::string shown = url_for_log(url);
  if (url.starts_with("ftp://") || url.starts_with("ftps://")) {
    // Everything between the scheme and the last '@' is hidden.
    const size_t start = url.find("://") + 3;
    const size_t at = url.rfind('@');
    if (at != std::string::npos && at >= start && shown.compare(0, start + 4, url.substr(0, start) + "***@") != 0) {
      std::abort();
    }
  }
  return 0;
}
