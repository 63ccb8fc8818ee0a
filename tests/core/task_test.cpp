#include "core/task.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Task, MissingEntryIsRefused) {
  TaskHandle handle;
  testing::internal::CaptureStderr();
  EXPECT_EQ(xTaskCreate(nullptr, "none", nullptr, 0, &handle), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create thread"), std::string::npos);
}

// ---- the schedule, in virtual time -----------------------------------------
//
// A loop's cadence is the schedule task_next_wake computes; these cases run
// it on a clock of their own, so they hold to the millisecond whatever the
// machine is doing. Each cycle does its work, then sleeps until its wake-up
// (not at all when the wake-up is past).

namespace {
const steady_clock::time_point kStart{hours(1)};

void sleep_until_wake(steady_clock::time_point& now, steady_clock::time_point& next, uint32_t periodMs) {
  now = std::max(now, task_next_wake(next, periodMs, now));
}
}  // namespace

TEST(TaskSchedule, CadenceDoesNotDriftWhateverEachCycleTakes) {
  // 50 cycles of 10 ms whose work takes 0 to 9 ms end exactly 500 ms after
  // the start; a sleep of one period after the work would take 725 ms.
  steady_clock::time_point now = kStart;
  steady_clock::time_point next{};
  for (int i = 0; i < 50; ++i) {
    now += milliseconds(i % 10);
    sleep_until_wake(now, next, 10);
  }
  EXPECT_EQ(now - kStart, milliseconds(500));
}

TEST(TaskSchedule, CyclesMissedInAShortStallAreMadeUpBackToBack) {
  // A 10 ms loop held up for 300 ms still counts its cycles by the clock.
  steady_clock::time_point now = kStart;
  steady_clock::time_point next{};
  int cycles = 0;
  int backToBack = 0;
  while (now - kStart < milliseconds(600)) {
    if (cycles == 5) now += milliseconds(300);  // the stall
    ++cycles;
    if (task_next_wake(next, 10, now) <= now) {
      ++backToBack;
    } else {
      now = next;
    }
  }
  EXPECT_EQ(cycles, 60);  // skipping the missed cycles would give 31
  EXPECT_EQ(backToBack, 30);
}

TEST(TaskSchedule, AStallOfMoreThanASecondIsNotMadeUp) {
  steady_clock::time_point next{};
  EXPECT_EQ(task_next_wake(next, 10, kStart), kStart + milliseconds(10));
  // One second behind: the missed cycles are still run.
  EXPECT_EQ(task_next_wake(next, 10, kStart + milliseconds(1020)), kStart + milliseconds(20));
  // More than a second behind: one cycle at once, then the cadence from there.
  const steady_clock::time_point late = kStart + milliseconds(1031);
  EXPECT_EQ(task_next_wake(next, 10, late), late);
  EXPECT_EQ(task_next_wake(next, 10, late), late + milliseconds(10));
}

// ---- the same on the real clock ------------------------------------------
//
// How late a thread wakes is up to the machine: a loaded one holds a thread
// up for any time, so no upper bound on real time holds. What the loop
// controls does: each wake-up is one period after the one before, whatever
// the work took, and no delay ends before its wake-up.

TEST(Task, CadenceDoesNotDrift) {
  steady_clock::time_point next{};
  const auto start = steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto busyUntil = steady_clock::now() + milliseconds(8);
    while (steady_clock::now() < busyUntil) {
    }
    const auto previous = next;
    vTaskDelayUntil(next, 10);
    const auto woke = steady_clock::now();
    EXPECT_GE(woke, next) << "cycle " << i << " ended before its wake-up";
    // A cycle begun more than a second behind starts afresh (TaskSchedule);
    // only a machine that held this thread up that long gets there.
    if (i == 0 || woke - previous > seconds(1)) continue;
    EXPECT_EQ(next - previous, milliseconds(10)) << "cycle " << i;
  }
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
}

TEST(Task, CyclesMissedInAShortStallAreMadeUp) {
  // A 10 ms loop held up for 300 ms: the wake-ups that fell in the stall
  // are due at once, one period apart, so the loop runs them back to back.
  steady_clock::time_point next{};
  for (int i = 0; i < 5; ++i) vTaskDelayUntil(next, 10);
  std::this_thread::sleep_for(milliseconds(300));  // the stall
  const auto stallEnd = steady_clock::now();
  int madeUp = 0;
  for (;;) {
    const auto previous = next;
    vTaskDelayUntil(next, 10);
    if (steady_clock::now() - previous > seconds(1)) {
      GTEST_SKIP() << "the machine held the thread up for a second: such a stall is not made up (TaskSchedule)";
    }
    ASSERT_EQ(next - previous, milliseconds(10)) << "after " << madeUp << " cycles made up";
    if (next > stallEnd) break;
    ++madeUp;
  }
  EXPECT_GE(madeUp, 30);  // skipping the missed cycles would make none up
}

// ---- TaskWakeup: what ends a wait ------------------------------------------

namespace {
struct WakeupCase {
  TaskWakeup wakeup;
  uint64_t seen = 0;
  milliseconds timeout{60000};
  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};  // 1 woken by a notify, 0 not
};

void wakeup_waiter(void* argument) {
  auto* c = static_cast<WakeupCase*>(argument);
  c->waiting = true;
  c->result = c->wakeup.wait(c->seen, steady_clock::now() + c->timeout) ? 1 : 0;
}
}  // namespace

TEST(TaskWakeup, ANotifyTheStopAndTheDeadlineEachEndTheWait) {
  enum class End { kNotify, kNotifiedBefore, kStop, kDeadline };
  struct Row {
    const char* name;
    End end;
    int result;
  };
  for (const Row& row : {Row{"notify", End::kNotify, 1}, Row{"notified before", End::kNotifiedBefore, 1},
                         Row{"stop", End::kStop, 0}, Row{"deadline", End::kDeadline, 0}}) {
    SCOPED_TRACE(row.name);
    WakeupCase c;
    c.seen = c.wakeup.seen();
    if (row.end == End::kNotifiedBefore) c.wakeup.notify();
    if (row.end == End::kDeadline) c.timeout = milliseconds(30);
    auto start = steady_clock::now();
    TaskHandle handle;
    ASSERT_EQ(xTaskCreate(wakeup_waiter, "waiter", &c, 0, &handle), 0);
    ASSERT_TRUE(testing_support::wait_until([&] { return c.waiting.load(); }));
    if (row.end == End::kNotify) c.wakeup.notify();
    if (row.end == End::kStop) vTaskDelete(&handle);
    ASSERT_TRUE(testing_support::wait_until([&] { return c.result.load() >= 0; }));
    EXPECT_EQ(c.result.load(), row.result);
    EXPECT_LT(steady_clock::now() - start, seconds(30));
    if (row.end == End::kDeadline) {
      EXPECT_GE(steady_clock::now() - start, milliseconds(30));
    }
    EXPECT_EQ(c.wakeup.seen(), c.seen + (row.result == 1 ? 1u : 0u));
  }
}

TEST(Task, ADelayWhoseTimeHasPassedReturnsAtOnce) {
  steady_clock::time_point next = steady_clock::now() - milliseconds(500);  // half a second behind: the next cycle is already due
  auto start = steady_clock::now();
  vTaskDelayUntil(next, 10);
  EXPECT_LT(steady_clock::now() - start, milliseconds(400));
}
