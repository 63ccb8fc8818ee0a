// What one cycle of a gun's control works on: the gun's own records, its
// board, the settings it reads (copied once per cycle) and the calls into
// the modules around it (charging_seams.h), handed in so the control can be
// tested on its own.
#pragma once

#include <cstdint>
#include <string>

#include "charging/gun_board.h"
#include "charging/gun_process.h"
#include "charging/charging_seams.h"
#include "ocpp/enum_tables.h"
#include "charging/gun_state.h"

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

struct GunContext {
  int gun = 1;  // 1-based
  ConnectorState& cs;
  GunProcess& gp;
  GunBoard& board;
  GunSettings settings;
  const ChargingSeams& seams;
  int64_t now = 0;  // wall-clock seconds of this cycle

  uint8_t index() const { return static_cast<uint8_t>(gun - 1); }
};
