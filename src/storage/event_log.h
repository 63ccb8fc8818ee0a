// The event log: per gun, a small state machine that turns session events
// (the station's announcement, the end of a charge, a fault and its end)
// into short texts for the daily tables of Logs.db (log_store.h), posted
// on the storage queue (log_queue_send).
//
// It runs only while its gate is open: LOG_ENABLE of gun 0's
// GunEventLogControl (event_log_set_gate). Nothing in the station opens
// the gate, so the station writes no event-log text. LogsTask
// (upgrade/logs_task.h) runs the passes, every 100 ms while the gate is
// open. LOG_RESET of the same group, read and cleared by a pass, brings
// both guns back to their first step. FAULTLOG_TRIGGER of a gun's
// GunEventFaultLog has the gun's fault state logged: once when its fault
// (SESSION_FAULT) begins, once when it ends.
//
// The event log only reads the bits of the charging flow and of the fault
// scan (CAUSE_START_REMOTE, CAUSE_START_CARD, CAUSE_FAULT_STOP,
// SESSION_FAULT); it clears only bits nothing else uses (LOG_RESET,
// FAULTLOG_TRIGGER, and 0x20, 0x40 and 0x200 of GunEventChargeCause, which
// nothing sets), so an open gate never takes a fault stop from the gun or
// the display.
//
// Texts and the lines printed on standard output are the station's own
// ("Charging pile landing system", "A gun 故障信息:u8LightingFlag,",
// "A gun 故障解除:", ...).
#pragma once

#include <array>
#include <cstdint>

#include "core/gun_events.h"
#include "core/lasting_state.h"

class TaskWakeup;

// The end of a charge in GunEventChargeCause: the fault stop and three bits
// nothing sets.
inline constexpr uint32_t kChargeEndCauseBits = 0x20 | 0x40 | CAUSE_FAULT_STOP | 0x200;
// The names a fault text may carry, in their order.
inline constexpr std::array<const char*, 8> kFaultNames = {
    "u8LightingFlag,", "u8LeakFlag,", "meterError,", "ControlError,",
    "IcCardError,",    "NetError,",   "GndError,",   "cpError,"};
inline constexpr uint32_t kFaultCounterStart = 100;
inline constexpr uint32_t kFaultThreshold = 100;

enum class EventLogStep : uint32_t {
  NotAnnounced = 0,
  WaitingForCharge = 1,
  Charging = 2,
  ChargeEnded = 3,
};

// The event log's state. One thread at a time (LogsTask's for the
// station's); the event bits it reads and clears are the station's.
class EventLog {
 public:
  // One pass: when the gate is open, LOG_RESET read and cleared, and the
  // steps of gun 0 and, on a two-gun station (GunNum 2), gun 1. True when
  // the gate was open.
  bool pass();

  // Gun 0 or 1. With `reset` the gun goes back to NotAnnounced; otherwise
  // one step, then the gun's fault log when it has been announced. 0.
  int gun_event_log_step(uint8_t gun, bool reset);
  // The gun's fault log: with FAULTLOG_TRIGGER set, logs the start of a
  // fault episode once (the counter passing its threshold) and its end
  // once SESSION_FAULT is clear (the trigger is then cleared). 0.
  int check_fault_log(uint8_t gun);
  // Posts "<gun> 故障信息:" and the names of the gun's fault-name flags
  // (fault), or "<gun> 故障解除:" (its end).
  void log_fault_state(uint8_t gun, bool fault);

  // The charge-log triggers, which nothing calls: while a bit of `mask` is
  // set in the gun's GunEventChargeCause, the cause type's counter counts
  // up; passing 99 it restarts at 0 and the charge is logged (1). A clear
  // mask sets the counter to 100 (0), so the next set bit logs at once.
  int check_start_charging_log(uint8_t gun, uint32_t mask, uint8_t type);
  int check_stop_charging_log(uint8_t gun, uint32_t mask, uint8_t type);
  // Start type 1 "Remote boot", 2 "CARD  boot".
  void log_start_charging(uint8_t gun, uint8_t type);
  // Stop reason 2 "app stop", 3 "card stop", 4 "error stop", 6 "strage stop".
  void log_stop_charging(uint8_t gun, uint8_t reason);

  EventLogStep step(uint8_t gun) const { return guns_[gun].step; }
  uint32_t fault_counter(uint8_t gun) const { return guns_[gun].faultCounter; }

 private:
  struct Gun {
    EventLogStep step = EventLogStep::NotAnnounced;
    LastingState fault;  // a fault seen (counted and logged when it begins and ends)
    uint32_t faultCounter = kFaultCounterStart;
    std::array<bool, kFaultNames.size()> faultNames{};
  };
  static constexpr uint8_t kCauseTypes = 8;

  int check_charging_log(std::array<uint8_t, kCauseTypes>& counters, uint8_t gun, uint32_t mask,
                         uint8_t type);

  std::array<Gun, kMaxGuns> guns_{};
  std::array<uint8_t, kCauseTypes> startCounters_{};
  std::array<uint8_t, kCauseTypes> stopCounters_{};
};

// Opens or closes the gate (LOG_ENABLE of gun 0's GunEventLogControl) and
// wakes LogsTask. Nothing in the station calls it. Any thread.
void event_log_set_gate(bool open);

// What LogsTask sleeps on while it has nothing to do: opening the gate
// bumps it, and so does the SD-card layer when a card comes or goes.
TaskWakeup& LogsTaskWakeup();
