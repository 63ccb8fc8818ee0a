#include "core/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace {
thread_local std::stop_token t_stopToken;
}  // namespace

TaskStopScope::TaskStopScope(std::stop_token token) : previous_(t_stopToken) {
  t_stopToken = std::move(token);
}

TaskStopScope::~TaskStopScope() { t_stopToken = previous_; }

TaskHandle::~TaskHandle() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

int xTaskCreate(TaskFunction entry, const char* name, void* argument, int32_t priority,
                TaskHandle* handle) {
  if (entry == nullptr || handle == nullptr) {
    std::fprintf(stderr, "Failed to create thread: invalid argument\n");
    return 1;
  }
  handle->entry = entry;
  handle->argument = argument;
  handle->priority = priority;
  handle->name = name ? name : "";
  try {
    handle->thread = std::jthread([entry, argument, taskName = handle->name](std::stop_token token) {
      if (!taskName.empty()) {
        pthread_setname_np(pthread_self(), taskName.substr(0, 15).c_str());
      }
      TaskStopScope scope(std::move(token));
      entry(argument);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed to create thread: %s\n", e.what());
    return 1;
  }
  return 0;
}

void vTaskDelete(TaskHandle* handle) {
  if (handle == nullptr) {
    // The calling task: nothing can join it from here; its loop ends at its next test.
    return;
  }
  if (handle->thread.joinable()) {
    handle->thread.request_stop();
    if (handle->thread.get_id() == std::this_thread::get_id()) {
      handle->thread.detach();
    } else {
      handle->thread.join();
    }
  }
}

namespace {
// Each thread sleeps on its own condition variable, made once: a delay
// costs one wait, nothing allocated.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;  // the task was asked to stop
};
thread_local Sleeper t_sleeper;

// Sleeps until the deadline or until the calling task is asked to stop.
void sleep_until_or_stop(std::chrono::steady_clock::time_point deadline) {
  if (!t_stopToken.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  Sleeper& sleeper = t_sleeper;
  {
    // A stop of an earlier token of this thread (a test's scope) is past.
    std::lock_guard lock(sleeper.mutex);
    sleeper.woken = false;
  }
  auto wake = [&sleeper] {
    {
      std::lock_guard lock(sleeper.mutex);
      sleeper.woken = true;
    }
    sleeper.cv.notify_one();
  };
  std::stop_callback<decltype(wake)> onStop(t_stopToken, wake);
  std::unique_lock lock(sleeper.mutex);
  sleeper.cv.wait_until(lock, deadline, [&sleeper] { return sleeper.woken; });
}
}  // namespace

void vTaskDelay(uint32_t ms) {
  sleep_until_or_stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

namespace {
// The longest stall whose missed cycles a loop still runs.
constexpr auto kMaxCatchUp = std::chrono::seconds(1);
}  // namespace

std::chrono::steady_clock::time_point task_next_wake(std::chrono::steady_clock::time_point& next,
                                                     uint32_t periodMs,
                                                     std::chrono::steady_clock::time_point now) {
  auto period = std::chrono::milliseconds(periodMs);
  if (next.time_since_epoch().count() == 0) next = now;
  next += period;
  if (now - next > kMaxCatchUp) next = now;
  return next;
}

void vTaskDelayUntil(std::chrono::steady_clock::time_point& next, uint32_t periodMs) {
  sleep_until_or_stop(task_next_wake(next, periodMs, std::chrono::steady_clock::now()));
}

bool xTaskStopRequested() { return t_stopToken.stop_requested(); }

void vTaskWaitForStop() {
  while (!xTaskStopRequested()) {
    sleep_until_or_stop(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
}

std::stop_token xTaskStopToken() { return t_stopToken; }

uint64_t TaskWakeup::seen() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void TaskWakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_all();
}

bool TaskWakeup::wait(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  auto wake = [this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  };
  std::stop_callback<decltype(wake)> onStop(t_stopToken, wake);
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return count_ != seen || t_stopToken.stop_requested(); });
  return count_ != seen;
}
