// Blink patterns, step speed and buzzer sequences: tick by tick, and in
// real time through the LED task.
#include "board/led_buzzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/at32_link.h"
#include "core/task.h"
#include "support/test_support.h"

using namespace std::chrono;

namespace {

uint16_t reg(int n) { return AT32_RegImage.write[n].load(); }
bool buzzer_on() { return (reg(2) & kAt32OutBuzzer) != 0; }

// The levels of one register over n ticks, as a string of '1' and '0'.
std::string trace(int n, int registerNumber) {
  std::string levels;
  for (int i = 0; i < n; ++i) {
    LedTick();
    levels += reg(registerNumber) == 1000 ? '1' : '0';
  }
  return levels;
}

std::string buzzer_trace(int n) {
  std::string levels;
  for (int i = 0; i < n; ++i) {
    LedTick();
    levels += buzzer_on() ? '1' : '0';
  }
  return levels;
}

std::string repeat(const std::string& part, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += part;
  return all;
}

class Leds : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    for (auto& r : AT32_RegImage.write) r.store(0);
  }
  void TearDown() override { testing_support::reset_board(); }
};
using LedTaskTiming = Leds;

}  // namespace

TEST_F(Leds, PatternsDriveTheirChannels) {
  SetLedPattern(0, 255, 0, 0, 0);    // pattern 1: channel 3 (register 7)
  SetLedPattern(1, 0, 255, 255, 0);  // pattern 2: channel 2 (6), pattern 3: channel 1 (4)
  LedTick();
  EXPECT_EQ(reg(7), 1000);
  EXPECT_EQ(reg(3), 0);
  EXPECT_EQ(reg(5), 0);
  EXPECT_EQ(reg(4), 1000);
  EXPECT_EQ(reg(6), 1000);
  EXPECT_EQ(reg(8), 0);
}

TEST_F(Leds, StepsFollowTheBitsAndTheSpeed) {
  SetLedPattern(0, 15, 0, 0, 0);  // off four steps, then on four, at 10 ticks a step
  EXPECT_EQ(trace(80, 7), repeat("0", 40) + repeat("1", 40));
  SetLedPattern(0, 170, 0, 0, 1);  // fast: 5 ticks a step
  EXPECT_EQ(trace(20, 7), "11111000001111100000");
  SetLedPattern(1, 0, 0, 170, 0);  // normal speed again, for both guns
  EXPECT_EQ(trace(20, 4), "11111111110000000000");
}

TEST_F(Leds, SlowingDownMidStepNeverStalls) {
  SetLedPattern(0, 170, 0, 0, 0);
  EXPECT_EQ(trace(7, 7), "1111111");
  SetLedPattern(1, 0, 0, 0, 1);  // fast while 7 ticks of the step have passed
  EXPECT_EQ(trace(6, 7), "100000");
}

TEST_F(Leds, OtherGunsChangeOnlyTheSpeed) {
  SetLedPattern(0, 170, 0, 0, 0);
  SetLedPattern(2, 255, 255, 255, 1);
  EXPECT_EQ(trace(10, 7), "1111100000");
  EXPECT_EQ(reg(3), 0);
  EXPECT_EQ(reg(8), 0);
}

TEST_F(Leds, BeepSequences) {
  BuzzerBeepCount = 1;
  EXPECT_EQ(buzzer_trace(16), "1111100000000000");
  EXPECT_EQ(BuzzerBeepCount.load(), 0);
  BuzzerBeepCount = 3;
  EXPECT_EQ(buzzer_trace(40), repeat("11111000000", 3) + repeat("0", 7));
}

TEST_F(Leds, ABeepAskedDuringASequenceFollowsIt) {
  BuzzerBeepCount = 1;
  EXPECT_EQ(buzzer_trace(10), "1111100000");
  BuzzerBeepCount = 1;  // lands as the first sequence ends
  EXPECT_EQ(buzzer_trace(12), "011111000000");
}

TEST_F(LedTaskTiming, BlinkAndBeepInRealTime) {
  SetLedPattern(0, 170, 0, 0, 0);
  BuzzerBeepCount = 3;
  uint16_t lastLed = reg(7);
  bool lastBuzzer = buzzer_on();
  const long long startMs = testing_support::steady_ms();
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(LedTask, "LedTask", nullptr, 0, &task), 0);

  // Each change of register 7 or of the buzzer bit, sampled every
  // millisecond, is one tick of the task's 50 ms schedule: the pattern
  // changes every 10 ticks, the beeps go on and off every 5. The task is
  // watched until its pattern changes have caught up with the schedule
  // after 50 ticks or more (a held-up task makes its ticks up).
  std::vector<testing_support::LoopProgress> led;     // ticks run (index + 1) by each change
  std::vector<testing_support::LoopProgress> beeps;
  std::vector<bool> beepLevels;
  long long firstLedTick = -1;
  auto caughtUp = [&] {
    return led.size() >= 2 && led.back().events - led.front().events >= 50 &&
           testing_support::caught_up_with_schedule(led, 50, 2);
  };
  // A sampler held up for longer than a phase (250 ms of a beep, 500 ms of
  // a pattern step) misses its changes: what it saw then is still never
  // ahead of the schedule, but not every change.
  long long lastSampleMs = startMs;
  long long longestGapMs = 0;
  const auto end = steady_clock::now() + seconds(20);
  while (steady_clock::now() < end && !(beeps.size() >= 6 && caughtUp())) {
    const long long now = testing_support::steady_ms();
    longestGapMs = std::max(longestGapMs, now - lastSampleMs);
    lastSampleMs = now;
    uint16_t level = reg(7);
    bool buzzer = buzzer_on();
    if (level != lastLed) {
      if (firstLedTick < 0) firstLedTick = level == 1000 ? 0 : 10;
      led.push_back({now, firstLedTick + 10 * static_cast<long long>(led.size()) + 1});
    }
    if (buzzer != lastBuzzer) {
      beeps.push_back({now, 5 * static_cast<long long>(beeps.size()) + 1});
      beepLevels.push_back(buzzer);
    }
    lastLed = level;
    lastBuzzer = buzzer;
    std::this_thread::sleep_for(milliseconds(1));
  }
  vTaskDelete(&task);

  // The pattern changes every 500 ms: never before its time, and caught up.
  EXPECT_TRUE(testing_support::never_ahead_of_schedule(led, startMs, 50));
  if (longestGapMs < 500) {
    EXPECT_TRUE(caughtUp()) << led.size() << " pattern changes";
  }
  // Three beeps of 250 ms on and 300 ms off, then silence.
  if (longestGapMs < 250) {
    ASSERT_EQ(beeps.size(), 6u);
  } else {
    EXPECT_LE(beeps.size(), 6u) << "the sampler was held up for " << longestGapMs << " ms";
  }
  for (size_t i = 0; i < beepLevels.size(); ++i) EXPECT_EQ(beepLevels[i], i % 2 == 0) << i;
  EXPECT_TRUE(testing_support::never_ahead_of_schedule(beeps, startMs, 50));
}
