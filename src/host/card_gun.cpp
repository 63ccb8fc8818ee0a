#include "host/card_gun.h"

#include <cstdlib>
#include <string_view>

namespace host {

std::optional<uint8_t> card_gun_override() {
#ifdef STATION_HOST_BUILD
  const char* value = std::getenv(kCardGunVariable);
  if (value != nullptr) {
    const std::string_view text(value);
    if (text == "0") return 0;
    if (text == "1") return 1;
  }
#endif
  return std::nullopt;
}

}  // namespace host
