// The fault scan: ErrorChecKTask debounces the station's fault inputs
// (breaker, residual-current and DC 6 mA feedback, contactor feedback
// against its command, supply failure, the pilots, the meter and card-reader
// links) into the bits of FaultFlags, raises the guns' SESSION_FAULT and
// CAUSE_FAULT_STOP, and posts one fault record per new fault to the storage
// queue. CalTask counts the seconds each gun spends charging.
//
// A pass samples every input once; a counter counts the passes in a row in
// which its input was active. Passes run every 10 ms while anything counts
// or a contactor is closed; otherwise the task sleeps through the passes up
// to the next table check (every 11th pass), where it samples again, so an
// input that turns active on an idle station is first seen up to 110 ms
// later. A pulse shorter than its debounce never sets a bit either way.
//
// A fault cuts the supply from the scan itself: in every pass, a gun whose
// word or the station's byte shows a bit has its contactor opened
// (board/contactor.h, which refuses to close it meanwhile) and its
// SESSION_FAULT raised, before any record is posted; on a supply failure
// the contactors open before the locks are driven. Beside the inputs of
// the fault tables the scan watches
//   - the lock under load: a lock that reads unlocked for 21 passes while
//     its contactor is closed sets Electronic_lock_feedback_Flag (cleared by
//     the gun control once the vehicle is gone, as for a lock that never
//     locked);
//   - the gun's temperature: at 99.6 degC or more for 21 passes it sets
//     u8OverTemp, which clears only once the gun has stayed below 89.6 degC
//     for 21 passes;
//   - the I/O coprocessor link: inputs older than kAt32StaleMs set the
//     station bit at32LinkError (logged at ERR), cleared by the next whole
//     answer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "board/fault_flags.h"

// Passes in a row an input must be active for its bit.
inline constexpr uint32_t kFaultShortPasses = 5;   // breaker, residual current, surge arrester
inline constexpr uint32_t kFaultLongPasses = 21;   // proximity pilot, supply, DC 6 mA
inline constexpr uint32_t kContactorPasses = 80;   // contactor feedback against its command
inline constexpr uint32_t kFaultPassMs = 10;
inline constexpr uint8_t kFaultPassesPerCheck = 11;  // a table check every 11th pass
inline constexpr uint32_t kFaultStartDelayMs = 2000;
inline constexpr uint16_t kFaultCodeNone = 0xFFFF;
inline constexpr int32_t kOverTemperature = 996;       // 0.1 degC: hot at or above
inline constexpr int32_t kOverTemperatureClear = 896;  // 0.1 degC: cooled below

// One row of a fault table: the fault bit, the OCPP ChargePointErrorCode
// index stored with the record, and the record's text.
struct FaultTableRow {
  uint16_t mask;
  uint8_t errorCode;
  const char* text;
};
extern const std::array<FaultTableRow, 10> GunErrorTable;
extern const std::array<FaultTableRow, 4> PileErrorTable;

// Passes in a row with the input active. The scan's thread only.
struct FaultCountersRecord {
  uint32_t spd = 0;  // nothing feeds it
  uint32_t supply = 0;
  struct Gun {
    uint32_t overTemp = 0;
    uint32_t cool = 0;  // passes below kOverTemperatureClear while u8OverTemp is set
    uint32_t pp = 0;
    uint32_t rcd = 0;
    uint32_t contactor = 0;
    uint32_t breaker = 0;
    uint32_t dcLeak = 0;
    uint32_t breaker2 = 0;  // nothing feeds it
    uint32_t lock = 0;      // lock reads unlocked while the contactor is closed
  } gun[2];
};
extern FaultCountersRecord FaultCounters;

// The fault bits already turned into a record (the scan's thread only): a
// bit is added once its record was taken by the storage queue, and leaves
// when a table check sees it clear, so the next rise is recorded again.
extern uint16_t GunFaultRecorded[2];
extern uint8_t PileFaultRecorded;

// For the display: the index (0-15) of the lowest set bit of the gun's
// word as the last table check saw it, kFaultCodeNone once the fault is
// over with no cable; the index (0-7) of the lowest station bit.
extern std::atomic<uint16_t> GunErrorCode[2];
extern std::atomic<uint16_t> PileErrorCode;

// Seconds each gun spent Charging with its contactor on (CalTask).
extern std::atomic<uint32_t> ChargeSeconds[2];

// What the scan reads from modules above the board.
struct FaultScanLinks {
  // The gun's OCPP status index (gun index 0 or 1).
  uint32_t (*connector_status)(uint8_t gun) = nullptr;
  // The current OCPP time text.
  std::string (*time_text)() = nullptr;
};
void FaultScan_Wire(const FaultScanLinks& links);

// The guns checked (2 until start-up sets the configured number).
void FaultScan_SetGunCount(uint8_t guns);

// Back to the start: counters, bits written by the scan, records, codes
// and the charging seconds (tests).
void FaultScan_Reset();

// One sampling pass of every counter, both guns.
void FaultInputCount();
// FaultInputCount, then the counters into fault bits; opens the contactor
// of every gun a bit faults (and raises its SESSION_FAULT), then drives
// both locks to release while the supply fails, and switches them off when
// it returns.
void FaultInputScan();
// The table check: the link bits, the guns' event bits and codes, and a
// record for each new fault.
void FaultTableCheck();
// True when no counter counts and no contactor is closed: the passes
// before the next table check would change nothing.
bool FaultScanQuiet();

// Wakes the scan to sample at once: a contactor closed (from then on it
// samples every pass), or a coprocessor read changed a feedback input.
class TaskWakeup;
TaskWakeup& FaultScan_Wakeup();

// Task bodies.
void ErrorChecKTask(void* argument);
void CalTask(void* argument);
// One second of CalTask.
void ChargeSecondsTick();
