/*
 * Answers ChangeAvailability by checking the connectorId and the type. Gun 0 sets the whole
 * station's availability. Any other gun gets the CALL on its thread, which answers it. Every
 * refused request is answered "Rejected".
 */
#include <cstring>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/station_handlers.h"
#include "storage/configuration.h"

namespace {

// The station's availability and both guns' (1 Operative, 0 Inoperative),
// in memory only: a restart makes the station Operative again.
bool set_station_availability(uint32_t availability) {
  change_configuration_unsaved(
      [availability](ConfigRecords& c) { c.Ocpp_Client.OCPP_Usability_status = availability; });
  const std::shared_ptr<const StationHandlerSeams> seams = station_seams();
  bool taken = true;
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    // Every gun is asked even after one refuses, so one refusing gun still leaves the others set,
    // while the station's answer becomes "Rejected".
    if (seams->set_gun_availability(gun, availability) != 0) {
      LOGE("Availability %u not taken by gun %d", availability, gun);
      taken = false;
    }
  }
  return taken;
}

}  // namespace

static void handleChangeAvailability(const ocpp_frame& call) {
  LOGI("Handling ChangeAvailability message");
  // Both members are read with their exact key, matching the exact flag on their Field rows below.
  const char* type = text_of(exact_member(call, "type"));
  const std::optional<int32_t> connectorId = integer_of(exact_member(call, "connectorId"));
  if (type == nullptr || !connectorId) {
    LOGE("Invalid ChangeAvailability parameters");
    answer_status(call, "Rejected");
    return;
  }
  if (std::strcmp(type, "Operative") != 0 && std::strcmp(type, "Inoperative") != 0) {
    LOGE("Invalid ChangeAvailability type: %s", type);
    answer_status(call, "Rejected");
    return;
  }
  // A gun of 0 stands for the whole station here; no gun means the connectorId is refused.
  const std::optional<int> gun = getGunIdByConnectorId(*connectorId);
  if (!gun) {
    LOGE("ChangeAvailability: Invalid  connectorId: %d", *connectorId);
    answer_status(call, "Rejected");
    return;
  }
  if (*gun == 0) {
    // The type was already checked to be one of the two texts, so Inoperative is the only case
    // that gives 0.
    const uint32_t availability = std::strcmp(type, "Operative") == 0 ? 1 : 0;
    answer_status(call, set_station_availability(availability) ? "Accepted" : "Rejected");
    return;
  }
  if (!forward_to_gun(*gun, call)) answer_status(call, "Rejected");
}

constexpr Field kFields[] = {{"connectorId", FieldType::Integer, true, true},
                             {"type", FieldType::String, true, true}};

StationCall ChangeAvailability_row() { return {"ChangeAvailability", handleChangeAvailability, kFields}; }
