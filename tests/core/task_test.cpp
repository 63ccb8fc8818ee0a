#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"

using namespace std::chrono;

namespace {
std::atomic<int> g_cycles{0};

void counting_task(void*) {
  steady_clock::time_point next{};
  while (!xTaskStopRequested()) {
    ++g_cycles;
    vTaskDelayUntil(next, 10);
  }
}

void long_sleeper(void* flag) {
  vTaskDelay(60000);
  static_cast<std::atomic<bool>*>(flag)->store(true);
}
}  // namespace

TEST(Task, RunsArgumentAndStopsOnDelete) {
  TaskHandle handle;
  ASSERT_EQ(xTaskCreate(counting_task, "counter", nullptr, 0, &handle), 0);
  ASSERT_TRUE(testing_support::wait_until([] { return g_cycles >= 3; }));
  vTaskDelete(&handle);
  int atStop = g_cycles;
  EXPECT_FALSE(handle.thread.joinable());
  EXPECT_EQ(g_cycles, atStop);
}

TEST(Task, DelayEndsEarlyWhenTheTaskIsStopped) {
  std::atomic<bool> woke{false};
  TaskHandle handle;
  ASSERT_EQ(xTaskCreate(long_sleeper, "sleeper", &woke, 0, &handle), 0);
  auto start = steady_clock::now();
  vTaskDelete(&handle);
  EXPECT_TRUE(woke);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(Task, CadenceDoesNotDrift) {
  // 50 cycles of 10 ms end close to 500 ms, however long each cycle's work took.
  steady_clock::time_point next{};
  auto start = steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto busyUntil = steady_clock::now() + milliseconds(8);
    while (steady_clock::now() < busyUntil) {
    }
    vTaskDelayUntil(next, 10);
  }
  auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(500));
  EXPECT_LT(elapsed, milliseconds(750));  // drifting would take 900 ms
}

TEST(Task, MissingEntryIsRefused) {
  TaskHandle handle;
  testing::internal::CaptureStderr();
  EXPECT_EQ(xTaskCreate(nullptr, "none", nullptr, 0, &handle), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create thread"), std::string::npos);
}

TEST(Task, CyclesMissedInAShortStallAreMadeUp) {
  // A 10 ms loop held up for 300 ms still counts its cycles by the clock.
  steady_clock::time_point next{};
  auto start = steady_clock::now();
  int cycles = 0;
  while (steady_clock::now() - start < milliseconds(600)) {
    if (cycles == 5) std::this_thread::sleep_for(milliseconds(300));  // the stall
    ++cycles;
    vTaskDelayUntil(next, 10);
  }
  EXPECT_GE(cycles, 55);  // skipping the missed cycles would give about 31
  EXPECT_LE(cycles, 62);
}
