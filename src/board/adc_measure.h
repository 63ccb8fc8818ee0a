// Analog measurements: the control-pilot level of each gun (from the I/O
// coprocessor's samples), the cable capacity coded by the proximity-pilot
// resistance and the PT1000 gun temperature (both on the board's ADC).
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kCpValuePreset = 1200;  // none of 12, 9, 6, 0

// Written only by AdcTask; every field is one word read whole elsewhere.
struct AdcRecord {
  std::atomic<uint32_t> CpValue[2];      // 12, 9, 6, or 0 for no valid band
  std::atomic<uint32_t> ppValue[2];      // latest cable capacity, 0.1 A (0, 10, 130, 200, 320, 640)
  std::atomic<uint32_t> ppConfirmed[2];  // debounced cable capacity
  std::atomic<uint32_t> cpVoltage[2];    // local control-pilot volts x 100 (unused)
  std::atomic<int32_t> temperature[2];   // 0.1 degC
};
extern AdcRecord Adcdata;

// The control-pilot level again, one byte per gun, for the fault sampling.
extern std::atomic<uint8_t> GunCpLevelCopy[2];

// Task body: ADC_Init, then ADC_Poll every 10 ms until asked to stop. While
// the control pilot is settled the task sleeps through the control-pilot
// passes (they would change nothing) until the next proximity-pilot and
// temperature pass or a new sample from the coprocessor; the 10 ms grid
// and the pass count go on as if they had run.
void AdcTask(void* argument);

// Zeroes Adcdata and the counters, presets CpValue, opens the eight
// "/sys/bus/iio/devices/iio:device0/in_voltage%d_raw" files.
void ADC_Init();
// One 10 ms pass over the configured guns.
void ADC_Poll();

// The number of guns measured (2 until the configuration sets GunNum).
void ADC_SetGunCount(uint8_t guns);
// Called on the measuring thread when a vehicle or a cable appears on a
// gun (the display wakes up on it). nullptr for none.
using PlugInHandler = void (*)(uint8_t gun);
void ADC_SetPlugInHandler(PlugInHandler handler);

// One reading of an ADC channel (0 when it is not open or cannot be read).
uint32_t ADC_ReadRaw(uint8_t channel);
// Ten readings, the first two dropped, integer mean of the other eight.
uint32_t ADC_ReadAverage(uint8_t channel);

// Volts x 100 of a raw control-pilot sample.
int32_t CP_RawToVolts100(uint32_t raw);
// The level of a control-pilot reading in volts x 100: 12, 9, 6, or 0
// when it lies in no band.
uint32_t CP_LevelOf(int32_t volts100);
void CP_Measure(uint8_t gun);
void CP_StateClassify(uint8_t gun, int32_t volts100);
void CP_ReadLocalVoltage(uint8_t gun);

// Cable capacity (0.1 A) of a mean proximity-pilot reading.
uint32_t PP_Classify(uint32_t mean);
void PP_Detect(uint8_t gun);
// Applies one proximity-pilot measurement to the debounce.
void PP_Debounce(uint8_t gun, uint32_t value);

void Temp_Measure(uint8_t gun);
// 0.1 degC of a PT1000 reading; 0 for an open or shorted sensor.
int32_t Temp_Pt1000Convert(float vref, uint32_t raw);
int32_t Temp_NtcConvert(float vref, uint32_t raw);
