#include "board/fault_flags.h"

FaultFlagsRecord FaultFlags;
std::atomic<uint8_t> StationFaultActive{0};

void set_gun_fault_bits(uint8_t gun, uint16_t bits) {
  if (gun < 2) FaultFlags.gun[gun].fetch_or(bits);
}

void clear_gun_fault_bits(uint8_t gun, uint16_t bits) {
  if (gun < 2) FaultFlags.gun[gun].fetch_and(static_cast<uint16_t>(~bits));
}

uint16_t gun_fault_bits(uint8_t gun) { return gun < 2 ? FaultFlags.gun[gun].load() : 0; }

int PrintPileFaults() { return FaultFlags.pile.load() != 0 ? 1 : 0; }

int PrintGunFaults(uint8_t gun) { return gun_fault_bits(gun) != 0 ? 1 : 0; }
