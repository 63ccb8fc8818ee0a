// The whole station on the simulated board: what its start-up leaves in
// sysfs and what it says on the coprocessor's line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace std::chrono;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

struct WireFrame {
  long long atMs;
  std::string hex;
  bool is_read() const { return hex == "00030000001C45D2"; }
  bool is_write() const { return hex.starts_with("0010000200070E"); }
  unsigned reg2() const { return std::stoul(hex.substr(14, 4), nullptr, 16); }
};

std::vector<WireFrame> wire_frames(Simulator& sim) {
  std::vector<WireFrame> frames;
  std::istringstream in(sim.command("at32 frames"));
  for (std::string word; in >> word;) {
    auto colon = word.find(':');
    if (colon == std::string::npos) continue;
    frames.push_back({std::stoll(word.substr(0, colon)), word.substr(colon + 1)});
  }
  return frames;
}

}  // namespace

TEST(At32Station, StartUpOnTheBoardAndOnTheLine) {
  TempDir root;
  Simulator sim(root.path());
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  // The guns' start (indicators, the connector-lock release pulse) writes
  // too; wait until the link has been idle for eleven reads.
  std::vector<WireFrame> frames;
  auto idle_reads_at_end = [&] {
    size_t n = 0;
    for (size_t i = frames.size(); i > 1 && frames[i - 1].is_read() && !frames[i - 2].is_write(); --i) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        frames = wire_frames(sim);
        return frames.size() >= 20 && idle_reads_at_end() >= 12;
      },
      seconds(40)))
      << station.err();

  // The first write releases the PHY and runs both locks in the release
  // direction; a later write switches the locks off. (How long the pulse
  // holds and how often the link reads are timed on the link's clock, in
  // virtual time by the link's own tests: a loaded machine holds the
  // station's threads and the simulator up at will.)
  ASSERT_TRUE(frames[0].is_write()) << frames[0].hex;
  EXPECT_EQ(frames[0].reg2(), 0x002Cu);
  EXPECT_TRUE(frames[1].is_read()) << frames[1].hex;
  size_t off = 1;
  while (off < frames.size() && !(frames[off].is_write() && (frames[off].reg2() & 0x28) == 0)) ++off;
  ASSERT_LT(off, frames.size());
  EXPECT_EQ(frames[off].reg2(), 0x0004u);

  // Every write is followed by a read; with nothing to write, the link
  // only reads.
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].is_read() || frames[i].is_write()) << frames[i].hex;
    if (frames[i - 1].is_write()) {
      EXPECT_TRUE(frames[i].is_read()) << "after write " << i - 1;
    }
  }
  size_t last = frames.size() - 1;
  while (last > 0 && frames[last].is_read() && !frames[last - 1].is_write()) --last;
  EXPECT_GE(frames.size() - last, 11u) << "reads after the last write";

  auto gpio = [&](int n, const char* file) {
    return read_file(root.path() + "/sys/class/gpio/gpio" + std::to_string(n) + "/" + file);
  };
  for (int n : {7, 8, 105, 104}) {
    EXPECT_EQ(gpio(n, "direction"), "out") << n;
    // The meter bus's direction line (105) is high while a request goes out.
    EXPECT_TRUE(wait_until([&] { return gpio(n, "value") == "0"; })) << n;
  }
  EXPECT_EQ(gpio(97, "direction"), "in");
  EXPECT_EQ(gpio(207, "direction"), "in");
  for (int chip : {3, 2}) {
    std::string base = root.path() + "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm0/";
    EXPECT_EQ(read_file(base + "period"), "1000000");
    EXPECT_EQ(read_file(base + "enable"), "1");
    EXPECT_EQ(read_file(base + "duty_cycle"), "1000000");
  }
  EXPECT_NE(station.err().find(" At32Timer started successfully"), std::string::npos);
  EXPECT_TRUE(station.running());
  station.stop(SIGTERM);
}
