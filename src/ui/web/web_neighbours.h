// What the web console asks of modules it may not call itself: the
// upgrades (upgrade sits at ui's rank, and the two do not include each
// other) and the reboot (app, above ui). The OCPP configuration keys and
// the gun control sit below ui and are called directly. The app sets each
// member at start-up (src/app/wiring.cpp); a member left empty answers as
// a failure, never as success.
#pragma once

#include <functional>

namespace web {

struct WebNeighbours {
  // Upgrades: the uploaded images (a path, or nullptr for none) handed to
  // the upgrade task; 0 when scheduled.
  std::function<int(const char* displayPath, const char* boardPath)> schedule_uploaded_upgrade;
  // Upgrades: asks for an upgrade from the SD card; 0 when recorded.
  std::function<int()> request_sd_upgrade;

  // App: ends the station with a reboot; does not return on the station.
  std::function<void()> reboot;
};

}  // namespace web
