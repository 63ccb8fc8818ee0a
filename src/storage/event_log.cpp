/*
 * Runs a small per-gun state machine over the station's event-bit groups and turns what it sees
 * into short texts handed to the storage queue through post. pass reads the gate and reset bits of
 * gun 0, then steps each gun. Each step after the announcement also checks that gun's fault log.
 * The EventLog object holds each gun's step, fault-episode tracker and counters. The gate, reset
 * and trigger bits are shared event bits that other code can set.
 */
#include "storage/event_log.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/logger.h"
#include "core/task.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"

namespace {

// Formatted texts fit this size with their terminator, so a posted text holds at most 199
// characters.
constexpr size_t kTextSize = 200;
// These are the end-cause bits this log may clear itself: every bit of kChargeEndCauseBits except
// the fault stop.
constexpr uint32_t kOwnEndBits = kChargeEndCauseBits & ~CAUSE_FAULT_STOP;

TaskWakeup g_wakeup;

// This is a plain read of a gun's group with every bit in the mask. pass calls GunEventWaitBits
// directly, with 1 as the last argument, for the read that also clears LOG_RESET.
uint32_t word_of(uint8_t gun, uint8_t kind) { return GunEventWaitBits(gun, kind, 0xFFFFFFFF, 0, 0); }

// Any gun other than 0 is named "B gun". Every caller has already bounded gun below kMaxGuns.
const char* gun_name(uint8_t gun) { return gun == 0 ? "A gun" : "B gun"; }

void post(const char* text) { log_queue_send(text); }

}  // namespace

bool EventLog::pass() {
  // With the gate closed the pass does nothing: no bit is read or cleared and no gun steps.
  if ((word_of(0, GunEventLogControl) & LOG_ENABLE) == 0) return false;
  // LOG_RESET is read once for both guns, so a single reset sends gun 0 and gun 1 back together.
  const bool reset = (GunEventWaitBits(0, GunEventLogControl, LOG_RESET, 0, 1) & LOG_RESET) != 0;
  gun_event_log_step(0, reset);
  // Gun 1 steps only when the configuration snapshot reports exactly two guns.
  if (parameter_conf_snapshot().GunNum == 2) gun_event_log_step(1, reset);
  return true;
}

int EventLog::gun_event_log_step(uint8_t gun, bool reset) {
  if (gun >= kMaxGuns) return 0;
  Gun& g = guns_[gun];
  if (reset) {
    // A reset pass does nothing more: no text is posted and no fault check runs.
    g.step = EventLogStep::NotAnnounced;
    return 0;
  }
  switch (g.step) {
    case EventLogStep::NotAnnounced: {
      const char* text = "Charging pile landing system";
      LOGD("logmsg=%s", text);
      post(text);
      // The first announcement moves every gun to WaitingForCharge, not just this one. The text is
      // therefore posted once after start and once after each reset.
      for (Gun& each : guns_) each.step = EventLogStep::WaitingForCharge;
      break;
    }
    case EventLogStep::WaitingForCharge:
      // The next pass moves to Charging without reading any bit.
      LOGD("开电状态");
      g.step = EventLogStep::Charging;
      break;
    case EventLogStep::Charging:
      // Any end-cause bit, the fault stop included, ends the charge.
      if ((word_of(gun, GunEventChargeCause) & kChargeEndCauseBits) != 0) {
        LOGD("收到结束充电标志位");
        g.step = EventLogStep::ChargeEnded;
      }
      break;
    case EventLogStep::ChargeEnded:
      // Only the bits this log owns are cleared, on every pass the gun stays in ChargeEnded.
      GunEventClearBits(gun, GunEventChargeCause, kOwnEndBits);
      // The fault stop is the gun's to clear: wait for it.
      if ((word_of(gun, GunEventChargeCause) & kChargeEndCauseBits) == 0) {
        g.step = EventLogStep::WaitingForCharge;
        LOGD("切换到等待充电状态");
      }
      break;
  }
  // The fault check also runs on the pass that announces, so a newly announced gun is checked at
  // once.
  if (g.step != EventLogStep::NotAnnounced) check_fault_log(gun);
  return 0;
}

int EventLog::check_fault_log(uint8_t gun) {
  // Without FAULTLOG_TRIGGER nothing changes, not even the counter.
  if (gun >= kMaxGuns || (word_of(gun, GunEventFaultLog) & FAULTLOG_TRIGGER) == 0) return 0;
  const bool fault = (word_of(gun, GunEventSession) & SESSION_FAULT) != 0;
  Gun& g = guns_[gun];
  // On each triggered pass where begin() is true the counter rises. From kFaultCounterStart, 100
  // becomes 101, which is at or above kFaultThreshold, so the first fault text is posted at once
  // and the counter restarts at 0.
  if (g.fault.begin()) {
    if (++g.faultCounter >= kFaultThreshold) {
      g.faultCounter = 0;
      LOGD("log发送故障");
      log_fault_state(gun, true);
    }
  }
  // Whenever SESSION_FAULT is clear the trigger is consumed, whether or not end() reports an
  // episode ending.
  if (!fault) {
    GunEventClearBits(gun, GunEventFaultLog, FAULTLOG_TRIGGER);
    if (g.fault.end()) {
      // Setting the counter back to 100 means the next episode's first begin() posts at once.
      g.faultCounter = kFaultCounterStart;
      LOGD("log故障恢复");
      log_fault_state(gun, false);
    }
  }
  return 0;
}

void EventLog::log_fault_state(uint8_t gun, bool fault) {
  if (gun >= kMaxGuns) return;
  LOGD("是否发生故障:  %d", fault ? 1 : 0);
  std::string text = gun_name(gun);
  if (fault) {
    Gun& g = guns_[gun];
    g.faultNames[0] = true;  // nothing names the others
    text += " 故障信息:";
    // Names are appended in kFaultNames order, each with its own trailing comma.
    for (size_t i = 0; i < kFaultNames.size(); ++i) {
      if (g.faultNames[i]) text += kFaultNames[i];
    }
  } else {
    text += " 故障解除:";
  }
  text.resize(std::min(text.size(), kTextSize - 1));
  post(text.c_str());
  LOGD("故障logmsg=%s", text.c_str());
}

int EventLog::check_charging_log(std::array<uint8_t, kCauseTypes>& counters, uint8_t gun, uint32_t mask,
                                 uint8_t type) {
  // For an out-of-range gun or type no counter changes, and the result is 0.
  if (gun >= kMaxGuns || type >= kCauseTypes) return 0;
  uint8_t& counter = counters[type];
  if ((word_of(gun, GunEventChargeCause) & mask) == 0) {
    counter = 100;
    return 0;
  }
  // While the mask stays set, a counter that has just logged (0) climbs through 1..99 on the next
  // 99 calls, which return 0. The 100th call logs again, and the restart at 0 keeps the uint8_t
  // well below overflow.
  if (++counter <= 99) return 0;
  counter = 0;
  return 1;
}

int EventLog::check_start_charging_log(uint8_t gun, uint32_t mask, uint8_t type) {
  // Start triggers count in startCounters_ and stop triggers in stopCounters_, so the same type
  // keeps a separate cadence for each.
  if (check_charging_log(startCounters_, gun, mask, type) == 0) return 0;
  LOGD("收到开启充电原因");
  log_start_charging(gun, type);
  return 1;
}

int EventLog::check_stop_charging_log(uint8_t gun, uint32_t mask, uint8_t type) {
  if (check_charging_log(stopCounters_, gun, mask, type) == 0) return 0;
  log_stop_charging(gun, type);
  return 1;
}

void EventLog::log_start_charging(uint8_t gun, uint8_t type) {
  if (gun >= kMaxGuns) return;
  LOGD("Turn on the charge to send log");
  char text[kTextSize];
  std::snprintf(text, sizeof text, "%sUp-start charging,Startup type:%s", gun_name(gun),
                type == 1 ? "Remote boot" : type == 2 ? "CARD  boot" : "");
  post(text);
  LOGD("logmsg=%s", text);
}

void EventLog::log_stop_charging(uint8_t gun, uint8_t reason) {
  if (gun >= kMaxGuns) return;
  LOGD("End charge send log");
  // Reasons other than 2, 3, 4 and 6 keep this text.
  const char* why = "未知类型";
  switch (reason) {
    case 2: why = "app stop"; break;
    case 3: why = "card stop"; break;
    case 4: why = "error stop"; break;
    case 6: why = "strage stop"; break;
    default: break;
  }
  char text[kTextSize];
  std::snprintf(text, sizeof text, "%sStop charging information,Reason for stopping:%sCharging degree:",
                gun_name(gun), why);
  post(text);
  LOGD("logmsg=%s", text);
}

void event_log_set_gate(bool open) {
  // Only LOG_ENABLE of gun 0 is touched. The wakeup is notified both on opening and on closing.
  if (open) {
    GunEventSetBits(0, GunEventLogControl, LOG_ENABLE);
  } else {
    GunEventClearBits(0, GunEventLogControl, LOG_ENABLE);
  }
  g_wakeup.notify();
}

// This is the one wakeup object that event_log_set_gate notifies.
TaskWakeup& LogsTaskWakeup() { return g_wakeup; }
