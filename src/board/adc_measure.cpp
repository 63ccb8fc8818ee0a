/*
 * Turns raw readings into the per-gun values in Adcdata. AdcTask runs ADC_Poll on a 10 ms grid
 * with an 11-step pass counter. Passes 0-9 classify the control-pilot sample from the
 * coprocessor's register image; pass 10 reads the proximity pilot and the PT1000 from the sysfs
 * files ADC_Init opens. Both pilot levels are debounced before they are stored, and a newly seen
 * vehicle or cable calls the plug-in handler.
 */
#include "board/adc_measure.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/at32_link.h"
#include "core/gun_events.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"

AdcRecord Adcdata;
std::atomic<uint8_t> GunCpLevelCopy[2];

namespace {

constexpr uint32_t kPollMs = 10;
constexpr int kChannels = 8;
constexpr uint8_t kPpChannel[2] = {6, 7};
constexpr uint8_t kPtChannel[2] = {3, 2};
constexpr uint8_t kLocalCpChannel[2] = {5, 1};
constexpr uint8_t kPassCount = 11;  // passes 0-9 control pilot, pass 10 the rest
constexpr uint16_t kPpDebounce = 10;

// Volts x 100 band limits.
struct CpBand {
  int32_t low;
  int32_t high;
  uint32_t level;
};
// In volts x 100: 11.00-13.50 V is level 12, 8.00-10.20 V level 9 and 5.00-7.50 V level 6; a
// reading between or outside them is kInvalidBand, level 0.
constexpr std::array<CpBand, 3> CpThresholds{{{1100, 1350, 12}, {800, 1020, 9}, {500, 750, 6}}};
constexpr int kInvalidBand = 3;

struct AdcState {
  std::array<UniqueFd, kChannels> channelFile;
  uint16_t bandCounter[2][4] = {};
  // Preset to the limit: after ADC_Init stores 0, the first proximity-pilot value that differs is
  // confirmed at once, since 10 + 1 already exceeds 9.
  uint16_t ppDebounce[2] = {kPpDebounce, kPpDebounce};
  uint8_t pass = 0;
  bool lastVehicle[2] = {};
  bool lastCable[2] = {};
  std::array<LastingState, kChannels> readFailing;  // the channel's reads fail
};
AdcState g_state;  // only the measuring thread
std::atomic<uint8_t> g_gunCount{kMaxGuns};
std::atomic<PlugInHandler> g_plugInHandler{nullptr};

bool wakeup_active(uint8_t gun) {
  return (GunEventWaitBits(gun, GunEventSession, SESSION_WAKEUP, 0, 0) & SESSION_WAKEUP) != 0;
}

// The band of a control-pilot reading (kInvalidBand for none).
int band_of(int32_t volts100) {
  int band = kInvalidBand;
  for (int i = 0; i < static_cast<int>(CpThresholds.size()); ++i) {
    if (volts100 >= CpThresholds[i].low && volts100 <= CpThresholds[i].high) band = i;
  }
  return band;
}

uint32_t level_of(int band) { return band == kInvalidBand ? 0 : CpThresholds[band].level; }

// True when a control-pilot pass would change nothing anyone reads: on every
// gun the wake-up is off, the level stored is the one of the sample's band
// and no other band is being counted (the sample's own counter only cycles).
bool cp_settled() {
  for (uint8_t gun = 0; gun < g_gunCount.load(); ++gun) {
    if (wakeup_active(gun)) return false;
    int band = band_of(CP_RawToVolts100(AT32_GetCpAdc(gun)));
    if (Adcdata.CpValue[gun].load() != level_of(band)) return false;
    for (int i = 0; i < 4; ++i) {
      if (i != band && g_state.bandCounter[gun][i] != 0) return false;
    }
  }
  return true;
}

// After the pass done at `last`: while the control pilot is settled, the
// control-pilot passes before the next proximity-pilot and temperature
// pass find nothing to do, so the task sleeps through them unless a new
// sample (`seen` taken before the pass) comes; `last` and the pass number
// move on by the passes slept through, keeping the 10 ms grid.
void skip_idle_passes(std::chrono::steady_clock::time_point& last, uint64_t seen) {
  // idle counts the control-pilot passes left before pass 10. For example, when ADC_Poll has just
  // moved pass to 3, idle is 7; the wait ends at last + 80 ms, when pass 10 is due. A full sleep
  // then gives skipped 7, pass 10 and last + 70 ms, while a sample that wakes it after 25 ms gives
  // skipped 2 and pass 5.
  const uint8_t idle = static_cast<uint8_t>(kPassCount - 1 - g_state.pass);
  if (g_state.pass >= kPassCount - 1 || idle == 0 || !cp_settled()) return;
  const auto period = std::chrono::milliseconds(kPollMs);
  // Until the proximity-pilot pass itself: one sleep, not two.
  AT32_CpSamplesChanged().wait(seen, last + (idle + 1) * period);
  auto elapsed = std::chrono::steady_clock::now() - last;
  auto skipped = std::min<int64_t>(idle, elapsed / period);
  if (skipped <= 0) return;
  last += skipped * period;
  g_state.pass = static_cast<uint8_t>(g_state.pass + skipped);
}

}  // namespace

void ADC_SetGunCount(uint8_t guns) { g_gunCount.store(guns > kMaxGuns ? kMaxGuns : guns); }

void ADC_SetPlugInHandler(PlugInHandler handler) { g_plugInHandler.store(handler); }

void ADC_Init() {
  for (int gun = 0; gun < 2; ++gun) {
    // kCpValuePreset matches no level, so cp_settled stays false until a band has been confirmed
    // and stored.
    Adcdata.CpValue[gun].store(kCpValuePreset);
    Adcdata.ppValue[gun].store(0);
    Adcdata.ppConfirmed[gun].store(0);
    Adcdata.cpVoltage[gun].store(0);
    Adcdata.temperature[gun].store(0);
    GunCpLevelCopy[gun].store(0);
  }
  g_state = AdcState{};
  for (int channel = 0; channel < kChannels; ++channel) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw", channel);
    LOGD("%s", path);
    // A channel that fails to open stays invalid: ADC_ReadRaw returns 0 for it, and PP_Detect and
    // Temp_Measure skip that gun.
    g_state.channelFile[channel].reset(
        ::open(host::platform_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  }
}

void AdcTask(void*) {
  ADC_Init();
  auto last = std::chrono::steady_clock::now();  // the time of the pass done
  while (!xTaskStopRequested()) {
    // Taken before the poll, so a sample that arrives during the poll still ends the sleep in
    // skip_idle_passes.
    uint64_t seen = AT32_CpSamplesChanged().seen();
    ADC_Poll();
    skip_idle_passes(last, seen);
    vTaskDelayUntil(last, kPollMs);
  }
}

void ADC_Poll() {
  uint8_t guns = g_gunCount.load();
  for (uint8_t gun = 0; gun < guns; ++gun) {
    bool wakeup = wakeup_active(gun);
    // While the gun's wake-up bit is set, neither pilot is measured, so their stored levels hold;
    // the temperature is still read on pass 10.
    if (g_state.pass < kPassCount - 1) {
      if (!wakeup) CP_Measure(gun);
    } else {
      if (!wakeup) PP_Detect(gun);
      Temp_Measure(gun);
    }
    uint32_t level = Adcdata.CpValue[gun].load();
    bool vehicle = level == 9 || level == 6;
    bool cable = Adcdata.ppConfirmed[gun].load() > 10;
    // The handler fires on a rising edge only: a vehicle level of 9 or 6 that was absent on the
    // previous poll, or a confirmed capacity above 10 newly seen.
    if ((vehicle && !g_state.lastVehicle[gun]) || (cable && !g_state.lastCable[gun])) {
      if (PlugInHandler handler = g_plugInHandler.load()) handler(gun);
    }
    g_state.lastVehicle[gun] = vehicle;
    g_state.lastCable[gun] = cable;
  }
  g_state.pass = static_cast<uint8_t>((g_state.pass + 1) % kPassCount);
}

uint32_t ADC_ReadRaw(uint8_t channel) {
  if (channel >= kChannels || !g_state.channelFile[channel].valid()) return 0;
  char text[10] = {};
  ssize_t length = ::pread(g_state.channelFile[channel].get(), text, 9, 0);
  if (length < 0) {
    const int error = errno;
    // A file that keeps failing is logged once, not every pass.
    if (g_state.readFailing[channel].begin()) LOGE("Error reading from ADC device file: %s", std::strerror(error));
    return 0;
  }
  g_state.readFailing[channel].end();
  if (char* end = std::strchr(text, '\n')) *end = '\0';
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

uint32_t ADC_ReadAverage(uint8_t channel) {
  uint32_t sum = 0;
  for (int i = 0; i < 10; ++i) {
    uint32_t raw = ADC_ReadRaw(channel);
    if (i >= 2) sum += raw;
  }
  return sum / 8;
}

int32_t CP_RawToVolts100(uint32_t raw) {
  // Example: raw 3000 gives 3000 x 3.3 / 4096 = 2.417 V; x 4 + 0.4 = 10.068 V, truncated to 1006,
  // which band_of places in level 9.
  return static_cast<int32_t>(std::trunc((raw * 3.3 / 4096 * 4.0 + 0.4) * 100));
}

uint32_t CP_LevelOf(int32_t volts100) { return level_of(band_of(volts100)); }

void CP_Measure(uint8_t gun) { CP_StateClassify(gun, CP_RawToVolts100(AT32_GetCpAdc(gun))); }

void CP_ReadLocalVoltage(uint8_t gun) {
  if (gun >= 2) return;
  Adcdata.cpVoltage[gun].store(
      static_cast<uint32_t>(CP_RawToVolts100(ADC_ReadRaw(kLocalCpChannel[gun]))));
}

void CP_StateClassify(uint8_t gun, int32_t volts100) {
  if (gun >= 2) return;
  int band = band_of(volts100);
  uint16_t* counters = g_state.bandCounter[gun];
  for (int i = 0; i < 4; ++i) {
    if (i == band) {
      ++counters[i];
    } else if (counters[i] > 0) {
      --counters[i];
    }
  }
  // A band needs four more hits than misses: from all zero, four readings in band 1 make its
  // counter 4 and store level 9, and then that counter restarts.
  if (counters[band] > 3) {
    counters[band] = 0;
    Adcdata.CpValue[gun].store(level_of(band));
  }
  GunCpLevelCopy[gun].store(static_cast<uint8_t>(Adcdata.CpValue[gun].load()));
}

uint32_t PP_Classify(uint32_t mean) {
  double volts = mean * 3.3 / 4096;
  double x = 2 * volts / 5;
  if (x >= 1.0) return 10;
  // x is 2V/5 and the resistance 510x/(1 - x). A mean of 1500 gives 1.209 V, x 0.483 and about 477
  // ohm, which codes 200 (20 A); values in the gaps between ranges give 0.
  double ohms = 510 * x / (1 - x);
  if (ohms > 2460) return 10;
  if (ohms >= 1100) return 130;
  if (ohms >= 400 && ohms <= 936) return 200;
  if (ohms >= 164 && ohms <= 308) return 320;
  if (ohms >= 80 && ohms <= 150) return 640;
  return 0;
}

void PP_Detect(uint8_t gun) {
  if (gun >= 2) return;
  uint8_t channel = kPpChannel[gun];
  if (!g_state.channelFile[channel].valid()) return;
  ADC_ReadRaw(channel);
  ADC_ReadRaw(channel);
  uint32_t sum = 0;
  uint32_t smallest = UINT32_MAX;
  uint32_t largest = 0;
  for (int i = 0; i < 16; ++i) {
    uint32_t raw = ADC_ReadRaw(channel);
    sum += raw;
    if (raw < smallest) smallest = raw;
    if (raw > largest) largest = raw;
  }
  uint32_t value = PP_Classify((sum - smallest - largest) / 14);
  Adcdata.ppValue[gun].store(value);
  PP_Debounce(gun, value);
}

void PP_Debounce(uint8_t gun, uint32_t value) {
  if (gun >= 2) return;
  uint16_t& counter = g_state.ppDebounce[gun];
  if (value == Adcdata.ppConfirmed[gun].load()) {
    counter = 0;
    return;
  }
  // Readings that differ from the confirmed value raise the counter, and one that matches resets
  // it; the tenth such reading is confirmed, whatever value it carries. With pass 10 every 110 ms,
  // this takes about 1.1 s.
  if (++counter > kPpDebounce - 1) {
    counter = 0;
    Adcdata.ppConfirmed[gun].store(value);
  }
}

void Temp_Measure(uint8_t gun) {
  if (gun >= 2) return;
  uint8_t channel = kPtChannel[gun];
  if (!g_state.channelFile[channel].valid()) return;
  ADC_ReadRaw(channel);
  ADC_ReadRaw(channel);
  Adcdata.temperature[gun].store(Temp_Pt1000Convert(3.3f, ADC_ReadRaw(channel)));
}

int32_t Temp_Pt1000Convert(float vref, uint32_t raw) {
  float volts = static_cast<float>(raw) * (vref / 4096.0f) * 5.0f / 3.0f;
  if (volts <= 0.0f || volts >= 5.0f) return 0;
  // Example: raw 2466 gives about 3.31 V and 1000 ohm, so about 0 degC; each 3.85 ohm above 1000
  // adds one degree.
  float ohms = 510.0f * volts / (5.0f - volts);
  if (ohms <= 0.0f) return 0;
  return static_cast<int32_t>((ohms - 1000.0f) / 3.85f * 10.0f);
}

int32_t Temp_NtcConvert(float vref, uint32_t raw) {
  float x = static_cast<float>(raw) * 0.0008f / vref;
  if (x <= 0.0f || x >= 1.0f) return 0;
  float ohms = 510.0f * x / (1.0f - x);
  // x = 0.5 gives 510 ohm and 298.15 K, returned as 255 because 0.5 is added before scaling.
  float kelvin = 1.0f / (1.0f / 298.15f + std::log(ohms / 510.0f) / 3435.0f);
  return static_cast<int32_t>((kelvin - 273.15f + 0.5f) * 10.0f);
}
