// Polls of a gun's event bits (time-out 0, nothing cleared).
#pragma once

#include <cstdint>

#include "core/gun_events.h"

// The bits of `mask` that are set in the gun's group of that kind.
inline uint32_t gun_event_poll(uint8_t gun, uint8_t kind, uint32_t mask) {
  return GunEventWaitBits(gun, kind, mask, 0, 0) & mask;
}
inline bool gun_event_test(uint8_t gun, uint8_t kind, uint32_t bit) {
  return gun_event_poll(gun, kind, bit) != 0;
}
