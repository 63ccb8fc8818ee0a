#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/wall_clock.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

class HostLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    host::reset_command_stand_ins();
  }
  void TearDown() override {
    host::reset_command_stand_ins();
    host::reset_station_time();
  }
  TempDir dir_;
};

TEST_F(HostLayerTest, EveryPlatformPathLandsUnderTheRoot) {
  const char* paths[] = {
      "/sys/class/gpio/export", "/sys/class/pwm/pwmchip3/pwm0/duty_cycle",
      "/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "/sys/class/net/eth2/carrier",
      "/proc/net/route", "/etc/resolv.conf", "/dev/ttyS3", "/var/ocpp_data/Storage.db",
      "/var/Download/app", "/var/Upload_log/", "/tmp/sd_upgrade_unpack", "/mnt/sdCard",
      "/dev/mmcblk0p1", "/etc/ssl/certs/ca-certificates.crt"};
  for (const char* path : paths) {
    std::string mapped = host::platform_path(path);
    EXPECT_TRUE(mapped.starts_with(dir_.path() + "/")) << path << " -> " << mapped;
    EXPECT_TRUE(host::inside_sandbox(mapped)) << mapped;
  }
  EXPECT_EQ(host::platform_path("/var/ocpp_data/Storage.db"), dir_.path() + "/var/ocpp_data/Storage.db");
}

TEST_F(HostLayerTest, PathsThatWouldLeaveTheRootMapToNothing) {
  EXPECT_EQ(host::platform_path("/../../etc/passwd"), "");
  EXPECT_EQ(host::platform_path("relative/path"), "");
  EXPECT_EQ(host::platform_path("/var/../../x"), "");
  EXPECT_EQ(host::platform_path("/var/./log/../ocpp_data"), dir_.path() + "/var/ocpp_data");
  EXPECT_FALSE(host::inside_sandbox("/etc/passwd"));
  EXPECT_FALSE(host::inside_sandbox(dir_.path() + "/../x"));
}

TEST_F(HostLayerTest, MachineChangingCommandsAreRecordedNotRun) {
  std::string outside = dir_.path() + "-outside-marker";
  const host::CommandArgs commands[] = {
      {"reboot"},
      {"ip", "addr", "add", "10.9.8.7/24", "dev", "eth2"},
      {"udhcpc", "-i", "eth2", "-q"},
      {"route", "add", "default", "gw", "10.9.8.1"},
      {"mount", "/dev/mmcblk0p1", "/mnt/sdCard"},
      {"umount", "/mnt/sdCard"},
      {"hwclock", "--systohc"},
      {"touch", outside},                    // not a known command: never run
      {"cp", "/etc/hostname", outside},      // a path outside the sandbox: never run
  };
  for (const auto& argv : commands) EXPECT_EQ(host::run_command(argv), 0);
  EXPECT_FALSE(fs::exists(outside));
  std::string log = read_file(host::command_log_path());
  EXPECT_EQ(host::command_log_path(), dir_.path() + "/var/log/commands.log");
  EXPECT_NE(log.find("reboot\n"), std::string::npos);
  EXPECT_NE(log.find("ip addr add 10.9.8.7/24 dev eth2\n"), std::string::npos);
  EXPECT_NE(log.find("hwclock --systohc\n"), std::string::npos);
  EXPECT_NE(log.find("touch " + outside + "\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9);
  EXPECT_EQ(host::run_command({}), -1);
}

// A long run: threads record at once, three times what the bound holds.
// Each file stays within the bound, and the two files together hold the
// newest lines, whole: as many as the bound keeps, each thread's in order
// with none missing between them, up to its last. The threads' pace is
// the machine's: one may end before the others and have all its lines
// rotated out, so which threads appear is not checked.
TEST_F(HostLayerTest, TheCommandLogStaysWithinItsBound) {
  constexpr int kThreads = 4;
  const std::string padding(100, 'x');
  const size_t lineSize = std::string("ip addr show t0 000000 ").size() + padding.size() + 1;
  const int perThread = static_cast<int>(3 * host::kCommandLogLimit / lineSize / kThreads);
  auto name = [](int n) {
    std::string text = std::to_string(n);
    return std::string(6 - text.size(), '0') + text;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < perThread; ++n) {
        host::run_command({"ip", "addr", "show", "t" + std::to_string(t), name(n), padding});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string current = host::command_log_path();
  const std::string older = current + ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_FALSE(fs::exists(current + ".2"));
  EXPECT_LE(fs::file_size(current), host::kCommandLogLimit);
  EXPECT_LE(fs::file_size(older), host::kCommandLogLimit);

  // Every line has one size, so the files' line counts follow from the
  // total alone: the older file is full, the current one holds the rest.
  const size_t perFile = host::kCommandLogLimit / lineSize;
  const size_t total = static_cast<size_t>(kThreads) * perThread;
  EXPECT_EQ(fs::file_size(older), perFile * lineSize) << "the older file is full";
  EXPECT_EQ(fs::file_size(current), (total - perFile * ((total - 1) / perFile)) * lineSize)
      << "the current file holds the lines since the last rotation";

  std::istringstream lines(read_file(older) + read_file(current));
  std::vector<int> next(kThreads, -1);  // the number each thread's next line must have
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size() + 1, lineSize) << line;
    ASSERT_TRUE(line.starts_with("ip addr show t") && line.ends_with(" " + padding)) << line;
    const int t = line[14] - '0';
    const int n = std::stoi(line.substr(16, 6));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    if (next[t] >= 0) {
      ASSERT_EQ(n, next[t]) << "a line of thread " << t << " is missing before " << line;
    }
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; ++t) {
    if (next[t] >= 0) {
      EXPECT_EQ(next[t], perThread) << "thread " << t << "'s last line is kept";
    }
  }
}

TEST_F(HostLayerTest, SandboxFileCommandsReallyRun) {
  std::string from = dir_.path() + "/tmp/a.txt";
  std::string to = dir_.path() + "/tmp/b.txt";
  fs::create_directories(dir_.path() + "/tmp");
  { std::ofstream(from) << "payload"; }
  EXPECT_EQ(host::run_command({"cp", from, to}), 0);
  EXPECT_EQ(read_file(to), "payload");
  EXPECT_NE(host::run_command({"cp", dir_.path() + "/tmp/missing", to}), 0);
}

TEST_F(HostLayerTest, StandInAnswersItsProgram) {
  host::CommandArgs seen;
  host::set_command_stand_in("udhcpc", [&](const host::CommandArgs& argv) {
    seen = argv;
    return 3;
  });
  EXPECT_EQ(host::run_command({"/sbin/udhcpc", "-i", "eth2"}), 3);
  EXPECT_EQ(seen.size(), 3u);
  host::set_command_stand_in("udhcpc", nullptr);
  EXPECT_EQ(host::run_command({"udhcpc"}), 0);
}

TEST_F(HostLayerTest, RebootRecordsAndExitsWith99) {
  EXPECT_EXIT(host::reboot_station(), testing::ExitedWithCode(host::kRebootExitStatus), "");
  EXPECT_NE(read_file(host::command_log_path()).find("reboot"), std::string::npos);
}

TEST_F(HostLayerTest, SettingTheClockMovesOnlyTheStationsTime) {
  // Both clocks run on while the test runs, for as long as a loaded
  // machine makes it take: each is checked against that time.
  using namespace std::chrono;
  const auto steadyBefore = steady_clock::now();
  const auto realBefore = system_clock::now();
  const auto target = realBefore + hours(24 * 365 * 20);  // past 2038
  ASSERT_EQ(host::set_station_time(target), 0);
  const auto station = host::station_now();
  const auto real = system_clock::now();
  const auto took = steady_clock::now() - steadyBefore + milliseconds(100);  // and the clocks' own slew
  EXPECT_GE(station - target, -milliseconds(100));
  EXPECT_LE(station - target, took);
  EXPECT_LE(real - realBefore, took) << "the machine's clock moved";
  EXPECT_GT(host::station_time(), static_cast<std::time_t>(2147483647));
}
