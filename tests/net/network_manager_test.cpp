// The network manager's passes on the simulated network: the simulator
// plays eth2, wwan0 and the modem; the host layer records every command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "board/at32_link.h"
#include "core/task.h"
#include "host/background_process.h"
#include "host/command_runner.h"
#include "host/net_host.h"
#include "host/sandbox.h"
#include "net/modem_queries.h"
#include "net/network_interface.h"
#include "net/network_manager.h"
#include "storage/configuration.h"
#include "support/test_support.h"

using testing_support::read_file;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// Waits of a pass, shortened so that a pass takes milliseconds.
NetTimings fast_timings() {
  // With these values a pass waits at most waitTries 3 × waitStepMs 5 ms for a link, instead of
  // real delays.
  NetTimings t;
  t.passMs = 20;
  t.linkUpWaitMs = 5;
  t.waitStepMs = 5;
  t.waitTries = 3;
  t.pulseMs = 5;
  t.settleMs = 5;
  return t;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newlines, and a trailing newline adds no empty last line, so line counts
  // match the log's records.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

class NetworkManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    // NetState is global, and each test starts from the undetermined state.
    NetState = kNetUndetermined;
  }
  // A test's own stand-in may hold references to its locals.
  void TearDown() override { host::reset_command_stand_ins(); }

  std::string sim(const std::string& command) {
    std::string answer = sim_.command(command);
    // rfind with position 0 tests for a prefix: any simulator answer that begins with "error"
    // fails the test and names the command.
    EXPECT_NE(answer.rfind("error", 0), 0u) << command << " -> " << answer;
    return answer;
  }

  // Runs one pass and returns the lines it logged, each ending in "\n";
  // the commands it ran are in commands_.
  std::string pass(NetManager& manager) {
    // The command log only grows, so the lines already there are counted first and the lines after
    // them are this pass's commands.
    size_t before = lines_of(read_file(host::command_log_path())).size();
    std::string out;
    {
      // LogLines collects what the pass logs while it exists, so the pass runs inside its scope.
      testing_support::LogLines logged;
      manager.Pass();
      for (const std::string& line : logged.lines()) out += line + "\n";
    }
    auto all = lines_of(read_file(host::command_log_path()));
    commands_.assign(all.begin() + static_cast<long>(before), all.end());
    return out;
  }

  std::string resolv() { return read_file(root_.path() + "/etc/resolv.conf"); }

  TempDir root_;
  // The members are built in order: root_ must exist before the simulator and the manager use the
  // sandbox.
  Simulator sim_{root_.path()};
  NetSettings settings_;
  // The settings lambda reads settings_ on every pass, so a test may change the settings between
  // passes.
  NetManager manager_{[this] { return settings_; }, fast_timings()};
  std::vector<std::string> commands_;
};

TEST_F(NetworkManagerTest, StaticEthernetIsSetOnTheFirstPassAndConnectedOnTheNext) {
  settings_.NetType = 1;
  sim("net eth2 addr none");
  // First pass: the static defaults are set through ioctls, so only the two commands below run,
  // and the state stays acquiring until the next pass reads the address back.
  std::string out = pass(manager_);
  EXPECT_EQ(NetState, kNetAcquiring);
  EXPECT_NE(out.find("Setting static IP for eth2...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IP: 169.254.0.46, Mask: 255.255.0.0 configured on eth2\n"), std::string::npos);
  EXPECT_NE(out.find("Gateway set to 169.254.0.1 successfully\n"), std::string::npos);
  EXPECT_NE(out.find("DNS set to 8.8.8.8 successfully!\n"), std::string::npos);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip link set eth2 up", "route del default"}));
  EXPECT_EQ(resolv(), "nameserver 8.8.8.8\n");
  // The old default route is gone; the new one (ioctl metric 1) is stored as 0.
  EXPECT_EQ(sim("net eth2 show"), "present=1 up=1 carrier=1 addr=169.254.0.46/16 default=169.254.0.1/0");

  out = pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
  // Second pass: the address is read back from "ip addr show" output, and the texts shown to the
  // user are set from it.
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show eth2"}));
  EXPECT_NE(out.find("dislayData =     inet 169.254.0.46/16"), std::string::npos) << out;
  EXPECT_NE(out.find("Extracted IP address: 169.254.0.46\n"), std::string::npos);
  EXPECT_EQ(NetIpText.get(), "169.254.0.46");
  EXPECT_EQ(NetMaskText.get(), "255.255.0.0");
  EXPECT_EQ(NetGatewayText.get(), "169.254.0.1");
}

// A state that lasts is quiet: a pass that finds what the last one found
// logs nothing; a change is logged once.
TEST_F(NetworkManagerTest, PassesThatFindNothingNewLogNothing) {
  settings_.NetType = 1;
  sim("net eth2 addr none");
  pass(manager_);
  EXPECT_NE(pass(manager_).find("Extracted IP address: 169.254.0.46\n"), std::string::npos);
  ASSERT_EQ(NetState, kNetConnected);
  EXPECT_EQ(pass(manager_), "");
  EXPECT_EQ(pass(manager_), "");
  EXPECT_EQ(NetIpText.get(), "169.254.0.46") << "still read, only not logged";

  sim("net eth2 carrier 0");
  std::string lost = pass(manager_);
  EXPECT_NE(lost.find("网线未连接了\n"), std::string::npos) << lost;
  // The loss of the cable is logged as a single line, and the pass after it logs nothing.
  EXPECT_EQ(std::count(lost.begin(), lost.end(), '\n'), 1) << lost;
  EXPECT_EQ(NetState, kNetNoCable);
  EXPECT_EQ(pass(manager_), "");
  sim("net eth2 carrier 1");
  std::string out = pass(manager_);
  EXPECT_NE(out.find("网线已连接了\n"), std::string::npos) << out;
  EXPECT_NE(out.find("网络已连接，IP 已获取\n"), std::string::npos) << out;
  EXPECT_EQ(NetState, kNetConnected);
  EXPECT_EQ(pass(manager_), "");
}

TEST_F(NetworkManagerTest, AnAddressAlreadyPresentIsSetAgainOnTheFirstPass) {
  settings_.NetType = 1;
  settings_.IpAddr = "192.168.1.100";
  settings_.NetMask = "255.255.255.0";
  settings_.GwAddr = "192.168.1.1";
  pass(manager_);
  // An address already on eth2 does not skip the first pass's configuration: the same two commands
  // run as when eth2 had no address.
  EXPECT_EQ(NetState, kNetAcquiring);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip link set eth2 up", "route del default"}));
  pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
  // A change of network type makes the next pass a changed pass again.
  settings_.NetType = 0;
  // Changing NetType makes the next pass configure again, so the state goes back to acquiring.
  pass(manager_);
  EXPECT_EQ(NetState, kNetAcquiring);
}

TEST_F(NetworkManagerTest, WithoutCarrierNothingIsConfigured) {
  settings_.NetType = 1;
  sim("net eth2 carrier 0");
  std::string routesBefore = read_file(root_.path() + "/proc/net/route");
  std::string out = pass(manager_);
  EXPECT_EQ(NetState, kNetNoCable);
  EXPECT_NE(out.find("网线未连接了\n"), std::string::npos);
  // Without carrier nothing runs: no commands, and the routes and the resolver file stay as the
  // simulator left them.
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(read_file(root_.path() + "/proc/net/route"), routesBefore);
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

TEST_F(NetworkManagerTest, DhcpTakesTheSimulatedLease) {
  settings_.NetType = 1;
  settings_.DhcpType = 1;
  sim("net eth2 addr none");
  // The simulator answers udhcpc with this lease: address/prefix, gateway, name server.
  sim("net eth2 dhcp 10.20.30.40/24 10.20.30.1 10.20.30.53");
  std::string out = pass(manager_);
  EXPECT_EQ(NetState, kNetAcquiring);
  EXPECT_NE(out.find("Acquiring IP via DHCP for eth2...\n"), std::string::npos);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip link set eth2 up", "udhcpc -i eth2 -q -n"}));
  // The lease's gateway becomes the default route with metric 0.
  EXPECT_EQ(sim("net eth2 show"), "present=1 up=1 carrier=1 addr=10.20.30.40/24 default=10.20.30.1/0");
  pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
  EXPECT_EQ(NetIpText.get(), "10.20.30.40");
  EXPECT_EQ(NetGatewayText.get(), "10.20.30.1");
}

TEST_F(NetworkManagerTest, WithoutADhcpAnswerTheAddressIsStillAcquired) {
  settings_.NetType = 1;
  settings_.DhcpType = 1;
  sim("net eth2 addr none");
  sim("net eth2 dhcp none");
  pass(manager_);
  pass(manager_);
  // Each pass tries udhcpc again, and without an answer the state stays acquiring.
  EXPECT_EQ(NetState, kNetAcquiring);
  EXPECT_EQ(commands_.back(), "udhcpc -i eth2 -q -n");
}

TEST_F(NetworkManagerTest, ADhcpLeaseIsTakenAgainWhenItIsDue) {
  // The lease's age runs on a clock of the test's own: a pass on a loaded
  // machine may take longer than any short renewal interval.
  settings_.NetType = 1;
  settings_.DhcpType = 1;
  NetTimings timings = fast_timings();
  // A renewal every 30 minutes, counted on the injected clock now, which only the test moves.
  timings.dhcpRenewMs = 30 * 60 * 1000;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  NetManager manager([this] { return settings_; }, timings, [&now] { return now; });
  pass(manager);
  pass(manager);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show eth2"}));
  // At 30 minutes minus 1 ms the lease is not due yet; one more millisecond makes it due, so
  // renewal happens once the elapsed time reaches dhcpRenewMs.
  now += std::chrono::milliseconds(timings.dhcpRenewMs - 1);
  pass(manager);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show eth2"})) << "renewed before it was due";
  now += std::chrono::milliseconds(1);
  pass(manager);
  EXPECT_EQ(NetState, kNetConnected);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show eth2", "ip link set eth2 up", "udhcpc -i eth2 -q -n"}));
  // The next renewal counts from this one.
  now += std::chrono::milliseconds(timings.dhcpRenewMs - 1);
  pass(manager);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show eth2"}));
}

TEST_F(NetworkManagerTest, AMissingOrDownInterfaceIsRestarted) {
  settings_.NetType = 1;
  sim("net eth2 absent");
  std::string out = pass(manager_);
  // eth2 is absent, so the pass resets the PHY and finds no interface after the restart; no
  // command can run.
  EXPECT_EQ(NetState, kNetInterfaceDown);
  EXPECT_NE(out.find("eth2 not found after restart.\n"), std::string::npos) << out;
  EXPECT_TRUE(commands_.empty());
  // The PHY was held in reset and released again.
  EXPECT_NE(AT32_RegImage.write[kAt32RegOutputs].load() & kAt32OutPhyReleased, 0);

  sim("net eth2 present");
  sim("net eth2 carrier 1");
  out = pass(manager_);
  // The pass that brings eth2 back configures it and reads its address but still reports the
  // interface as down; the next pass reports it connected.
  EXPECT_EQ(NetState, kNetInterfaceDown);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip link set eth2 up", "route del default", "ip addr show eth2"}));
  EXPECT_NE(out.find("eth2 got IP after restart.\n"), std::string::npos) << out;
  pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
}

TEST_F(NetworkManagerTest, RefusedSettingsAreLoggedAndNotApplied) {
  settings_.NetType = 1;
  sim("net eth2 addr none");
  // A name server with a second line never reaches resolv.conf.
  settings_.DNSAddr = "8.8.8.8\nnameserver 6.6.6.6";
  testing::internal::CaptureStderr();
  pass(manager_);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
  EXPECT_NE(err.find("DNSAddr"), std::string::npos) << err;

  struct Case {
    const char* ip;
    const char* mask;
    const char* gateway;
  } cases[] = {
      {"169.254.0.46; reboot", "255.255.0.0", "169.254.0.1"},
      {"169.254.0.46", "255.0.255.0", "169.254.0.1"},
      {"169.254.0.46", "255.255.0.0", "-1"},
      {"169.254.0.46", "", "169.254.0.1"},
  };
  for (const auto& c : cases) {
    settings_.DNSAddr = "8.8.8.8";
    settings_.IpAddr = c.ip;
    settings_.NetMask = c.mask;
    settings_.GwAddr = c.gateway;
    sim("net eth2 addr none");
    testing::internal::CaptureStderr();
    std::string out = pass(manager_);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Error: Invalid parameters for set_static_ip.\n"), std::string::npos) << c.ip;
    // A refused setting runs at most the address read, and the address stays none.
    EXPECT_TRUE(commands_.empty() || commands_ == std::vector<std::string>{"ip addr show eth2"}) << c.ip;
    EXPECT_NE(sim("net eth2 show").find("addr=none"), std::string::npos) << c.ip;
  }
}

TEST_F(NetworkManagerTest, AnUnknownNetworkTypeDoesNothing) {
  settings_.NetType = 3;
  testing::internal::CaptureStderr();
  pass(manager_);
  pass(manager_);
  std::string err = testing::internal::GetCapturedStderr();
  // One stderr line per pass; the state is not touched and no command runs.
  EXPECT_EQ(err, "Unknown network type: 3\nUnknown network type: 3\n");
  EXPECT_EQ(NetState, kNetUndetermined);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(NetworkManagerTest, FourGPassesRouteThroughTheModemAndQueryIt) {
  settings_.NetType = 2;
  settings_.APN = "cmnet";
  std::string out = pass(manager_);
  // wwan0 was down: the modem is power-cycled and the connection manager dials.
  EXPECT_EQ(NetState, kNetInterfaceDown);
  EXPECT_NE(out.find("----------------3--------------------\n"), std::string::npos);
  EXPECT_NE(out.find("wwan0 got IP after restart.\n"), std::string::npos) << out;
  // The default route is forced off eth2 at once.
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip route del default dev eth2 metric 0", "quectel-CM -s cmnet",
                                                 "ip addr show wwan0"}));
  EXPECT_EQ(NetIpText.get(), "10.170.3.25");
  EXPECT_EQ(NetGatewayText.get(), "10.170.3.26");
  // The modem log is cleared so that the next check sees only the second pass's queries.
  sim("modem clear");

  out = pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
  // The second pass moves the default route from metric 0 to metric 10 on wwan0, which leaves eth2
  // with no default route.
  EXPECT_EQ(commands_, (std::vector<std::string>{
                           "ip route add default via 10.170.3.26 dev wwan0 metric 10",
                           "ip route del default dev wwan0 metric 0",
                           "ip addr show wwan0",
                       }));
  EXPECT_EQ(sim("net wwan0 show"), "present=1 up=1 carrier=1 addr=10.170.3.25/30 default=10.170.3.26/10");
  EXPECT_EQ(sim("net eth2 show"), "present=1 up=1 carrier=1 addr=192.168.1.100/24 default=none");
  // Each connected pass asks the modem in this order: serving cell, ICCID, IMSI, then the data
  // connection's name servers.
  EXPECT_EQ(sim("modem log"), "AT+QENG=\"servingcell\"|AT+QCCID|AT+CIMI|AT+CGCONTRDP");
  EXPECT_NE(out.find("提取的 QCCID 是: 89860012345678901234\n"), std::string::npos) << out;
  EXPECT_NE(out.find("提取的 CIMI 是: 460001234567890\n"), std::string::npos);
  EXPECT_NE(out.find("Parsed State: NOCONN, Enum Value: 1\n"), std::string::npos);
  EXPECT_EQ(ModemIccid.get(), "89860012345678901234");
  EXPECT_EQ(ModemImsi.get(), "460001234567890");
  EXPECT_EQ(qeng_serving_cell().mode, QENG_LTE);
  EXPECT_EQ(resolv(), "nameserver 211.136.17.107\nnameserver 211.136.20.203\nnameserver 8.8.8.8\n");

  struct stat before {};
  ASSERT_EQ(stat((root_.path() + "/etc/resolv.conf").c_str(), &before), 0);
  // From here the IMSI query answers with an error, and the ICCID query with no reply.
  sim("modem reply cimi AT+CIMI\\r\\r\\n+CME\\sERROR:\\s10\\r\\n");
  sim("modem reply qccid none");
  out = pass(manager_);
  EXPECT_EQ(NetState, kNetConnected);
  EXPECT_EQ(commands_, (std::vector<std::string>{"ip addr show wwan0"}));
  EXPECT_EQ(sim("modem log"),
            "AT+QENG=\"servingcell\"|AT+QCCID|AT+CIMI|AT+CGCONTRDP|"
            "AT+QENG=\"servingcell\"|AT+QCCID|AT+CIMI|AT+CGCONTRDP");
  EXPECT_NE(out.find("未找到 QCCID。"), std::string::npos);
  EXPECT_NE(out.find("未找到 CIMI"), std::string::npos);
  EXPECT_NE(out.find("接收到数据0\n"), std::string::npos);
  // Error replies keep the previous values; an unchanged file is not rewritten.
  EXPECT_EQ(ModemIccid.get(), "89860012345678901234");
  EXPECT_EQ(ModemImsi.get(), "460001234567890");
  struct stat after {};
  ASSERT_EQ(stat((root_.path() + "/etc/resolv.conf").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The same replies again: nothing new to say.
  EXPECT_EQ(pass(manager_), "");
  // Each round is the four queries joined by "|" with a trailing "|"; three rounds joined the same
  // way drop only the last separator, so the log is 3 × that length − 1.
  EXPECT_EQ(sim("modem log").size(), std::string("AT+QENG=\"servingcell\"|AT+QCCID|AT+CIMI|AT+CGCONTRDP|").size() * 3 - 1)
      << "still asked every pass";

  // Quoted name servers are refused, so resolv.conf keeps the modem's previous servers.
  sim("modem reply cgcontrdp AT+CGCONTRDP\\r\\r\\n+CGCONTRDP:\\s1,5,cmnet,1.2.3.4.255.0.0.0,1.2.3.1,"
      "\"10.0.0.1\",\"10.0.0.2\"\\r\\nOK\\r\\n");
  pass(manager_);
  EXPECT_EQ(resolv(), "nameserver 211.136.17.107\nnameserver 211.136.20.203\nnameserver 8.8.8.8\n");
}

TEST_F(NetworkManagerTest, ConnectionManagerArgumentsOneAtATime) {
  host::net_install_stand_ins();
  std::vector<host::CommandArgs> started;
  // This connection manager never brings wwan0 up, so every pass starts one.
  host::set_command_stand_in("quectel-CM", [&](const host::CommandArgs& argv) {
    started.push_back(argv);
    return 0;
  });
  struct Case {
    const char* apn;
    const char* user;
    const char* passwd;
    host::CommandArgs argv;
  } cases[] = {
      {"", "u", "p", {"quectel-CM"}},
      {"cmnet", "u", "p", {"quectel-CM", "-s", "cmnet", "u", "p"}},
      {"cmnet", "", "", {"quectel-CM", "-s", "cmnet"}},
      {"-n", "u", "p", {"quectel-CM"}},
      {"cm\nnet", "u", "p", {"quectel-CM"}},
      {"cmnet", "-v", "p", {"quectel-CM", "-s", "cmnet"}},
  };
  settings_.NetType = 2;
  for (const auto& c : cases) {
    settings_.APN = c.apn;
    settings_.user = c.user;
    settings_.passwd = c.passwd;
    started.clear();
    testing::internal::CaptureStderr();
    std::string out = pass(manager_);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(started.size(), 1u) << c.apn;
    EXPECT_EQ(started[0], c.argv) << c.apn;
    EXPECT_NE(out.find("wwan0 still has no IP after restart.\n"), std::string::npos);
    EXPECT_EQ(NetState, kNetInterfaceDown);
    // The manager started before was stopped: only one runs.
    EXPECT_TRUE(manager_.connection_manager_running());
    EXPECT_EQ(host::background_processes_running(), 1);
  }
  // The password reaches the connection manager but never the command log.
  std::string log = testing_support::read_file(host::command_log_path());
  // In the log the password is replaced by ******; the started arguments above still carry it.
  EXPECT_NE(log.find("quectel-CM -s cmnet u ******\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("cmnet u p"), std::string::npos);
}

TEST_F(NetworkManagerTest, FourGUnitKeepsEthernetLocal) {
  settings_.NetType = 2;
  sim("net eth2 addr none");
  sim("net eth2 route none");
  std::string out = pass(manager_);
  // In 4G mode eth2 gets only a local address: no gateway, no route deletion, and the resolver
  // file is untouched.
  EXPECT_NE(out.find("IP: 169.254.0.46, Mask: 255.255.0.0 configured on eth2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Gateway set to"), std::string::npos);
  EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "route del default"), 0);
  EXPECT_EQ(sim("net eth2 show"), "present=1 up=1 carrier=1 addr=169.254.0.46/16 default=none");
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");

  // By DHCP the local port takes the address through the private hook only.
  settings_.DhcpType = 1;
  sim("net eth2 addr none");
  sim("net eth2 dhcp 192.168.5.9/24 192.168.5.1 192.168.5.1");
  host::net_install_stand_ins();
  std::string script;
  mode_t mode = 0;
  host::set_command_stand_in("udhcpc", [&](const host::CommandArgs& argv) {
    struct stat st {};
    if (argv.size() == 7 && stat(argv[6].c_str(), &st) == 0) mode = st.st_mode & 0777;
    script = argv.size() == 7 ? read_file(argv[6]) : "";
    return 0;
  });
  pass(manager_);
  ASSERT_GE(commands_.size(), 1u);
  std::string hookLine = "udhcpc -i eth2 -q -n -s " + root_.path() + "/tmp/kez-eth2-dhcp-";
  EXPECT_TRUE(std::any_of(commands_.begin(), commands_.end(),
                          [&](const std::string& line) { return line.rfind(hookLine, 0) == 0; }));
  // The hook is a private shell script that adds only the address, never a route or a name server.
  EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(script.find("ip -4 addr add \"$ip/${mask:-24}\" dev \"$interface\" || exit 1"), std::string::npos);
  EXPECT_EQ(script.find("route"), std::string::npos);
  EXPECT_EQ(script.find("resolv"), std::string::npos);
  // No hook file is left in the sandbox's /tmp after the pass.
  for (const auto& entry : std::filesystem::directory_iterator(root_.path() + "/tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("kez-eth2-dhcp-", 0), std::string::npos);
  }
}

TEST_F(NetworkManagerTest, FourGDhcpHookSetsOnlyTheAddress) {
  settings_.NetType = 2;
  settings_.DhcpType = 1;
  sim("net eth2 addr none");
  sim("net eth2 route none");
  sim("net eth2 dhcp 192.168.5.9/24 192.168.5.1 192.168.5.1");
  pass(manager_);
  // The simulator's udhcpc runs the hook, so eth2 takes the lease's address without its gateway or
  // name server.
  EXPECT_EQ(sim("net eth2 show"), "present=1 up=1 carrier=1 addr=192.168.5.9/24 default=none");
  EXPECT_EQ(resolv(), "nameserver 192.168.1.1\n");
}

TEST_F(NetworkManagerTest, TheTaskPassesUntilItIsStopped) {
  settings_.NetType = 1;
  // The task takes the same settings lambda and timings as a manager and runs passes until it is
  // deleted.
  NetTaskOptions options{[this] { return settings_; }, fast_timings()};
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(NETTask, "NETTask", &options, 0, &task), 0);
  // Both states are waited for in turn, up to 5 s each, so the task must pass through acquiring
  // before it reports connected.
  bool sawAcquiring = wait_until([] { return NetState == kNetAcquiring; }, std::chrono::seconds(5));
  EXPECT_TRUE(wait_until([] { return NetState == kNetConnected; }, std::chrono::seconds(5)));
  vTaskDelete(&task);
  EXPECT_TRUE(sawAcquiring);
}

TEST(NetworkSettings, CopiedFromTheConfiguration) {
  change_configuration_unsaved([](ConfigRecords& c) {
    c.ParameterConf.NetType = 2;
    c.ParameterConf.DhcpType = 1;
    std::snprintf(c.ParameterConf.APN, sizeof c.ParameterConf.APN, "cmnet");
    // DNSAddr is filled to its full size with no terminator, so the copy must stop at the field's
    // size.
    std::memset(c.ParameterConf.DNSAddr, 'x', sizeof c.ParameterConf.DNSAddr);  // no terminator
  });
  NetSettings s = NET_SettingsFromParameterConf();
  EXPECT_EQ(s.NetType, 2);
  EXPECT_EQ(s.DhcpType, 1);
  EXPECT_EQ(s.APN, "cmnet");
  // Fields the lambda leaves unchanged keep the configuration's default values.
  EXPECT_EQ(s.IpAddr, "169.254.0.46");
  EXPECT_EQ(s.user, "vuzuza");
  EXPECT_EQ(s.DNSAddr, std::string(sizeof PARAMETER_STRUCT::DNSAddr, 'x'));
}

TEST(NetworkSettingsChecks, AddressesMasksAndModemArguments) {
  EXPECT_TRUE(net_valid_ipv4("8.8.8.8"));
  for (const char* bad : {"", "8.8.8", "8.8.8.8 ", "8.8.8.8\nnameserver 1.1.1.1", "256.1.1.1", "\"8.8.8.8\""}) {
    EXPECT_FALSE(net_valid_ipv4(bad)) << bad;
  }
  EXPECT_TRUE(net_valid_netmask("255.255.0.0"));
  EXPECT_TRUE(net_valid_netmask("255.255.255.255"));
  // A mask is refused when it is all zero, has gaps in its ones, starts with zero bits or has
  // fewer than four parts.
  for (const char* bad : {"0.0.0.0", "255.0.255.0", "0.255.255.255", "255.255.0"}) {
    EXPECT_FALSE(net_valid_netmask(bad)) << bad;
  }
  EXPECT_TRUE(net_valid_modem_argument(""));
  EXPECT_TRUE(net_valid_modem_argument("m2m.internet"));
  EXPECT_TRUE(net_valid_modem_argument("a-b c"));
  // A modem argument may hold blanks but not tabs, newlines or DEL, and must not begin with "-".
  for (const char* bad : {"-s", "--help", "a\tb", "a\nb", "a\x7f"}) EXPECT_FALSE(net_valid_modem_argument(bad)) << bad;
}
