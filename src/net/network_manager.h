// The network manager: keeps the station's uplink ("eth2", or the 4G
// modem's "wwan0") addressed and routed, and publishes its state.
//
// NETTask runs one pass every 5 s. Readers on other threads use NetState
// (atomic) and read the texts as whole copies (NetIpText.get()). A pass
// that finds the state the last one ended in logs none of the progress and
// readings the last one reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded_text.h"
#include "net/modem_queries.h"

namespace host {
class BackgroundProcess;
}

// 0 not determined, 1 interface down, 2 cable not connected, 3 acquiring an
// address, 4 connected.
enum NetStateValue : uint32_t {
  kNetUndetermined = 0,
  kNetInterfaceDown = 1,
  kNetNoCable = 2,
  kNetAcquiring = 3,
  kNetConnected = 4,
};
extern std::atomic<uint32_t> NetState;
// Dotted IPv4 address, default gateway and netmask of the interface in use.
extern GuardedText<16> NetIpText;
extern GuardedText<16> NetGatewayText;
extern GuardedText<16> NetMaskText;

// The settings a pass uses, copied from ParameterConf once per pass.
struct NetSettings {
  int NetType = 0;   // 0 or 1 Ethernet, 2 4G modem
  int DhcpType = 0;  // 0 static address, any other value DHCP
  std::string IpAddr = "169.254.0.46";
  std::string NetMask = "255.255.0.0";
  std::string GwAddr = "169.254.0.1";
  std::string DNSAddr = "8.8.8.8";
  std::string APN;
  std::string user;
  std::string passwd;
};
using NetSettingsSource = std::function<NetSettings()>;
// The monotonic clock the DHCP lease's age is measured on.
using NetClock = std::function<std::chrono::steady_clock::time_point()>;

// A copy of the network fields of the live ParameterConf.
NetSettings NET_SettingsFromParameterConf();

// The waits of a pass. The station uses the defaults.
struct NetTimings {
  uint32_t passMs = 5000;         // sleep after each pass
  uint32_t linkUpWaitMs = 5000;   // after "ip link set <if> up"
  uint32_t waitStepMs = 1000;     // between tries of the interface and address waits
  int waitTries = 30;
  uint32_t pulseMs = 500;         // PHY reset and modem power pulses
  uint32_t settleMs = 1000;       // after a pulse
  uint32_t dhcpRenewMs = 30 * 60 * 1000;  // a DHCP lease on eth2 is taken again this often
};

// The loop's state across passes. One pass: Pass(); NET_Process repeats it.
class NetManager {
 public:
  explicit NetManager(NetSettingsSource source = NET_SettingsFromParameterConf,
                      NetTimings timings = {}, NetClock clock = std::chrono::steady_clock::now);
  ~NetManager();  // stops the connection manager it started
  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;

  void Pass();
  const NetTimings& timings() const { return timings_; }

  // Recovery steps, usable on their own.
  void restart_eth_interface(const char* interfaceName, const NetSettings& settings);
  void restart_4g_module(const NetSettings& settings);
  void modem_power_pulse();
  // Starts "/usr/bin/quectel-CM" after stopping and reaping the one started
  // before. 0, or -1 when it could not be started.
  int start_quectel_cm(const NetSettings& settings);
  // True while a connection manager started here still runs.
  bool connection_manager_running();

 private:
  void ethernet_pass(const NetSettings& settings, bool changedPass);
  void modem_pass(const NetSettings& settings);
  // Static address or DHCP lease, by DhcpType.
  void address_interface(const char* interfaceName, const NetSettings& settings);
  int take_dhcp_lease(const char* interfaceName);
  // Takes the DHCP lease again once dhcpRenewMs have passed since the last.
  void renew_dhcp_lease(const NetSettings& settings);

  NetSettingsSource source_;
  NetTimings timings_;
  NetClock clock_;
  int previousNetType_ = -1;
  std::unique_ptr<host::BackgroundProcess> connectionManager_;
  ModemQueries modem_;
  std::optional<std::chrono::steady_clock::time_point> dhcpLeaseTaken_;
};

// Task body. The argument may point at NetTaskOptions (tests); the station
// passes none.
struct NetTaskOptions {
  NetSettingsSource source = NET_SettingsFromParameterConf;
  NetTimings timings;
};
void NETTask(void* argument);
// Passes until the calling task is asked to stop.
void NET_Process(NetManager& manager);
