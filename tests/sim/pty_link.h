// A serial port of the sandbox: a pseudo-terminal whose slave is linked at
// <root>/dev/tty<name>; the simulated device speaks on the master.
#pragma once

#include <string>

#include "core/unique_fd.h"

namespace sim {

class PtyLink {
 public:
  // Creates the pair and the link; throws std::runtime_error on failure.
  PtyLink(const std::string& root, const std::string& name);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  const std::string& name() const { return name_; }
  int master() const { return master_.get(); }
  const std::string& slave_path() const { return slavePath_; }
  const std::string& link_path() const { return linkPath_; }

 private:
  std::string name_;
  UniqueFd master_;
  UniqueFd slaveKeeper_;  // keeps the line up while the station reopens it
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace sim
