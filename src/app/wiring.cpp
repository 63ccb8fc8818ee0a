#include "app/wiring.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/led_buzzer.h"
#include "board/meter.h"
#include "charging/charge_point.h"
#include "charging/gun_state.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/web_listen.h"
#include "net/network_manager.h"
#include "ocpp/enum_tables.h"
#include "ocpp/session.h"
#include "storage/storage_queue.h"
#include "storage/web_user_store.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"
#include "ui/web/web_records.h"
#include "ui/web/web_server.h"

namespace {

// Logs the first time a module that is not built yet is asked, and gives
// the stand-in's answer.
template <class Answer>
Answer not_built(const char* module, Answer answer) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  if (told.insert(module).second) LOGW("%s is not built yet: answered as a failure", module);
  return answer;
}
void not_built(const char* module) { not_built(module, 0); }

// The stand-ins: one line each. The issue that builds a module wires its
// function below in place of the stand-in and deletes the stand-in's line
// (a stand-in left unused does not compile).
namespace stand_in {
// Station tasks: wait until asked to stop and wake for nothing else, so a
// stand-in costs no CPU.
void CalTask(void*) { vTaskWaitForStop(); }
void ErrorChecKTask(void*) { vTaskWaitForStop(); }
void LogsTask(void*) { vTaskWaitForStop(); }
void SDUpgradeTask(void*) { vTaskWaitForStop(); }
void Curl_handler(void*) { vTaskWaitForStop(); }
// Order store.
int finalizeRebootOrders(const char*, int) { return not_built("order store", -1); }
void fetchUnstartedOrder(StartOrderReport) { not_built("order store"); }
void fetchUnsettledOrder(StopOrderReport) { not_built("order store"); }
int countUnstartedOrders() { return not_built("order store", -1); }
int countUnsettledOrders() { return not_built("order store", -1); }
int post_order_step(const OfflineOrderStep&) { return not_built("order store", -1); }
// Firmware bookkeeping: no upgrade marker dropped.
int drop_rename_log_table() { return not_built("firmware bookkeeping", -1); }
// Station request handlers.
void dispatchOcppCall(const ocpp_frame& call) { answer_call_not_implemented(call); }
// Authorization flow and cache; the status index as the central system gave it, nothing cached.
void store_authorize_result(const char*, const char*, const char*) { not_built("authorization flow"); }
void auth_cache_put(const char*, const char*, const char*, const char*) { not_built("authorization cache"); }
int handle_authorize_status(const char* status, const char*) { return not_built("authorization cache", getAuthorizationStatusIndex(status)); }
// Charging flow.
int request_resume_after_power_loss(int, const char*) { return not_built("resume after power loss", -1); }
int bind_running_transaction(int, const std::string&, const std::string&, int32_t, const std::string&) { return not_built("charging flow", -1); }
// The card flow: cards refused, binding fails.
int card_authorize(uint8_t gun, const char*) { LOGW("card on gun %u refused: card authorization is not built yet", gun); return -1; }
int bind_card(const char*) { LOGW("card not bound: the store of bound cards is not built yet"); return -1; }
// OCPP configuration keys, for the web console: no GetConfiguration answer, changes and the factory restore refused.
JsonPtr get_all_configuration() { return not_built("configuration keys", JsonPtr()); }
std::string change_configuration(const cJSON*) { LOGW("configuration key refused: the configuration keys are not built yet"); return "Rejected"; }
int restore_ocpp_factory_defaults() { LOGW("factory values of the OCPP keys not restored: the configuration keys are not built yet"); return -1; }
// Gun control: no open transaction can be stopped yet.
int stop_all_active_transactions(StopReason) { return not_built("charging flow", -1); }
// Upgrades: an uploaded image is answered as one that is not there; an SD upgrade cannot be asked for.
int schedule_uploaded_upgrade(const char*, const char*) { LOGW("uploaded upgrade not scheduled: upgrades are not built yet"); return -1; }
int request_sd_upgrade() { return not_built("upgrades", -1); }
// The display: no station fault and no fault code known until the fault scan exists; OCPP keys refused
// until the configuration keys bring ChangeConfiguration's checks; the charge password refused until
// the charging layer records authorizations.
bool station_fault_active() { return not_built("fault scan", false); }
uint16_t pile_error_code() { return not_built("fault scan", uint16_t{3}); }
bool display_set_ocpp_key(OCPP_CONFIG_STRUCT&, const char* key, const char*) { LOGW("OCPP key %s not changed: the configuration keys are not built yet", key); return false; }
int display_start_with_password(uint8_t gun, const char*) { LOGW("charge password start on gun %u refused: authorization is not built yet", gun); return -1; }
// What the charging layer does not publish yet of a gun: its flow step (not waking), no charging
// start, the session's start energy taken as the register now (the session energy reads 0), no
// charging seconds; and of the fault scan: no fault code.
void display_gun_flow(DisplayGunView& view, uint32_t energyNow) { view.wakeUpStep = 0; view.chargeStartTime = 0; view.sessionStartEnergy = energyNow; view.chargeSeconds = 0; view.errorCode = 65535; }
// Gun cycle steps: nothing to do yet.
void evaluateChargingStrategy(int) {}
void updateSampledValueByConnector(int) {}
void report_clock_aligned_data_interval(int) {}
void report_meter_value_sample_interval(int) {}
void UpdateConnectorAvailabilityStatus(int) {}
void handle_connector_status(int) {}
void update_status_and_notify_if_changed(int) {}
// Gun request and reply tables.
void handle_gun_call(int gun, const ocpp_frame& call) { answer_gun_call_not_implemented(gun, call); }
int sendDataTransferReplyByGun(int, const ocpp_frame&, const ocpp_frame&) { return not_built("gun reply handlers", -1); }
}  // namespace stand_in

constexpr std::array<StationTask, kStationTaskCount> kStationTasks{{
    {"LedTask", LedTask},
    {"CalTask", stand_in::CalTask},
    {"ErrorChecKTask", stand_in::ErrorChecKTask},
    {"AdcTask", AdcTask},
    {"AT32Task", AT32Task},
    {"MeterTask", MeterTask},
    {"MonitorTask", MonitorTask},
    {"M1CardTask", M1CardTask},
    {"Sqlite3KTask", Sqlite3KTask},
    {"LogsTask", stand_in::LogsTask},
    {"SDUpgradeTask", stand_in::SDUpgradeTask},
    {"NETTask", NETTask},
}};

// A gun as the display shows it: its connector record, its meter (the
// meter record itself stands for the gun's meter sample, which the gun
// copies from it), and what the charging layer does not publish yet.
DisplayGunView display_gun_view_of(uint8_t gun) {
  const OCPP_CONNECTOR_STATE state = gun_state_snapshot(gun + 1);
  DisplayGunView view;
  view.status = state.status;
  view.authorized = state.authorized;
  view.ppCurrent = state.ppCurrent;
  const MeterValues& meter = MeterRecord[gun];
  for (int phase = 0; phase < 3; ++phase) {
    view.voltage[phase] = meter.voltage(phase);
    view.current[phase] = meter.current(phase);
  }
  view.meterFault = meter.offline();
  stand_in::display_gun_flow(view, meter.energyActiveImport());
  return view;
}

SessionConnectorView connector_view(int gun) {
  const OCPP_CONNECTOR_STATE state = gun_state_snapshot(gun);
  return {state.status, state.errorCode, state.transactionId};
}

}  // namespace

std::span<const StationTask, kStationTaskCount> station_tasks() { return kStationTasks; }

TaskFunction file_transfer_task() { return stand_in::Curl_handler; }

SessionSeams session_seams() {
  return {
      .finalizeRebootOrders = stand_in::finalizeRebootOrders,
      .fetchUnstartedOrder = stand_in::fetchUnstartedOrder,
      .fetchUnsettledOrder = stand_in::fetchUnsettledOrder,
      .countUnstartedOrders = stand_in::countUnstartedOrders,
      .countUnsettledOrders = stand_in::countUnsettledOrders,
      .drop_rename_log_table = stand_in::drop_rename_log_table,
      .connector_view = connector_view,
      .request_resume_after_power_loss = stand_in::request_resume_after_power_loss,
      .dispatchOcppCall = stand_in::dispatchOcppCall,
  };
}

CallResultSeams call_result_seams() {
  return {
      .store_authorize_result = stand_in::store_authorize_result,
      .auth_cache_put = stand_in::auth_cache_put,
      .handle_authorize_status = stand_in::handle_authorize_status,
      .bind_running_transaction = stand_in::bind_running_transaction,
      .post_order_step = stand_in::post_order_step,
  };
}

GunSeams gun_seams() {
  return {
      .evaluateChargingStrategy = stand_in::evaluateChargingStrategy,
      .updateSampledValueByConnector = stand_in::updateSampledValueByConnector,
      .report_clock_aligned_data_interval = stand_in::report_clock_aligned_data_interval,
      .report_meter_value_sample_interval = stand_in::report_meter_value_sample_interval,
      .UpdateConnectorAvailabilityStatus = stand_in::UpdateConnectorAvailabilityStatus,
      .handle_connector_status = stand_in::handle_connector_status,
      .update_status_and_notify_if_changed = stand_in::update_status_and_notify_if_changed,
      .handle_gun_call = stand_in::handle_gun_call,
      .sendDataTransferReplyByGun = stand_in::sendDataTransferReplyByGun,
  };
}

CardFlowLinks card_flow_links() {
  return {
      .selected_gun = display_selected_gun,
      .authorize = stand_in::card_authorize,
      .bind_card = stand_in::bind_card,
  };
}

web::WebNeighbours web_neighbours() {
  return {
      .get_all_configuration = stand_in::get_all_configuration,
      .change_configuration = stand_in::change_configuration,
      .restore_ocpp_factory_defaults = stand_in::restore_ocpp_factory_defaults,
      .stop_all_active_transactions = stand_in::stop_all_active_transactions,
      .schedule_uploaded_upgrade = stand_in::schedule_uploaded_upgrade,
      .request_sd_upgrade = stand_in::request_sd_upgrade,
      .net_status = display_net_status,
      .board_version = [] { return std::string(BoardVersionText, strnlen(BoardVersionText, sizeof BoardVersionText)); },
      .reboot = [] { host::reboot_station(); },
  };
}

DisplayLinks display_links() {
  return {
      .gun_view = display_gun_view_of,
      .station_fault_active = stand_in::station_fault_active,
      .pile_error_code = stand_in::pile_error_code,
      .set_ocpp_key = stand_in::display_set_ocpp_key,
      .start_with_password = stand_in::display_start_with_password,
      .reboot = [] { host::reboot_station(); },
  };
}

void WebServerStart() {
  web::WebServerOptions options;
  options.listen = host::web_listen_address();
  options.webRoot = host::platform_path("/var/web_console");
  options.uploadRoot = host::platform_path("/tmp/web_upload");
  options.usersDb = host::platform_path(kWebUsersDbPath);
  options.ordersDb = host::platform_path(web::kOrdersDbPath);
  options.faultsDb = host::platform_path(web::kErrorRecordDbPath);
  options.neighbours = web_neighbours();
  web_server_start(std::move(options));
}

void WebServerStop() { web_server_stop(); }

void wire_modules() {
  wire_session(session_seams());
  wire_call_results(call_result_seams());
  wire_gun(gun_seams());
  M1Card_Wire(card_flow_links());
  Display_Wire(display_links());
  ADC_SetPlugInHandler(monitor_plug_in);
}
