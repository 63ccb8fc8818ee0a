// What the OCPP file transfers (file_transfers.h) call through the app:
// the reboot (app) sits above upgrade. The display's firmware update
// (disp_ota.h) is upgrade's own and still goes through here only because
// the transfer tests give their own display; the pack installer
// (upgrade_install.h) is called directly. The app wires every member at
// start-up, before the transfer thread starts (src/app/wiring.cpp).
// Every member is called on the transfer thread.
#pragma once

#include <functional>
#include <string>

struct FileTransferSeams {
  // Sends the display image (a platform path) to the display: 0 when the
  // display took it, anything else on failure (disp_ota.h; tests give
  // their own).
  std::function<int(const std::string& path)> Update_Disp_OTA;
  // Restarts the station to take a staged board image into use (open
  // transactions stopped with the reason Reboot first); does not return
  // on the station.
  std::function<void()> reboot;
};

// Start-up, before the transfer thread starts (tests: between runs).
void wire_file_transfers(FileTransferSeams seams);
