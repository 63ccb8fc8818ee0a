// Process-wide settings as a test found them, given back when the test
// ends: a fixture that changes one holds the matching member, so the next
// test of the process starts from the same state.
#pragma once

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "board/fault_flags.h"
#include "board/fault_scan.h"
#include "board/meter.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "charging/transactions.h"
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

// An environment variable of the process, set or not. Set it only while
// no thread of the test that could read the environment runs.
class KeptEnvironment {
 public:
  explicit KeptEnvironment(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) kept_ = value;
  }
  ~KeptEnvironment() {
    if (kept_) {
      setenv(name_.c_str(), kept_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  KeptEnvironment(const KeptEnvironment&) = delete;
  KeptEnvironment& operator=(const KeptEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> kept_;
};

// The time zone (TZ) of the process.
class KeptTimeZone {
 private:
  // Members end in reverse order: the variable is given back first, then
  // the C library reads it again.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;
  KeptEnvironment zone_{"TZ"};
};

// What the charging control, the meters and the fault scan publish about
// each gun (the display's view of it): the connector records, the meter
// records and the guns' samples of them, the session start energies, the
// charging start times, the fault codes and the charging seconds. Only
// while no gun thread runs.
class KeptGunRecords {
 public:
  KeptGunRecords() {
    for (uint8_t i = 0; i < kMaxGuns; ++i) {
      Gun& k = kept_[i];
      const int gun = i + 1;
      k.own = *gun_state(gun);
      k.published = gun_state_snapshot(gun);
      k.meter = MeterRecord[i].copy();
      k.energyReadings = MeterRecord[i].energyReadings.load();
      k.sample = meter_sample(gun);
      k.startEnergy = session_start_energy(gun);
      k.chargeStart = gun_process(gun)->chargeStartTime.load();
      k.errorCode = GunErrorCode[i].load();
      k.chargeSeconds = ChargeSeconds[i].load();
    }
  }
  ~KeptGunRecords() {
    for (uint8_t i = 0; i < kMaxGuns; ++i) {
      const Gun& k = kept_[i];
      const int gun = i + 1;
      *gun_state(gun) = k.published;
      publish_gun_state(gun);
      *gun_state(gun) = k.own;
      for (int w = 0; w < kMeterWords; ++w) MeterRecord[i].word[w].store(k.meter[w]);
      MeterRecord[i].energyReadings.store(k.energyReadings);
      OcppMeterSample start = k.sample;
      start.energyActiveImport = k.startEnergy;
      set_meter_sample(gun, start);
      record_session_start_energy(gun);
      set_meter_sample(gun, k.sample);
      gun_process(gun)->chargeStartTime.store(k.chargeStart);
      GunErrorCode[i].store(k.errorCode);
      ChargeSeconds[i].store(k.chargeSeconds);
    }
  }
  KeptGunRecords(const KeptGunRecords&) = delete;
  KeptGunRecords& operator=(const KeptGunRecords&) = delete;

 private:
  struct Gun {
    OCPP_CONNECTOR_STATE own;
    OCPP_CONNECTOR_STATE published;
    std::array<uint32_t, kMeterWords> meter{};
    uint32_t energyReadings = 0;
    OcppMeterSample sample;
    uint32_t startEnergy = 0;
    int64_t chargeStart = 0;
    uint16_t errorCode = 0;
    uint32_t chargeSeconds = 0;
  };
  Gun kept_[kMaxGuns];
};

}  // namespace testing_support
