// What one cycle of a gun's control works on: the gun's own records, its
// board, the settings it reads (copied once per cycle) and the calls into
// the modules around it (transactions, authorization, the display), which
// are handed in so the control can be tested on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "charging/gun_board.h"
#include "charging/gun_process.h"
#include "ocpp/enum_tables.h"
#include "storage/ocpp_client_config.h"

using ConnectorState = OCPP_CONNECTOR_STATE;

// The settings a gun cycle reads.
struct GunSettings {
  uint8_t AuthenticationType = 2;  // 0 OCPP, 1 OCPP free mode, 2 free mode, 3 any card, 4 bound cards
  bool OcppFreeModeEnabled = false;
  bool AuthenticationFirst = true;
  uint32_t ConnectionTimeOut = 60;  // s
  bool UnlockConnectorOnEVSideDisconnect = true;
  bool DelayedRemoteStopTransaction = false;
  std::string PredefinedCardID = "actsru";
  uint32_t MaxCurrent = 320;  // 0.1 A
};

// The moments of a session where other modules act. Each is optional: an
// empty one is a module not built yet, and its call does nothing (or, for
// those that answer, refuses).
struct GunSeams {
  // The session flow left its first step: open the transaction
  // (StartTransaction, order step 1). Gun number.
  std::function<void(int gun)> handle_start_transaction;
  // The session ended (Finishing or Faulted entry, or the delayed remote
  // stop at unplug): close and report the transaction with the reason.
  std::function<void(int gun, StopReason reason)> try_report_stop_transaction;
  // Available and Preparing entry: remember the energy register (gun number).
  std::function<void(int gun)> record_session_start_energy;
  // The order step of the gun's open order (1 start, 2 transactionId known,
  // ...; 0 none), for the Faulted entry's "a transaction exists".
  std::function<int(int gun)> order_step;
  // OCPP free mode: an Authorize of the predefined idTag answered Accepted
  // (blocks up to 5 s). Not built: refused.
  std::function<bool(int gun, const char* idTag)> authorize_free_mode;
  // Power-loss resume: authorize the predefined card at Preparing; 0 done.
  // Not built: -1.
  std::function<int(int gun, const char* idTag)> Card_swiping_service_resume;
  // The display's admin menu is open (free-mode starts are held).
  std::function<bool()> admin_session_active;
};

struct GunContext {
  int gun = 1;  // 1-based
  ConnectorState& cs;
  GunProcess& gp;
  GunBoard& board;
  GunSettings settings;
  const GunSeams& seams;
  int64_t now = 0;  // wall-clock seconds of this cycle

  uint8_t index() const { return static_cast<uint8_t>(gun - 1); }
};
