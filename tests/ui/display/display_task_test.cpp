// MonitorTask against the simulated display on its pseudo-terminal: what
// goes out before and after the display speaks, and keys through the link.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/test_support.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

// The frames are compared as hex text, in the form the simulator reports them. The blanks in
// kPagePoll and kPileNum1 are only there for reading; no_blanks strips them before count compares.
const std::string kPagePoll = "5AA506830014 01E760";
const std::string kPage1 = "5AA5098200845A010001CBCE";
const std::string kPage4 = "5AA5098200845A0100040BCD";
const std::string kHorsLigne = "5AA511822050484F5253204C49474E45FFFF5EE4";
const std::string kPileNum1 = "5AA509822000 31FFFFFF8114";

// Removes every space so that a constant written with blanks still matches a recorded frame. A
// recorded frame never has blanks, because frames() splits the simulator's reply at whitespace.
std::string no_blanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// One frame the simulated display received. atMs is the number before the colon in the simulator's
// report and is read as milliseconds; hex is the text after the colon.
struct Frame {
  long long atMs;
  std::string hex;
};

class DisplayTask : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  // Pointing the sandbox root at the temporary directory before anything runs lets the task and
  // the simulator find the same paths.
  void SetUp() override { host::set_sandbox_root(root_.path()); }
  void TearDown() override {
    // The task is deleted before ParameterConf is set back to a default PARAMETER_STRUCT, so it no
    // longer runs while the record is reset.
    vTaskDelete(&task_);
    change_configuration_unsaved([](ConfigRecords& r) { r.ParameterConf = PARAMETER_STRUCT{}; });
  }

  // MonitorType is written unsaved, before the task is created, so MonitorTask sees it from its
  // first pass. ASSERT_EQ in a void helper only ends the helper, not the test.
  void start(uint8_t monitorType = 3) {
    change_configuration_unsaved([&](ConfigRecords& r) { r.ParameterConf.MonitorType = monitorType; });
    ASSERT_EQ(xTaskCreate(MonitorTask, "MonitorTask", nullptr, 0, &task_), 0);
  }

  // The reply is a list of items of the form "ms:hex" separated by whitespace, or the single word
  // "none". For example, "1200:5AA5..." becomes {1200, "5AA5..."}. Reading stops at "none".
  std::vector<Frame> frames() {
    std::vector<Frame> out;
    std::istringstream in(sim_.command("display frames"));
    std::string item;
    while (in >> item) {
      if (item == "none") break;
      out.push_back({std::stoll(item.substr(0, item.find(':'))), item.substr(item.find(':') + 1)});
    }
    return out;
  }
  // Each frame equal to the blank-free hex adds 1, because the bool converts to 0 or 1. Each call
  // asks the simulator afresh.
  size_t count(const std::string& hex) {
    size_t n = 0;
    for (const auto& f : frames()) n += f.hex == no_blanks(hex);
    return n;
  }
  std::string sim(const std::string& command) { return sim_.command(command); }

  // root_ is declared before sim_ and so is built first, because sim_'s initializer needs
  // root_.path().
  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  TaskHandle task_;
};

// The poll must be seen at least three times with no other frame, before the display answers.
// After it answers, page 1 and its lists follow.
TEST_F(DisplayTask, ASilentDisplayGetsOnlyThePagePollThenTheHomePage) {
  ASSERT_EQ(sim("display silent"), "ok");
  start();
  ASSERT_TRUE(wait_until([&] { return count(kPagePoll) >= 3; }, seconds(10)));
  for (const auto& f : frames()) EXPECT_EQ(f.hex, no_blanks(kPagePoll)) << "nothing but the poll";

  ASSERT_EQ(sim("display answer"), "ok");
  ASSERT_TRUE(wait_until([&] { return count(kPage1) >= 3; }, seconds(10)));
  EXPECT_GE(count(kHorsLigne), 2u);
  EXPECT_GE(count(kPileNum1), 2u);
  // The page and its lists go out again every 1.2 s.
  std::vector<long long> pageAt;
  for (const auto& f : frames()) {
    if (f.hex == kPage1) pageAt.push_back(f.atMs);
  }
  ASSERT_GE(pageAt.size(), 3u);
  // A loaded machine may hold a pass up, never bring one forward.
  std::vector<testing_support::LoopProgress> seen;
  // Pass i is paired with the time its page went out, so that it can be checked against the first
  // page's time plus i periods of 1200 ms.
  for (size_t i = 0; i < pageAt.size(); ++i) seen.push_back({pageAt[i], static_cast<long long>(i)});
  EXPECT_TRUE(testing_support::never_ahead_of_schedule(seen, pageAt.front(), 1200));
}

TEST_F(DisplayTask, KeysGestureAndBrokenFramesThroughTheLink) {
  // Only the prefix is given, and rfind(page3, 0) == 0 tests "starts with", so any CRC after it
  // matches.
  const std::string page3 = "5AA5098200845A010003";  // page 3, CRC aside
  auto page3_seen = [&] {
    for (const auto& f : frames()) {
      if (f.hex.rfind(page3, 0) == 0) return true;
    }
    return false;
  };
  start();
  ASSERT_TRUE(wait_until([&] { return count(kPage1) >= 1; }, seconds(10)));
  // Capture starts only after page 1 is seen, so the log taken later holds just the handling of
  // the keys below.
  testing_support::CapturedStderr capturedErr;
  // Key 25 with a wrong CRC is refused; then the same key split across two
  // reads is taken once; key 26 after it marks the end.
  ASSERT_EQ(sim("display raw 5AA5088310000100190000"), "ok");
  ASSERT_EQ(sim("display key 25 split"), "ok");
  // The && chain sends key 26 only once page 4 is there. The result is asserted after take(), so
  // the log is collected even on a timeout and still comes out in the failure messages.
  bool done = wait_until([&] { return count(kPage4) >= 1; }, seconds(5)) &&
              sim("display key 26") == "ok" && wait_until(page3_seen, seconds(5));
  std::string out = capturedErr.take();
  ASSERT_TRUE(done);
  // Verify error is searched for from the position of the CRC error, so the test also checks that
  // it comes after it.
  const size_t crc = out.find(" - crc error!!!\n");
  EXPECT_NE(crc, std::string::npos) << out;
  EXPECT_NE(out.find(" - Verify error\n", crc), std::string::npos) << out;
  EXPECT_EQ(count(kPage4), 1u) << "one page 4, from the good key";
  size_t presses = 0;
  for (size_t at = out.find("ButtonValue 0019"); at != std::string::npos;
       at = out.find("ButtonValue 0019", at + 1)) {
    ++presses;
  }
  EXPECT_EQ(presses, 1u) << out;

  // The admin gesture: key 3 then key 4 in one write gives simulated key 9 once.
  sim("display show");
  ASSERT_EQ(sim("display raw 5AA508831000010003CFEA5AA5088310000100048E28"), "ok");
  ASSERT_TRUE(wait_until([&] { return sim("display show").find("\"keys\":[9]") != std::string::npos; },
                         seconds(5)));
  // Key 4 alone does nothing; key 25 after it marks the end.
  sim("display frames clear");
  ASSERT_EQ(sim("display key 4"), "ok");
  ASSERT_EQ(sim("display key 25"), "ok");
  ASSERT_TRUE(wait_until([&] { return count(kPage4) >= 1; }, seconds(5)));
  // The keys list must not start with 9, which shows the lone key 4 made no gesture.
  EXPECT_EQ(sim("display show").find("\"keys\":[9"), std::string::npos) << "key 4 alone";
}

TEST_F(DisplayTask, TypeOneDisplayGetsThreeFramesForTheGesture) {
  ASSERT_EQ(sim("display type 1"), "ok");
  start(1);
  // A type 1 display gets its texts at VP 1000 once the task is running, so this marks that
  // start-up is done.
  ASSERT_TRUE(wait_until([&] { return sim("display var 1000") != "none"; }, seconds(10)))
      << "type 1: texts at their own VPs";
  // The frames are cleared so that key_frames sees only what keys 3 and 4 produce.
  sim("display frames clear");
  ASSERT_EQ(sim("display key 3"), "ok");
  ASSERT_EQ(sim("display key 4"), "ok");
  const std::vector<std::string> gesture = {"5AA505804F09841E", "5AA50682000309E8AA",
                                            "5AA50D8200D45AA50004FF090001ABC4"};
  // The matching frames are collected in the order recorded. Comparing them with gesture then
  // checks order and count together: three frames, each once.
  auto key_frames = [&] {
    std::vector<std::string> seen;
    for (const auto& f : frames()) {
      for (const auto& g : gesture) {
        if (f.hex == g) seen.push_back(f.hex);
      }
    }
    return seen;
  };
  ASSERT_TRUE(wait_until([&] { return key_frames().size() >= 3; }, seconds(5)));
  EXPECT_EQ(key_frames(), gesture) << "in this order, once";
}

TEST_F(DisplayTask, ANegativeTimeZoneIsShownSigned) {
  // There is no task here; init, reset and render are called directly and MonitorStop ends it.
  MonitorInit(2, 3);
  monitor_runtime_reset(2, 3);
  // -3 is stored in an unsigned field; the display must still get the signed text "-3", which the
  // simulator returns quoted.
  MonitorDisData.conf.TimeZone = static_cast<uint32_t>(-3);
  MonitorPageRender(kPageTimeZone, true);
  ASSERT_TRUE(wait_until([&] { return sim("display var 3100") != "none"; }, seconds(5)));
  EXPECT_EQ(sim("display var 3100"), "\"-3\"");
  MonitorStop();
}

}  // namespace
