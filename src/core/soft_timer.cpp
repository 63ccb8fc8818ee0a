#include "core/soft_timer.h"

#include <pthread.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/futex.h"

struct TimerHandle {
  std::string name;
  uint32_t periodMs = 0;
  bool autoReload = false;
  TimerCallback callback = nullptr;
  void* context = nullptr;

  std::mutex mutex;
  bool armed = false;
  bool quit = false;
  bool freeOnExit = false;  // deleted from its own callback
  // Bumped (under the mutex) by every start, stop, delete and wake; the
  // worker sleeps on it with the mutex free, so a tick that finds it
  // unchanged costs one system call.
  std::atomic<uint32_t> generation{0};
  std::chrono::steady_clock::time_point next;
  uint32_t sleepTicks = 0;  // set by the callback: expiries to sleep through
  uint64_t wakes = 0;       // bumped by every vTimerWake
  std::thread worker;

  void run();
  // Under the mutex: the worker looks again.
  void bump() {
    generation.fetch_add(1, std::memory_order_relaxed);
    futex_wake_all(generation);
  }
};

void TimerHandle::run() {
  using namespace std::chrono;
  if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex);
  while (!quit) {
    const uint32_t seen = generation.load(std::memory_order_relaxed);
    if (!armed) {
      lock.unlock();
      futex_wait(generation, seen);
      lock.lock();
      continue;
    }
    const auto deadline = next;
    lock.unlock();
    futex_wait_until(generation, seen, deadline);
    lock.lock();
    if (quit || generation.load(std::memory_order_relaxed) != seen) continue;
    if (steady_clock::now() < deadline) continue;  // a signal
    if (autoReload) {
      auto period = milliseconds(periodMs == 0 ? 1 : periodMs);
      next += period;
      auto now = steady_clock::now();
      // A callback slower than the period skips the expiries it missed.
      if (next <= now) next += ((now - next) / period + 1) * period;
    } else {
      armed = false;
    }
    sleepTicks = 0;
    const uint64_t wakesBefore = wakes;
    lock.unlock();
    if (callback != nullptr) callback(this);
    lock.lock();
    // A wake during the callback may stand for work the callback did not see.
    if (autoReload && armed && sleepTicks > 1 && wakes == wakesBefore) {
      next += (sleepTicks - 1) * milliseconds(periodMs == 0 ? 1 : periodMs);
    }
  }
  if (freeOnExit) {
    worker.detach();
    lock.unlock();
    delete this;
  }
}

TimerHandle* xTimerCreate(const char* name, uint32_t periodMs, uint32_t autoReload,
                          TimerCallback callback, void* context) {
  auto* timer = new (std::nothrow) TimerHandle;
  if (timer == nullptr) {
    std::perror("Failed to allocate memory for timer");
    return nullptr;
  }
  timer->name = name ? name : "";
  timer->periodMs = periodMs;
  timer->autoReload = autoReload != 0;
  timer->callback = callback;
  timer->context = context;
  try {
    timer->worker = std::thread([timer] { timer->run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "timer_create: %s\n", e.what());
    delete timer;
    return nullptr;
  }
  return timer;
}

int xTimerStart(TimerHandle* timer) {
  if (timer == nullptr) return -1;
  // Notified under the lock: a callback may delete its timer as soon as
  // the lock is free, and nothing here may touch the timer after that.
  std::lock_guard lock(timer->mutex);
  timer->next = std::chrono::steady_clock::now() + std::chrono::milliseconds(timer->periodMs);
  timer->armed = true;
  timer->bump();
  return 0;
}

int xTimerStop(TimerHandle* timer) {
  if (timer == nullptr) return -1;
  std::lock_guard lock(timer->mutex);
  timer->armed = false;
  timer->bump();
  return 0;
}

void xTimerDelete(TimerHandle* timer) {
  if (timer == nullptr) return;
  bool fromCallback = timer->worker.get_id() == std::this_thread::get_id();
  {
    std::lock_guard lock(timer->mutex);
    timer->quit = true;
    timer->armed = false;
    timer->freeOnExit = fromCallback;
    timer->bump();
  }
  if (fromCallback) return;  // the worker frees the timer once the callback returns
  timer->worker.join();
  delete timer;
}

void* pvTimerGetTimerID(const TimerHandle* timer) { return timer ? timer->context : nullptr; }

void vTimerSleepTicks(TimerHandle* timer, uint32_t ticks) {
  if (timer == nullptr) return;
  std::lock_guard lock(timer->mutex);
  timer->sleepTicks = ticks;
}

void vTimerWake(TimerHandle* timer) {
  if (timer == nullptr) return;
  using namespace std::chrono;
  std::lock_guard lock(timer->mutex);
  ++timer->wakes;
  if (!timer->armed || !timer->autoReload) return;
  auto period = milliseconds(timer->periodMs == 0 ? 1 : timer->periodMs);
  auto now = steady_clock::now();
  if (timer->next - now <= period) return;  // the next grid point comes anyway
  // Back to the first grid point after now.
  timer->next -= ((timer->next - now) / period) * period;
  timer->bump();
}
