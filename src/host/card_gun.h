// The gun a presented card applies to while no display selects one.
//
// The target build has none: a card is ignored until the display selects
// a gun. The host build takes it from the environment variable
// STATION_CARD_GUN ("0" gun A, "1" gun B), so cards can be presented to a
// station that runs without a display; without it, none.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

inline constexpr const char* kCardGunVariable = "STATION_CARD_GUN";

// The gun index (0 or 1), or none.
std::optional<uint8_t> card_gun_override();

}  // namespace host
