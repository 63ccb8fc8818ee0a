/*
 * Acts out the SD slot's mount and umount in the host build by renaming folders and links under
 * the sandbox root, and reads the simulator's free-space and write-fault files that sit beside the
 * card's folder. A mount moves the bare mount-point folder aside, links the point to the card's
 * folder and rewrites the sandbox's proc/mounts; umount removes the link, moves the bare folder
 * back and drops the line. Both hold g_slotMutex, so the renames of a mount and an umount never
 * interleave. sd_install_stand_ins hands the two functions to add_command_stand_in under the names
 * "mount" and "umount".
 */
#include "host/sd_slot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "host/sandbox.h"

namespace host {
namespace {

// The exit status that both functions return for every failure of the operation itself.
constexpr int kMountFailed = 32;
constexpr const char* kMountsPath = "/proc/mounts";
[[maybe_unused]] constexpr const char* kSdSlotDevice = "/dev/mmcblk0p1";

// Held by mount and umount for their whole check-rename-link sequence.
std::mutex g_slotMutex;

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  // lstat does not follow a link, so a mounted point reads as S_IFLNK and an unmounted one as
  // S_IFDIR; this is how the two states are told apart.
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::string bare_folder(const std::string& mountPoint) { return mountPoint + ".bare"; }

// Rewrites <root>/proc/mounts whole (a reader never sees half of it): the
// lines kept, plus `added` when given.
void rewrite_mounts(const std::string& dropPoint, const std::string& added) {
  const std::string path = platform_path(kMountsPath);
  if (path.empty()) return;
  std::string kept;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string device;
      std::string point;
      fields >> device >> point;
      // A line is dropped only when its second field equals the mount point; a line with fewer
      // fields has an empty point and is kept.
      if (point != dropPoint) kept += line + "\n";
    }
  }
  kept += added;
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << kept;
  }
  // rename swaps in the new file in one step, so a reader sees either the old list or the new one.
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int sd_mount_stand_in(const CommandArgs& argv) {
  // Device and point are taken as the last two arguments, so any options before them, such as "-t
  // vfat", are skipped.
  if (argv.size() < 3) return 1;
  const std::string& deviceName = argv[argv.size() - 2];
  const std::string& pointName = argv.back();
  const std::string device = platform_path(deviceName);
  const std::string point = platform_path(pointName);
  std::lock_guard lock(g_slotMutex);
  if (device.empty() || point.empty() || !is_kind(device, S_IFDIR)) return kMountFailed;  // no medium
  if (!is_kind(point, S_IFDIR)) return kMountFailed;  // no mount point, or mounted already
  // The bare folder is kept as "<point>.bare" while the point is a link.
  if (std::rename(point.c_str(), bare_folder(point).c_str()) != 0) return kMountFailed;
  if (::symlink(device.c_str(), point.c_str()) != 0) {
    // If linking fails, the bare folder is moved back so that the point is left as it was.
    std::rename(bare_folder(point).c_str(), point.c_str());
    return kMountFailed;
  }
  // The line uses the unmapped names, so proc/mounts reads as it would on the board.
  rewrite_mounts(pointName, deviceName + " " + pointName + " vfat rw,relatime 0 0\n");
  return 0;
}

int sd_umount_stand_in(const CommandArgs& argv) {
  if (argv.size() < 2) return 1;
  const std::string& pointName = argv.back();
  const std::string point = platform_path(pointName);
  std::lock_guard lock(g_slotMutex);
  if (point.empty() || !is_kind(point, S_IFLNK)) return kMountFailed;  // not mounted
  ::unlink(point.c_str());
  // If there is no bare folder to restore, an empty mount point is recreated so that a later mount
  // still finds a folder.
  if (std::rename(bare_folder(point).c_str(), point.c_str()) != 0) ::mkdir(point.c_str(), 0777);
  rewrite_mounts(pointName, "");
  return 0;
}

std::optional<int64_t> sd_free_kb_stand_in() {
#ifdef STATION_HOST_BUILD
  std::ifstream in(platform_path(std::string(kSdSlotDevice) + kSdFreeKbSuffix));
  int64_t kb = 0;
  // A missing file, unreadable text or a negative count all give no value.
  if (in >> kb && kb >= 0) return kb;
#endif
  return std::nullopt;
}

bool sd_write_fails() {
#ifdef STATION_HOST_BUILD
  const std::string device = platform_path(kSdSlotDevice);
  const std::string faultFile = device + kSdWriteFaultSuffix;
  std::string fault;
  {
    std::ifstream in(faultFile);
    // A missing or empty fault file means that this write succeeds.
    if (!(in >> fault)) return false;
  }
  ::unlink(faultFile.c_str());
  if (fault == "pull") {
    // Out of the slot, kept aside for a look at what it holds.
    const std::string pulled = device + kSdPulledSuffix;
    std::error_code ec;
    std::filesystem::remove_all(pulled, ec);  // links are removed, never followed
    // Failures of these two steps are swallowed through ec; the write still reports the fault.
    std::filesystem::rename(device, pulled, ec);
  }
  // Any other word is used up without making the write fail.
  return fault == "full" || fault == "pull";
#else
  return false;
#endif
}

void sd_install_stand_ins() {
#ifdef STATION_HOST_BUILD
  add_command_stand_in("mount", sd_mount_stand_in);
  add_command_stand_in("umount", sd_umount_stand_in);
#endif
}

}  // namespace host
