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
    LedReset();
    for (auto& r : AT32_RegImage.write) r.store(0);
  }
};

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

TEST(LedTaskTiming, BlinkAndBeepInRealTime) {
  LedReset();
  SetLedPattern(0, 170, 0, 0, 0);
  BuzzerBeepCount = 3;
  uint16_t lastLed = reg(7);
  bool lastBuzzer = buzzer_on();
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(LedTask, "LedTask", nullptr, 0, &task), 0);

  // Changes of register 7 and of the buzzer bit, sampled every millisecond.
  std::vector<steady_clock::time_point> ledChanges;
  std::vector<std::pair<steady_clock::time_point, bool>> buzzerChanges;
  auto end = steady_clock::now() + milliseconds(2600);
  while (steady_clock::now() < end) {
    auto now = steady_clock::now();
    uint16_t led = reg(7);
    bool buzzer = buzzer_on();
    if (led != lastLed) ledChanges.push_back(now);
    if (buzzer != lastBuzzer) buzzerChanges.emplace_back(now, buzzer);
    lastLed = led;
    lastBuzzer = buzzer;
    std::this_thread::sleep_for(milliseconds(1));
  }
  vTaskDelete(&task);

  // The task keeps its cadence, so every change stands at its place in the
  // schedule (the schedule's start taken as the median over the changes).
  // A busy machine may hold the task up once, which moves one change only.
  auto misplaced = [](const std::vector<steady_clock::time_point>& at,
                      const std::vector<long long>& expectedMs) {
    std::vector<long long> shift;
    for (size_t i = 0; i < at.size(); ++i) {
      shift.push_back(duration_cast<milliseconds>(at[i].time_since_epoch()).count() - expectedMs[i]);
    }
    std::vector<long long> sorted = shift;
    std::sort(sorted.begin(), sorted.end());
    long long start = sorted[sorted.size() / 2];
    size_t count = 0;
    for (long long s : shift) count += std::llabs(s - start) > 40;
    return count;
  };

  auto ms_of = [](const std::vector<steady_clock::time_point>& at) {
    std::vector<long long> out;
    for (auto t : at) out.push_back(duration_cast<milliseconds>(t - at.front()).count());
    return out;
  };

  // The pattern changes every 500 ms.
  ASSERT_GE(ledChanges.size(), 5u);
  std::vector<long long> ledExpected;
  for (size_t i = 0; i < ledChanges.size(); ++i) ledExpected.push_back(static_cast<long long>(i) * 500);
  EXPECT_LE(misplaced(ledChanges, ledExpected), 1u) << testing::PrintToString(ms_of(ledChanges));

  // Three beeps of 250 ms on and 300 ms off, then silence.
  ASSERT_EQ(buzzerChanges.size(), 6u);
  std::vector<steady_clock::time_point> buzzerAt;
  for (size_t i = 0; i < buzzerChanges.size(); ++i) {
    EXPECT_EQ(buzzerChanges[i].second, i % 2 == 0);
    buzzerAt.push_back(buzzerChanges[i].first);
  }
  EXPECT_LE(misplaced(buzzerAt, {0, 250, 550, 800, 1100, 1350}), 1u)
      << testing::PrintToString(ms_of(buzzerAt));
}
