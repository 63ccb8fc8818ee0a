/*
 * Registers the "port" control command, which selects ports from the shared map by name or "all"
 * and shows, pulls out or puts back each selected PtyLink.
 */
#include "sim/port_control.h"

#include <string>
#include <vector>

namespace sim {

void add_port_command(ControlServer& control, PortMap& ports) {
  control.add("port", [&ports](const CommandWords& w) -> std::string {
    const std::string usage = "error: usage port NAME|all close|open|show";
    if (w.size() != 3 || (w[2] != "close" && w[2] != "open" && w[2] != "show")) return usage;
    std::vector<PtyLink*> chosen;
    for (auto& [name, link] : ports) {
      if (w[1] == "all" || w[1] == name) chosen.push_back(link.get());
    }
    if (chosen.empty()) return "error: no port " + w[1];
    std::string shown;
    // Ports are handled in the map's key order, and the first failure ends the command with
    // earlier ports already changed. Closing an absent port or opening a present one does nothing
    // and still answers ok. With S7 in and S9 out, show gives "S7=1 S9=0".
    for (PtyLink* link : chosen) {
      if (w[2] == "show") {
        shown += (shown.empty() ? "" : " ") + link->name() + "=" + (link->present() ? "1" : "0");
      } else if (w[2] == "close" && link->present() && !link->pull_out()) {
        return "error: " + link->name() + " cannot be closed";
      } else if (w[2] == "open" && !link->present() && !link->put_back()) {
        return "error: " + link->name() + " cannot be opened";
      }
    }
    return w[2] == "show" ? shown : "ok";
  });
}

}  // namespace sim
