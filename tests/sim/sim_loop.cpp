/*
 * Implements SimLoop's single-threaded cycle. watch, every and after only record handlers in three
 * lists. run then repeats one pass: it works out a poll timeout from the nearest tick or one-shot
 * time (at most 100 ms), polls the watched descriptors and calls the handlers of the readable
 * ones, then fires the due one-shots and ticks. Handlers run on the loop's thread and may change
 * these lists mid-pass, so descriptors are looked up again and due handlers are moved out before
 * any is called.
 */
#include "sim/sim_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace sim {

void SimLoop::watch(int fd, Handler onReadable) { watches_.push_back({fd, std::move(onReadable)}); }

void SimLoop::unwatch(int fd) {
  // Removes every watch on fd, duplicates included; an fd that was never watched is a no-op.
  std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

void SimLoop::every(int periodMs, Handler onTick) {
  auto period = std::chrono::milliseconds(periodMs);
  // The first tick comes one full period after registration, not at once.
  ticks_.push_back({period, std::chrono::steady_clock::now() + period, std::move(onTick)});
}

void SimLoop::after(int delayMs, Handler onDue) {
  due_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(onDue)});
}

void SimLoop::run_due(std::chrono::steady_clock::time_point now) {
  // A handler may add more: take the due ones out first.
  std::vector<Handler> ready;
  // A handler that calls after() appends to due_ only once erase_if is done, so an entry added
  // with delay 0 waits for the next pass.
  std::erase_if(due_, [&](Due& d) {
    if (d.at > now) return false;
    ready.push_back(std::move(d.handler));
    return true;
  });
  for (auto& handler : ready) handler();
}

void SimLoop::run(const volatile bool& running) {
  using namespace std::chrono;
  while (running && !stopped_) {
    auto now = steady_clock::now();
    int timeoutMs = 100;
    for (const auto& tick : ticks_) {
      auto left = duration_cast<milliseconds>(tick.next - now).count();
      // A tick already past clamps to 0, so poll returns at once; otherwise the smallest wait
      // wins.
      timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
    }
    for (const auto& due : due_) {
      // Rounded up, so the wait never ends just before the time.
      auto left = duration_cast<milliseconds>(due.at - now + milliseconds(1) - nanoseconds(1)).count();
      timeoutMs = std::clamp(static_cast<int>(left), 0, timeoutMs);
    }
    std::vector<pollfd> fds;
    for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    // EINTR from a signal ends this pass normally, so the while condition sees g_running turned
    // false; other poll errors leave run.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      // Handlers may change the watch list: look each descriptor up again.
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch& w) { return w.fd == p.fd; });
        if (it != watches_.end()) {
          // Copied first, so a handler that unwatches its own fd does not destroy the function
          // object it is running in.
          Handler handler = it->handler;
          handler();
        }
      }
    }
    now = steady_clock::now();
    run_due(now);
    for (auto& tick : ticks_) {
      if (now < tick.next) continue;
      // Example: period 100, next 1000, now 1050 gives next 1100; after a stall to now 1350, 1100
      // <= now resets next to 1450, so missed ticks are skipped rather than fired in a burst.
      tick.next += tick.period;
      if (tick.next <= now) tick.next = now + tick.period;
      tick.handler();
    }
  }
}

}  // namespace sim
