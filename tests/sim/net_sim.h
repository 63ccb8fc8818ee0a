// The board's network as the station sees it through the host layer: the
// Ethernet interface "eth2" (carrier, address, DHCP answer) and the 4G
// modem's "wwan0" with the mobile network's lease, kept in the sandbox
// files described in host/net_files.h.
//
// A fresh sandbox is online: eth2 up with carrier, 192.168.1.100/24, and
// the only default route (through 192.168.1.1); its DHCP server answers
// with that address. wwan0 is present but down until the connection
// manager dials (lease 10.170.3.25/30 through 10.170.3.26).
#pragma once

#include <string>

#include "host/net_files.h"
#include "sim/control_server.h"

namespace sim {

class NetworkSim {
 public:
  NetworkSim(const std::string& root, ControlServer& control);

  // The answer to "net IF ...".
  std::string command(const CommandWords& words);

 private:
  std::string show(const std::string& iface) const;
  host::NetFiles files_;
};

}  // namespace sim
