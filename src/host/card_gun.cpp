#include "host/card_gun.h"

#include <cstdlib>
#include <string_view>

namespace host {

namespace {

std::optional<uint8_t> read_card_gun() {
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

}  // namespace

// Asked on every card-reader pass; the environment is fixed at start.
std::optional<uint8_t> card_gun_override() {
  static const std::optional<uint8_t> gun = read_card_gun();
  return gun;
}

}  // namespace host
