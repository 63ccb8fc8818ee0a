/*
 * Runs handed-over jobs one at a time on a single worker task, through one StationWork instance
 * behind free functions. While the worker runs, post queues a job if fewer than kStationWorkSlots
 * are queued or running and refuses it otherwise; when no worker runs, post runs the job inline.
 * After each job the worker decrements the count, which wakes wait_idle, and then wakes the
 * session.
 */
#include "ocpp/station_work.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/log_throttle.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/websocket_queue.h"

namespace {

class StationWork {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    refusals_.reset();
    // When the task cannot be created, running_ stays false, so every later post runs its job
    // inline.
    if (xTaskCreate(&StationWork::run, "ocpp_writer", this, 0, &task_) != 0) {
      LOGE("the OCPP writer could not be started: the session does the work itself");
      return;
    }
    running_ = true;
  }

  // Jobs handed over from now on run on their caller's thread; the worker
  // runs those already queued, then ends.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
    }
    vTaskDelete(&task_);
  }

  bool post(StationJob job) {
    {
      std::unique_lock lock(mutex_);
      if (running_) {
        // inFlight_ counts the running job too: with 16 slots, one running and 15 queued already
        // refuses the next.
        if (inFlight_ >= kStationWorkSlots) {
          lock.unlock();
          if (uint64_t skipped = 0; refusals_.allow(skipped)) {
            LOGE("OCPP writer: %u jobs wait, job refused (%llu more not logged)", kStationWorkSlots,
                 static_cast<unsigned long long>(skipped));
          }
          return false;
        }
        jobs_.push_back(std::move(job));
        ++inFlight_;
        changed_.notify_all();
        return true;
      }
    }
    // Run after the lock is released: a job that posts again or calls has_room would otherwise
    // block on the non-recursive mutex_.
    run_one(job);
    return true;
  }

  bool has_room() const {
    std::lock_guard lock(mutex_);
    return inFlight_ < kStationWorkSlots;
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return inFlight_ == 0; });
  }

 private:
  static void run_one(const StationJob& job) {
    try {
      job();
    } catch (const std::exception& e) {
      LOGE("OCPP writer: a job failed: %s", e.what());
    }
  }

  static void run(void* self) { static_cast<StationWork*>(self)->loop(); }

  void loop() {
    std::stop_token stop = xTaskStopToken();
    // Notifying under mutex_ keeps a stop from slipping in between the predicate check and the
    // wait, which would leave the worker asleep.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    for (;;) {
      StationJob job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty() || stop.stop_requested(); });
        // A stop ends the loop only once the queue is empty, so jobs already queued still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run_one(job);
      {
        std::lock_guard lock(mutex_);
        --inFlight_;
        changed_.notify_all();
      }
      session_wakeup().notify();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StationJob> jobs_;
  uint32_t inFlight_ = 0;  // queued or running
  bool running_ = false;
  LogThrottle refusals_;
  TaskHandle task_;
};

StationWork& work() {
  static StationWork instance;
  return instance;
}

}  // namespace

void station_work_start() { work().start(); }

void station_work_stop() { work().stop(); }

bool station_work_post(StationJob job) { return work().post(std::move(job)); }

bool station_work_has_room() { return work().has_room(); }

bool station_work_wait_idle(std::chrono::milliseconds timeout) { return work().wait_idle(timeout); }
