// SIGTERM and SIGINT stop the station in order. Made first thing in
// station_main, before any other thread: it blocks both signals in every
// thread and waits for them on a thread of its own, which opens both
// contactors and withdraws both offers (app/safe_stop.h), then asks the
// start-up (and through it every loop) to stop. A second signal, or a stop
// that takes longer than kStopDeadline, ends the process at once with
// status 1, logged, the outputs off first. Once it is destroyed (the stop
// done) both signals stay blocked: one that comes then changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

inline constexpr std::chrono::milliseconds kStopDeadline{4500};

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();  // the stop is done: ends the waiting thread
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stops when a signal came (a TaskStopScope on the start-up thread).
  std::stop_token token() const { return source_.get_token(); }
  // When the process ends at once unless it has stopped (none before a
  // signal came).
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

 private:
  void run();

  std::stop_source source_;
  std::atomic<bool> done_{false};
  mutable std::mutex deadlineMutex_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::thread thread_;
};
