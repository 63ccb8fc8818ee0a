/*
 * Plays the board's SD card slot as a folder at root/dev/mmcblk0p1 and answers the "sd" control
 * command. insert() copies a host folder in through a staging folder, and remove() deletes the
 * card tree. show() reports presence, whether the sandbox's /proc/mounts lists /mnt/sdCard as a
 * mount point, and the card's files. Only the root is kept, so the slot's state is whatever is on
 * disk.
 */
#include "sim/sd_card_sim.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "error: usage sd insert DIR | sd remove | sd show";

}  // namespace

SdCardSim::SdCardSim(std::string root, ControlServer& control) : root_(std::move(root)) {
  control.add("sd", [this](const CommandWords& w) { return command(w); });
}

std::string SdCardSim::card() const { return root_ + "/dev/mmcblk0p1"; }

std::string SdCardSim::command(const CommandWords& words) {
  if (words.size() == 3 && words[1] == "insert") return insert(words[2]);
  if (words.size() == 2 && words[1] == "remove") return remove();
  if (words.size() == 2 && words[1] == "show") return show();
  return kUsage;
}

std::string SdCardSim::insert(const std::string& from) {
  std::error_code ec;
  // symlink_status also sees a dangling link or a plain file at the slot, and any of them blocks
  // an insert.
  if (fs::exists(fs::symlink_status(card(), ec))) return "error: a card is in the slot";
  if (!fs::is_directory(from, ec)) return "error: no folder " + from;
  // Copied aside first, so the card appears whole at once.
  const std::string staging = root_ + "/dev/.mmcblk0p1.inserting";
  fs::remove_all(staging, ec);
  // Links are copied as links, not followed; on any copy error the partial staging folder is
  // removed.
  fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return "error: the card could not be written: " + ec.message();
  }
  // A rename within the same folder makes the whole card appear in one step.
  fs::rename(staging, card(), ec);
  return ec ? "error: " + ec.message() : "ok";
}

std::string SdCardSim::remove() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(card(), ec))) return "error: no card in the slot";
  fs::remove_all(card(), ec);  // links are removed, never followed
  return ec ? "error: " + ec.message() : "ok";
}

std::string SdCardSim::show() const {
  std::error_code ec;
  // Only a real folder counts, so a link or a file at the slot shows as present=0.
  if (!fs::is_directory(fs::symlink_status(card(), ec))) return "present=0";
  bool mounted = false;
  std::ifstream mounts(root_ + "/proc/mounts");
  // The second field of each line is the mount point; any line naming /mnt/sdCard counts, whatever
  // its device.
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    fields >> device >> point;
    mounted = mounted || point == "/mnt/sdCard";
  }
  std::vector<std::pair<std::string, uintmax_t>> files;
  // An error quietly ends the walk, and the list holds what was found so far. Links are not
  // listed, and folder links are not descended.
  for (auto it = fs::recursive_directory_iterator(card(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files.emplace_back(fs::relative(it->path(), card(), ec).string(), it->file_size(ec));
    }
  }
  // Sorted by relative path, then by size, for example "a.txt:12,logs/b.bin:4".
  std::sort(files.begin(), files.end());
  std::string list;
  for (const auto& [name, size] : files) list += (list.empty() ? "" : ",") + name + ":" + std::to_string(size);
  return std::string("present=1 mounted=") + (mounted ? "1" : "0") + " files=" + (list.empty() ? "none" : list);
}

}  // namespace sim
