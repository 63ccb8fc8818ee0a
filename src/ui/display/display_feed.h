// The display data feed: MonitorProData, the runtime block that the
// display, the web console, the card reader and the charging control share
// (selected gun, fault codes, per-gun electrical values, session energy,
// charging minutes, network status), filled every 100 ms by
// UpdateMonitorData on MonitorTask's thread.
//
// The gun's records come from the charging control and the meter below
// the display; what sits above it or beside it comes through DisplayLinks,
// which the app wires before MonitorTask starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "storage/parameter_conf.h"

inline constexpr uint8_t kDisplayNoGun = 2;
inline constexpr uint16_t kNoFaultCode = 65535;

// One gun as the display sees it.
struct DisplayGunView {
  uint32_t status = 0;  // ChargePointStatus index: 0 Available ... 8 Faulted
  uint8_t authorized = 0;
  uint32_t ppCurrent = 0;     // cable capacity, 0.1 A
  uint32_t wakeUpStep = 0;    // charging flow step (2: waking the EV)
  int64_t chargeStartTime = 0;  // wall seconds of the first Charging entry; 0 none
  uint32_t sessionStartEnergy = 0;  // the energy register when the session began, Wh
  uint32_t chargeSeconds = 0;
  bool meterFault = false;
  uint16_t errorCode = kNoFaultCode;  // index into GunErrorTexts
  uint32_t voltage[3] = {};  // the gun's meter sample: 0.01 V
  uint32_t current[3] = {};  // mA
};

// What the record pages export to the SD card (key 0x42).
enum class RecordExport : uint8_t {
  FaultRecords = 1,  // from the fault-record page
  Orders = 2,        // from the order page
};

// What the display reaches in modules above it (the app) or beside it
// (the upgrades, at ui's rank: the two do not include each other). The
// gun control sits below the display and is called directly.
struct DisplayLinks {
  // App: restarts the station after a saved change. Empty: nothing happens.
  void (*reboot)() = nullptr;
  // Upgrades: exports the records to the SD card: 0 done, -1 failed (no
  // card, no room, ...). Runs on MonitorTask's thread. Empty: failed.
  int (*export_records)(RecordExport what) = nullptr;
};
void Display_Wire(const DisplayLinks& links);

// Gun 0 or 1 from its published connector record, its meter (the meter
// record stands for the gun's sample, which the gun copies from it), the
// session's start energy and charging start, and the fault scan's code and
// charging seconds. The flow step is the gun thread's own and not
// published: it reads 0 (not waking). Any other gun: an Available gun
// without values.
DisplayGunView display_gun_view(uint8_t gun);
void display_reboot();
int display_export_records(RecordExport what);

// The runtime block. Every member is one word read and written whole.
struct MonitorProDataBlock {
  std::atomic<uint8_t> gun{kDisplayNoGun};  // 0 gun A, 1 gun B, 2 none
  std::atomic<uint16_t> gun_error_code[2] = {kNoFaultCode, kNoFaultCode};
  std::atomic<uint16_t> pile_error_code{0};
  std::atomic<uint32_t> session_energy[2] = {};  // Wh
  std::atomic<uint32_t> voltage[2][3] = {};      // voltage_l1..l3, 0.01 V
  std::atomic<uint32_t> current[2][3] = {};      // current_l1..l3, mA
  std::atomic<uint32_t> stop_cost[2] = {};       // nothing sets it
  std::atomic<uint32_t> charge_minutes[2] = {};
  std::atomic<uint8_t> net_status{2};
  std::atomic<uint8_t> charge_mode[2] = {1, 1};  // 0..3: page 6, 7, 28 or 37
  std::atomic<uint8_t> bind_card_write_data{0};
};
extern MonitorProDataBlock MonitorProData;

// The network status code: 0 Ethernet down, 1 4G down, 2 OCPP off, 3 not
// connected, 4 connecting, 5 connected; `previous` where the rule keeps it.
uint8_t display_net_status_code(uint8_t netType, uint32_t netState, uint32_t sessionState,
                                uint8_t previous);

// Fills MonitorProData from the configuration and the sources.
void UpdateMonitorData(const PARAMETER_STRUCT& conf);

// The station fault as the fault scan last saw it (false until it exists).
bool display_station_fault_active();

// Readers for other modules (web console, card reader).
uint8_t display_net_status();
uint8_t display_selected_gun();

// The texts that change on their own.
// "T:%.2f" of the coprocessor's temperature, the degree sign (GB2312 A1 E6) and a blank.
std::string display_temperature_text(uint16_t degrees);
// "H:%.2f%% " of its humidity.
std::string display_humidity_text(uint16_t percent);
// "%02d-%02d-%04d %02d:%02d:%02d" (day first) of `now` plus the time zone in hours.
std::string display_time_text(int64_t now, int32_t zoneHours);
