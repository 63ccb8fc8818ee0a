// The board's supply. `power cut` plays a loss of it with the station
// already stopped (a running station would drive its outputs again): every
// output the station drives drops to its unpowered state, as a board
// started again finds it:
//   - the GPIO outputs read 0, the contactors of both guns first (open);
//   - both pilot PWM channels are back as after a boot (period, enable and
//     duty 0: no pilot, no offer);
//   - the coprocessor's output registers (2-8: lock motors, buzzer, LEDs)
//     read 0. The locks are bistable and stay where their motor left them.
// What the world holds stays: the EVs and their pilot states (nobody reads
// a pilot while the board is dark, and a plugged EV shows its state again
// once the pilot is back), the cables, the inputs the tests set (breakers,
// supply, residual-current trips), the meters with their energy, and the
// devices' modes. Starting the station again is the return of the supply.
#pragma once

#include <string>

#include "sim/at32_slave.h"
#include "sim/control_server.h"

namespace sim {

class BoardPower {
 public:
  BoardPower(std::string root, At32Slave& at32, ControlServer& control);

  // Drops every output the station drives to its unpowered state.
  void cut();

 private:
  std::string root_;
  At32Slave& at32_;
};

}  // namespace sim
