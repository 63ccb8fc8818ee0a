/*
 * Keeps the host build's simulated network as small text files under a sandbox root: one directory
 * per interface, and a routing table in the kernel's text layout. Each public method that takes an
 * interface name checks the name first, so only short words of letters, digits, '_', '-' and '.'
 * ever become paths. All reading goes through read(), which gives an empty string for a missing
 * file. All changing goes through write(), which replaces a file whole by renaming a temporary
 * copy over it. The address and netmask setters keep the interface's subnet route in step with
 * them, and lease handling adds the default route and name server on top.
 */
#include "host/net_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace host {
namespace {

// routes() skips the first line without reading it, so this header text matters only to other
// readers of the file.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

// Interface names are short words; anything else never names a file.
bool valid_name(const std::string& iface) {
  // Fifteen characters fit the kernel's 16-byte interface name with its terminator; "." and ".."
  // pass the character test but would name the net directory itself or its parent.
  if (iface.empty() || iface.size() > 15 || iface == "." || iface == "..") return false;
  return std::all_of(iface.begin(), iface.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

std::string ipv4_text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// address changes only on success, so a caller that presets it to 0 reads text that does not parse
// as no address.
bool parse_ipv4(const std::string& text, uint32_t& address) {
  in_addr in{};
  if (inet_pton(AF_INET, text.c_str(), &in) != 1) return false;
  address = in.s_addr;
  return true;
}

uint32_t prefix_to_mask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(0xFFFFFFFFu << (32 - prefix));
}

int mask_to_prefix(uint32_t mask) { return __builtin_popcount(mask); }

NetFiles::NetFiles(std::string root) : root_(std::move(root)) {}

std::string NetFiles::iface_dir(const std::string& iface) const {
  // A refused name maps to a fixed path, never to a path built from the name.
  if (!valid_name(iface)) return root_ + "/sys/class/net/.invalid/none";
  return root_ + "/sys/class/net/" + iface;
}

bool NetFiles::exists(const std::string& iface) const {
  std::error_code ec;
  return valid_name(iface) && fs::is_directory(iface_dir(iface), ec);
}

void NetFiles::create(const std::string& iface) {
  if (!valid_name(iface)) return;
  fs::create_directories(iface_dir(iface));
  // A new interface gets the flags text of a down interface and carrier "0"; no address file is
  // written, so address() reads 0.
  set_flags(iface, 0x1002);
  set_carrier(iface, false);
}

void NetFiles::remove(const std::string& iface) {
  if (!valid_name(iface)) return;
  std::error_code ec;
  fs::remove_all(iface_dir(iface), ec);
  auto table = routes();
  std::erase_if(table, [&](const NetRoute& r) { return r.iface == iface; });
  write_routes(table);
}

std::vector<std::string> NetFiles::interfaces() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ + "/sys/class/net", ec)) {
    std::string name = entry.path().filename().string();
    if (valid_name(name) && entry.is_directory()) names.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted; ip's address listing numbers
  // interfaces by this order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<unsigned> NetFiles::flags(const std::string& iface) const {
  if (!exists(iface)) return std::nullopt;
  std::string text = trimmed(read("/sys/class/net/" + iface + "/flags"));
  unsigned value = 0;
  // A flags file that is missing or not hex reads as 0x1002, the down state that create() writes.
  if (std::sscanf(text.c_str(), "%x", &value) != 1) return 0x1002;
  return value;
}

void NetFiles::set_flags(const std::string& iface, unsigned flags) {
  if (!exists(iface)) return;
  char text[16];
  std::snprintf(text, sizeof text, "0x%x\n", flags);
  write("/sys/class/net/" + iface + "/flags", text);
}

bool NetFiles::carrier(const std::string& iface) const {
  return exists(iface) && trimmed(read("/sys/class/net/" + iface + "/carrier")) == "1";
}

void NetFiles::set_carrier(const std::string& iface, bool on) {
  if (exists(iface)) write("/sys/class/net/" + iface + "/carrier", on ? "1\n" : "0\n");
}

uint32_t NetFiles::address(const std::string& iface) const {
  uint32_t value = 0;
  if (exists(iface)) parse_ipv4(trimmed(read("/sys/class/net/" + iface + "/ipv4_address")), value);
  return value;
}

uint32_t NetFiles::netmask(const std::string& iface) const {
  uint32_t value = 0;
  if (exists(iface)) parse_ipv4(trimmed(read("/sys/class/net/" + iface + "/ipv4_netmask")), value);
  return value;
}

void NetFiles::set_address(const std::string& iface, uint32_t address) {
  if (!exists(iface)) return;
  std::string file = "/sys/class/net/" + iface + "/ipv4_address";
  // Removing the file makes address() read 0, so the route update below leaves the interface with
  // no subnet route.
  if (address == 0) {
    std::error_code ec;
    fs::remove(path(file), ec);
  } else {
    write(file, ipv4_text(address) + "\n");
    // A new address comes with a /24 netmask until one is set.
    if (netmask(iface) == 0) {
      write("/sys/class/net/" + iface + "/ipv4_netmask", ipv4_text(prefix_to_mask(24)) + "\n");
    }
  }
  update_subnet_route(iface);
}

void NetFiles::set_netmask(const std::string& iface, uint32_t netmask) {
  if (!exists(iface)) return;
  write("/sys/class/net/" + iface + "/ipv4_netmask", ipv4_text(netmask) + "\n");
  update_subnet_route(iface);
}

void NetFiles::update_subnet_route(const std::string& iface) {
  auto table = routes();
  std::erase_if(table, [&](const NetRoute& r) {
    return r.iface == iface && r.destination != 0 && (r.flags & 0x2) == 0;
  });
  uint32_t addr = address(iface);
  uint32_t mask = netmask(iface);
  if (addr != 0 && mask != 0) {
    NetRoute subnet;
    subnet.iface = iface;
    subnet.destination = addr & mask;
    subnet.mask = mask;
    table.push_back(subnet);
  }
  write_routes(table);
}

std::vector<NetRoute> NetFiles::routes() const {
  std::vector<NetRoute> table;
  std::istringstream in(read("/proc/net/route"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    char iface[32] = {};
    unsigned destination = 0, gateway = 0, flags = 0, mask = 0;
    int refcnt = 0, use = 0, metric = 0;
    // Lines without all eight leading fields are skipped; RefCnt and Use are read but dropped, and
    // write_routes writes them back as 0.
    if (std::sscanf(line.c_str(), "%31s %x %x %x %d %d %d %x", iface, &destination, &gateway, &flags,
                    &refcnt, &use, &metric, &mask) != 8) {
      continue;
    }
    table.push_back({iface, destination, gateway, mask, flags, metric});
  }
  return table;
}

void NetFiles::write_routes(const std::vector<NetRoute>& table) const {
  std::string text = kRouteHeader;
  for (const auto& r : table) {
    char line[160];
    std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t0\t0\t%d\t%08X\t0\t0\t0\n",
                  r.iface.c_str(), r.destination, r.gateway, r.flags, r.metric, r.mask);
    text += line;
  }
  write("/proc/net/route", text);
}

// The first interface in name order whose own subnet holds the address wins; an interface without
// an address or a netmask never matches.
std::string NetFiles::interface_reaching(uint32_t address) const {
  for (const auto& name : interfaces()) {
    uint32_t own = this->address(name);
    uint32_t mask = netmask(name);
    if (own != 0 && mask != 0 && (own & mask) == (address & mask)) return name;
  }
  return {};
}

std::optional<NetLease> NetFiles::lease(const std::string& iface) const {
  if (!valid_name(iface)) return std::nullopt;
  // A missing file, or one holding "none", leaves no slash in cidr, so both read as no lease.
  std::istringstream in(read("/run/sim/dhcp/" + iface));
  std::string cidr, gateway, dns;
  in >> cidr >> gateway >> dns;
  NetLease lease;
  auto slash = cidr.find('/');
  if (slash == std::string::npos || !parse_ipv4(cidr.substr(0, slash), lease.address)) {
    return std::nullopt;
  }
  try {
    // A prefix that is not a number throws and gives no lease; "/40" is clamped to 32.
    lease.prefix = std::clamp(std::stoi(cidr.substr(slash + 1)), 0, 32);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!gateway.empty()) parse_ipv4(gateway, lease.gateway);
  if (!dns.empty()) parse_ipv4(dns, lease.dns);
  return lease;
}

void NetFiles::set_lease(const std::string& iface, const std::optional<NetLease>& lease) const {
  if (!valid_name(iface)) return;
  if (!lease) {
    write("/run/sim/dhcp/" + iface, "none\n");
    return;
  }
  std::string text = ipv4_text(lease->address) + "/" + std::to_string(lease->prefix);
  if (lease->gateway != 0) text += " " + ipv4_text(lease->gateway);
  // lease() reads the fields by position, so DNS is written only after a gateway; a lease with DNS
  // but no gateway is stored without its DNS.
  if (lease->gateway != 0 && lease->dns != 0) text += " " + ipv4_text(lease->dns);
  write("/run/sim/dhcp/" + iface, text + "\n");
}

void NetFiles::apply_lease_with_routes(const std::string& iface, const NetLease& lease) {
  // Each setter rewrites the subnet route, so the table read next already holds the new one.
  set_address(iface, lease.address);
  set_netmask(iface, prefix_to_mask(lease.prefix));
  auto table = routes();
  std::erase_if(table, [&](const NetRoute& r) { return r.iface == iface && r.destination == 0; });
  if (lease.gateway != 0) {
    NetRoute route;
    route.iface = iface;
    route.gateway = lease.gateway;
    route.flags = 0x3;
    table.push_back(route);
  }
  write_routes(table);
  // Without DNS the old resolv.conf stays; with DNS the file is replaced by a single nameserver
  // line.
  if (lease.dns != 0) write("/etc/resolv.conf", "nameserver " + ipv4_text(lease.dns) + "\n");
}

std::string NetFiles::read(const std::string& platformPath) const {
  std::ifstream in(path(platformPath));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void NetFiles::write(const std::string& platformPath, const std::string& text) const {
  std::string target = path(platformPath);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  // The temporary lies beside the target so that rename swaps it in one step; readers see either
  // the old text or the new, never part of either.
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // mkostemp creates the file with mode 0600; it is widened to 0644 before it is renamed into
  // place.
  fchmod(fd, 0644);
  ::close(fd);
  // On any failure the temporary is removed and the target is left unchanged, with no error
  // reported.
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) unlink(temp.c_str());
}

}  // namespace host
