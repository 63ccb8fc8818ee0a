// What the OCPP file transfers (file_transfers.h) call through the app:
// the reboot (app) sits above upgrade. The display's firmware update
// (disp_ota.h) and the pack installer (upgrade_install.h) are upgrade's
// own and still go through here only because the transfer tests give
// their own display and installer. The app wires every member at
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
  // Installs a downloaded firmware pack (a platform path): 1 nothing to
  // change, 0 installed (boardStaged set when a board image was staged,
  // with its UPdate_log marker), negative when refused.
  std::function<int(const std::string& path, bool& boardStaged)> sd_upgrade_execute_pack_file;
  // Restarts the station to take a staged board image into use (open
  // transactions stopped with the reason Reboot first); does not return
  // on the station.
  std::function<void()> reboot;
};

// Start-up, before the transfer thread starts (tests: between runs).
void wire_file_transfers(FileTransferSeams seams);
