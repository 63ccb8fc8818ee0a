// A serial port of the sandbox: a pseudo-terminal whose slave is linked at
// <root>/dev/tty<name>; the simulated device speaks on the master.
//
// The port can be pulled out and put back, as a USB adapter would be: the
// pseudo-terminal is closed (the station's side reads end of file and its
// writes fail) and its link removed; putting it back makes a new one behind
// the same link, which the station must open again. The master keeps its
// descriptor number throughout, so a device's watch and writes need no
// change: while the port is out the number holds a pipe that never has
// data, and the device's writes to it fail.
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

  // Pulls the port out: the pseudo-terminal hangs up and its link goes.
  // False when it is out already or cannot be pulled.
  bool pull_out();
  // Puts it back behind the same link, on a new pseudo-terminal. False
  // when it is in already or cannot be made.
  bool put_back();
  bool present() const { return present_; }

 private:
  // A new pair: its master (non-blocking), with slavePath_ and the keeper
  // set; throws std::runtime_error on failure.
  UniqueFd open_pair();

  std::string name_;
  UniqueFd master_;
  UniqueFd slaveKeeper_;  // keeps the line up while the station reopens it
  UniqueFd idleWriter_;   // while out: the write end of the pipe in the master's place
  std::string slavePath_;
  std::string linkPath_;
  bool present_ = true;
};

}  // namespace sim
