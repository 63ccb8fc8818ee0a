/*
 * Holds two copies of each gun's connector record. The gun thread edits its own copy without a
 * lock, and publish_gun_state copies it under the mutex into the published copy.
 * gun_state_snapshot returns a copy of the published one, so other threads see the record as it
 * stood at the last publish.
 */
#include "charging/gun_state.h"

#include <array>
#include <mutex>

#include "ocpp/gun_channel.h"

namespace {

struct GunStateRecord {
  OCPP_CONNECTOR_STATE own;        // the gun thread's
  std::mutex mutex;                // guards published
  OCPP_CONNECTOR_STATE published;  // what other threads read
};

std::array<GunStateRecord, kMaxOcppGuns> g_states;

GunStateRecord* record_of(int gun) {
  // Guns run from 1 to kMaxOcppGuns. Outside that range gun_state gives nullptr, publishing does
  // nothing and a snapshot holds the start values.
  if (gun < 1 || gun > static_cast<int>(kMaxOcppGuns)) return nullptr;
  return &g_states[static_cast<size_t>(gun - 1)];
}

}  // namespace

void init_gun_states() {
  for (GunStateRecord& record : g_states) {
    record.own = OCPP_CONNECTOR_STATE{};
    std::lock_guard lock(record.mutex);
    record.published = record.own;
  }
}

OCPP_CONNECTOR_STATE* gun_state(int gun) {
  GunStateRecord* record = record_of(gun);
  return record != nullptr ? &record->own : nullptr;
}

void publish_gun_state(int gun) {
  GunStateRecord* record = record_of(gun);
  if (record == nullptr) return;
  std::lock_guard lock(record->mutex);
  record->published = record->own;
}

OCPP_CONNECTOR_STATE gun_state_snapshot(int gun) {
  GunStateRecord* record = record_of(gun);
  if (record == nullptr) return {};
  std::lock_guard lock(record->mutex);
  return record->published;
}

void clear_reservation(OCPP_CONNECTOR_STATE& cs) {
  cs.reservationId = 0;
  cs.reservationIdTag[0] = '\0';
  cs.reservationExpiry[0] = '\0';
}
