// What the web console asks of modules outside it. The app sets each
// member to the real module, or to a named stand-in while that module is
// not built; a member left empty answers as a failure, never as success.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ocpp/enum_tables.h"
#include "ocpp/json_ptr.h"

namespace web {

struct WebNeighbours {
  // OCPP configuration keys: the GetConfiguration answer for every key,
  // {"configurationKey":[{"key","value","readonly"}...],"unknownKey":[]},
  // or nullptr when it cannot be built.
  std::function<JsonPtr()> get_all_configuration;
  // One ChangeConfiguration item ({"key","value"}) applied and saved:
  // "Accepted" or "Rejected".
  std::function<std::string(const cJSON* item)> change_configuration;

  // Gun control: every open transaction stopped with the reason; 0 or -1.
  std::function<int(StopReason reason)> stop_all_active_transactions;

  // Upgrades: the uploaded images (a path, or nullptr for none) handed to
  // the upgrade task; 0 when scheduled.
  std::function<int(const char* displayPath, const char* boardPath)> schedule_uploaded_upgrade;
  // Asks for an upgrade from the SD card; 0 when recorded.
  std::function<int()> request_sd_upgrade;

  // Ends the station with a reboot; does not return on the station.
  std::function<void()> reboot;
};

}  // namespace web
