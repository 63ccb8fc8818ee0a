/*
 * Checks at compile time that the default URL, QR prefix and APN texts in PARAMETER_STRUCT equal
 * the shared constants; the QR prefix must be one space followed by the link.
 */
#include "storage/parameter_conf.h"

#include <string_view>

namespace {

constexpr bool defaults_agree() {
  PARAMETER_STRUCT conf;
  std::string_view prefix(conf.QRqodePrefix);
  return std::string_view(conf.OcppURL) == kDefaultOcppUrl &&
         prefix.size() > 1 && prefix[0] == ' ' && prefix.substr(1) == kDefaultQrLink &&
         std::string_view(conf.APN) == kDefaultApn;
}
static_assert(defaults_agree(), "compiled-in texts differ from the shared default constants");

}  // namespace
