#include "board/meter.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "board/gpio.h"
#include "core/logger.h"
#include "board/modbus_rtu.h"
#include "board/serial_link.h"
#include "core/task.h"

MeterValues MeterRecord[kMaxGuns];

const std::array<MeterBlock, kMeterTableRows> MeterRegisterTable{{
    {0x4000, 2},
    {0x4080, 2},
    {0x4100, 2},
    {0x4180, 2},
    {0x0000, 24},
    {0x4000, 2},
    {0x4080, 2},
    {0x4100, 2},
    {0x4180, 2},
    {0x001E, 10},
}};

namespace {

constexpr uint8_t kLastSlave = 2;
constexpr uint32_t kMissLimit = 5;
constexpr uint32_t kAnswerSilenceMs = 20;
constexpr size_t kAnswerMax = 512;

// Where the values of a block go: first word and how many words at most.
struct BlockTarget {
  uint16_t start;
  uint8_t firstWord;
  uint8_t maxWords;
};
constexpr BlockTarget kTargets[] = {
    {0x0000, kMeterPowerActiveImport, 12},
    {0x001E, kMeterPowerReactiveImport, 5},
    {0x4000, kMeterEnergyActiveImport, 1},
    {0x4080, kMeterEnergyReactiveImport, 1},
    {0x4100, kMeterEnergyActiveExport, 1},
    {0x4180, kMeterEnergyReactiveExport, 1},
};

// True while MeterTask polls.
std::atomic<bool> g_polling{false};

// Only MeterTask touches these.
SerialLink g_link("energy meters", "S6", 9600, GPIO_MeterRs485Dir);
uint8_t g_tableIndex = 0;
uint8_t g_slave = 0;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void store_block(MeterValues& record, uint16_t start, const uint8_t* data, size_t bytes) {
  for (const auto& target : kTargets) {
    if (target.start != start) continue;
    size_t values = bytes / 4;
    if (values > target.maxWords) values = target.maxWords;
    for (size_t i = 0; i < values; ++i) {
      record.word[target.firstWord + i].store(be32(data + 4 * i), std::memory_order_relaxed);
    }
    if (values > 0 && target.firstWord == kMeterEnergyActiveImport) {
      record.energyReadings.fetch_add(1, std::memory_order_release);
    }
    return;
  }
}

void mark_offline(MeterValues& record) {
  for (auto& word : record.word) word.store(0, std::memory_order_relaxed);
  record.word[kMeterMissCount].store(kMissLimit, std::memory_order_relaxed);
  record.word[kMeterOffline].store(1, std::memory_order_relaxed);
}

void mark_silent_turn(MeterValues& record) {
  uint32_t misses = record.word[kMeterMissCount].load(std::memory_order_relaxed);
  if (misses < kMissLimit) {
    record.word[kMeterMissCount].store(misses + 1, std::memory_order_relaxed);
    return;
  }
  mark_offline(record);
}

// The bus is gone (its port failed): no meter on it can answer.
void mark_bus_lost() {
  for (auto& record : MeterRecord) mark_offline(record);
}

// True when the bytes hold the start of a frame from the slave asked.
bool from_slave_asked(const MeterRequest& request, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (bytes[i] == request.slave && bytes[i + 1] == request.function) return true;
  }
  return false;
}

}  // namespace

std::array<uint32_t, kMeterWords> MeterValues::copy() const {
  std::array<uint32_t, kMeterWords> words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = word[i].load(std::memory_order_relaxed);
  return words;
}

MeterRequestPtr meter_frame_alloc(size_t) {
  // Reads carry no data: the request itself is all there is.
  return MeterRequestPtr(new (std::nothrow) MeterRequest());
}

void meter_next_turn(MeterRequest& request) {
  if (++g_slave > kLastSlave) {
    g_slave = 1;
    g_tableIndex = static_cast<uint8_t>((g_tableIndex + 1) % kMeterTableRows);
  }
  request.slave = g_slave;
  request.function = 3;
  request.start = MeterRegisterTable[g_tableIndex].start;
  request.count = MeterRegisterTable[g_tableIndex].count;
}

MeterRequestPtr meter_next_request() {
  MeterRequestPtr request = meter_frame_alloc(0);
  if (request) meter_next_turn(*request);
  return request;
}

void meter_reset() {
  g_slave = 0;
  g_tableIndex = 0;
  for (auto& record : MeterRecord) {
    for (auto& word : record.word) word.store(0, std::memory_order_relaxed);
    record.energyReadings.store(0, std::memory_order_relaxed);
  }
}

void meter_handle_answer(const MeterRequest& request, const uint8_t* bytes, size_t length) {
  if (request.slave < 1 || request.slave > kLastSlave) return;
  MeterValues& record = MeterRecord[request.slave - 1];
  if (length == 0) {
    mark_silent_turn(record);
    return;
  }
  size_t i = 0;
  while (i + 3 <= length) {
    const uint8_t* frame = bytes + i;
    if (frame[0] != request.slave || frame[1] != request.function) {
      ++i;
      continue;
    }
    size_t dataBytes = frame[2];
    size_t size = 3 + dataBytes + 2;
    // The meter spoke: its miss counter restarts, whatever the CRC says.
    record.word[kMeterMissCount].store(0, std::memory_order_relaxed);
    if (i + size > length || !Modbus_CrcMatches(frame, 3 + dataBytes)) {
      ++i;
      continue;
    }
    record.word[kMeterOffline].store(0, std::memory_order_relaxed);
    store_block(record, request.start, frame + 3, dataBytes);
    i += size;
  }
}

void Meter_Init() {
  LOGD("Meter_Init");
  meter_reset();
  g_link.reset();
  if (!g_link.ready()) mark_bus_lost();
}

void meter_poll_loop() {
  // One request and one answer buffer serve every turn: nothing allocated.
  MeterRequest request;
  uint8_t answer[kAnswerMax];
  while (!xTaskStopRequested()) {
    if (!g_link.ready()) {
      // The port failed: both meters are offline, and the loop sleeps
      // until the port may be opened again.
      mark_bus_lost();
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(g_link.retry_at() -
                                                                     std::chrono::steady_clock::now());
      if (wait.count() > 0) vTaskDelay(static_cast<uint32_t>(wait.count()));
      continue;
    }
    meter_next_turn(request);
    UartPort& port = g_link.port();
    int length = -1;
    if (Modbus_SendRequest(&port, request.slave, request.function, request.start, request.count, nullptr) == 0) {
      length = UART_ReadTimeout(&port, kAnswerSilenceMs, answer, sizeof answer);
      // Bytes with nothing from the meter asked are a late answer to an
      // earlier turn, and this turn's answer may still be on its way: one
      // more read waits for it, so the poll never stays a turn behind.
      if (length > 0 && !from_slave_asked(request, answer, static_cast<size_t>(length))) {
        length = UART_ReadTimeout(&port, kAnswerSilenceMs, answer, sizeof answer);
      }
    }
    if (!g_link.end_turn()) continue;  // the next ready() backs off
    meter_handle_answer(request, answer, length > 0 ? static_cast<size_t>(length) : 0);
  }
}

void MeterTask(void*) {
  Meter_Init();
  g_polling = true;
  meter_poll_loop();
  g_polling = false;
  g_link.close();
}

namespace {

// The energy register once at least `readings` energy readings have come
// since the poll started.
std::optional<uint32_t> wait_energy_readings(int gun, uint32_t readings,
                                             std::chrono::steady_clock::time_point deadline) {
  if (gun < 0 || gun >= static_cast<int>(kMaxGuns)) return std::nullopt;
  const MeterValues& record = MeterRecord[gun];
  // A poll that has not started within a second is not coming.
  const auto pollStart = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  for (;;) {
    const bool polling = g_polling.load();
    if (!polling && std::chrono::steady_clock::now() >= pollStart) return std::nullopt;
    if (polling && record.offline()) return std::nullopt;
    if (polling && record.energyReadings.load(std::memory_order_acquire) >= readings) {
      return record.energyActiveImport();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    vTaskDelay(20);
  }
}

}  // namespace

std::optional<uint32_t> wait_meter_energy(int gun, std::chrono::steady_clock::time_point deadline) {
  return wait_energy_readings(gun, 1, deadline);
}

std::optional<uint32_t> wait_fresh_meter_energy(int gun, std::chrono::steady_clock::time_point deadline) {
  if (gun < 0 || gun >= static_cast<int>(kMaxGuns)) return std::nullopt;
  // The next reading may answer a request sent before now; the one after
  // it was asked after now.
  return wait_energy_readings(gun, MeterRecord[gun].energyReadings.load(std::memory_order_acquire) + 2, deadline);
}
