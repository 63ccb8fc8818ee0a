// What the station's request handlers (station_handlers.h) call in modules
// above them: the gun control and the charging profiles (src/charging),
// the file transfers (src/upgrade) and the reboot (src/app). The
// authorization stores and everything else below are called directly. The
// app wires every member at start-up, before the session thread starts
// (src/app/wiring.cpp).
//
// Every member is called on the session thread, except the reset stop
// members and reboot, which the reset thread calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ocpp/enum_tables.h"
#include "ocpp/ocpp_frame.h"
#include "ocpp/session_seams.h"
#include "storage/transfer_store.h"  // TransferRetries

// A GetDiagnostics as the handler checked it: the location, the retries
// and interval it asks for (none where it gives none), its period ("" for
// none; dates the one date reader reads).
struct DiagnosticsAsk {
  std::string location;
  TransferRetries retries{};
  std::string startTime{};
  std::string stopTime{};
};

struct StationHandlerSeams {
  // Gun control: the gun's connector as its thread published it last.
  std::function<SessionConnectorView(int gun)> connector_view;
  // Gun control: the gun's availability (1 Operative, 0 Inoperative), in
  // memory; 0 when the gun took the request.
  std::function<int(int gun, uint32_t availability)> set_gun_availability;
  // Gun control, for a Reset: asks every gun with an open transaction to
  // stop with the reason (the number asked, or -1); whether every stop so
  // asked has been reported; and, when that does not come, stops them all
  // at once, keeping their final records (0, or -1).
  std::function<int(StopReason reason)> request_active_transactions_reset_stop;
  std::function<bool()> all_reset_stops_reported;
  std::function<int(StopReason reason)> stop_all_active_transactions;
  // Ends the station with a reboot (what was handed to storage written
  // first); does not return on the station.
  std::function<void()> reboot;

  // File transfers: GetDiagnostics once it was checked (the archive made
  // and its upload taken, the module answers the CALL itself, later, from
  // a thread of its own); the station image and the display image to
  // download (0 when the download was taken, -1 otherwise).
  std::function<void(const ocpp_frame& call, const DiagnosticsAsk& ask)> GetDiagnostics;
  std::function<int(const std::string& location, TransferRetries retries, const std::string& retrieveDate)>
      sendDownloadFile;
  std::function<int(const std::string& location)> sendDownloadDispFile;

  // CALLs that other modules answer (the trigger of the station's own
  // messages, the charging profiles): each answers the CALL itself.
  std::function<void(const ocpp_frame& call)> TriggerMessage;
  std::function<void(const ocpp_frame& call)> GetCompositeSchedule;
  std::function<void(const ocpp_frame& call)> ClearChargingProfile;
  std::function<void(const ocpp_frame& call)> SetChargingProfile;
};

// Start-up, before the session thread starts (tests: between runs).
void wire_station_handlers(StationHandlerSeams seams);
