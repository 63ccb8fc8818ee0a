#include "board/contactor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/fault_flags.h"
#include "board/fault_scan.h"
#include "board/gpio.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/wall_clock.h"

// gpio.cpp's writer of the contactor lines, declared here only: no other
// module can reach the lines past the interlock.
void GPIO_WriteContactorLine(uint8_t gun, uint8_t level);

namespace {

constexpr uint8_t kGuns = 2;
constexpr uint8_t kFaultReadsToTrip = 2;

struct ContactorLine {
  // Serialises the gun's command and the interlock's opening, each with
  // its write to the output, so an opening is never overwritten by a close.
  std::mutex mutex;
  std::atomic<bool> closed{false};
  std::atomic<ContactorTrip> trip{ContactorTrip::None};
  uint8_t faultReads = 0;  // under mutex
  LastingState refusal;    // under mutex: closes refused, one log line per episode
};

ContactorLine g_lines[kGuns];
// When the station's stop opened the contactors, on the station's wall
// clock (ticks, at least 1); 0 while the station runs.
std::atomic<host::WallClock::rep> g_stoppedAt{0};

bool stopping() { return g_stoppedAt.load() != 0; }

const char* trip_text(ContactorTrip trip) {
  switch (trip) {
    case ContactorTrip::Unplugged:
      return "the pilot shows 12 V (unplugged)";
    case ContactorTrip::PilotFault:
      return "the pilot shows no valid level";
    case ContactorTrip::Fault:
      return "a fault";
    case ContactorTrip::Stopping:
      return "the station stops";
    default:
      return "nothing";
  }
}

// Why a close must be refused now, or nullptr.
const char* close_refusal(uint8_t gun, const ContactorLine& line) {
  if (stopping()) return "the station stops";
  if (line.trip.load() != ContactorTrip::None) return "the interlock opened it";
  if (gun_fault_bits(gun) != 0 || FaultFlags.pile.load() != 0) return "a fault is shown";
  return nullptr;
}

// Opens a closed line with `trip` (under the line's mutex); false when it
// was open.
bool open_locked(uint8_t gun, ContactorLine& line, ContactorTrip trip) {
  if (!line.closed.load()) return false;
  GPIO_WriteContactorLine(gun, 0);
  line.faultReads = 0;
  // The trip first: whoever sees the contactor open also sees why.
  line.trip.store(trip);
  line.closed.store(false);
  return true;
}

}  // namespace

bool Contactor_Set(uint8_t gun, bool closed) {
  if (gun >= kGuns) return false;
  ContactorLine& line = g_lines[gun];
  const char* refused = nullptr;
  bool logRefusal = false;
  {
    std::lock_guard lock(line.mutex);
    refused = closed ? close_refusal(gun, line) : nullptr;
    if (refused == nullptr) {
      if (!stopping()) line.trip.store(ContactorTrip::None);
      line.faultReads = 0;
      line.refusal.end();
      line.closed.store(closed);
      GPIO_WriteContactorLine(gun, closed ? 1 : 0);
    } else {
      logRefusal = line.refusal.begin();
    }
  }
  if (refused != nullptr) {
    if (logRefusal) LOGW("gun %d contactor stays open: %s", gun + 1, refused);
    return false;
  }
  // The pilot is read fast from now on, not only from the next slow read,
  // and the fault scan watches every pass from now on.
  if (closed) {
    AT32_ReadPilotSoon();
    FaultScan_Wakeup().notify();
  }
  return true;
}

bool Contactor_Closed(uint8_t gun) { return gun < kGuns && g_lines[gun].closed.load(); }

bool Contactor_AnyClosed() {
  for (const ContactorLine& line : g_lines) {
    if (line.closed.load()) return true;
  }
  return false;
}

ContactorTrip Contactor_Trip(uint8_t gun) {
  return gun < kGuns ? g_lines[gun].trip.load() : ContactorTrip::None;
}

void Contactor_PilotRead(uint8_t gun, uint16_t raw) {
  if (gun >= kGuns) return;
  ContactorLine& line = g_lines[gun];
  if (!line.closed.load()) return;
  const uint32_t level = CP_LevelOf(CP_RawToVolts100(raw));
  ContactorTrip trip = ContactorTrip::None;
  {
    std::lock_guard lock(line.mutex);
    if (!line.closed.load()) return;
    if (level == 12) {
      trip = ContactorTrip::Unplugged;
    } else if (level == 0) {
      if (++line.faultReads >= kFaultReadsToTrip) trip = ContactorTrip::PilotFault;
    } else {
      line.faultReads = 0;
    }
    if (trip == ContactorTrip::None) return;
    open_locked(gun, line, trip);
  }
  LOGW("gun %d contactor opened by the pilot interlock: %s (raw %u)", gun + 1, trip_text(trip), raw);
}

bool Contactor_OpenForFault(uint8_t gun, const char* why) {
  if (gun >= kGuns) return false;
  ContactorLine& line = g_lines[gun];
  if (!line.closed.load()) return false;
  bool opened = false;
  {
    std::lock_guard lock(line.mutex);
    opened = open_locked(gun, line, ContactorTrip::Fault);
  }
  if (opened) LOGE("gun %d contactor opened by the fault scan: %s", gun + 1, why);
  return opened;
}

void Contactor_OpenAll() {
  using Rep = host::WallClock::rep;
  const Rep now = std::max<Rep>(1, host::station_now().time_since_epoch().count());
  Rep running = 0;
  g_stoppedAt.compare_exchange_strong(running, now);
  for (uint8_t gun = 0; gun < kGuns; ++gun) {
    ContactorLine& line = g_lines[gun];
    // Under the line's lock: a close already past its check is written
    // before, and overwritten here; a later one sees the latch.
    std::lock_guard lock(line.mutex);
    // Written whether or not a command closed it: the line must read 0.
    GPIO_WriteContactorLine(gun, 0);
    line.faultReads = 0;
    line.trip.store(ContactorTrip::Stopping);
    line.closed.store(false);
  }
}

std::optional<host::WallClock::time_point> Contactor_StoppedAt() {
  const auto at = g_stoppedAt.load();
  if (at == 0) return std::nullopt;
  return host::WallClock::time_point(host::WallClock::duration(at));
}

void Contactor_Reset() {
  g_stoppedAt.store(0);
  for (ContactorLine& line : g_lines) {
    std::lock_guard lock(line.mutex);
    line.closed.store(false);
    line.trip.store(ContactorTrip::None);
    line.faultReads = 0;
    line.refusal.reset();
  }
}
