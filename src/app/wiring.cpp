/*
 * Fills the seam structs through which lower modules call higher ones, and wire_modules hands each
 * struct to its module. Each *_seams function builds a fresh struct, mostly of plain function
 * pointers; a few lambdas adapt a signature or turn an int result into a bool. Some helpers here
 * are shared: connector_view serves the session and the station handlers, reboot_station serves
 * the handlers, the web console and the display, and reboot_for_upgrade stops open transactions
 * before calling it. The fixed task table and the file-transfer body are handed out from here too.
 */
#include "app/wiring.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/safe_stop.h"
#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/fault_scan.h"
#include "board/led_buzzer.h"
#include "board/meter.h"
#include "charging/authorization.h"
#include "charging/charge_point.h"
#include "charging/gun_commands.h"
#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "charging/phase_rotation.h"
#include "charging/profile_evaluation.h"
#include "charging/profile_requests.h"
#include "charging/restart_close.h"
#include "charging/transactions.h"
#include "charging/trigger_message.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "host/card_gun.h"
#include "host/command_runner.h"
#include "host/wall_clock.h"
#include "host/sandbox.h"
#include "host/web_listen.h"
#include "net/network_manager.h"
#include "ocpp/call_results.h"
#include "ocpp/config_keys.h"
#include "ocpp/enum_tables.h"
#include "ocpp/session.h"
#include "storage/auth_cache_store.h"
#include "storage/bound_card_store.h"
#include "storage/local_list_store.h"
#include "storage/error_record_store.h"
#include "storage/local_list_store.h"
#include "storage/order_store.h"
#include "ocpp/station_handlers.h"
#include "ocpp/time_text.h"
#include "storage/storage_queue.h"
#include "storage/web_user_store.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"
#include "ui/web/web_records.h"
#include "ui/web/web_server.h"
#include "storage/transfer_store.h"
#include "upgrade/file_transfers.h"
#include "upgrade/logs_task.h"
#include "upgrade/record_export.h"
#include "upgrade/sd_card.h"
#include "upgrade/sd_upgrade_task.h"
#include "upgrade/upgrade_install.h"

namespace {

// This is the start order: station_tasks hands the array out unchanged, so moving an entry changes
// when that task is created.
constexpr std::array<StationTask, kStationTaskCount> kStationTasks{{
    {"LedTask", LedTask},
    {"CalTask", CalTask},
    {"ErrorChecKTask", ErrorChecKTask},
    {"AdcTask", AdcTask},
    {"AT32Task", AT32Task},
    {"MeterTask", MeterTask},
    {"MonitorTask", MonitorTask},
    {"M1CardTask", M1CardTask},
    {"Sqlite3KTask", Sqlite3KTask},
    {"LogsTask", LogsTask},
    {"SDUpgradeTask", SDUpgradeTask},
    {"NETTask", NETTask},
}};

// startTime is a fixed char array that may fill every byte with no terminator, so strnlen bounds
// the copy to the array's size.
SessionConnectorView connector_view(int gun) {
  const OCPP_CONNECTOR_STATE state = gun_state_snapshot(gun);
  return {state.status, state.errorCode, state.transactionId, state.reservationId,
          std::string(state.startTime, strnlen(state.startTime, sizeof state.startTime))};
}

// The change goes through post_gun_request as a lambda that sets availability on the state of the
// gun number it is passed; its result is returned as is.
int set_gun_availability(int gun, uint32_t availability) {
  return post_gun_request(gun, "availability",
                          [availability](int g) { gun_state(g)->availability = availability; });
}

// Ends the station as the host layer reboots it: the outputs off first,
// then what was handed to storage (the stopped transactions' records among
// it) written, or kept for a failing file (order steps then in
// Orders.pending).
void reboot_station() {
  station_outputs_off("Rebooting");
  // The wait's result is ignored: the reboot follows whether or not the queue settled within the 5
  // s.
  SqliteQueue().wait_settled(std::chrono::seconds(5));
  host::reboot_station();
}

// The gun cards apply to: the display's choice (the host build's test
// hook first).
uint8_t card_gun() { return host::card_gun_override().value_or(display_selected_gun()); }

}  // namespace

std::span<const StationTask, kStationTaskCount> station_tasks() { return kStationTasks; }

TaskFunction file_transfer_task() { return Curl_handler; }

SessionSeams session_seams() {
  return {
      .finalizeRebootOrders =
          [](const char* endTime, int stopReason) {
            return close_orders_left_open(endTime, static_cast<StopReason>(stopReason));
          },
      .connector_view = connector_view,
      .request_resume_after_power_loss = request_resume_after_power_loss,
  };
}

// all_reset_stops_reported counts as done only when its integer result equals 1; any other value
// reads as false. reboot is the same reboot_station that the web console and display use.
StationHandlerSeams station_handler_seams() {
  return {
      .connector_view = connector_view,
      .set_gun_availability = set_gun_availability,
      .request_active_transactions_reset_stop = request_active_transactions_reset_stop,
      .all_reset_stops_reported = [] { return all_reset_stops_reported() == 1; },
      .stop_all_active_transactions = stop_all_active_transactions,
      .reboot = reboot_station,
      .GetDiagnostics = GetDiagnostics,
      .sendDownloadFile = sendDownloadFile,
      .sendDownloadDispFile = sendDownloadDispFile,
      .TriggerMessage = answer_trigger_message,
      .GetCompositeSchedule = answer_get_composite_schedule,
      .ClearChargingProfile = answer_clear_charging_profile,
      .SetChargingProfile = answer_set_charging_profile,
  };
}

ConfigKeySeams config_key_seams() {
  // Valid means parseConnectorPhaseRotation returns 1; nullptr is passed for its output, so
  // nothing parsed is kept.
  return {.phase_rotation_valid = [](const char* text) { return parseConnectorPhaseRotation(text, nullptr) == 1; }};
}

CallResultSeams call_result_seams() {
  return {
      .store_authorize_result = store_authorize_result,
      .remote_start_authorized = sendAuthorizeReplyByGun,
      .transaction_started = transaction_started,
      .transaction_stopped = transaction_stopped,
  };
}

// selected_gun takes the host build's override over the display's choice; authorize passes the gun
// and tag straight to Card_swiping_service_card.
CardFlowLinks card_flow_links() {
  return {
      .selected_gun = card_gun,
      .authorize = [](uint8_t gun, const char* idTag) { return Card_swiping_service_card(gun, idTag); },
  };
}

web::WebNeighbours web_neighbours() {
  return {
      .schedule_uploaded_upgrade = schedule_uploaded_upgrade,
      .request_sd_upgrade = request_sd_upgrade,
      .reboot = reboot_station,
  };
}

DisplayLinks display_links() {
  return {
      .reboot = reboot_station,
      // The fault-record page exports the whole data folder, the order page the orders.
      .export_records =
          [](RecordExport what) {
            // Only RecordExport::Orders exports the orders; any other value exports kExportLogs.
            return export_records_to_sd_card(what == RecordExport::Orders ? kExportOrders : kExportLogs);
          },
  };
}

// Every path goes through host::platform_path except usersDb, which is kWebUsersDbPath as is;
// options is moved into web_server_start.
void WebServerStart() {
  web::WebServerOptions options;
  options.listen = host::web_listen_address();
  options.webRoot = host::platform_path("/var/web_console");
  options.uploadRoot = host::platform_path("/tmp/web_upload");
  options.usersDb = kWebUsersDbPath;
  options.ordersDb = host::platform_path(kOrdersDbPath);
  options.faultsDb = host::platform_path(kErrorRecordDbPath);
  options.neighbours = web_neighbours();
  web_server_start(std::move(options));
}

void WebServerStop() { web_server_stop(); }

ChargingSeams charging_seams() {
  return {
      .admin_session_active = display_admin_session_active,
  };
}

// connector_status counts guns from 0 and reads the snapshot at gun + 1, so fault-scan gun 0 reads
// gun_state_snapshot(1), while connector_view passes its gun unchanged. time_text copies through
// c_str, so the text ends at its first NUL.
FaultScanLinks fault_scan_links() {
  return {
      .connector_status = [](uint8_t gun) { return gun_state_snapshot(gun + 1).status; },
      .time_text = [] { return std::string(get_ocpp_timestamp().c_str()); },
  };
}

AuthorizationSeams authorization_seams() {
  return {
      .show_notice = display_show_notice,
  };
}

namespace {

// Restarts the station for a staged board image: open transactions
// stopped with the reason Reboot, then the reboot.
void reboot_for_upgrade() {
  // A nonzero result is only logged: the reboot goes ahead with transactions possibly still open.
  if (stop_all_active_transactions(StopReason::Reboot) != 0) {
    LOGW("open transactions could not be stopped before the reboot");
  }
  reboot_station();
}

}  // namespace

FileTransferSeams file_transfer_seams() {
  return {
      .reboot = reboot_for_upgrade,
  };
}

UpgradeSeams upgrade_seams() {
  return {
      .factory_defaults_restore = web_factory_defaults_restore,
      .show_notice = display_show_notice,
  };
}

// Runs once before any task starts. Each call hands one module the struct built above, and
// ADC_SetPlugInHandler makes monitor_plug_in the handler that ADC_Poll calls when a vehicle or a
// cable appears.
void wire_modules() {
  wire_session(session_seams());
  wire_station_handlers(station_handler_seams());
  wire_config_keys(config_key_seams());
  FaultScan_Wire(fault_scan_links());
  wire_call_results(call_result_seams());
  M1Card_Wire(card_flow_links());
  wire_charging(charging_seams());
  wire_authorization(authorization_seams());
  Display_Wire(display_links());
  ADC_SetPlugInHandler(monitor_plug_in);
  wire_file_transfers(file_transfer_seams());
  wire_upgrades(upgrade_seams());
}
