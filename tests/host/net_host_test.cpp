// The host layer's network: ioctls, programs and the connection manager
// change only the sandbox's files, never the machine's own network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "host/background_process.h"
#include "host/command_runner.h"
#include "host/net_files.h"
#include "host/net_host.h"
#include "host/sandbox.h"
#include "net/network_manager.h"
#include "support/test_support.h"

using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Parses dotted text into a network-order in_addr; the return of inet_pton is ignored, so text it
// rejects leaves the zeroed address 0.0.0.0.
in_addr addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// The machine's interfaces with their IPv4 addresses and flags.
std::set<std::string> machine_interfaces() {
  std::set<std::string> seen;
  ifaddrs* list = nullptr;
  // When getifaddrs fails the set comes back empty, which NothingReachesTheMachinesNetwork refuses
  // before it compares anything.
  if (getifaddrs(&list) != 0) return seen;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The flags join the name, so a change of flags alone, such as an interface brought up, also
    // changes the set; an interface with several addresses gives one entry per address, and an
    // entry without an IPv4 address has no address text.
    std::string entry = std::string(it->ifa_name) + " flags=" + std::to_string(it->ifa_flags);
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
      entry += std::string(" ") + text;
    }
    seen.insert(entry);
  }
  freeifaddrs(list);
  return seen;
}

}  // namespace

// Each test gets its own sandbox: platform paths resolve into dir_, and net_ writes the simulated
// interfaces there.
class NetHostTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/tmp");
    std::filesystem::create_directories(dir_.path() + "/etc");
    net_.create("eth2");
    // 0x1002 is IFF_MULTICAST | IFF_BROADCAST without IFF_UP, so eth2 starts down but with
    // carrier; UP is reported only after "ip link set eth2 up".
    net_.set_flags("eth2", 0x1002);
    net_.set_carrier("eth2", true);
    // wwan0 gets neither flags nor carrier, so it stays down and udhcpc on it fails.
    net_.create("wwan0");
    // The prefix is left at its default here, which "ip addr show" later reports as /24.
    host::NetLease lease;
    host::parse_ipv4("10.9.8.7", lease.address);
    host::parse_ipv4("10.9.8.1", lease.gateway);
    host::parse_ipv4("10.9.8.53", lease.dns);
    net_.set_lease("eth2", lease);
    // The same lease object is reused for wwan0, so only the fields changed below differ; dns 0
    // gives a lease without a name server.
    lease.prefix = 30;
    host::parse_ipv4("10.64.0.2", lease.address);
    host::parse_ipv4("10.64.0.1", lease.gateway);
    lease.dns = 0;
    net_.set_lease("wwan0", lease);
  }
  void TearDown() override { host::reset_command_stand_ins(); }
  std::string log() { return read_file(host::command_log_path()); }

  TempDir dir_;
  // Declared after dir_ so that it is built from a temporary folder that already exists.
  host::NetFiles net_{dir_.path()};
};

TEST_F(NetHostTest, NothingReachesTheMachinesNetwork) {
  // The machine's real routes, resolver and interfaces, taken before any call and compared once
  // all of them have run.
  std::string realRoutes = read_file("/proc/net/route");
  std::string realResolv = read_file("/etc/resolv.conf");
  auto realInterfaces = machine_interfaces();
  ASSERT_FALSE(realInterfaces.empty());

  // The machine's own loopback is unknown to the sandbox: the ioctls never
  // reach the kernel.
  unsigned flags = 0;
  errno = 0;
  // ENODEV for the machine's own "lo" shows that the call was answered from the sandbox's files.
  EXPECT_EQ(host::net_get_flags("lo", flags), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(host::net_set_address("lo", addr("10.1.1.1")), -1);

  EXPECT_EQ(host::net_run({"ip", "link", "set", "eth2", "up"}), 0);
  EXPECT_EQ(host::net_set_address("eth2", addr("10.9.8.7")), 0);
  EXPECT_EQ(host::net_set_netmask("eth2", addr("255.255.255.0")), 0);
  // Only the subnet route made by the netmask exists, with no default route yet, so "route del
  // default" answers 7, as it does in ProgramsAnswerAsTheRealOnesDo.
  EXPECT_EQ(host::net_run({"route", "del", "default"}, nullptr, true), 7);
  EXPECT_EQ(host::net_add_default_route(addr("10.9.8.1"), 1), 0);
  EXPECT_EQ(host::net_run({"udhcpc", "-i", "eth2", "-q", "-n"}), 0);
  auto manager = host::BackgroundProcess::start("/usr/bin/quectel-CM", {"quectel-CM", "-s", "cmnet"});
  ASSERT_TRUE(manager);
  EXPECT_EQ(host::net_run({"ip", "route", "add", "default", "via", "10.64.0.1", "dev", "wwan0", "metric", "10"}), 0);
  EXPECT_EQ(host::net_run({"ip", "route", "del", "default", "dev", "eth2", "metric", "0"}), 0);

  // Whole passes of the network manager in both modes.
  NetTimings fast;
  // The chained assignment sets all four waits to 1 ms, so each pass takes milliseconds.
  fast.linkUpWaitMs = fast.waitStepMs = fast.pulseMs = fast.settleMs = 1;
  fast.waitTries = 2;
  // Types 1 and 2 drive the Ethernet pass and the 4G pass; two passes of each cover the first
  // configuration and the pass that follows it.
  for (int type : {1, 2}) {
    NetSettings settings;
    settings.NetType = type;
    NetManager passes([&] { return settings; }, fast);
    // The passes' output is captured and discarded only to keep the test's output quiet.
    testing::internal::CaptureStdout();
    passes.Pass();
    passes.Pass();
    testing::internal::GetCapturedStdout();
  }

  EXPECT_EQ(read_file("/proc/net/route"), realRoutes);
  EXPECT_EQ(read_file("/etc/resolv.conf"), realResolv);
  EXPECT_EQ(machine_interfaces(), realInterfaces);
  // The sandbox took every change instead.
  EXPECT_NE(read_file(dir_.path() + "/proc/net/route").find("wwan0\t00000000\t0100400A"), std::string::npos);
  EXPECT_EQ(net_.address("wwan0"), addr("10.64.0.2").s_addr);
  std::string commands = log();
  // Each line is looked for anywhere in the log; "ip addr show eth2" can only have come from the
  // manager's passes, since the test itself never runs it.
  for (const char* line : {"ip link set eth2 up\n", "route del default\n", "udhcpc -i eth2 -q -n\n",
                           "quectel-CM -s cmnet\n", "ip addr show eth2\n"}) {
    EXPECT_NE(commands.find(line), std::string::npos) << line;
  }
}

TEST_F(NetHostTest, InterfaceIoctlsFollowTheFiles) {
  unsigned flags = 0;
  ASSERT_EQ(host::net_get_flags("eth2", flags), 0);
  // The flags set in SetUp leave IFF_UP clear.
  EXPECT_EQ(flags & IFF_UP, 0u);
  in_addr value{};
  errno = 0;
  EXPECT_EQ(host::net_get_address("eth2", value), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  // A netmask is refused while the interface has no address.
  EXPECT_EQ(host::net_set_netmask("eth2", addr("255.255.0.0")), -1);  // no address yet
  EXPECT_EQ(host::net_get_flags("eth9", flags), -1);
  EXPECT_EQ(errno, ENODEV);

  // Once the address and the netmask are set, the sandbox holds the subnet route for them.
  ASSERT_EQ(host::net_set_address("eth2", addr("169.254.0.46")), 0);
  ASSERT_EQ(host::net_set_netmask("eth2", addr("255.255.0.0")), 0);
  ASSERT_EQ(host::net_get_address("eth2", value), 0);
  EXPECT_EQ(value.s_addr, addr("169.254.0.46").s_addr);
  ASSERT_EQ(host::net_get_netmask("eth2", value), 0);
  EXPECT_EQ(value.s_addr, addr("255.255.0.0").s_addr);

  // The default route through a gateway that no subnet holds is refused;
  // the ioctl's metric is stored less one, as the kernel does.
  EXPECT_EQ(host::net_add_default_route(addr("10.0.0.1"), 1), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  ASSERT_EQ(host::net_add_default_route(addr("169.254.0.1"), 1), 0);
  auto routes = net_.routes();
  ASSERT_EQ(routes.size(), 2u);  // the subnet route and the default route
  EXPECT_EQ(routes[0].destination, addr("169.254.0.0").s_addr);
  EXPECT_EQ(routes[1].iface, "eth2");
  EXPECT_EQ(routes[1].gateway, addr("169.254.0.1").s_addr);
  EXPECT_EQ(routes[1].metric, 0);
  // 0x3 is RTF_UP | RTF_GATEWAY.
  EXPECT_EQ(routes[1].flags, 0x3u);
  // The same default route a second time is refused with EEXIST.
  EXPECT_EQ(host::net_add_default_route(addr("169.254.0.1"), 1), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(NetHostTest, ProgramsAnswerAsTheRealOnesDo) {
  struct Case {
    host::CommandArgs argv;
    int status;
  } cases[] = {
      {{"ip", "addr", "show", "eth9"}, 1},
      {{"ip", "link", "set", "eth9", "up"}, 1},
      {{"udhcpc", "-i", "eth2", "-q", "-n"}, 1},  // eth2 is still down
      {{"ip", "link", "set", "eth2", "up"}, 0},
      {{"ip", "route", "del", "default", "dev", "eth2", "metric", "0"}, 2},
      {{"udhcpc", "-i", "eth2", "-q", "-n"}, 0},
      {{"ip", "route", "add", "default", "via", "10.9.8.1", "dev", "eth2", "metric", "0"}, 2},  // exists
      {{"ip", "route", "add", "default", "via", "10.9.8.1", "dev", "eth2", "metric", "10"}, 0},
      {{"ip", "route", "add", "default", "via", "10.64.0.1", "dev", "eth2", "metric", "20"}, 2},
      {{"ip", "route", "del", "default", "dev", "eth2", "metric", "10"}, 0},
      {{"route", "del", "default"}, 0},
      {{"route", "del", "default"}, 7},
      {{"udhcpc", "-i", "wwan0", "-q", "-n"}, 1},  // down, no carrier
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& word : c.argv) line += word + " ";
    EXPECT_EQ(host::net_run(c.argv), c.status) << line;
  }
  EXPECT_EQ(read_file(dir_.path() + "/etc/resolv.conf"), "nameserver 10.9.8.53\n");

  std::string out;
  ASSERT_EQ(host::net_run({"ip", "addr", "show", "eth2"}, &out), 0);
  EXPECT_NE(out.find("eth2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"), std::string::npos) << out;
  EXPECT_NE(out.find("\n    inet 10.9.8.7/24 brd 10.9.8.255 scope global eth2\n"), std::string::npos) << out;

  // A DHCP hook runs only when it is a private shell script of the station.
  net_.set_address("eth2", 0);
  std::string hook = dir_.path() + "/tmp/hook";
  std::ofstream(hook) << "#!/bin/sh\nexit 0\n";
  chmod(hook.c_str(), 0755);
  // With mode 0755 the hook is refused with status 1; with 0700, readable and writable only by its
  // owner, it is accepted.
  EXPECT_EQ(host::net_run({"udhcpc", "-i", "eth2", "-q", "-n", "-s", hook}), 1);
  chmod(hook.c_str(), 0700);
  EXPECT_EQ(host::net_run({"udhcpc", "-i", "eth2", "-q", "-n", "-s", hook}), 0);
  EXPECT_EQ(net_.address("eth2"), addr("10.9.8.7").s_addr);
}

TEST_F(NetHostTest, BackgroundProgramsAreCountedUntilStopped) {
  host::net_install_stand_ins();
  EXPECT_EQ(host::background_processes_running(), 0);
  {
    auto first = host::BackgroundProcess::start("/usr/bin/quectel-CM", {"quectel-CM"});
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->running());
    EXPECT_EQ(host::background_processes_running(), 1);
    host::set_command_stand_in("quectel-CM", [](const host::CommandArgs&) { return 1; });
    // start still returns a handle when the program exits with status 1, but that handle is not
    // running and is not counted.
    auto failed = host::BackgroundProcess::start("/usr/bin/quectel-CM", {"quectel-CM"});
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->running());
    EXPECT_EQ(host::background_processes_running(), 1);
  }
  // Leaving the block destroys both handles, and the count of running programs drops back to zero.
  EXPECT_EQ(host::background_processes_running(), 0);
  std::string commands = log();
  // Both starts are logged, one line each, even the one that failed.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), '\n'), 2);
}
