// The simulated network of the host build, kept in files under a sandbox
// root so that the station (through the host layer) and the simulator
// share it:
//   /sys/class/net/<if>/            the interface exists
//   /sys/class/net/<if>/flags       "0x1003" (IFF_UP set) or "0x1002"
//   /sys/class/net/<if>/carrier     "1" or "0"
//   /sys/class/net/<if>/ipv4_address, ipv4_netmask   dotted, absent = none
//   /proc/net/route                 the kernel's table format
//   /etc/resolv.conf
//   /run/sim/dhcp/<if>              what a DHCP server (or, for wwan0, the
//                                   mobile network) answers on that link:
//                                   "ADDR/PREFIX GATEWAY [DNS]"; absent or
//                                   "none" = no answer
// Addresses are IPv4 in network byte order (in_addr.s_addr).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct NetRoute {
  std::string iface;
  uint32_t destination = 0;
  uint32_t gateway = 0;
  uint32_t mask = 0;
  unsigned flags = 0x0001;  // RTF_UP; RTF_GATEWAY 0x0002
  int metric = 0;
};

struct NetLease {
  uint32_t address = 0;
  int prefix = 24;
  uint32_t gateway = 0;
  uint32_t dns = 0;
};

// Dotted text of an address; parses one (false when it is not dotted IPv4).
std::string ipv4_text(uint32_t address);
bool parse_ipv4(const std::string& text, uint32_t& address);
uint32_t prefix_to_mask(int prefix);
int mask_to_prefix(uint32_t mask);

class NetFiles {
 public:
  explicit NetFiles(std::string root);

  bool exists(const std::string& iface) const;
  // Creates a present interface: down, no carrier, no address.
  void create(const std::string& iface);
  // Removes the interface and its routes.
  void remove(const std::string& iface);
  // Every interface present, in name order.
  std::vector<std::string> interfaces() const;

  std::optional<unsigned> flags(const std::string& iface) const;
  void set_flags(const std::string& iface, unsigned flags);
  bool carrier(const std::string& iface) const;
  void set_carrier(const std::string& iface, bool on);

  uint32_t address(const std::string& iface) const;
  uint32_t netmask(const std::string& iface) const;
  // Setting either one replaces the interface's subnet route as the kernel
  // does; an address of 0 removes the address.
  void set_address(const std::string& iface, uint32_t address);
  void set_netmask(const std::string& iface, uint32_t netmask);

  std::vector<NetRoute> routes() const;
  void write_routes(const std::vector<NetRoute>& routes) const;
  // The interface whose subnet holds the address, "" when none.
  std::string interface_reaching(uint32_t address) const;

  std::optional<NetLease> lease(const std::string& iface) const;
  void set_lease(const std::string& iface, const std::optional<NetLease>& lease) const;
  // Takes a lease as udhcpc's default script does: address and netmask,
  // the interface's default routes replaced by one through the gateway,
  // and the name server written when the lease has one.
  void apply_lease_with_routes(const std::string& iface, const NetLease& lease);

  std::string read(const std::string& platformPath) const;
  // Replaces a file whole (written beside it, then renamed).
  void write(const std::string& platformPath, const std::string& text) const;

 private:
  std::string path(const std::string& platformPath) const { return root_ + platformPath; }
  std::string iface_dir(const std::string& iface) const;
  void update_subnet_route(const std::string& iface);

  std::string root_;
};

}  // namespace host
