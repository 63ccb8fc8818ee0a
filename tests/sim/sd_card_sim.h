// The SD-card slot: `sd insert DIR` puts a card holding a copy of DIR's
// files in the slot (the card is the folder at the block device's path,
// <root>/dev/mmcblk0p1, which the station's host layer mounts, see
// host/sd_slot.h), `sd remove` takes it out, `sd show` tells what is there.
#pragma once

#include <string>

#include "sim/control_server.h"

namespace sim {

class SdCardSim {
 public:
  SdCardSim(std::string root, ControlServer& control);

  // The answer to "sd ...".
  std::string command(const CommandWords& words);

 private:
  std::string insert(const std::string& from);
  std::string remove();
  std::string show() const;
  std::string card() const;
  std::string root_;
};

}  // namespace sim
