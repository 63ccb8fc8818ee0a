/*
 * Turns SIGTERM and SIGINT into an ordered stop. A thread of its own waits for them; the first
 * signal turns the outputs off, sets a deadline kStopDeadline ahead and requests a stop on
 * source_. After that, a second signal or the deadline passing logs, turns the outputs off again
 * and ends the process with _exit(1). The destructor sets done_ and then sends SIGTERM to that
 * thread so its wait returns.
 */
#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "app/safe_stop.h"
#include "core/logger.h"

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The next signal of the set, or 0 once `deadline` has passed.
int next_signal(const sigset_t& set, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  for (;;) {
    if (!deadline) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) return signal;
      continue;
    }
    auto left = duration_cast<nanoseconds>(*deadline - steady_clock::now());
    if (left <= nanoseconds::zero()) return 0;
    // The time left is split into whole seconds and nanoseconds: 1.5 s left becomes {1,
    // 500000000}.
    timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) return signal;
    // EAGAIN means the wait timed out; any other failure, such as EINTR, loops and recomputes what
    // is left.
    if (errno == EAGAIN) return 0;
  }
}

}  // namespace

StopSignals::StopSignals() {
  sigset_t set = stop_set();
  // Blocked before the thread is made, so the waiting thread inherits the mask, as do threads the
  // caller makes later.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
  // Set before the wake-up signal, so run returns instead of taking that signal as a stop.
  done_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

std::optional<std::chrono::steady_clock::time_point> StopSignals::deadline() const {
  std::lock_guard lock(deadlineMutex_);
  return deadline_;
}

void StopSignals::run() {
  pthread_setname_np(pthread_self(), "stop_signals");
  const sigset_t set = stop_set();
  for (;;) {
    int signal = next_signal(set, deadline());
    if (done_) return;
    if (!deadline()) {
      LOGN("Signal %d: stopping the station", signal);
      // The board first, before any loop is asked to stop.
      station_outputs_off("Stopping");
      {
        std::lock_guard lock(deadlineMutex_);
        deadline_ = std::chrono::steady_clock::now() + kStopDeadline;
      }
      source_.request_stop();
    } else if (signal != 0) {
      LOGE("Signal %d while stopping: ending at once", signal);
      station_outputs_off("Ending at once");
      _exit(1);
    } else {
      LOGE("The station did not stop within %lld ms: ending at once",
           static_cast<long long>(kStopDeadline.count()));
      station_outputs_off("Ending at once");
      _exit(1);
    }
  }
}
