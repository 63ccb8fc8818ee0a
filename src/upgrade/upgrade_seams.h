// What the upgrades (upgrade_install.h, sd_upgrade_task.h) call through
// the app: the console's factory settings and the display's notices (ui
// sits at upgrade's rank and is reached only through the app). The
// display's firmware update (disp_ota.h) is upgrade's own and called
// directly. The app wires every member at start-up, before any task
// starts (src/app/wiring.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

struct UpgradeSeams {
  // Restores and saves the factory settings (the serial number kept): 0,
  // or -1 with the settings as they were.
  std::function<int()> factory_defaults_restore;
  // Shows a notice (at most 79 characters) on the display's notice page.
  std::function<void(const char* text)> show_notice;
};

// Start-up, before the upgrade task and the transfer thread start (tests:
// between runs).
void wire_upgrades(UpgradeSeams seams);
// The seams wired last (the upgrade modules' own use).
std::shared_ptr<const UpgradeSeams> wired_upgrade_seams();
