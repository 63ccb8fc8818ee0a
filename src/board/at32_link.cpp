#include "board/at32_link.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "board/contactor.h"
#include "board/fault_scan.h"
#include "board/modbus_rtu.h"
#include "board/serial_link.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/soft_timer.h"
#include "core/task.h"

AT32RegisterImages AT32_RegImage;

namespace {

constexpr const char* kTimerName = "At32Timer";
constexpr uint32_t kTickMs = 20;
constexpr uint16_t kReadEveryTicks = 10;
// While a contactor is closed the inputs are read every 20 ms: an unplug
// must open it well within 200 ms, a residual-current trip within 100 ms
// (with the fault scan's 50 ms debounce).
constexpr uint16_t kFastReadEveryTicks = 1;
constexpr uint32_t kQueueSlots = 10;
constexpr uint32_t kAnswerSilenceMs = 40;
constexpr size_t kAnswerMax = 512;
constexpr int kOutFirst = kAt32RegOutputs;  // registers 2..8 are written as one block
constexpr int kOutCount = 7;

void reset_images() {
  for (int i = 0; i < kAt32Registers; ++i) {
    uint16_t preset = (i >= 12 && i <= 21) ? kAt32CpAdcPreset : 0;
    AT32_RegImage.read[i].store(preset);
    AT32_RegImage.write[i].store(preset);
  }
}

const bool g_imagesPreset = (reset_images(), true);

// Only AT32Task touches these.
SerialLink g_link("I/O coprocessor", "S3", 115200);
LastingState g_silence;  // the device answers nothing (or nothing whole)
TimerPtr g_timer;
// Guards g_timer against setters that wake it from other threads.
std::mutex g_timerMutex;
// Bumped when a read answer changes a control-pilot sample.
TaskWakeup g_cpSamples;

// A setter changed an output: the timer writes it at its next tick.
void wake_timer() {
  std::lock_guard lock(g_timerMutex);
  vTimerWake(g_timer.get());
}

void set_timer(TimerHandle* timer) {
  std::lock_guard lock(g_timerMutex);
  g_timer.reset(timer);
}
std::atomic<uint16_t> g_pollCountdown{1};
std::atomic<uint8_t> g_writePending{0};
// Counts the writes posted; a read posted before the latest write carries
// outputs that the write has already replaced.
std::atomic<uint32_t> g_writeSequence{0};

std::atomic<uint16_t> g_pulseRequested{0};
std::atomic<uint32_t> g_pulseHoldMs{0};
std::atomic<uint16_t> g_pulseActive{0};
std::atomic<int64_t> g_pulseEndNs{0};

std::atomic<At32Clock> g_clock{nullptr};
// When the last whole read answer was stored (steady clock, ns); 0 while
// the link is not running, so not watched.
std::atomic<int64_t> g_freshNs{0};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t now_ns() {
  At32Clock clock = g_clock.load();
  auto now = clock != nullptr ? clock() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Wakes the timer when the register's output now differs from the device's.
void note_output(int reg) {
  if (AT32_RegImage.write[reg].load() != AT32_RegImage.read[reg].load()) wake_timer();
}

void set_output_bit(uint16_t bit, uint16_t value) {
  if (value & 1) {
    AT32_RegImage.write[kAt32RegOutputs].fetch_or(bit);
  } else {
    AT32_RegImage.write[kAt32RegOutputs].fetch_and(static_cast<uint16_t>(~bit));
  }
  note_output(kAt32RegOutputs);
}

void set_output_register(int reg, uint16_t value) {
  AT32_RegImage.write[reg].store(value);
  note_output(reg);
}

uint8_t input_bit(int bit) {
  return static_cast<uint8_t>((AT32_RegImage.read[kAt32RegInputs].load() >> bit) & 1);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Stores the data words of a read answer, at most 28 registers. A read
// posted before the latest write leaves the outputs (2-8) alone: the
// device answered before the write reached it.
void store_read_answer(const AT32Request& request, const uint8_t* data, size_t bytes) {
  bool staleOutputs = request.writesBefore != g_writeSequence.load();
  size_t words = bytes / 2;
  if (words > kAt32Registers) words = kAt32Registers;
  bool cpChanged = false;
  bool inputsChanged = false;
  for (size_t i = 0; i < words; ++i) {
    int reg = static_cast<int>(i);
    if (staleOutputs && reg >= kOutFirst && reg < kOutFirst + kOutCount) continue;
    uint16_t value = be16(data + 2 * i);
    uint16_t before = AT32_RegImage.read[reg].exchange(value);
    if (reg == kAt32RegInputs && value != before) inputsChanged = true;
    if (reg == kAt32RegCpAdcGun0 || reg == kAt32RegCpAdcGun1) {
      if (value != before) cpChanged = true;
      // The interlock sees every fresh reading, before anyone else acts on it.
      Contactor_PilotRead(reg == kAt32RegCpAdcGun0 ? 0 : 1, value);
    }
  }
  g_freshNs.store(steady_ns());
  if (cpChanged) g_cpSamples.notify();
  // The fault scan samples a changed feedback input at once.
  if (inputsChanged) FaultScan_Wakeup().notify();
}

// Timer ticks since the previous callback, at least 1. A timer thread held
// up past an expiry skips it, and the timer sleeps through the ticks with
// nothing to do; counting the time keeps reads 200 ms apart.
int64_t g_lastTickNs = 0;  // timer thread only
uint16_t ticks_since_last_callback() {
  int64_t now = now_ns();
  int64_t elapsed = g_lastTickNs == 0 ? 0 : now - g_lastTickNs;
  g_lastTickNs = now;
  constexpr int64_t tickNs = int64_t{kTickMs} * 1000000;
  // Rounded: callbacks run on the timer's grid, each a little late.
  int64_t ticks = (elapsed + tickNs / 2) / tickNs;
  return static_cast<uint16_t>(std::clamp<int64_t>(ticks, 1, kReadEveryTicks));
}

// Ticks from one read to the next: fewer while a contactor is closed.
uint16_t read_interval() { return Contactor_AnyClosed() ? kFastReadEveryTicks : kReadEveryTicks; }

void post_read() {
  AT32RequestPtr request = AT32_AllocRequest(0);
  request->function = 3;
  request->start = 0;
  request->count = kAt32Registers;
  request->writesBefore = g_writeSequence.load();
  SendModbusFrame(std::move(request), 8);
}

}  // namespace

AT32RequestPtr AT32_AllocRequest(size_t n) {
  auto request = std::make_unique<AT32Request>();
  request->values.assign((n + 1) / 2, 0);
  return request;
}

BoundedQueue<AT32RequestPtr>& AT32_RequestQueue() {
  static BoundedQueue<AT32RequestPtr> queue(kQueueSlots);
  return queue;
}

// Created with the program, before any task can post to it.
const bool g_queueCreated = (AT32_RequestQueue(), true);

void AT32_SetStartupPulse(uint16_t outputBits, uint32_t holdMs) {
  g_pulseHoldMs.store(holdMs);
  g_pulseRequested.store(outputBits);
}

void AT32_SetClock(At32Clock clock) { g_clock = clock; }

void AT32_ReadPilotSoon() { wake_timer(); }

int64_t AT32_InputAgeMs() {
  const int64_t fresh = g_freshNs.load();
  if (fresh == 0) return -1;
  return std::max<int64_t>(0, (steady_ns() - fresh) / 1000000);
}

bool AT32_InputsStale() { return AT32_InputAgeMs() > kAt32StaleMs; }

void AT32_SetInputAge(int64_t ageMs) { g_freshNs.store(ageMs < 0 ? 0 : steady_ns() - ageMs * 1000000); }

namespace {

// The link's state at a start: requests left over from an earlier run
// dropped, the images preset, the first tick reads.
void restart_link_state() {
  AT32RequestPtr leftover;
  while (AT32_RequestQueue().receive(leftover, 0) == 0) leftover.reset();
  reset_images();
  g_pollCountdown.store(1);
  g_lastTickNs = 0;
  g_writePending.store(0);
  g_pulseActive.store(0);
}

}  // namespace

void AT32_Reset() {
  restart_link_state();
  g_writeSequence.store(0);
  g_pulseRequested.store(0);
  g_pulseHoldMs.store(0);
  g_pulseEndNs.store(0);
  g_clock.store(nullptr);
  g_freshNs.store(0);
}

void AT32_Init() {
  g_link.reset();
  g_silence.reset();
  g_link.ready();
  restart_link_state();
  // The age of the inputs counts from the start of the link.
  g_freshNs.store(steady_ns());
  AT32_SetPhyReset(1);

  TimerHandle* timer = xTimerCreate(kTimerName, kTickMs, 1, AT32_TimerCallback);
  set_timer(timer);
  if (timer == nullptr) {
    LOGE("%s creation failed", kTimerName);
    return;
  }
  LOGI(" %s created successfully", kTimerName);
  if (xTimerStart(timer) != 0) {
    LOGE("%s start failed", kTimerName);
    return;
  }
  LOGI(" %s started successfully", kTimerName);
}

void AT32Task(void*) {
  // Its reads carry the pilots and the residual-current inputs under load.
  vTaskServeFirst();
  AT32_Init();
  while (!xTaskStopRequested()) AT32_Precess();
  g_freshNs.store(0);
  set_timer(nullptr);
  g_link.close();
}

void SendModbusFrame(AT32RequestPtr request, size_t) {
  if (AT32_RequestQueue().send(request, 0) != 0) {
    request.reset();
    LOGE("send data fail");
  }
}

void AT32_TimerCallback(TimerHandle* timer) {
  // The start-up lock pulse goes out with the first write, now that nothing
  // can erase it any more, and its hold counts from that write: a first
  // tick held up past the hold still sends it whole.
  const int64_t now = now_ns();
  if (uint16_t requested = g_pulseRequested.exchange(0); requested != 0) {
    AT32_RegImage.write[kAt32RegOutputs].fetch_or(requested);
    g_pulseEndNs.store(now + static_cast<int64_t>(g_pulseHoldMs.load()) * 1000000);
    g_pulseActive.store(requested);
  }
  uint16_t pulse = g_pulseActive.load();
  if (pulse != 0 && now >= g_pulseEndNs.load()) {
    AT32_RegImage.write[kAt32RegOutputs].fetch_and(static_cast<uint16_t>(~pulse));
    g_pulseActive.store(0);
  }

  // The values sent are the ones copied, so a bit set after this snapshot
  // still differs on the next tick and goes out then.
  uint16_t snapshot[kOutCount];
  bool differs = false;
  for (int i = 0; i < kOutCount; ++i) {
    snapshot[i] = AT32_RegImage.write[kOutFirst + i].load();
    if (snapshot[i] != AT32_RegImage.read[kOutFirst + i].load()) differs = true;
  }
  bool wrote = false;
  if (differs) {
    AT32RequestPtr request = AT32_AllocRequest(2 * kOutCount);
    request->function = 16;
    request->start = kOutFirst;
    request->count = kOutCount;
    request->values.assign(snapshot, snapshot + kOutCount);
    g_writeSequence.fetch_add(1);
    SendModbusFrame(std::move(request), 9 + 2 * kOutCount);
    for (int i = 0; i < kOutCount; ++i) AT32_RegImage.read[kOutFirst + i].store(snapshot[i]);
    g_writePending.store(1);
    wrote = true;
  }

  uint16_t ticks = timer != nullptr ? ticks_since_last_callback() : 1;
  // A contactor closed since the last read shortens the wait for the next.
  uint16_t countdown = std::min(g_pollCountdown.load(), read_interval());
  uint16_t left = countdown > ticks ? static_cast<uint16_t>(countdown - ticks) : 0;
  g_pollCountdown.store(left);
  if (left == 0 || wrote) {
    g_pollCountdown.store(read_interval());
    post_read();
    g_writePending.store(0);
  }
  // Until the next read nothing is due unless a setter or the start-up
  // pulse changes an output; the timer sleeps through those ticks and a
  // setter wakes it.
  if (timer != nullptr && g_pulseActive.load() == 0) vTimerSleepTicks(timer, g_pollCountdown.load());
}

void AT32_Precess() {
  AT32RequestPtr request;
  if (AT32_RequestQueue().receive_until_stop(request, xTaskStopToken()) != 0) return;
  // A port that failed is opened again after its backoff; the requests
  // met meanwhile go unsent. Its inputs age meanwhile: the fault scan
  // finds them stale and cuts the supply.
  if (!g_link.ready()) {
    g_writePending.store(0);
    return;
  }
  UartPort& port = g_link.port();
  uint8_t answer[kAnswerMax];
  int length = -1;
  if (Modbus_SendRequest(&port, request->slave, request->function, request->start, request->count,
                         request->values.empty() ? nullptr : request->values.data()) == 0) {
    // Done once a whole answer is in: waiting out the silence would find nothing.
    length = UART_ReadTimeout(&port, kAnswerSilenceMs, answer, sizeof answer,
                              [&request](const uint8_t* bytes, size_t count) {
                                return AT32_AnswerComplete(*request, bytes, count);
                              });
  }
  const bool good = g_link.end_turn();
  if (good && length > 0) {
    g_silence.end();
    AT32_HandleAnswer(*request, answer, static_cast<size_t>(length));
    return;
  }
  // Said once per silence: the fault scan reports one that lasts.
  if (good && g_silence.begin()) LOGD("at32 fail to receive message");
  g_writePending.store(0);
}

namespace {

struct FrameAt {
  size_t at;
  size_t size;
};

// The first whole answer frame to the request (slave, function, CRC) in
// answer[from, length), or nullopt.
std::optional<FrameAt> next_answer_frame(const AT32Request& request, const uint8_t* answer,
                                         size_t length, size_t from) {
  for (size_t i = from; i + 2 <= length; ++i) {
    const uint8_t* frame = answer + i;
    if (frame[0] != request.slave || frame[1] != request.function) continue;
    if (request.function == 3) {
      if (i + 3 > length) return std::nullopt;
      size_t bytes = frame[2];
      if (i + 3 + bytes + 2 <= length && Modbus_CrcMatches(frame, 3 + bytes)) {
        return FrameAt{i, 3 + bytes + 2};
      }
    } else if (request.function == 16 || request.function == 6) {
      if (i + 8 <= length && Modbus_CrcMatches(frame, 6)) return FrameAt{i, 8};
    }
  }
  return std::nullopt;
}

}  // namespace

bool AT32_AnswerComplete(const AT32Request& request, const uint8_t* answer, size_t length) {
  return next_answer_frame(request, answer, length, 0).has_value();
}

void AT32_HandleAnswer(const AT32Request& request, const uint8_t* answer, size_t length) {
  for (auto found = next_answer_frame(request, answer, length, 0); found;
       found = next_answer_frame(request, answer, length, found->at + found->size)) {
    const uint8_t* frame = answer + found->at;
    if (request.function == 3) {
      store_read_answer(request, frame + 3, frame[2]);
      continue;
    }
    uint16_t first = be16(frame + 2);
    uint16_t second = be16(frame + 4);
    if (request.function == 16) {
      if (first != request.start || second != request.count) {
        LOGD("fail to write multiple registers");
      }
      g_writePending.store(0);
    } else {
      uint16_t expected = request.values.empty() ? 0 : request.values[0];
      if (first == request.start && second == expected) {
        LOGD("write single register successfully");
      } else {
        LOGD("fail to single register ");
      }
    }
  }
}

void AT32_SetPhyReset(uint16_t value) { set_output_bit(kAt32OutPhyReleased, value); }
void AT32_SetUnlockGun0(uint16_t value) { set_output_bit(kAt32OutUnlockGun0, value); }
void AT32_SetLockGun0(uint16_t value) { set_output_bit(kAt32OutLockGun0, value); }
void AT32_SetUnlockGun1(uint16_t value) { set_output_bit(kAt32OutUnlockGun1, value); }
void AT32_SetLockGun1(uint16_t value) { set_output_bit(kAt32OutLockGun1, value); }
void AT32_SetBuzzer(uint16_t value) { set_output_bit(kAt32OutBuzzer, value); }
void AT32_SetLed1Gun0(uint16_t value) { set_output_register(3, value); }
void AT32_SetLed1Gun1(uint16_t value) { set_output_register(4, value); }
void AT32_SetLed2Gun0(uint16_t value) { set_output_register(5, value); }
void AT32_SetLed2Gun1(uint16_t value) { set_output_register(6, value); }
void AT32_SetLed3Gun0(uint16_t value) { set_output_register(7, value); }
void AT32_SetLed3Gun1(uint16_t value) { set_output_register(8, value); }

uint8_t AT32_GetInputBit2() { return input_bit(2); }
uint8_t AT32_GetInputBit3() { return input_bit(3); }
uint8_t AT32_GetLockStatus0() { return input_bit(8); }
uint8_t AT32_GetLockStatus1() { return input_bit(9); }

uint16_t AT32_GetCpAdc(uint8_t gun) {
  return AT32_RegImage.read[gun == 0 ? kAt32RegCpAdcGun0 : kAt32RegCpAdcGun1].load();
}

uint16_t AT32_GetTemperature() { return AT32_RegImage.read[kAt32RegTemperature].load(); }
uint16_t AT32_GetHumidity() { return AT32_RegImage.read[kAt32RegHumidity].load(); }

uint32_t AT32_GetLinkWord(int index) {
  int low = index == 0 ? kAt32RegLinkWord0 : kAt32RegLinkWord1;
  return static_cast<uint32_t>(AT32_RegImage.read[low].load()) |
         static_cast<uint32_t>(AT32_RegImage.read[low + 1].load()) << 16;
}

TaskWakeup& AT32_CpSamplesChanged() { return g_cpSamples; }
