// The station binary on a simulated board: start-up prints, log format,
// and the refusal to run outside a sandbox.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_support.h"

using namespace std::chrono;
using testing_support::ChildProcess;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// Splits on newlines; a trailing newline adds no empty line because getline stops at the end of
// input.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The six self-test lines, then "versionNum=..." if it comes after them;
// the other bring-up prints (GPIO and PWM paths, configuration load) are
// left out.
std::vector<std::string> startup_prints(const std::string& out) {
  // A self-test line is any line containing " gunid ".
  std::vector<std::string> kept;
  for (auto& line : lines_of(out)) {
    bool selfTest = line.find(" gunid ") != std::string::npos;
    // Only the first six self-test lines are kept, and a versionNum line is taken only once
    // exactly six are in, so an earlier version print is not taken.
    if ((selfTest && kept.size() < 6) || (line.starts_with("versionNum=") && kept.size() == 6)) {
      kept.push_back(line);
    }
  }
  return kept;
}

}  // namespace

TEST(StationStart, RefusesToRunWithoutASandboxRoot) {
  ChildProcess station({STATION_BIN}, {"STATION_ROOT"});
  EXPECT_EQ(station.wait(), 2);
  auto errLines = lines_of(station.err());
  ASSERT_EQ(errLines.size(), 1u);
  EXPECT_NE(errLines[0].find("STATION_ROOT"), std::string::npos);
  EXPECT_EQ(station.out(), "");
}

TEST(StationStart, SelfTestPassesThenVersionAndTasks) {
  TempDir root;
  Simulator sim(root.path());
  auto start = steady_clock::now();
  // The simulator and the station share the same sandbox root.
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  // Allows up to 20 s for the self-test to finish and the version to be printed.
  ASSERT_TRUE(wait_until([&] { return station.out().find("versionNum=") != std::string::npos; },
                         seconds(20)));
  auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(wait_until([&] { return station.err().find("station tasks started") != std::string::npos; }));

  auto prints = startup_prints(station.out());
  ASSERT_EQ(prints.size(), 7u);
  // Only gun 0's first line is matched in full: one digit for the ready level, two spaces, then
  // the count. Print 4 is not checked here.
  const std::regex success0(R"(0 gunid set 0 LEAK_DC_READY\(gunid\) :\d  count\[0\]:\d+)");
  EXPECT_TRUE(std::regex_match(prints[0], success0)) << prints[0];
  EXPECT_TRUE(prints[1].starts_with("0 gunid set 1 LEAK_DC_READY(gunid) :")) << prints[1];
  EXPECT_TRUE(prints[2].starts_with("0 gunid BLeak success io=")) << prints[2];
  EXPECT_TRUE(prints[3].starts_with("1 gunid set 0 LEAK_DC_READY(gunid) :")) << prints[3];
  EXPECT_TRUE(prints[5].starts_with("1 gunid BLeak success io=")) << prints[5];
  EXPECT_EQ(prints[6], "versionNum=0.1.3.97_OCPP");
  // The version must not appear before 5.5 s have passed since the start.
  EXPECT_GE(elapsed, milliseconds(5500));

  // Every stderr line must carry a date and time, a level in brackets, two colon-free fields and a
  // number separated by colons, then " - " and the message.
  const std::regex logLine(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERR|WARN|NOTICE|INFO|DEBUG)\] [^:]+:[^:]+:\d+ - .*$)");
  for (const auto& line : lines_of(station.err())) {
    EXPECT_TRUE(std::regex_match(line, logLine)) << line;
  }
  // The station must still be running after all the checks; SIGTERM then ends it.
  EXPECT_TRUE(station.running());
  station.stop(SIGTERM);
}

TEST(StationStart, DetectorsThatDoNotFollowTheTestLineFail) {
  TempDir root;
  Simulator sim(root.path());
  // Detector 0 is held at 1 and detector 1 at 0, whatever the test line is set to.
  ASSERT_EQ(sim.command("leak 0 stuck1"), "ok");
  ASSERT_EQ(sim.command("leak 1 stuck0"), "ok");
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  ASSERT_TRUE(wait_until([&] { return station.out().find("versionNum=") != std::string::npos; },
                         seconds(20)));
  auto prints = startup_prints(station.out());
  ASSERT_EQ(prints.size(), 7u);
  // The set 0 line has two spaces before the count and the set 1 line one; the counts are 1000 on
  // one phase and 0 on the other.
  EXPECT_EQ(prints[0], "0 gunid set 0 LEAK_DC_READY(gunid) :1  count[0]:1000");
  EXPECT_EQ(prints[1], "0 gunid set 1 LEAK_DC_READY(gunid) :1 count[1]:0");
  // Each failed line prints io as the level the detector is stuck at: 1 for gun 0 and 0 for gun 1.
  EXPECT_EQ(prints[2], "0 gunid BLeak failed io=1");
  EXPECT_EQ(prints[3], "1 gunid set 0 LEAK_DC_READY(gunid) :0  count[0]:0");
  EXPECT_EQ(prints[4], "1 gunid set 1 LEAK_DC_READY(gunid) :0 count[1]:1000");
  EXPECT_EQ(prints[5], "1 gunid BLeak failed io=0");
  EXPECT_EQ(prints[6], "versionNum=0.1.3.97_OCPP");
  // A failed self-test is reported and the start goes on.
  ASSERT_TRUE(wait_until([&] { return station.err().find("station tasks started") != std::string::npos; }));
  station.stop(SIGTERM);
}

// SIGTERM or SIGINT, running or still in its bring-up: every loop stops and
// the station exits 0 within 5 s.
TEST(StationStart, ASignalStopsTheStationInOrderWithStatusZero) {
  struct Case {
    const char* what;
    int signal;
    bool running;  // sent once the tasks run, else during the self-test
  };
  for (const Case& c : {Case{"SIGTERM while running", SIGTERM, true},
                        Case{"SIGINT while running", SIGINT, true},
                        Case{"SIGTERM during the self-test", SIGTERM, false}}) {
    SCOPED_TRACE(c.what);
    TempDir root;
    Simulator sim(root.path());
    ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
    // A running case waits for the tasks-started log; the self-test case sends its signal at the
    // first "gunid set 0" print.
    const char* mark = c.running ? "station tasks started" : "gunid set 0";
    ASSERT_TRUE(wait_until([&] { return (station.err() + station.out()).find(mark) != std::string::npos; },
                           seconds(20)));
    auto sentAt = steady_clock::now();
    EXPECT_EQ(station.stop(c.signal, seconds(10)), 0);
    // The 5 s limit is tighter than the 10 s stop wait, so a slow exit fails here even when the
    // status is 0.
    EXPECT_LT(steady_clock::now() - sentAt, seconds(5));
    EXPECT_NE(station.err().find("stopping the station"), std::string::npos);
    EXPECT_NE(station.err().find(" - Station stopped"), std::string::npos);
    // The tasks-started log appears only in the running cases, so a signal during the self-test
    // must stop the start before the tasks are launched.
    EXPECT_EQ(station.err().find("station tasks started") != std::string::npos, c.running);
  }
}


// OCPP off (the factory setting): the guns still read their profiles and
// stored lists on the writer thread, never on their own.
TEST(StationStart, WithOcppOffTheWriterThreadStillRuns) {
  TempDir root;
  Simulator sim(root.path());
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  auto threadNames = [&] {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(station.pid()) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream comm(task.path() / "comm");
      if (std::string name; std::getline(comm, name)) names.push_back(name);
    }
    return names;
  };
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The charge_point thread shows the tasks are up; the writer must run beside it while the
  // handler does not.
  ASSERT_TRUE(wait_until([&] { return has(threadNames(), "charge_point"); }, seconds(20)));
  const std::vector<std::string> names = threadNames();
  EXPECT_TRUE(has(names, "ocpp_writer"));
  EXPECT_FALSE(has(names, "ocpp_handler")) << "OCPP is off";
  EXPECT_EQ(station.stop(SIGTERM, seconds(10)), 0);
}
