/*
 * Fills the shared MonitorProData block and passes reboot and SD export requests to the functions
 * wired in by Display_Wire. UpdateMonitorData builds a DisplayGunView per gun from the connector
 * snapshot, the meter, the session start energy and the fault scan, then stores each value into
 * the block's atomics. The network code combines the configured network type, the link state and
 * the OCPP session state. The text helpers format the temperature, humidity and clock strings.
 */
#include "ui/display/display_feed.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "board/card_reader.h"
#include "board/fault_flags.h"
#include "board/fault_scan.h"
#include "board/meter.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "charging/transactions.h"
#include "net/network_manager.h"
#include "ocpp/websocket_queue.h"

MonitorProDataBlock MonitorProData;

namespace {

std::mutex g_linksMutex;
DisplayLinks g_links;

// Returns a copy taken under the lock, so the wired function is called with the mutex released.
DisplayLinks links() {
  std::lock_guard lock(g_linksMutex);
  return g_links;
}

}  // namespace

void Display_Wire(const DisplayLinks& wired) {
  std::lock_guard lock(g_linksMutex);
  g_links = wired;
}

DisplayGunView display_gun_view(uint8_t gun) {
  DisplayGunView view;
  // Any gun other than 0 or 1 gets the default view: Available, with no values and kNoFaultCode.
  if (gun >= 2) return view;
  // Connector records are numbered from 1, gun indices from 0: gun 0 reads connector 1.
  const OCPP_CONNECTOR_STATE state = gun_state_snapshot(gun + 1);
  view.status = state.status;
  view.authorized = state.authorized;
  view.ppCurrent = state.ppCurrent;
  const MeterValues& meter = MeterRecord[gun];
  for (int phase = 0; phase < 3; ++phase) {
    view.voltage[phase] = meter.voltage(phase);
    view.current[phase] = meter.current(phase);
  }
  view.meterFault = meter.offline();
  view.sessionStartEnergy = session_start_energy(gun + 1);
  const GunProcess* process = gun_process(gun + 1);
  view.chargeStartTime = process != nullptr ? process->chargeStartTime.load() : 0;
  view.chargeSeconds = ChargeSeconds[gun].load();
  view.errorCode = GunErrorCode[gun].load();
  return view;
}

void display_reboot() {
  DisplayLinks l = links();
  if (l.reboot != nullptr) l.reboot();
}

int display_export_records(RecordExport what) {
  DisplayLinks l = links();
  // An export that was never wired reports -1, the same as a failed export.
  return l.export_records != nullptr ? l.export_records(what) : -1;
}

uint8_t display_net_status_code(uint8_t netType, uint32_t netState, uint32_t sessionState,
                                uint8_t previous) {
  if (netType == 0) return 2;
  if (netState <= kNetAcquiring) return netType == 1 ? 0 : 1;
  // A link that is neither acquiring nor connected keeps the last code, as does an OCPP session
  // state of 1 below.
  if (netState != kNetConnected) return previous;
  if (sessionState == 0) return 3;
  if (sessionState == 2 || sessionState == 3) return 4;
  if (sessionState >= 4) return 5;
  return previous;  // connecting
}

void UpdateMonitorData(const PARAMETER_STRUCT& conf) {
  MonitorProData.net_status.store(display_net_status_code(
      conf.NetType, NetState.load(), get_ocpp_connection_state(), MonitorProData.net_status.load()));
  MonitorProData.bind_card_write_data.store(M1CardEnrolResult.load());

  // Caps the loop at two guns, the size of every per-gun array in the block.
  uint8_t guns = conf.GunNum < 2 ? conf.GunNum : 2;
  for (uint8_t gun = 0; gun < guns; ++gun) {
    DisplayGunView view = display_gun_view(gun);
    for (int phase = 0; phase < 3; ++phase) {
      MonitorProData.voltage[gun][phase].store(view.voltage[phase]);
      MonitorProData.current[gun][phase].store(view.current[phase]);
    }
    uint32_t reading = MeterRecord[gun].energyActiveImport();
    // A register below the start energy shows 0 instead of wrapping: 1000 Wh against a start of
    // 1200 Wh gives 0, not about 4.29 billion.
    bool known = !view.meterFault && reading >= view.sessionStartEnergy;
    MonitorProData.session_energy[gun].store(known ? reading - view.sessionStartEnergy : 0);
    // Minutes are truncated: 119 s shows as 1.
    MonitorProData.charge_minutes[gun].store(view.chargeSeconds / 60);
    MonitorProData.gun_error_code[gun].store(view.errorCode);
  }
  MonitorProData.pile_error_code.store(PileErrorCode.load());
}

bool display_station_fault_active() { return StationFaultActive.load() != 0; }

uint8_t display_net_status() { return MonitorProData.net_status.load(); }

uint8_t display_selected_gun() { return MonitorProData.gun.load(); }

std::string display_temperature_text(uint16_t degrees) {
  char text[24];
  // The integer degrees print with two decimals: 25 gives "T:25.00".
  std::snprintf(text, sizeof text, "T:%.2f\xA1\xE6 ", static_cast<double>(degrees));
  return text;
}

std::string display_humidity_text(uint16_t percent) {
  char text[24];
  std::snprintf(text, sizeof text, "H:%.2f%% ", static_cast<double>(percent));
  return text;
}

std::string display_time_text(int64_t now, int32_t zoneHours) {
  // The zone is added in seconds before localtime_r: zoneHours 8 adds 28800 s.
  std::time_t shifted = static_cast<std::time_t>(now + int64_t{zoneHours} * 3600);
  std::tm parts{};
  // On failure the error is printed and an empty text is returned.
  if (localtime_r(&shifted, &parts) == nullptr) {
    std::perror("localtime");
    return {};
  }
  char text[40];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}
