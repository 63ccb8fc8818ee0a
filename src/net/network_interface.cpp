/*
 * Queries and configures network interfaces through the sandboxed sysfs and procfs paths, the
 * host's net_* calls and external commands, and keeps the shared address texts up to date. Every
 * function that takes an interface name checks it with valid_name first and returns its failure
 * value when the name is refused. This keeps a name from leading a path out of /sys/class/net.
 * Commands run through run_command or run_program, both over host::net_run. The resolv.conf
 * helpers read and replace the name-server file as a whole, the writer through a temporary file
 * and a rename.
 */
#include "net/network_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/net_host.h"
#include "host/sandbox.h"
#include "net/network_manager.h"

namespace fs = std::filesystem;

namespace {

// The leaf begins with "/": "eth0" with "/carrier" gives "/sys/class/net/eth0/carrier", then
// mapped; it is "" when mapping fails.
std::string net_file(const char* name, const char* leaf) {
  std::string path = std::string("/sys/class/net/") + name;
  if (leaf != nullptr) path += leaf;
  return host::platform_path(path);
}

// Interface names are constants of the station; anything else is refused.
bool valid_name(const char* name) {
  // IFNAMSIZ counts the terminator, so a name may have at most IFNAMSIZ - 1 characters.
  if (name == nullptr || *name == '\0' || std::strlen(name) >= IFNAMSIZ) return false;
  // Refusing "/", "." and ".." keeps the name a single entry under /sys/class/net.
  return std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string joined(const host::CommandArgs& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace

int interface_exists(const char* name) {
  std::error_code ec;
  // With an error code given, exists reports false instead of throwing.
  return valid_name(name) && fs::exists(net_file(name, nullptr), ec) ? 1 : 0;
}

int interface_is_up(const char* name) {
  unsigned flags = 0;
  // -1 tells a failed read apart from an interface that is down (0).
  if (!valid_name(name) || host::net_get_flags(name, flags) != 0) return -1;
  return (flags & IFF_UP) != 0 ? 1 : 0;
}

int interface_set_up(const char* name) {
  if (!valid_name(name)) return 1;
  return run_command({"ip", "link", "set", name, "up"});
}

int interface_has_carrier(const char* name) {
  if (!valid_name(name)) return 0;
  std::ifstream in(net_file(name, "/carrier"));
  int value = 0;
  // Only a readable value of exactly 1 counts; a missing file gives 0.
  return (in >> value) && value == 1 ? 1 : 0;
}

int interface_has_ipv4(const char* name) {
  in_addr address{};
  if (!valid_name(name) || host::net_get_address(name, address) != 0) return 0;
  return address.s_addr != 0 ? 1 : 0;
}

int check_interface_ip(const char* name, bool quiet) {
  if (!valid_name(name)) return 0;
  std::string output;
  // The command's status is ignored; only its output is searched.
  run_command({"ip", "addr", "show", name}, &output, false, quiet);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("inet ");
    if (at == std::string::npos) continue;
    std::string address = line.substr(at + 5);
    address = address.substr(0, address.find('/'));
    if (address.size() > 15) address.resize(15);
    NetIpText.set(address);
    if (!quiet) LOGD("Extracted IP address: %s", address.c_str());
    // The first "inet " line wins; any later addresses are not read.
    return 1;
  }
  return 0;
}

int wait_for_interface(const char* name, int tries, uint32_t stepMs) {
  // A stop request ends the waiting early.
  for (int i = 0; i < tries && !xTaskStopRequested(); ++i) {
    if (interface_exists(name)) {
      LOGD("识别到 %s", name);
      return 1;
    }
    LOGD("还没有识别到%s", name);
    vTaskDelay(stepMs);
  }
  // A last check after the loop catches an interface that appeared during the final delay.
  return interface_exists(name);
}

int wait_for_ip(const char* name, int tries, uint32_t stepMs) {
  for (int i = 0; i < tries && !xTaskStopRequested(); ++i) {
    LOGD("Waiting for %s connection...%d", name, i);
    if (check_interface_ip(name)) return 1;
    vTaskDelay(stepMs);
  }
  return 0;
}

int wait_for_wwan0_ip(int tries, uint32_t stepMs) { return wait_for_ip("wwan0", tries, stepMs); }

void read_interface_address(const char* name, bool quiet) {
  in_addr address{};
  in_addr mask{};
  char text[INET_ADDRSTRLEN];
  // Each text is set only when its own read succeeds; quiet silences the logs but not the updates.
  if (valid_name(name) && host::net_get_address(name, address) == 0) {
    inet_ntop(AF_INET, &address, text, sizeof text);
    NetIpText.set(text);
    if (!quiet) LOGD("IP Address: %s", text);
  }
  if (valid_name(name) && host::net_get_netmask(name, mask) == 0) {
    inet_ntop(AF_INET, &mask, text, sizeof text);
    NetMaskText.set(text);
    if (!quiet) LOGD("Netmask: %s", text);
  }
}

void read_default_gateway(const char* name, bool quiet) {
  char gateway[INET_ADDRSTRLEN] = {};
  int metric = 0;
  if (get_default_route(name, gateway, sizeof gateway, &metric)) {
    NetGatewayText.set(gateway);
    if (quiet) return;
    LOGD("Interface: %s", name);
    LOGD("Default Gateway: %s", gateway);
  } else if (!quiet) {
    LOGD("No default gateway found for interface: %s", name);
  }
}

int get_default_route(const char* name, char* gateway, size_t size, int* metric) {
  if (!valid_name(name)) return 0;
  std::ifstream in(host::platform_path("/proc/net/route"));
  std::string line;
  // The first line of the route table is the column header.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    char iface[IFNAMSIZ + 1] = {};
    unsigned destination = 0, gw = 0, flags = 0, mask = 0;
    int refcnt = 0, use = 0, routeMetric = 0;
    // %16s fits iface's IFNAMSIZ + 1 bytes; rows that do not yield all eight fields are skipped.
    if (std::sscanf(line.c_str(), "%16s %x %x %x %d %d %d %x", iface, &destination, &gw, &flags,
                    &refcnt, &use, &routeMetric, &mask) != 8) {
      continue;
    }
    // Destination 0 marks a default route, and the first such row for the interface is used.
    if (std::strcmp(iface, name) != 0 || destination != 0) continue;
    in_addr address{};
    address.s_addr = gw;
    if (gateway != nullptr && size > 0) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &address, text, sizeof text);
      std::snprintf(gateway, size, "%s", text);
    }
    if (metric != nullptr) *metric = routeMetric;
    return 1;
  }
  return 0;
}

int run_command(const host::CommandArgs& argv, std::string* output, bool quietErrors, bool quietOutput) {
  std::string captured;
  int status = host::net_run(argv, &captured, quietErrors);
  // With quietOutput set, nothing is logged, but the output is still captured for the caller.
  std::istringstream lines(quietOutput ? std::string() : captured);
  for (std::string line; std::getline(lines, line);) LOGD("dislayData = %s", line.c_str());
  if (output != nullptr) *output = std::move(captured);
  // Every non-zero status collapses to 1.
  return status == 0 ? 0 : 1;
}

int run_program(const host::CommandArgs& argv) {
  int status = host::net_run(argv);
  if (status != 0) {
    LOGD("Command failed with exit code %d: %s", status, joined(argv).c_str());
    return -1;
  }
  return 0;
}

bool net_valid_ipv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool net_valid_netmask(const std::string& text) {
  in_addr mask{};
  if (inet_pton(AF_INET, text.c_str(), &mask) != 1) return false;
  uint32_t inverted = ~ntohl(mask.s_addr);
  return inverted != 0xFFFFFFFFu && (inverted & (inverted + 1)) == 0;
}

bool net_valid_modem_argument(const std::string& text) {
  // A leading '-' is refused so the text cannot be read as an option; control characters are
  // refused too.
  if (!text.empty() && text.front() == '-') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int write_resolv_conf(const std::string& content) {
  std::string path = host::platform_path("/etc/resolv.conf");
  if (path.empty()) return -1;
  std::error_code ec;
  // A linked resolv.conf (often into /tmp) is replaced at its target.
  if (fs::is_symlink(path, ec)) {
    // The link is resolved, and its target must still lie inside the sandbox.
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec || !host::inside_sandbox(target.string())) return -1;
    path = target.string();
  }
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // replaces the file in one step.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  bool ok = write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
  // The descriptor is closed before the rename.
  fd.reset();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    // On any failure the temporary file is removed and the old file is kept.
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

std::string read_resolv_conf(size_t maxBytes) {
  std::ifstream in(host::platform_path("/etc/resolv.conf"), std::ios::binary);
  std::string content(maxBytes, '\0');
  in.read(content.data(), static_cast<std::streamsize>(maxBytes));
  // The text is cut to what was read; a missing file gives "".
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}
