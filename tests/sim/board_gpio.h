// The board's GPIO lines as the hardware drives them. For now: the two
// residual-current detectors, whose ready input answers the self-test line
// (ready reads 0 while the test line is 1, and 1 while it is 0).
#pragma once

#include <string>

#include "sim/control_server.h"
#include "sim/sim_loop.h"

namespace sim {

class BoardGpio {
 public:
  enum class LeakMode { Follow, Stuck0, Stuck1 };

  BoardGpio(std::string root, SimLoop& loop, ControlServer& control);

  // Brings every simulated input up to date with the outputs.
  void refresh();

 private:
  std::string root_;
  LeakMode leakMode_[2] = {LeakMode::Follow, LeakMode::Follow};
};

}  // namespace sim
