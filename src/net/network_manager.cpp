/*
 * Keeps one uplink addressed and routed, one pass at a time. Pass reads the settings from the
 * source, resets NetState when NetType changes, then takes either the Ethernet path (interface up,
 * then carrier, then address, with a PHY reset when the interface is down) or the modem path. The
 * modem path moves the wwan0 default route to metric 10 and removes eth2's, addresses eth2 without
 * routes, and power-cycles the modem and restarts quectel-CM when wwan0 is down or has no address.
 * Across passes the manager keeps NetState, the address texts, the running connection manager and
 * the time of the last DHCP lease.
 */
#include "net/network_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "board/at32_link.h"
#include "board/gpio.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/background_process.h"
#include "host/net_host.h"
#include "host/sandbox.h"
#include "net/modem_queries.h"
#include "net/network_interface.h"
#include "storage/configuration.h"

// Written only by the pass paths below; reset to kNetUndetermined when NetType changes or is
// unknown.
std::atomic<uint32_t> NetState{kNetUndetermined};
GuardedText<16> NetIpText;
GuardedText<16> NetGatewayText;
GuardedText<16> NetMaskText;

namespace {

constexpr const char* kEth = "eth2";
constexpr const char* kWwan = "wwan0";
// NetType that selects modem_pass; apply_static_ip also checks it to skip the route and name
// server for eth2.
constexpr int kModemNetType = 2;
// Metric that update_default_route moves the wwan0 default route to.
constexpr int kRouteMetric = 10;
constexpr int kMaxRouteDeletes = 8;  // a route that will not go away must not hold the pass

// The hook of dhcp_eth2_with_hook: on a lease for eth2 it sets the address
// only, so the local port never takes the default route or name servers.
constexpr const char* kEthDhcpHook =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  bound|renew)\n"
    "    [ \"$interface\" = \"eth2\" ] || exit 1\n"
    "    ip link set dev \"$interface\" up || exit 1\n"
    "    ip -4 addr flush dev \"$interface\" scope global || exit 1\n"
    "    ip -4 addr add \"$ip/${mask:-24}\" dev \"$interface\" || exit 1\n"
    "    ;;\n"
    "esac\n"
    "exit 0\n";

// A progress line through the log, without the console's line breaks.
void say(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // The text is printed with an explicit length because a string_view need not end in a NUL;
  // "\nDone!\r" logs as "Done!".
  LOGD("%.*s", static_cast<int>(text.size()), text.data());
}

// The configuration fields are fixed char arrays that may fill their whole size without a NUL, so
// strnlen caps the copy at the field size.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Each step returns -1 at its first failure and leaves the earlier steps applied: address,
// netmask, default route at metric 1, then resolv.conf. The DNS text is only checked after the
// route is set, so a bad DNSAddr still leaves the new address and gateway in place.
int apply_static_ip(const char* iface, const std::string& address, const std::string& netmask,
                    const std::string& gateway, const std::string& dns, int netType) {
  in_addr value{};
  inet_pton(AF_INET, address.c_str(), &value);
  if (host::net_set_address(iface, value) != 0) {
    std::perror("SIOCSIFADDR");
    return -1;
  }
  inet_pton(AF_INET, netmask.c_str(), &value);
  if (host::net_set_netmask(iface, value) != 0) {
    std::perror("SIOCSIFNETMASK");
    return -1;
  }
  LOGD("IP: %s, Mask: %s configured on %s", address.c_str(), netmask.c_str(), iface);
  // The local port of a 4G unit takes no route and no name server.
  if (netType == kModemNetType && std::strcmp(iface, kEth) == 0) return 0;

  // quietErrors is set and the result is ignored, so a missing default route does not stop the
  // address being applied.
  run_command({"route", "del", "default"}, nullptr, true);
  inet_pton(AF_INET, gateway.c_str(), &value);
  if (host::net_add_default_route(value, 1) != 0) {
    std::perror("SIOCADDRT");
    return -1;
  }
  LOGD("Gateway set to %s successfully", gateway.c_str());

  if (!net_valid_ipv4(dns)) {
    LOGE("DNSAddr \"%s\" refused: not a dotted IPv4 address; resolv.conf left unchanged", dns.c_str());
    return -1;
  }
  if (write_resolv_conf("nameserver " + dns + "\n") != 0) {
    std::perror("fopen");
    return -1;
  }
  LOGD("DNS set to %s successfully!", dns.c_str());
  say("\nNetwork configuration applied successfully!");
  return 0;
}

// Raises the interface and waits for the link; false (with the message)
// when no cable is connected.
bool bring_link_up(const char* iface, const NetTimings& timings) {
  say("网卡激活网卡\r");
  interface_set_up(iface);
  say("网卡已激活\r");
  // interface_set_up's result is not used; after the fixed linkUpWaitMs (5000 ms by default), the
  // carrier read alone decides.
  vTaskDelay(timings.linkUpWaitMs);
  if (!interface_has_carrier(iface)) {
    LOGD("Error: Network cable for %s is not connected.", iface);
    return false;
  }
  return true;
}

// Returns 1 for empty or malformed settings or no cable, otherwise apply_static_ip's 0 or -1.
// DNSAddr is not checked here.
int set_static_ip(const char* iface, const NetSettings& s, const NetTimings& timings) {
  if (iface == nullptr || s.IpAddr.empty() || s.NetMask.empty() || s.GwAddr.empty()) {
    LOGD("Error: Invalid parameters for set_static_ip.");
    return 1;
  }
  if (!net_valid_ipv4(s.IpAddr) || !net_valid_netmask(s.NetMask) || !net_valid_ipv4(s.GwAddr)) {
    LOGE("static address refused: IpAddr \"%s\", NetMask \"%s\", GwAddr \"%s\" must be dotted IPv4 "
         "with a contiguous netmask", s.IpAddr.c_str(), s.NetMask.c_str(), s.GwAddr.c_str());
    LOGD("Error: Invalid parameters for set_static_ip.");
    return 1;
  }
  if (!bring_link_up(iface, timings)) return 1;
  return apply_static_ip(iface, s.IpAddr, s.NetMask, s.GwAddr, s.DNSAddr, s.NetType);
}

// 0 only when udhcpc exits 0; with -q and -n it leaves after one lease attempt instead of staying
// in the background.
int set_dhcp_ip(const char* iface, const NetTimings& timings) {
  if (!bring_link_up(iface, timings)) return 1;
  say("网线以接入\r");
  return run_command({"udhcpc", "-i", iface, "-q", "-n"});
}

// The hook is written to a unique temporary file with mode 0700 and handed to udhcpc with -s, so
// the lease is applied by the hook rather than udhcpc's default script. Returns -1 when the file
// cannot be made or written, else run_command's 0 or 1.
int dhcp_eth2_with_hook() {
  std::string path = host::platform_path("/tmp/kez-eth2-dhcp-XXXXXX");
  // An empty mapped path takes the same -1 path as a failed mkostemp.
  UniqueFd fd(path.empty() ? -1 : mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    std::perror("mkstemp");
    return -1;
  }
  size_t length = std::strlen(kEthDhcpHook);
  bool written = write(fd.get(), kEthDhcpHook, length) == static_cast<ssize_t>(length) &&
                 fchmod(fd.get(), 0700) == 0;
  // Linux refuses to execute a file that is still open for writing (ETXTBSY).
  fd.reset();  // closed before udhcpc executes it
  int status = written ? run_command({"udhcpc", "-i", kEth, "-q", "-n", "-s", path}) : -1;
  // The file is removed whether or not udhcpc succeeded.
  unlink(path.c_str());
  return status;
}

void update_default_route() {
  char gateway[16] = {};
  int metric = 0;
  // With nothing to move in step 1, the eth2 routes may still be taken away.
  bool lastDeleteOk = true;
  if (get_default_route(kWwan, gateway, sizeof gateway, &metric) && metric != kRouteMetric) {
    const std::string tenth = std::to_string(kRouteMetric);
    int added = std::strcmp(gateway, "0.0.0.0") == 0
                    ? run_command({"ip", "route", "add", "default", "dev", kWwan, "metric", tenth})
                    : run_command({"ip", "route", "add", "default", "via", gateway, "dev", kWwan, "metric", tenth});
    lastDeleteOk = added == 0 &&
                   run_command({"ip", "route", "del", "default", "dev", kWwan, "metric", std::to_string(metric)}) == 0;
  }
  // Each round reads eth2's first default route again. The loop stops when none is left, when a
  // delete fails, or after 8 deletes.
  for (int i = 0; i < kMaxRouteDeletes && lastDeleteOk && get_default_route(kEth, gateway, sizeof gateway, &metric); ++i) {
    lastDeleteOk = run_command({"ip", "route", "del", "default", "dev", kEth, "metric", std::to_string(metric)}) == 0;
  }
}

}  // namespace

// One snapshot per call, so all the fields come from the same configuration state.
NetSettings NET_SettingsFromParameterConf() {
  const PARAMETER_STRUCT c = parameter_conf_snapshot();
  NetSettings s;
  s.NetType = c.NetType;
  s.DhcpType = c.DhcpType;
  s.IpAddr = field_text(c.IpAddr, sizeof c.IpAddr);
  s.NetMask = field_text(c.NetMask, sizeof c.NetMask);
  s.GwAddr = field_text(c.GwAddr, sizeof c.GwAddr);
  s.DNSAddr = field_text(c.DNSAddr, sizeof c.DNSAddr);
  s.APN = field_text(c.APN, sizeof c.APN);
  s.user = field_text(c.user, sizeof c.user);
  s.passwd = field_text(c.passwd, sizeof c.passwd);
  return s;
}

NetManager::NetManager(NetSettingsSource source, NetTimings timings, NetClock clock)
    : source_(std::move(source)), timings_(timings), clock_(std::move(clock)) {}

NetManager::~NetManager() = default;

void NetManager::Pass() {
  // A connection manager that ended is reaped here.
  if (connectionManager_ && !connectionManager_->running()) connectionManager_.reset();
  NetSettings settings = source_ ? source_() : NetSettings{};
  // previousNetType_ starts at -1, so the first pass always counts as changed. It starts at
  // kNetUndetermined, which makes the progress messages print again.
  bool changedPass = settings.NetType != previousNetType_;
  if (changedPass) {
    NetState = kNetUndetermined;
    previousNetType_ = settings.NetType;
  }
  switch (settings.NetType) {
    case 0:
    case 1:
      ethernet_pass(settings, changedPass);
      break;
    case kModemNetType:
      modem_pass(settings);
      break;
    default:
      std::fprintf(stderr, "Unknown network type: %d\n", settings.NetType);
      NetState = kNetUndetermined;
      break;
  }
}

// The lease time is recorded only on success, so a failed renewal is tried again on the next
// connected pass.
int NetManager::take_dhcp_lease(const char* iface) {
  int result = set_dhcp_ip(iface, timings_);
  if (result == 0) dhcpLeaseTaken_ = clock_();
  return result;
}

void NetManager::address_interface(const char* iface, const NetSettings& s) {
  if (s.DhcpType == 0) {
    LOGD("Setting static IP for %s...", iface);
    set_static_ip(iface, s, timings_);
  } else {
    LOGD("Acquiring IP via DHCP for %s...", iface);
    take_dhcp_lease(iface);
  }
}

void NetManager::ethernet_pass(const NetSettings& s, bool changedPass) {
  // What the last pass found is not said again.
  const uint32_t before = NetState.load();
  const bool connectedBefore = before == kNetConnected;
  // A missing interface or unreadable flags count as down.
  if (interface_is_up(kEth) != 1) {
    if (before != kNetInterfaceDown) say("网卡没有激活\r");
    NetState = kNetInterfaceDown;
    restart_eth_interface(kEth, s);
    return;
  }
  if (before != kNetNoCable && !connectedBefore) say("网卡已经激活\r");
  if (!interface_has_carrier(kEth)) {
    if (before != kNetNoCable) say("网线未连接了\r");
    NetState = kNetNoCable;
    return;
  }
  if (!connectedBefore) say("网线已连接了\r");
  // On a changed pass this check is skipped and the interface is addressed again, even if eth2
  // already has an address.
  if (!changedPass && check_interface_ip(kEth, connectedBefore)) {
    NetState = kNetConnected;
    if (!connectedBefore) say("网络已连接，IP 已获取\r");
    read_interface_address(kEth, connectedBefore);
    read_default_gateway(kEth, connectedBefore);
    renew_dhcp_lease(s);
    return;
  }
  // The state stays kNetAcquiring until a later pass finds the address; address_interface's result
  // is not used.
  NetState = kNetAcquiring;
  address_interface(kEth, s);
}

// A static setup clears the record, so a later switch to DHCP starts fresh. The first connected
// pass with no record only starts the clock. With the default of 1,800,000 ms, a lease taken at t
// is taken again on the first pass at or after t+30 min.
void NetManager::renew_dhcp_lease(const NetSettings& s) {
  if (s.DhcpType == 0) {
    dhcpLeaseTaken_.reset();
    return;
  }
  auto now = clock_();
  if (!dhcpLeaseTaken_) {
    dhcpLeaseTaken_ = now;
  } else if (now - *dhcpLeaseTaken_ >= std::chrono::milliseconds(timings_.dhcpRenewMs)) {
    LOGD("Acquiring IP via DHCP for %s...", kEth);
    take_dhcp_lease(kEth);
  }
}

// eth2 gets its address only when it has a carrier and no IPv4 address. The static path stops
// after the netmask (kModemNetType), and DHCP goes through the hook, so neither touches routes or
// name servers.
void NetManager::modem_pass(const NetSettings& s) {
  update_default_route();
  if (interface_exists(kEth)) {
    if (interface_is_up(kEth) != 1) interface_set_up(kEth);
    if (interface_has_carrier(kEth) && !interface_has_ipv4(kEth)) {
      if (s.DhcpType == 0) {
        LOGD("Setting static IP for %s...", kEth);
        set_static_ip(kEth, s, timings_);
      } else {
        LOGD("Acquiring IP via DHCP for %s...", kEth);
        dhcp_eth2_with_hook();
      }
    }
  }
  // Read before the branches below change NetState, so the readings are logged quietly only when
  // the previous pass ended connected.
  const bool connectedBefore = NetState.load() == kNetConnected;
  if (interface_is_up(kWwan) != 1) {
    NetState = kNetInterfaceDown;
    restart_4g_module(s);
    return;
  }
  if (!connectedBefore) say("网卡已经激活\r");
  if (!check_interface_ip(kWwan, connectedBefore)) {
    say("4G 网络无 IP 地址，尝试重新获取...");
    NetState = kNetAcquiring;
    if (!wait_for_interface(kWwan, timings_.waitTries, timings_.waitStepMs)) {
      LOGD("%s not found after restart.", kWwan);
      return;
    }
    // Stops and reaps any connection manager already started before launching a new one.
    if (start_quectel_cm(s) != 0) {
      say("Failed to start quectel - CM.");
      return;
    }
    if (check_interface_ip(kWwan)) {
      read_interface_address(kWwan);
      read_default_gateway(kWwan);
      LOGD("%s got IP after restart.", kWwan);
    } else {
      LOGD("%s still has no IP after restart.", kWwan);
    }
    return;
  }
  if (!connectedBefore) say("4G 网络已连接，IP 已获取\r");
  modem_query_sequence(modem_);
  update_default_route();
  NetState = kNetConnected;
}

// Holds the PHY reset low for pulseMs, then waits settleMs. Each wait then tries waitTries times,
// waitStepMs apart (30 × 1 s by default). NetState is not changed here; only log lines report the
// result.
void NetManager::restart_eth_interface(const char* iface, const NetSettings& s) {
  AT32_SetPhyReset(0);
  vTaskDelay(timings_.pulseMs);
  AT32_SetPhyReset(1);
  vTaskDelay(timings_.settleMs);
  if (!wait_for_interface(iface, timings_.waitTries, timings_.waitStepMs)) {
    LOGD("%s not found after restart.", iface);
    return;
  }
  address_interface(iface, s);
  say("获取IP地址\r");
  if (wait_for_ip(iface, timings_.waitTries, timings_.waitStepMs)) {
    LOGD("%s got IP after restart.", iface);
  } else {
    LOGD("%s still has no IP after restart.", iface);
  }
}

// 4G power is driven high for pulseMs, then low, then the modem gets settleMs.
void NetManager::modem_power_pulse() {
  GPIO_Set4gPower(1);
  vTaskDelay(timings_.pulseMs);
  GPIO_Set4gPower(0);
  vTaskDelay(timings_.settleMs);
}

void NetManager::restart_4g_module(const NetSettings& s) {
  say("----------------0--------------------\r");
  modem_power_pulse();
  say("----------------1--------------------\r");
  if (!wait_for_interface(kWwan, timings_.waitTries, timings_.waitStepMs)) {
    LOGD("%s not found after restart.", kWwan);
    return;
  }
  say("----------------2--------------------\r");
  if (start_quectel_cm(s) != 0) {
    say("Failed to start quectel - CM.");
    return;
  }
  say("----------------3--------------------\r");
  if (wait_for_ip(kWwan, timings_.waitTries, timings_.waitStepMs)) {
    read_interface_address(kWwan);
    read_default_gateway(kWwan);
    LOGD("%s got IP after restart.", kWwan);
  } else {
    LOGD("%s still has no IP after restart.", kWwan);
  }
}

// The argument vector grows to "quectel-CM -s <APN> <user> <passwd>". A user is added only with an
// APN, and a password only with a user. The password's index (4) is recorded in secret. A refused
// APN starts the manager with no arguments, and a refused user or password starts it with the APN
// only.
int NetManager::start_quectel_cm(const NetSettings& s) {
  // One connection manager at a time: the previous one is stopped and reaped.
  connectionManager_.reset();
  host::CommandArgs argv = {"quectel-CM"};
  host::SecretArgs secret;
  if (!net_valid_modem_argument(s.APN)) {
    LOGE("APN \"%s\" refused: it may not start with \"-\" or hold control characters", s.APN.c_str());
  } else if (!s.APN.empty()) {
    argv.insert(argv.end(), {"-s", s.APN});
    if (!net_valid_modem_argument(s.user) || !net_valid_modem_argument(s.passwd)) {
      LOGE("4G user name or password refused: they may not start with \"-\" or hold control characters");
    } else if (!s.user.empty()) {
      argv.push_back(s.user);
      if (!s.passwd.empty()) {
        secret.push_back(argv.size());
        argv.push_back(s.passwd);
      }
    }
  }
  connectionManager_ = host::BackgroundProcess::start("/usr/bin/quectel-CM", argv, secret);
  if (!connectionManager_) {
    say("Fork failed");
    return -1;
  }
  return 0;
}

bool NetManager::connection_manager_running() {
  return connectionManager_ != nullptr && connectionManager_->running();
}

// The sleep follows every pass, including the first, so passes are passMs apart plus the pass's
// own duration.
void NET_Process(NetManager& manager) {
  while (!xTaskStopRequested()) {
    manager.Pass();
    vTaskDelay(manager.timings().passMs);
  }
}

// With a null argument the ParameterConf source and default timings are used; the clock is always
// the default steady clock.
void NETTask(void* argument) {
  const auto* options = static_cast<const NetTaskOptions*>(argument);
  NetManager manager(options != nullptr ? options->source : NetSettingsSource(NET_SettingsFromParameterConf),
                     options != nullptr ? options->timings : NetTimings{});
  NET_Process(manager);
}
