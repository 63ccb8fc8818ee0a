// The board's GPIO inputs as the hardware drives them:
// - the two residual-current detectors, whose ready input answers the
//   self-test line (ready reads 0 while the test line is 1, and 1 while it
//   is 0);
// - the two contactors' feedback inputs, which follow the contactor
//   outputs inverted (0 while the contactor is closed).
// Either can instead be held at 0 or 1 to play a broken part.
#pragma once

#include <string>

#include "core/unique_fd.h"
#include "sim/control_server.h"
#include "sim/sim_loop.h"

namespace sim {

class BoardGpio {
 public:
  enum class InputMode { Follow, Stuck0, Stuck1 };

  BoardGpio(std::string root, SimLoop& loop, ControlServer& control);

  // Brings every simulated input up to date with the outputs.
  void refresh();

 private:
  // An input that follows `source` (inverted) unless held by its mode.
  void drive(int input, int source, InputMode mode);

  std::string root_;
  UniqueFd outputWatch_;
  InputMode leakMode_[2] = {InputMode::Follow, InputMode::Follow};
  InputMode feedbackMode_[2] = {InputMode::Follow, InputMode::Follow};
};

}  // namespace sim
