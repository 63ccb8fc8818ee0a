#include "host/net_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "host/net_files.h"
#include "host/sandbox.h"

namespace host {

#ifdef STATION_HOST_BUILD
namespace {

// net_run sets this around its run_command call; emit appends only while it is set on the same
// thread, so text emitted at any other time is dropped.
thread_local std::string* t_output = nullptr;

void emit(const std::string& text) {
  if (t_output != nullptr) *t_output += text;
}

NetFiles sandbox_net() { return NetFiles(sandbox_root()); }

constexpr unsigned kIffUp = 0x1;

// The value following `key` in argv, "" when absent.
std::string option(const CommandArgs& argv, size_t from, const std::string& key) {
  // A key in the last position has no value after it and reads as absent.
  for (size_t i = from; i + 1 < argv.size(); ++i) {
    if (argv[i] == key) return argv[i + 1];
  }
  return {};
}

void show_address(NetFiles& net, const std::string& iface) {
  auto names = net.interfaces();
  size_t index = 1;
  for (size_t i = 0; i < names.size(); ++i) {
    // Interfaces are numbered after the loopback in sorted order: with eth0 and wwan0 present,
    // wwan0 is 3. The index is also the last byte of the MAC, printed in hex.
    if (names[i] == iface) index = i + 2;  // 1 is the loopback
  }
  bool up = (net.flags(iface).value_or(0) & kIffUp) != 0;
  bool carrier = net.carrier(iface);
  // An up link without carrier shows state DOWN, with NO-CARRIER among its flags.
  std::string state = up && carrier ? "UP" : "DOWN";
  std::string flagText = up ? (carrier ? "BROADCAST,MULTICAST,UP,LOWER_UP" : "NO-CARRIER,BROADCAST,MULTICAST,UP")
                            : "BROADCAST,MULTICAST";
  std::string text = std::to_string(index) + ": " + iface + ": <" + flagText +
                     "> mtu 1500 qdisc pfifo_fast state " + state + " group default qlen 1000\n";
  char mac[64];
  std::snprintf(mac, sizeof mac, "    link/ether 02:00:00:00:00:%02zx brd ff:ff:ff:ff:ff:ff\n", index);
  text += mac;
  uint32_t address = net.address(iface);
  uint32_t mask = net.netmask(iface);
  if (address != 0) {
    text += "    inet " + ipv4_text(address) + "/" + std::to_string(mask_to_prefix(mask)) + " brd " +
            ipv4_text(address | ~mask) + " scope global " + iface + "\n";
    text += "       valid_lft forever preferred_lft forever\n";
  }
  emit(text);
}

// argv[2] is the verb, and options are searched from index 4, after "default". Bad input or an
// unknown device returns 1 and route errors return 2; the table is written only on success.
int ip_route(NetFiles& net, const CommandArgs& argv) {
  const std::string& verb = argv[2];
  std::string dev = option(argv, 4, "dev");
  std::string via = option(argv, 4, "via");
  std::string metricText = option(argv, 4, "metric");
  int metric = 0;
  try {
    if (!metricText.empty()) metric = std::stoi(metricText);
  } catch (const std::exception&) {
    return 1;
  }
  uint32_t gateway = 0;
  if (!via.empty() && !parse_ipv4(via, gateway)) return 1;
  if (!dev.empty() && !net.exists(dev)) return 1;  // Cannot find device
  auto table = net.routes();
  auto same = [&](const NetRoute& r) {
    return r.destination == 0 && r.metric == metric && (dev.empty() || r.iface == dev) &&
           (via.empty() || r.gateway == gateway);
  };
  if (verb == "add") {
    // Without dev, the device is the one whose subnet holds the gateway; finding no device, or a
    // gateway outside the device's subnet, is refused.
    if (dev.empty()) dev = net.interface_reaching(gateway);
    if (dev.empty() || (gateway != 0 && net.interface_reaching(gateway) != dev)) {
      return 2;  // Nexthop has invalid gateway
    }
    for (const auto& r : table) {
      // Only one default route is allowed per device and metric, whatever its gateway.
      if (r.destination == 0 && r.iface == dev && r.metric == metric) return 2;  // File exists
    }
    NetRoute route;
    route.iface = dev;
    route.gateway = gateway;
    route.flags = gateway != 0 ? 0x3 : 0x1;
    route.metric = metric;
    table.push_back(route);
  } else if (verb == "del") {
    // Removes the first default route with this metric that also matches dev and via when they are
    // given; without "metric", only metric-0 routes match.
    auto it = std::find_if(table.begin(), table.end(), same);
    if (it == table.end()) return 2;  // No such process
    table.erase(it);
  } else {
    return 1;
  }
  net.write_routes(table);
  return 0;
}

int ip_stand_in(const CommandArgs& argv) {
  NetFiles net = sandbox_net();
  if (argv.size() == 5 && argv[1] == "link" && argv[2] == "set" && (argv[4] == "up" || argv[4] == "down")) {
    auto flags = net.flags(argv[3]);
    if (!flags) return 1;
    net.set_flags(argv[3], argv[4] == "up" ? (*flags | kIffUp) : (*flags & ~kIffUp));
    return 0;
  }
  if (argv.size() >= 4 && argv[1] == "addr" && argv[2] == "show") {
    // The interface is the last argument, so both "addr show IF" and "addr show dev IF" work.
    const std::string& iface = argv.back();
    if (!net.exists(iface)) return 1;
    show_address(net, iface);
    return 0;
  }
  if (argv.size() >= 4 && argv[1] == "route" && argv[3] == "default") return ip_route(net, argv);
  return 1;
}

// A DHCP hook may only be a private shell script of the station.
bool usable_script(const std::string& path) {
  struct stat st {};
  // Because lstat does not follow links, a symbolic link fails the regular-file test; the mode
  // must be exactly 0700 and the first line must be the sh interpreter line.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0700) return false;
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  return first == "#!/bin/sh";
}

int udhcpc_stand_in(const CommandArgs& argv) {
  NetFiles net = sandbox_net();
  std::string iface = option(argv, 1, "-i");
  std::string script = option(argv, 1, "-s");
  // A missing -i gives "", which fails the existence check; a down link or one without carrier
  // fails before the lease is read.
  if (!net.exists(iface) || (net.flags(iface).value_or(0) & kIffUp) == 0 || !net.carrier(iface)) return 1;
  auto lease = net.lease(iface);
  if (!lease) return 1;  // no answer: "-n" makes it fail
  if (script.empty()) {
    net.apply_lease_with_routes(iface, *lease);
    return 0;
  }
  // A script that fails usable_script fails the request with nothing changed; a usable one is
  // never run, so default routes and resolv.conf stay as they were.
  if (!usable_script(script)) return 1;
  // What the station's hook does with "bound": the address only.
  net.set_address(iface, lease->address);
  net.set_netmask(iface, prefix_to_mask(lease->prefix));
  return 0;
}

int route_stand_in(const CommandArgs& argv) {
  NetFiles net = sandbox_net();
  if (argv.size() < 3 || argv[2] != "default") return 1;
  auto table = net.routes();
  if (argv[1] == "del") {
    // Removes the first default route in table order, whatever its interface or gateway.
    auto it = std::find_if(table.begin(), table.end(), [](const NetRoute& r) { return r.destination == 0; });
    if (it == table.end()) return 7;  // SIOCDELRT: No such process
    table.erase(it);
  } else if (argv[1] == "add") {
    uint32_t gateway = 0;
    // gw is required: when it is absent, option gives "", which does not parse.
    if (!parse_ipv4(option(argv, 3, "gw"), gateway)) return 1;
    NetRoute route;
    route.iface = option(argv, 3, "dev");
    if (route.iface.empty()) route.iface = net.interface_reaching(gateway);
    if (route.iface.empty()) return 7;
    route.gateway = gateway;
    route.flags = 0x3;
    std::string metric = option(argv, 3, "metric");
    // Unlike ip_route, add checks for no duplicate; atoi turns a metric that is not a number into
    // 0.
    route.metric = metric.empty() ? 0 : std::atoi(metric.c_str());
    table.push_back(route);
  } else {
    return 1;
  }
  net.write_routes(table);
  return 0;
}

// The connection manager dials and brings wwan0 up with the network's lease.
int quectel_cm_stand_in(const CommandArgs&) {
  NetFiles net = sandbox_net();
  // Arguments are ignored, and success is returned even without wwan0 or a lease, so the outcome
  // shows only in wwan0's files.
  if (!net.exists("wwan0")) return 0;
  auto lease = net.lease("wwan0");
  if (!lease) return 0;
  net.set_flags("wwan0", net.flags("wwan0").value_or(0) | kIffUp);
  net.set_carrier("wwan0", true);
  net.apply_lease_with_routes("wwan0", *lease);
  return 0;
}

}  // namespace

void net_install_stand_ins() {
  add_command_stand_in("ip", ip_stand_in);
  add_command_stand_in("udhcpc", udhcpc_stand_in);
  add_command_stand_in("route", route_stand_in);
  add_command_stand_in("quectel-CM", quectel_cm_stand_in);
}

int net_get_flags(const std::string& iface, unsigned& flags) {
  auto value = sandbox_net().flags(iface);
  if (!value) {
    errno = ENODEV;
    return -1;
  }
  flags = *value;
  return 0;
}

namespace {
int get_ipv4(const std::string& iface, bool netmask, in_addr& out) {
  NetFiles net = sandbox_net();
  if (!net.exists(iface)) {
    errno = ENODEV;
    return -1;
  }
  // The netmask query also fails while there is no address, even though set_address with 0 leaves
  // the netmask file in place.
  if (net.address(iface) == 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  out.s_addr = netmask ? net.netmask(iface) : net.address(iface);
  return 0;
}
}  // namespace

int net_get_address(const std::string& iface, in_addr& address) { return get_ipv4(iface, false, address); }
int net_get_netmask(const std::string& iface, in_addr& netmask) { return get_ipv4(iface, true, netmask); }

int net_set_address(const std::string& iface, in_addr address) {
  NetFiles net = sandbox_net();
  if (!net.exists(iface)) {
    errno = ENODEV;
    return -1;
  }
  // An address of 0 removes the address and, with it, the subnet route.
  net.set_address(iface, address.s_addr);
  return 0;
}

int net_set_netmask(const std::string& iface, in_addr netmask) {
  NetFiles net = sandbox_net();
  if (!net.exists(iface)) {
    errno = ENODEV;
    return -1;
  }
  if (net.address(iface) == 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  net.set_netmask(iface, netmask.s_addr);
  return 0;
}

int net_add_default_route(in_addr gateway, short metric) {
  NetFiles net = sandbox_net();
  std::string iface = net.interface_reaching(gateway.s_addr);
  if (iface.empty()) {
    errno = ENETUNREACH;
    return -1;
  }
  // The metric is kept less one, as the kernel stores it: metric 10 is stored as 9, and 0 or below
  // as 0.
  int stored = metric > 0 ? metric - 1 : 0;
  auto table = net.routes();
  for (const auto& r : table) {
    // A duplicate is a route with the same gateway and stored metric, on any interface.
    if (r.destination == 0 && r.gateway == gateway.s_addr && r.metric == stored) {
      errno = EEXIST;
      return -1;
    }
  }
  NetRoute route;
  route.iface = iface;
  route.gateway = gateway.s_addr;
  route.flags = 0x3;
  route.metric = stored;
  table.push_back(route);
  net.write_routes(table);
  return 0;
}

int net_run(const CommandArgs& argv, std::string* output, bool /*quietErrors*/) {
  net_install_stand_ins();
  if (output != nullptr) output->clear();
  t_output = output;
  int status = run_command(argv);
  t_output = nullptr;
  return status;
}

#else  // the target's kernel and programs

void net_install_stand_ins() {}

namespace {

// One ioctl on a datagram socket of its own, closed again before it returns.
int socket_ioctl(unsigned long request, void* argument) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int result = ioctl(sock, request, argument);
  // close may change errno, so the ioctl's value is restored for the caller.
  int saved = errno;
  close(sock);
  errno = saved;
  return result;
}

int interface_request(unsigned long request, const std::string& iface, ifreq& ifr) {
  std::memset(&ifr.ifr_name, 0, sizeof ifr.ifr_name);
  // Zeroing the name and copying at most IFNAMSIZ-1 bytes keeps it terminated; a longer name is
  // cut short.
  std::strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
  return socket_ioctl(request, &ifr);
}

int get_ipv4(unsigned long request, const std::string& iface, in_addr& out) {
  ifreq ifr{};
  if (interface_request(request, iface, ifr) != 0) return -1;
  out = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
  return 0;
}

int set_ipv4(unsigned long request, const std::string& iface, in_addr value) {
  ifreq ifr{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = value;
  return interface_request(request, iface, ifr);
}

}  // namespace

int net_get_flags(const std::string& iface, unsigned& flags) {
  ifreq ifr{};
  if (interface_request(SIOCGIFFLAGS, iface, ifr) != 0) return -1;
  // ifr_flags is a short; converting through unsigned short keeps a set top bit from
  // sign-extending.
  flags = static_cast<unsigned short>(ifr.ifr_flags);
  return 0;
}

int net_get_address(const std::string& iface, in_addr& address) { return get_ipv4(SIOCGIFADDR, iface, address); }
int net_get_netmask(const std::string& iface, in_addr& netmask) { return get_ipv4(SIOCGIFNETMASK, iface, netmask); }
int net_set_address(const std::string& iface, in_addr address) { return set_ipv4(SIOCSIFADDR, iface, address); }
int net_set_netmask(const std::string& iface, in_addr netmask) { return set_ipv4(SIOCSIFNETMASK, iface, netmask); }

int net_add_default_route(in_addr gateway, short metric) {
  rtentry route{};
  // A zeroed destination and genmask with family AF_INET make this the default route; no device is
  // named, so the kernel picks the interface.
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  auto* gw = reinterpret_cast<sockaddr_in*>(&route.rt_gateway);
  dst->sin_family = AF_INET;
  mask->sin_family = AF_INET;
  gw->sin_family = AF_INET;
  gw->sin_addr = gateway;
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  route.rt_metric = metric;
  return socket_ioctl(SIOCADDRT, &route);
}

int net_run(const CommandArgs& argv, std::string* output, bool quietErrors) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  // execvp takes char* but does not change the strings; building the vector before fork keeps
  // allocation out of the child.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output != nullptr) {
    output->clear();
    // O_CLOEXEC keeps both pipe ends out of the program; dup2 gives the child's stdout a copy
    // without the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    if (output != nullptr) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (output != nullptr) dup2(pipeFds[1], STDOUT_FILENO);
    if (quietErrors) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
    int max = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < max; ++fd) close(fd);
    execvp(args[0], args.data());
    // Reached only when exec fails; the caller then gets status 127, not -1.
    _exit(127);
  }
  if (output != nullptr) {
    // The parent's write end is closed so that read returns 0 once the child side closes its
    // stdout. Reading before waitpid keeps a child with more output than the pipe holds from
    // blocking.
    close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      output->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, as does a waitpid failure other than EINTR.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace host
