// The I/O coprocessor: a Modbus RTU slave at address 0 on "S3" with 28
// holding registers. The station keeps two images of them: the read image
// as last read from the device and the write image as the outputs should
// be. A 20 ms timer turns differences in registers 2-8 into one write and
// reads every register every 200 ms, or every 20 ms while a contactor is
// closed (each pilot reading goes to the contactor interlock at once);
// AT32Task carries the requests out one at a time.
//
// The link is watched: inputs (pilots, residual-current and lock feedback)
// older than kAt32StaleMs are not to be trusted, and the fault scan then
// faults the station (a silent or garbled coprocessor). A port that fails
// (the device gone: a write fails, the line hangs up) is opened again with
// a backoff (board/serial_link.h); the requests met meanwhile go unsent,
// and the inputs go stale as for a silent device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bounded_queue.h"

inline constexpr int kAt32Registers = 28;
inline constexpr uint8_t kAt32Slave = 0;

// Register numbers.
inline constexpr int kAt32RegInputs = 1;
inline constexpr int kAt32RegOutputs = 2;
inline constexpr int kAt32RegLedFirst = 3;  // 3..8
inline constexpr int kAt32RegTemperature = 9;
inline constexpr int kAt32RegHumidity = 10;
inline constexpr int kAt32RegCpAdcGun0 = 12;
inline constexpr int kAt32RegCpAdcGun1 = 17;
inline constexpr int kAt32RegLinkWord0 = 24;  // low half; 25 high half
inline constexpr int kAt32RegLinkWord1 = 26;  // low half; 27 high half
inline constexpr uint16_t kAt32CpAdcPreset = 3600;
// Inputs older than this are stale: three reads of the idle poll missed.
inline constexpr int64_t kAt32StaleMs = 600;

// Bits of register 2 (outputs).
inline constexpr uint16_t kAt32OutPhyReleased = 1u << 2;
inline constexpr uint16_t kAt32OutUnlockGun0 = 1u << 3;
inline constexpr uint16_t kAt32OutLockGun0 = 1u << 4;
inline constexpr uint16_t kAt32OutUnlockGun1 = 1u << 5;
inline constexpr uint16_t kAt32OutLockGun1 = 1u << 6;
inline constexpr uint16_t kAt32OutBuzzer = 1u << 9;

// Each register is one atomic word, so a bit set by one thread is never
// lost by another thread's read-modify-write.
struct AT32RegisterImages {
  std::atomic<uint16_t> read[kAt32Registers];
  std::atomic<uint16_t> write[kAt32Registers];
};
extern AT32RegisterImages AT32_RegImage;

// One request to the coprocessor; values (host order) only for function 16.
struct AT32Request {
  uint8_t slave = kAt32Slave;
  uint8_t function = 0;
  uint16_t start = 0;
  uint16_t count = 0;
  std::vector<uint16_t> values;
  uint32_t writesBefore = 0;  // a read: the number of writes posted before it
};
using AT32RequestPtr = std::unique_ptr<AT32Request>;

// A zeroed request with room for n data bytes.
AT32RequestPtr AT32_AllocRequest(size_t n);

// The request queue (10 slots). It exists from program start, so no post
// can ever meet a missing queue; AT32Task drains it.
BoundedQueue<AT32RequestPtr>& AT32_RequestQueue();

// Task body: AT32_Init, then AT32_Precess until the task is asked to stop.
void AT32Task(void* argument);

// Opens "S3", resets both images to their presets, releases the PHY, applies
// a pending start-up pulse and starts the "At32Timer" poll.
void AT32_Init();

// Takes the next request (waiting for one, or until the task is asked to
// stop), sends it, reads and applies the answer. A request that gets no
// answer logs "at32 fail to receive message" (DEBUG) once per silence.
void AT32_Precess();

// Posts a request without waiting; a refused request is dropped with
// "send data fail". The length is not used.
void SendModbusFrame(AT32RequestPtr request, size_t length);

// One 20 ms tick of the poll. Called by the timer it counts the ticks the
// timer may have skipped while held up; called without one, exactly one.
struct TimerHandle;
void AT32_TimerCallback(TimerHandle* timer);

// True when the bytes hold a whole answer to the request (slave,
// function, length and CRC), whatever comes before it.
bool AT32_AnswerComplete(const AT32Request& request, const uint8_t* answer, size_t length);

// Applies one answer of `length` bytes to `request` (scan, CRC, store).
void AT32_HandleAnswer(const AT32Request& request, const uint8_t* answer, size_t length);

// Output bits that the link raises in register 2 with its first write and
// lowers again holdMs after that write (the start-up lock release pulse).
// Set before AT32Task starts.
void AT32_SetStartupPulse(uint16_t outputBits, uint32_t holdMs);

// The link's monotonic clock (steady_clock::now unless a test installs
// another; nullptr restores it): the poll counts its ticks and times the
// start-up pulse on it.
using At32Clock = std::chrono::steady_clock::time_point (*)();
void AT32_SetClock(At32Clock clock);

// How old the inputs are: ms since the last whole read answer was stored
// (since the link started when none was); -1 while the link is not
// running. Any thread.
int64_t AT32_InputAgeMs();
// True when the inputs are older than kAt32StaleMs.
bool AT32_InputsStale();
// Tests: the inputs are this old now (a negative age: not watched).
void AT32_SetInputAge(int64_t ageMs);

// Tests, while AT32Task is not running: the link as the process started
// it (images preset, no request queued, the first tick reads, no start-up
// pulse, its own clock, the inputs not watched).
void AT32_Reset();

// A contactor has closed: the poll, which reads every 20 ms while any
// contactor is closed (see board/contactor.h), wakes to read the pilot
// within that time rather than at its next 200 ms read. Any thread.
void AT32_ReadPilotSoon();

// Setters on the write image: bit setters store bit 0 of their argument,
// channel setters the whole value. A setter that makes an output differ
// from the device wakes the poll timer, which sleeps through the ticks
// that find nothing to write; the write goes out at its next tick.
void AT32_SetPhyReset(uint16_t value);
void AT32_SetUnlockGun0(uint16_t value);
void AT32_SetLockGun0(uint16_t value);
void AT32_SetUnlockGun1(uint16_t value);
void AT32_SetLockGun1(uint16_t value);
void AT32_SetBuzzer(uint16_t value);
void AT32_SetLed1Gun0(uint16_t value);
void AT32_SetLed1Gun1(uint16_t value);
void AT32_SetLed2Gun0(uint16_t value);
void AT32_SetLed2Gun1(uint16_t value);
void AT32_SetLed3Gun0(uint16_t value);
void AT32_SetLed3Gun1(uint16_t value);

// Getters on the read image.
uint8_t AT32_GetInputBit2();
uint8_t AT32_GetInputBit3();
uint8_t AT32_GetLockStatus0();
uint8_t AT32_GetLockStatus1();
uint16_t AT32_GetCpAdc(uint8_t gun);  // register 12 for gun 0, 17 otherwise
uint16_t AT32_GetTemperature();       // register 9, degrees Celsius
uint16_t AT32_GetHumidity();          // register 10, percent
// Link word 0 (registers 24/25) or 1 (26/27), low half first.
uint32_t AT32_GetLinkWord(int index);

// Notified when a read answer changes a control-pilot sample (register 12
// or 17): the analog task sleeps through passes that would find the same
// sample.
class TaskWakeup;
TaskWakeup& AT32_CpSamplesChanged();

