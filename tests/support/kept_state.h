// Process-wide settings as a test found them, given back when the test
// ends: a fixture that changes one holds the matching member, so the next
// test of the process starts from the same state.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/gun_events.h"
#include "host/wall_clock.h"
#include "storage/configuration.h"

namespace testing_support {

// The configuration records.
class KeptConfiguration {
 public:
  KeptConfiguration() : kept_(configuration_snapshot()) {}
  ~KeptConfiguration() {
    change_configuration_unsaved([this](ConfigRecords& records) { records = kept_; });
  }
  KeptConfiguration(const KeptConfiguration&) = delete;
  KeptConfiguration& operator=(const KeptConfiguration&) = delete;

 private:
  ConfigRecords kept_;
};

// Both guns' event words (a charging gun, a display update, a card set
// them).
class KeptGunEvents {
 public:
  KeptGunEvents() {
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      for (uint8_t kind = 0; kind < GunEventKindCount; ++kind) kept_[gun][kind] = GunEventWaitBits(gun, kind, ~0u, 0, 0);
    }
  }
  ~KeptGunEvents() {
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      for (uint8_t kind = 0; kind < GunEventKindCount; ++kind) {
        GunEventClearBits(gun, kind, ~kept_[gun][kind]);
        GunEventSetBits(gun, kind, kept_[gun][kind]);
      }
    }
  }
  KeptGunEvents(const KeptGunEvents&) = delete;
  KeptGunEvents& operator=(const KeptGunEvents&) = delete;

 private:
  uint32_t kept_[kMaxGuns][GunEventKindCount] = {};
};

// The station's time of day: its offset from the real clock (a
// BootNotification answer or a console sets it).
class KeptStationTime {
 public:
  KeptStationTime() : offset_(host::station_now() - host::WallClock::now()) {}
  ~KeptStationTime() { host::set_station_time(host::WallClock::now() + offset_); }
  KeptStationTime(const KeptStationTime&) = delete;
  KeptStationTime& operator=(const KeptStationTime&) = delete;

 private:
  host::WallClock::duration offset_;
};

// The time zone (TZ) of the process.
class KeptTimeZone {
 public:
  KeptTimeZone() {
    if (const char* zone = std::getenv("TZ")) kept_ = zone;
  }
  ~KeptTimeZone() {
    if (kept_) {
      setenv("TZ", kept_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  KeptTimeZone(const KeptTimeZone&) = delete;
  KeptTimeZone& operator=(const KeptTimeZone&) = delete;

 private:
  std::optional<std::string> kept_;
};

}  // namespace testing_support
