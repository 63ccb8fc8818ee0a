#include "core/task.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/futex.h"
#include "core/logger.h"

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
// Each thread sleeps on its own futex word: a delay costs one wait, no lock
// and no wake-up call after it, nothing allocated.
thread_local std::atomic<uint32_t> t_stopWord{0};  // 1: the task was asked to stop

// Sleeps until the deadline or until the calling task is asked to stop.
void sleep_until_or_stop(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return;
  if (!t_stopToken.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  std::atomic<uint32_t>& word = t_stopWord;
  // A stop of an earlier token of this thread (a test's scope) is past.
  word.store(0, std::memory_order_relaxed);
  auto wake = [&word] {
    word.store(1, std::memory_order_release);
    futex_wake_all(word);
  };
  std::stop_callback<decltype(wake)> onStop(t_stopToken, wake);
  while (word.load(std::memory_order_acquire) == 0) {
    if (!futex_wait_until(word, 0, deadline)) return;
  }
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

void vTaskServeFirst() {
  constexpr int kServeFirstNice = -10;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kServeFirstNice) != 0) {
    LOGD("thread %d keeps its scheduling weight: %s", static_cast<int>(gettid()), std::strerror(errno));
  }
}

bool xTaskStopRequested() { return t_stopToken.stop_requested(); }

void vTaskWaitForStop() {
  while (!xTaskStopRequested()) {
    sleep_until_or_stop(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
}

std::stop_token xTaskStopToken() { return t_stopToken; }

uint64_t TaskWakeup::seen() const { return count_.load(std::memory_order_acquire); }

void TaskWakeup::notify() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.fetch_add(1, std::memory_order_release);
  futex_wake_all(epoch_);
}

bool TaskWakeup::wait(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  // Every notify and the stop move the epoch on, so a change after it was
  // read ends the futex wait at once: nothing is missed.
  auto wake = [this] {
    epoch_.fetch_add(1, std::memory_order_release);
    futex_wake_all(epoch_);
  };
  std::stop_callback<decltype(wake)> onStop(t_stopToken, wake);
  while (true) {
    uint32_t epoch = epoch_.load(std::memory_order_acquire);
    if (count_.load(std::memory_order_acquire) != seen) return true;
    if (t_stopToken.stop_requested()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!futex_wait_until(epoch_, epoch, deadline)) break;
  }
  return count_.load(std::memory_order_acquire) != seen;
}
