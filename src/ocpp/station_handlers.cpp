#include "ocpp/station_handlers.h"

#include <array>
#include <string_view>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session.h"

namespace {

struct StationCall {
  std::string_view action;
  StationCallHandler handler;
};

// Searched in this order, exact case.
constexpr std::array<StationCall, 19> ocpp_call_handlers{{
    {"ChangeAvailability", handleChangeAvailability},
    {"ChangeConfiguration", handleChangeConfiguration},
    {"ClearCache", handleClearCache},
    {"GetDiagnostics", handleGetDiagnostics},
    {"RemoteStartTransaction", handleRemoteStartTransaction},
    {"RemoteStopTransaction", handleRemoteStopTransaction},
    {"Reset", handleReset},
    {"UnlockConnector", handleUnlockConnector},
    {"UpdateFirmware", handleUpdateFirmware},
    {"ReserveNow", handleReserveNow},
    {"CancelReservation", handleCancelReservation},
    {"DataTransfer", handleDataTransfer},
    {"GetConfiguration", handleGetConfiguration},
    {"GetLocalListVersion", handleGetLocalListVersion},
    {"SendLocalList", handleSendLocalList},
    {"TriggerMessage", handleTriggerMessage},
    {"GetCompositeSchedule", handleGetCompositeSchedule},
    {"ClearChargingProfile", handleClearChargingProfile},
    {"SetChargingProfile", handleSetChargingProfile},
}};

}  // namespace

void dispatchOcppCall(const ocpp_frame& call) {
  if (call.action) {
    for (const StationCall& row : ocpp_call_handlers) {
      if (row.action == *call.action) {
        row.handler(call);
        return;
      }
    }
  }
  LOGW("No handler for the CALL %s (%s): answered NotImplemented", call.messageID.c_str(),
       call.action ? call.action->c_str() : "no action");
  answer_call_not_implemented(call);
}

std::optional<int> getGunIdByConnectorId(int connectorId) {
  if (connectorId == 0) return 0;
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    const ocpp_gun_channel* channel = gun_channel(gun);
    if (channel != nullptr && connectorId > 0 && channel->connectorId == static_cast<uint32_t>(connectorId)) {
      return gun;
    }
  }
  return std::nullopt;
}
