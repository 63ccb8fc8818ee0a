// What the OCPP file transfers (file_transfers.h) call through the app:
// the reboot (app) sits above upgrade. The display's firmware update
// (disp_ota.h) and the pack installer (upgrade_install.h) are upgrade's
// own and called directly. The app wires every member at start-up, before
// the transfer thread starts (src/app/wiring.cpp). Every member is called
// on the transfer thread.
#pragma once

#include <functional>
#include <string>

struct FileTransferSeams {
  // Restarts the station to take a staged board image into use (open
  // transactions stopped with the reason Reboot first); does not return
  // on the station.
  std::function<void()> reboot;
};

// Start-up, before the transfer thread starts (tests: between runs).
void wire_file_transfers(FileTransferSeams seams);
