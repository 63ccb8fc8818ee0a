// Tasks and delays: threads with small-kernel names.
//
// Every task can be stopped: vTaskDelete asks the task to stop and joins
// it. A task's delays return early once a stop is asked, and its loop
// tests xTaskStopRequested().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

using TaskFunction = void (*)(void* argument);

struct TaskHandle {
  std::jthread thread;
  TaskFunction entry = nullptr;
  void* argument = nullptr;
  int32_t priority = 0;
  std::string name;

  TaskHandle() = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();  // stops and joins a task that still runs
};

// Starts a thread that runs entry(argument). 0 on success, 1 on failure
// ("Failed to create thread" on standard error). The task runs under the
// default scheduling policy whatever the priority.
int xTaskCreate(TaskFunction entry, const char* name, void* argument, int32_t priority,
                TaskHandle* handle);

// The calling thread is served first among the station's threads when it
// wakes (nice -10 under the default policy): for the loops whose timing
// keeps a contactor safe (the fault scan, the coprocessor link). Where the
// system refuses it, the thread keeps its weight, logged at DEBUG.
void vTaskServeFirst();

// Asks the task to stop and joins it. With no handle the calling task is
// asked to stop (its loop ends at its next test).
void vTaskDelete(TaskHandle* handle);

// Sleeps the calling thread; a task's delay ends early when it is asked to stop.
void vTaskDelay(uint32_t ms);

// Moves `next` on by one period and sleeps until it, so a loop keeps its
// cadence without drift: after a short stall the missed cycles run back to
// back, so cycle counts keep measuring time. A stall of more than a second
// is not made up; the cadence starts afresh from now.
void vTaskDelayUntil(std::chrono::steady_clock::time_point& next, uint32_t periodMs);

// The schedule vTaskDelayUntil keeps, on any clock: moves `next` on by one
// period (an unset `next` counts from `now`), or to `now` itself once `now`
// is more than a second past it. Returns the new `next`.
std::chrono::steady_clock::time_point task_next_wake(std::chrono::steady_clock::time_point& next,
                                                     uint32_t periodMs,
                                                     std::chrono::steady_clock::time_point now);

// True once the calling task has been asked to stop (false outside tasks).
bool xTaskStopRequested();

// Sleeps until the calling task is asked to stop, waking for nothing else
// (the body of a stand-in task: it costs no CPU).
void vTaskWaitForStop();

// The calling task's stop token, for a std::stop_callback that wakes a task
// blocked on something else (outside tasks: a token that never stops).
std::stop_token xTaskStopToken();

// A count that other threads bump to wake a task sleeping until something
// changes, so that a task whose passes would find nothing to do sleeps
// through them instead.
class TaskWakeup {
 public:
  // The count now; take it before looking at what the wake-up stands for.
  uint64_t seen() const;
  // Any thread.
  void notify();
  // Sleeps until the count differs from `seen`, the deadline passes or the
  // calling task is asked to stop. True when woken by a notify.
  bool wait(uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<uint32_t> epoch_{0};  // the futex word waiters sleep on
};

// Runs fn as if on a task with the given stop token (tests and tools).
class TaskStopScope {
 public:
  explicit TaskStopScope(std::stop_token token);
  ~TaskStopScope();
  TaskStopScope(const TaskStopScope&) = delete;
  TaskStopScope& operator=(const TaskStopScope&) = delete;

 private:
  std::stop_token previous_;
};
