// The one place where the station's modules meet.
//
// A module that must call a module above it
// declares what it needs as a struct of functions in its "<module>_seams.h"
// (ocpp/session_seams.h, ocpp/station_handler_seams.h,
// ocpp/call_result_seams.h,
// charging/charging_seams.h; the authorization's AuthorizationSeams in
// charging/authorization.h; the configuration keys' ConfigKeySeams in
// ocpp/config_keys.h; the card reader's CardFlowLinks in
// board/card_reader.h, the fault scan's FaultScanLinks in
// board/fault_scan.h, the web console's WebNeighbours in
// ui/web/web_neighbours.h; the display's DisplayLinks in
// ui/display/display_feed.h; the file transfers' FileTransferSeams in
// upgrade/file_transfer_seams.h; the upgrades' UpgradeSeams in
// upgrade/upgrade_seams.h).
// wire_modules fills every member at start-up, before any task starts,
// with the real module's function.
// The station tasks and the file-transfer thread are chosen here too.
#pragma once

#include <cstddef>
#include <span>

#include "board/card_reader.h"
#include "board/fault_scan.h"
#include "charging/authorization.h"
#include "charging/charging_seams.h"
#include "core/task.h"
#include "ocpp/call_result_seams.h"
#include "ocpp/config_keys.h"
#include "ocpp/session_seams.h"
#include "ocpp/station_handler_seams.h"
#include "ui/display/display_feed.h"
#include "ui/web/web_neighbours.h"
#include "upgrade/file_transfer_seams.h"
#include "upgrade/upgrade_seams.h"

struct StationTask {
  const char* name;
  TaskFunction entry;
};
inline constexpr size_t kStationTaskCount = 12;

// The station tasks in start order (TaskStart).
std::span<const StationTask, kStationTaskCount> station_tasks();
// The body of the file-transfer thread (Ocpp_Client_main).
TaskFunction file_transfer_task();

// The seams as the station wires them. Tests start from these and replace
// what they fake.
SessionSeams session_seams();
StationHandlerSeams station_handler_seams();
ConfigKeySeams config_key_seams();
CallResultSeams call_result_seams();
CardFlowLinks card_flow_links();
FaultScanLinks fault_scan_links();
web::WebNeighbours web_neighbours();
ChargingSeams charging_seams();
DisplayLinks display_links();
AuthorizationSeams authorization_seams();
FileTransferSeams file_transfer_seams();
UpgradeSeams upgrade_seams();

// Wires every seam of every module. Start-up calls it once, before any
// task starts.
void wire_modules();

// Starts the web console with its seams and stops it again (after the
// station tasks start; in the stop).
void WebServerStart();
void WebServerStop();
