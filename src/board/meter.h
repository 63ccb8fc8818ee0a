// The energy meters: one per gun on the RS-485 bus "S6" (9600 baud, 8N1),
// Modbus slaves 1 (gun 0) and 2 (gun 1). MeterTask polls both without a
// pause of its own, from a fixed table of register blocks, and keeps each
// meter's values in MeterRecord. A meter silent for six of its turns in a
// row reads zero and counts as offline until it answers again; a port that
// fails (the bus gone: a write fails, the line hangs up) puts both offline
// at once, and the port is opened again with a backoff (board/serial_link.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/gun_events.h"

// Word numbers of a meter's record; each value is the meter's big-endian
// 32-bit pair of registers.
enum MeterWord : uint8_t {
  kMeterPowerActiveImport = 0,    // 0.1 W
  kMeterPowerActiveExport = 1,    // 0.1 W
  kMeterVoltageL1 = 2,            // 0.01 V, L1..L3 in words 2..4
  kMeterCurrentL1 = 5,            // mA, L1..L3 in words 5..7
  kMeterPowerFactor = 8,          // x 1000
  kMeterFrequency = 9,            // 0.001 Hz
  kMeterPowerReactiveImport = 12, // 0.1 var
  kMeterPowerReactiveExport = 13, // 0.1 var
  kMeterEnergyActiveImport = 17,  // Wh
  kMeterEnergyReactiveImport = 18,// varh
  kMeterEnergyActiveExport = 19,  // Wh
  kMeterEnergyReactiveExport = 20,// varh
  kMeterMissCount = 21,           // silent turns in a row, 0..5
  kMeterOffline = 22,             // 1 while the meter counts as offline
  kMeterWords = 23,
};

// One meter's values. Only MeterTask writes; any thread reads. Each word
// is read whole, but a block is not replaced at once: a reader may see a
// new voltage beside an older current.
struct MeterValues {
  std::atomic<uint32_t> word[kMeterWords] = {};

  uint32_t get(MeterWord w) const { return word[w].load(std::memory_order_relaxed); }
  uint32_t powerActiveImport() const { return get(kMeterPowerActiveImport); }
  uint32_t powerActiveExport() const { return get(kMeterPowerActiveExport); }
  // Phase 0..2 (L1..L3).
  uint32_t voltage(int phase) const { return get(static_cast<MeterWord>(kMeterVoltageL1 + phase)); }
  uint32_t current(int phase) const { return get(static_cast<MeterWord>(kMeterCurrentL1 + phase)); }
  uint32_t powerFactor() const { return get(kMeterPowerFactor); }
  uint32_t frequency() const { return get(kMeterFrequency); }
  uint32_t powerReactiveImport() const { return get(kMeterPowerReactiveImport); }
  uint32_t powerReactiveExport() const { return get(kMeterPowerReactiveExport); }
  uint32_t energyActiveImport() const { return get(kMeterEnergyActiveImport); }
  uint32_t energyReactiveImport() const { return get(kMeterEnergyReactiveImport); }
  uint32_t energyActiveExport() const { return get(kMeterEnergyActiveExport); }
  uint32_t energyReactiveExport() const { return get(kMeterEnergyReactiveExport); }
  uint32_t missCount() const { return get(kMeterMissCount); }
  bool offline() const { return get(kMeterOffline) != 0; }

  // Every word, read one by one.
  std::array<uint32_t, kMeterWords> copy() const;

  // Energy registers read from the meter since the poll started.
  std::atomic<uint32_t> energyReadings{0};
};

// Index = slave address - 1 = gun.
extern MeterValues MeterRecord[kMaxGuns];

// One row of the poll table: a block of registers read with function 3.
struct MeterBlock {
  uint16_t start;
  uint16_t count;
};
inline constexpr size_t kMeterTableRows = 10;
// The ten reads of one cycle: the energy registers twice, the
// instantaneous values once.
extern const std::array<MeterBlock, kMeterTableRows> MeterRegisterTable;

// One read request on the bus.
struct MeterRequest {
  uint8_t slave = 0;
  uint8_t function = 3;
  uint16_t start = 0;
  uint16_t count = 0;
};
using MeterRequestPtr = std::unique_ptr<MeterRequest>;

// A zeroed request with room for `dataBytes` of data (meter reads carry
// none); empty when memory is short.
MeterRequestPtr meter_frame_alloc(size_t dataBytes);

// The next request: slave 1 then slave 2 of one table row, then the next
// row (wrapping after row 9), written into `request`.
void meter_next_turn(MeterRequest& request);

// The same, in a request of its own; empty when memory is short.
MeterRequestPtr meter_next_request();

// Back to the state before the first request (slave 0, row 0), with both
// records zeroed (tests, and each start of the task).
void meter_reset();

// Applies one turn's answer bytes (length 0: nothing came) to the record of
// the slave asked.
void meter_handle_answer(const MeterRequest& request, const uint8_t* bytes, size_t length);

// Task body: Meter_Init, then meter_poll_loop until the task is asked to stop.
void MeterTask(void* argument);

// The energy register of gun 0 or 1's meter as read since MeterTask
// started, waiting until the deadline for its first reading: none when the
// meter is offline, does not answer in time, or MeterTask does not run
// (has not started within a second).
// Polls every 20 ms; any thread.
std::optional<uint32_t> wait_meter_energy(int gun, std::chrono::steady_clock::time_point deadline);

// The same, from a reading asked after this call: the energy drawn up to
// now is all in it (the reading that arrives first may have been asked
// before). None as above, or when no such reading comes by the deadline.
std::optional<uint32_t> wait_fresh_meter_energy(int gun, std::chrono::steady_clock::time_point deadline);

// Prints "Meter_Init" and opens "S6" at 9600 baud, 8N1, with the RS-485
// direction line (GPIO 105) as the port's direction callback.
void Meter_Init();

// Request, answer, record, again; the waits for the answer pace it (about
// 70 to 120 ms a turn on the bus). A read that brings only bytes from
// another meter (an answer that came after its turn ended) is followed by
// one more for the meter asked. While the port is failed the loop sleeps
// until it may be opened again. Returns when the task is asked to stop.
void meter_poll_loop();
