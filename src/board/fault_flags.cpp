#include "board/fault_flags.h"

#include "core/logger.h"

FaultFlagsRecord FaultFlags;
std::atomic<uint8_t> StationFaultActive{0};

namespace {

// The words logged last: a fault that lasts is logged once, not on every
// check (the checks run about nine times a second). A word, not a
// LastingState per bit: each change of the word logs every bit still set.
std::atomic<uint8_t> g_pileLogged{0};
std::atomic<uint16_t> g_gunLogged[2] = {0, 0};

struct BitLine {
  uint16_t bit;
  const char* text;
};

constexpr BitLine kPileLines[] = {
    {u8LightingFlag, "桩避雷异常 (u8LightingFlag)"},
    {voltage_12V_Flag, "桩 12V 电压异常 (voltage_12V_Flag)"},
};

constexpr BitLine kGunLines[] = {
    {u8OverTemp, "枪过温 (u8OverTemp)"},
    {Contactor_Flag, "接触器反馈异常 (Contactor_Flag)"},
    {high_power_Flag, "断路器反馈异常 (high_power_Flag)"},
    {leakage_protection_feedback_Flag, "漏保反馈异常 (leakage_protection_feedback_Flag)"},
    {Electronic_lock_feedback_Flag, "电子锁反馈异常 (Electronic_lock_feedback_Flag)"},
    {PP_Flag, "PP故障 (PP_Flag)"},
    {meterError, "电表通讯故障 (meterError)"},
    {cpError, "cp 故障 (cpError)"},
};

template <class Word, size_t N>
void log_if_changed(std::atomic<Word>& logged, Word word, const BitLine (&lines)[N]) {
  if (logged.exchange(word) == word) return;
  for (const BitLine& line : lines) {
    if (word & line.bit) LOGW("%s", line.text);
  }
}

}  // namespace

void set_gun_fault_bits(uint8_t gun, uint16_t bits) {
  if (gun < 2) FaultFlags.gun[gun].fetch_or(bits);
}

void clear_gun_fault_bits(uint8_t gun, uint16_t bits) {
  if (gun < 2) FaultFlags.gun[gun].fetch_and(static_cast<uint16_t>(~bits));
}

uint16_t gun_fault_bits(uint8_t gun) { return gun < 2 ? FaultFlags.gun[gun].load() : 0; }

void set_pile_fault_bits(uint8_t bits) { FaultFlags.pile.fetch_or(bits); }

void clear_pile_fault_bits(uint8_t bits) { FaultFlags.pile.fetch_and(static_cast<uint8_t>(~bits)); }

int PrintPileFaults() {
  const uint8_t word = FaultFlags.pile.load();
  log_if_changed(g_pileLogged, word, kPileLines);
  return word != 0 ? 1 : 0;
}

int PrintGunFaults(uint8_t gun) {
  const uint16_t word = gun_fault_bits(gun);
  if (gun < 2) log_if_changed(g_gunLogged[gun], static_cast<uint16_t>(word & 0xFF), kGunLines);
  return word != 0 ? 1 : 0;
}
