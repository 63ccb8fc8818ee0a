#include "board/contactor.h"

#include <atomic>
#include <mutex>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/gpio.h"
#include "core/logger.h"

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
};

ContactorLine g_lines[kGuns];

const char* trip_text(ContactorTrip trip) {
  return trip == ContactorTrip::Unplugged ? "the pilot shows 12 V (unplugged)" : "the pilot shows no valid level";
}

}  // namespace

bool Contactor_Set(uint8_t gun, bool closed) {
  if (gun >= kGuns) return false;
  ContactorLine& line = g_lines[gun];
  bool refused = false;
  {
    std::lock_guard lock(line.mutex);
    refused = closed && line.trip.load() != ContactorTrip::None;
    if (!refused) {
      line.trip.store(ContactorTrip::None);
      line.faultReads = 0;
      line.closed.store(closed);
      GPIO_SetContactor(gun, closed ? 1 : 0);
    }
  }
  if (refused) {
    LOGW("gun %d contactor stays open: the pilot interlock opened it", gun + 1);
    return false;
  }
  // The pilot is read fast from now on, not only from the next slow read.
  if (closed) AT32_ReadPilotSoon();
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
    GPIO_SetContactor(gun, 0);
    line.faultReads = 0;
    // The trip first: whoever sees the contactor open also sees why.
    line.trip.store(trip);
    line.closed.store(false);
  }
  LOGW("gun %d contactor opened by the pilot interlock: %s (raw %u)", gun + 1, trip_text(trip), raw);
}

void Contactor_Reset() {
  for (ContactorLine& line : g_lines) {
    std::lock_guard lock(line.mutex);
    line.closed.store(false);
    line.trip.store(ContactorTrip::None);
    line.faultReads = 0;
  }
}
