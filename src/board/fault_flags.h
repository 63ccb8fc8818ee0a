// The station's fault bits: one byte for the station, one 16-bit word per
// gun. The fault scanner sets and clears most of them; the gun threads set
// and clear the lock-feedback bit and clear the contactor bit. Every change
// is an atomic bit operation, so the writers never undo each other's bits.
#pragma once

#include <atomic>
#include <cstdint>

// Station bits (FaultFlags.pile).
inline constexpr uint8_t u8LightingFlag = 0x1;
inline constexpr uint8_t cardReaderError = 0x2;
inline constexpr uint8_t voltage_12V_Flag = 0x4;
inline constexpr uint8_t at32LinkError = 0x8;  // the I/O coprocessor silent or garbled: its inputs are stale

// Gun bits (FaultFlags.gun[g]).
inline constexpr uint16_t u8OverTemp = 0x1;
inline constexpr uint16_t Contactor_Flag = 0x2;
inline constexpr uint16_t high_power_Flag = 0x4;
inline constexpr uint16_t leakage_protection_feedback_Flag = 0x8;
inline constexpr uint16_t Electronic_lock_feedback_Flag = 0x10;
inline constexpr uint16_t PP_Flag = 0x20;
inline constexpr uint16_t meterError = 0x40;
inline constexpr uint16_t cpError = 0x80;
inline constexpr uint16_t dcLeakage6mA_Flag = 0x100;
inline constexpr uint16_t high_power2_Flag = 0x200;

struct FaultFlagsRecord {
  std::atomic<uint8_t> pile{0};
  std::atomic<uint16_t> gun[2] = {0, 0};
};
extern FaultFlagsRecord FaultFlags;

// 1 while a station fault lasts, as the fault scanner last saw it.
extern std::atomic<uint8_t> StationFaultActive;

// Set or clear bits of a gun's word (gun index 0 or 1; others ignored).
void set_gun_fault_bits(uint8_t gun, uint16_t bits);
void clear_gun_fault_bits(uint8_t gun, uint16_t bits);
// The gun's word (0 for a gun out of range).
uint16_t gun_fault_bits(uint8_t gun);
// Set or clear bits of the station's byte.
void set_pile_fault_bits(uint8_t bits);
void clear_pile_fault_bits(uint8_t bits);

// 1 when a station fault bit is set, else 0. Logs a line (WARN) for each
// set bit of u8LightingFlag and voltage_12V_Flag when the byte differs from
// the one logged last.
int PrintPileFaults();
// 1 when a bit of the gun's word is set, else 0 (gun index). Logs a line
// (WARN) for each set bit of the word's low byte when that byte differs
// from the one logged last.
int PrintGunFaults(uint8_t gun);
