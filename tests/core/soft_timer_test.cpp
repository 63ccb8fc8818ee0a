#include "core/soft_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> onStarterThread{false};
  std::thread::id starter = std::this_thread::get_id();
  milliseconds work{0};
};

void probe_callback(TimerHandle* timer) {
  auto* probe = static_cast<Probe*>(pvTimerGetTimerID(timer));
  int now = ++probe->running;
  int seen = probe->maxRunning.load();
  while (now > seen && !probe->maxRunning.compare_exchange_weak(seen, now)) {
  }
  if (std::this_thread::get_id() == probe->starter) probe->onStarterThread = true;
  std::this_thread::sleep_for(probe->work);
  --probe->running;
  ++probe->calls;
}

}  // namespace

TEST(SoftTimer, OneShotFiresOnceAfterItsPeriod) {
  Probe probe;
  TimerPtr timer(xTimerCreate("oneshot", 30, 0, probe_callback, &probe));
  auto start = steady_clock::now();
  ASSERT_EQ(xTimerStart(timer.get()), 0);
  ASSERT_TRUE(wait_until([&] { return probe.calls == 1; }));
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  // Still one call well after several more periods would have passed.
  EXPECT_FALSE(wait_until([&] { return probe.calls > 1; }, milliseconds(150)));
  EXPECT_FALSE(probe.onStarterThread);
}

TEST(SoftTimer, AutoReloadRepeatsUntilStopped) {
  Probe probe;
  TimerPtr timer(xTimerCreate("repeat", 10, 1, probe_callback, &probe));
  xTimerStart(timer.get());
  ASSERT_TRUE(wait_until([&] { return probe.calls >= 5; }));
  xTimerStop(timer.get());
  int atStop = probe.calls;
  EXPECT_FALSE(wait_until([&] { return probe.calls > atStop + 1; }, milliseconds(100)));
}

TEST(SoftTimer, SlowCallbackNeverOverlapsItself) {
  Probe probe;
  probe.work = milliseconds(35);
  TimerPtr timer(xTimerCreate("slow", 10, 1, probe_callback, &probe));
  xTimerStart(timer.get());
  ASSERT_TRUE(wait_until([&] { return probe.calls >= 5; }));
  timer.reset();
  EXPECT_EQ(probe.maxRunning, 1);
}

TEST(SoftTimer, CallbackMayDeleteItsOwnTimer) {
  static std::atomic<int> calls{0};
  TimerHandle* timer = xTimerCreate(
      "selfdelete", 5, 1,
      [](TimerHandle* self) {
        ++calls;
        xTimerDelete(self);
      });
  ASSERT_NE(timer, nullptr);
  xTimerStart(timer);
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));
  EXPECT_FALSE(wait_until([&] { return calls > 1; }, milliseconds(50)));
}

TEST(SoftTimer, NoneIsRefused) {
  EXPECT_EQ(xTimerStart(nullptr), -1);
  EXPECT_EQ(xTimerStop(nullptr), -1);
  xTimerDelete(nullptr);
}
