// The simulator's single-threaded event loop: descriptors to watch and
// periodic ticks, served by poll().
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace sim {

class SimLoop {
 public:
  using Handler = std::function<void()>;

  // Calls onReadable whenever fd has data (or a hang-up).
  void watch(int fd, Handler onReadable);
  void unwatch(int fd);
  // Calls onTick every periodMs.
  void every(int periodMs, Handler onTick);
  // Calls onDue once, delayMs from now.
  void after(int delayMs, Handler onDue);
  // Serves until stop() is called or `running` turns false.
  void run(const volatile bool& running);
  void stop() { stopped_ = true; }

 private:
  struct Watch {
    int fd;
    Handler handler;
  };
  struct Tick {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point next;
    Handler handler;
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    Handler handler;
  };
  // Runs the one-shot handlers whose time has come.
  void run_due(std::chrono::steady_clock::time_point now);

  std::vector<Watch> watches_;
  std::vector<Tick> ticks_;
  std::vector<Due> due_;
  bool stopped_ = false;
};

}  // namespace sim
