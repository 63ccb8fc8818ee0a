// The 4G modem's AT port on the "USB2" pseudo-terminal. It answers each
// command (ended by CR) with a settable reply, echo included, and keeps the
// commands it received for the tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/control_server.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class ModemAt {
 public:
  ModemAt(PtyLink& port, SimLoop& loop, ControlServer& control);

  // The reply to one command line (without its CR); none = stay silent.
  std::optional<std::string> reply_to(const std::string& command) const;

 private:
  void on_readable();
  std::string control(const CommandWords& words);

  PtyLink& port_;
  std::string pending_;
  std::vector<std::string> received_;
  // Replies by query: "qeng", "qccid", "cimi", "cgcontrdp"; a missing
  // entry keeps the modem silent for that query.
  std::map<std::string, std::string> replies_;
};

// Turns "\r", "\n", "\t", "\s" (blank) and "\\" into their characters.
std::string unescape_reply(const std::string& text);

}  // namespace sim
