/*
 * Plays the station's network interfaces in the host layer's files and answers the "net" control
 * command. The constructor seeds eth2 and wwan0 when each is missing and registers command() under
 * "net". command() checks the word count for each verb and edits the files through host::NetFiles.
 * show() reads the same files back into one line. All interface state lives in the files, so
 * nothing is kept between calls beyond files_.
 */
#include "sim/net_sim.h"

#include <algorithm>

#include "sim/sim_commands.h"

namespace sim {
namespace {

// Returned for any word count or argument that no branch accepts, and for parse failures inside
// dhcp, addr and route.
constexpr const char* kUsage =
    "error: usage net IF show|present|absent|up|down | net IF carrier 0|1 | "
    "net IF dhcp ADDR/PREFIX [GATEWAY [DNS]]|none | net IF addr ADDR/PREFIX|none | "
    "net IF route GATEWAY METRIC|none";

bool parse_cidr(const std::string& text, uint32_t& address, int& prefix) {
  auto slash = text.find('/');
  return slash != std::string::npos && host::parse_ipv4(text.substr(0, slash), address) &&
         parse_int(text.substr(slash + 1), 1, 32, prefix);
}

}  // namespace

// Only missing interfaces are seeded, so a sandbox reused from an earlier run keeps whatever state
// the tests left in it.
NetworkSim::NetworkSim(const std::string& root, ControlServer& control) : files_(root) {
  if (!files_.exists("eth2")) {
    files_.create("eth2");
    files_.set_flags("eth2", 0x1003);
    files_.set_carrier("eth2", true);
    host::NetLease lease;
    host::parse_ipv4("192.168.1.100", lease.address);
    host::parse_ipv4("192.168.1.1", lease.gateway);
    lease.dns = lease.gateway;
    files_.set_lease("eth2", lease);
    // The lease is stored as the DHCP answer and also applied to the interface with its routes;
    // wwan0's lease below is only stored.
    files_.apply_lease_with_routes("eth2", lease);
  }
  if (!files_.exists("wwan0")) {
    files_.create("wwan0");
    host::NetLease lease;
    host::parse_ipv4("10.170.3.25", lease.address);
    lease.prefix = 30;
    host::parse_ipv4("10.170.3.26", lease.gateway);
    files_.set_lease("wwan0", lease);
  }
  // The handler captures this, so it must not run after the NetworkSim is gone.
  control.add("net", [this](const CommandWords& w) { return command(w); });
}

std::string NetworkSim::show(const std::string& iface) const {
  if (!files_.exists(iface)) return "present=0";
  std::string text = "present=1 up=" + std::to_string(files_.flags(iface).value_or(0) & 1) +
                     " carrier=" + std::to_string(files_.carrier(iface) ? 1 : 0) + " addr=";
  // An address of 0 is the none state that "addr none" writes.
  uint32_t address = files_.address(iface);
  text += address == 0 ? "none"
                       : host::ipv4_text(address) + "/" + std::to_string(host::mask_to_prefix(files_.netmask(iface)));
  text += " default=";
  std::string routes;
  for (const auto& r : files_.routes()) {
    if (r.iface != iface || r.destination != 0) continue;
    if (!routes.empty()) routes += ",";
    routes += host::ipv4_text(r.gateway) + "/" + std::to_string(r.metric);
  }
  return text + (routes.empty() ? "none" : routes);
}

// w[0] is the command name, w[1] the interface and w[2] the verb. Each verb accepts only its own
// word count and otherwise falls through to kUsage.
std::string NetworkSim::command(const CommandWords& w) {
  if (w.size() < 3) return kUsage;
  const std::string& iface = w[1];
  const std::string& verb = w[2];
  if (verb == "show" && w.size() == 3) return show(iface);
  if (verb == "present" && w.size() == 3) {
    if (!files_.exists(iface)) files_.create(iface);
    // create() may refuse a name, so existence is checked again rather than assumed.
    return files_.exists(iface) ? "ok" : "error: invalid interface name";
  }
  if (verb == "absent" && w.size() == 3) {
    files_.remove(iface);
    return "ok";
  }
  // Every verb from here on needs the interface except dhcp, which sets or clears the DHCP answer
  // even for an absent one.
  if (!files_.exists(iface) && verb != "dhcp") return "error: no interface " + iface;
  if ((verb == "up" || verb == "down") && w.size() == 3) {
    // Only bit 0 changes; the other bits are kept, or taken from 0x1002 when the interface has no
    // flags yet.
    unsigned flags = files_.flags(iface).value_or(0x1002);
    files_.set_flags(iface, verb == "up" ? (flags | 1u) : (flags & ~1u));
    return "ok";
  }
  int value = 0;
  if (verb == "carrier" && w.size() == 4 && parse_int(w[3], 0, 1, value)) {
    files_.set_carrier(iface, value == 1);
    return "ok";
  }
  if (verb == "dhcp" && w.size() == 4 && w[3] == "none") {
    files_.set_lease(iface, std::nullopt);
    return "ok";
  }
  // Takes four to six words: the lease's address/prefix, then optionally its gateway, then its
  // DNS. Fields not given keep NetLease's defaults.
  if (verb == "dhcp" && w.size() >= 4 && w.size() <= 6) {
    host::NetLease lease;
    if (!parse_cidr(w[3], lease.address, lease.prefix)) return kUsage;
    if (w.size() >= 5 && !host::parse_ipv4(w[4], lease.gateway)) return kUsage;
    if (w.size() == 6 && !host::parse_ipv4(w[5], lease.dns)) return kUsage;
    files_.set_lease(iface, lease);
    return "ok";
  }
  if (verb == "addr" && w.size() == 4) {
    if (w[3] == "none") {
      files_.set_address(iface, 0);
      return "ok";
    }
    uint32_t address = 0;
    int prefix = 0;
    if (!parse_cidr(w[3], address, prefix)) return kUsage;
    files_.set_address(iface, address);
    files_.set_netmask(iface, host::prefix_to_mask(prefix));
    return "ok";
  }
  // "route none" removes every default route of this interface. "route GATEWAY METRIC" appends one
  // with a metric in 0..100000 and leaves the existing routes in place. The whole table is read,
  // edited and written back.
  if (verb == "route" && (w.size() == 4 || w.size() == 5)) {
    auto table = files_.routes();
    if (w.size() == 4 && w[3] == "none") {
      std::erase_if(table, [&](const host::NetRoute& r) { return r.iface == iface && r.destination == 0; });
    } else if (w.size() == 5) {
      host::NetRoute route;
      route.iface = iface;
      route.flags = 0x3;
      if (!host::parse_ipv4(w[3], route.gateway) || !parse_int(w[4], 0, 100000, route.metric)) return kUsage;
      table.push_back(route);
    } else {
      return kUsage;
    }
    files_.write_routes(table);
    return "ok";
  }
  return kUsage;
}

}  // namespace sim
