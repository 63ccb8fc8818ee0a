// Where a gun's session meets the modules around the charging control.
#pragma once

#include <functional>

// The calls of a gun's session into modules above charging; the app wires
// every member at start-up (wire_charging, gun_control.h) and the control
// calls them without testing them. Everything inside charging is called
// directly.
struct ChargingSeams {
  // The display's admin menu is open (free-mode starts are held): the
  // display (ui) sits above charging.
  std::function<bool()> admin_session_active;
};
