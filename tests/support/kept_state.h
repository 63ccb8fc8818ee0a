// Process-wide settings as a test found them, given back when the test
// ends: a fixture that changes one holds the matching member, so the next
// test of the process starts from the same state.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "board/fault_flags.h"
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

// The station's and both guns' fault bits (a fault scan, a gun or a test
// sets them).
class KeptFaultFlags {
 public:
  KeptFaultFlags()
      : pile_(FaultFlags.pile.load()),
        gun_{FaultFlags.gun[0].load(), FaultFlags.gun[1].load()},
        active_(StationFaultActive.load()) {}
  ~KeptFaultFlags() {
    FaultFlags.pile = pile_;
    FaultFlags.gun[0] = gun_[0];
    FaultFlags.gun[1] = gun_[1];
    StationFaultActive = active_;
  }
  KeptFaultFlags(const KeptFaultFlags&) = delete;
  KeptFaultFlags& operator=(const KeptFaultFlags&) = delete;

 private:
  uint8_t pile_;
  uint16_t gun_[2];
  uint8_t active_;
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
