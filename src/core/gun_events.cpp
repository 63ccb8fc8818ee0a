/*
 * Keeps GunEventKindCount groups for each of kMaxGuns guns in one flat array, indexed kind *
 * kMaxGuns + gun with 0-based guns; kind 7 of gun 1 is slot 15. group_of runs the once-only
 * creation itself, so any call may be the first. A gun or kind out of range gives null, which the
 * wrappers answer with 0.
 */
#include "core/gun_events.h"

#include <array>
#include <memory>
#include <mutex>

#include "core/event_group.h"

std::atomic<uint16_t> DispOtaProgress{0};

namespace {

std::array<std::unique_ptr<EventGroup>, GunEventKindCount * kMaxGuns> g_groups;
std::once_flag g_groupsOnce;

EventGroup* group_of(uint8_t gun, uint8_t kind) {
  if (gun >= kMaxGuns || kind >= GunEventKindCount) return nullptr;
  GunEventGroupInit();
  return g_groups[kind * kMaxGuns + gun].get();
}

}  // namespace

void GunEventGroupInit() {
  std::call_once(g_groupsOnce, [] {
    // A failed creation leaves nullptr in that slot for good, and every call on it returns 0.
    for (auto& group : g_groups) group = xEventGroupCreate();
  });
}

uint32_t GunEventSetBits(uint8_t gun, uint8_t kind, uint32_t bits) {
  return xEventGroupSetBits(group_of(gun, kind), bits);
}

uint32_t GunEventWaitBits(uint8_t gun, uint8_t kind, uint32_t bits, uint32_t timeoutMs,
                          uint8_t clearOnExit) {
  // The fourth argument 0 selects wait-for-any.
  return xEventGroupWaitBits(group_of(gun, kind), bits, clearOnExit, 0, timeoutMs);
}

uint32_t GunEventClearBits(uint8_t gun, uint8_t kind, uint32_t bits) {
  return xEventGroupClearBits(group_of(gun, kind), bits);
}

void GunEventDualGunSet() {
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) GunEventSetBits(gun, GunEventDualGun, DUALGUN_ACTIVE);
}

void GunEventDualGunClear() {
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    GunEventClearBits(gun, GunEventDualGun, DUALGUN_ACTIVE);
  }
}
