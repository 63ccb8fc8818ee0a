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
  std::vector<Watch> watches_;
  std::vector<Tick> ticks_;
  bool stopped_ = false;
};

}  // namespace sim
