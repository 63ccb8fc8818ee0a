/*
 * Checks whether a network mode's interface holds the best default route. Each case writes a
 * /proc/net/route-style table under a sandbox root and then queries every mode. The fixture points
 * host file paths at a fresh temporary directory before each test, and each case rewrites the
 * whole table before its queries.
 */
#include "ocpp/default_route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/sandbox.h"
#include "support/test_support.h"

namespace {

// The header row of the route file. In the test rows, destination is the second column, flags the
// fourth, metric the seventh and mask the eighth.
const char* const kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

class DefaultRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any lookup, so that the file written by write_table is the one that gets
    // read.
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/proc/net");
  }
  void write_table(const std::string& body) {
    // Opening the stream truncates the file, so each case sees only its own rows.
    std::ofstream(root_.path() + "/proc/net/route") << kHeader << body;
  }
  testing_support::TempDir root_;
};

TEST_F(DefaultRoute, TheModesInterfaceMustHoldTheStrictlyBestDefaultRoute) {
  struct Case {
    const char* what;
    const char* table;
    int ethernet;  // mode 1
    int modem;     // mode 2
  };
  // A default route has destination and mask 00000000. Flags 0003 include the up bit 0x1 and 0002
  // lack it. Mode 1 is eth2 and mode 2 is wwan0, and a mode matches only when its interface's
  // lowest metric is strictly below every other interface's.
  const std::vector<Case> cases = {
      {"eth2 only", "eth2\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 1, 0},
      {"wwan0 only", "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0, 1},
      {"lower metric wins",
       "eth2\t00000000\t0101A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n"
       "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       0, 1},
      {"a tie gives neither",
       "eth2\t00000000\t0101A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
       "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       0, 0},
      {"the best of several routes per interface counts",
       "eth2\t00000000\t0101A8C0\t0003\t0\t0\t30\t00000000\t0\t0\t0\n"
       "eth2\t00000000\t0201A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
       "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       1, 0},
      {"a route that is not up does not count",
       "eth2\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
       "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       0, 1},
      {"a network route is no default route",
       "eth2\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", 0, 0},
      {"another interface's better route",
       "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth2\t00000000\t0101A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       0, 0},
      {"short lines are skipped",
       "eth2\t00000000\n"
       "wwan0\t00000000\t1A03AA0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
       0, 1},
      {"an empty table", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_table(c.table);
    EXPECT_EQ(is_default_route_interface(1), c.ethernet);
    EXPECT_EQ(is_default_route_interface(2), c.modem);
    // Modes other than 1 and 2 never match, whatever the table holds.
    EXPECT_EQ(is_default_route_interface(0), 0);
    EXPECT_EQ(is_default_route_interface(3), 0);
  }
}

// No table is written in this test, so a missing file must read as no default route.
TEST_F(DefaultRoute, AnUnreadableTableGivesZero) {
  EXPECT_EQ(is_default_route_interface(1), 0);
  EXPECT_EQ(is_default_route_interface(2), 0);
}

}  // namespace
