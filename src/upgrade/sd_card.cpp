/*
 * Drives the SD slot: a card counts as present when its device node exists, as mounted when
 * /proc/mounts lists the mount point, and mount and unmount run the platform commands after the
 * host layer prepares the slot. One process-wide mutex serialises every card user; sd_card_lock
 * waits for it, sd_card_try_lock gives up at once.
 */
#include "upgrade/sd_card.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/sd_slot.h"

namespace {

std::mutex g_cardMutex;

}  // namespace

bool sd_card_present() {
  const std::string device = host::platform_path(kSdDevicePath);
  struct stat st {};
  return !device.empty() && ::stat(device.c_str(), &st) == 0;
}

bool sd_is_mounted() {
  std::ifstream mounts(host::platform_path("/proc/mounts"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    fields >> device >> point;
    // Only the second field, the mount point, is compared, so any device mounted there counts.
    if (point == kSdMountPoint) return true;
  }
  return false;
}

bool sd_mount() {
  host::sd_install_stand_ins();
  const std::string point = host::platform_path(kSdMountPoint);
  struct stat st {};
  if (!point.empty() && ::lstat(point.c_str(), &st) != 0) ::mkdir(point.c_str(), 0777);
  return host::run_command({"mount", kSdDevicePath, kSdMountPoint}) == 0;
}

void sd_umount() {
  host::sd_install_stand_ins();
  host::run_command({"umount", kSdMountPoint});
}

std::unique_lock<std::mutex> sd_card_lock() { return std::unique_lock(g_cardMutex); }

std::unique_lock<std::mutex> sd_card_try_lock() { return std::unique_lock(g_cardMutex, std::try_to_lock); }
