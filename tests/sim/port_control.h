// The "port" command: pulls a serial port of the board out or puts it
// back (sim/pty_link.h), one by name or all of them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sim/control_server.h"
#include "sim/pty_link.h"

namespace sim {

using PortMap = std::map<std::string, std::unique_ptr<PtyLink>>;

// port NAME|all close|open|show. The map outlives the server's use of it.
void add_port_command(ControlServer& control, PortMap& ports);

}  // namespace sim
