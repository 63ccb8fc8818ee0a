// What the station drives on the simulated board, read where the hardware
// would feel it: the contactor outputs (GPIO 7 and 8), the control-pilot
// duty (pwmchip3 for gun 0, pwmchip2 for gun 1) and, through the
// coprocessor's registers, the pilot level the EV shows, the connector
// locks and the residual-current inputs; and the breaker inputs (GPIO 42
// and 43) as the board shows them. Files stay open and are read with
// pread, so a look costs a few system calls.
//
// Listeners hear of every change: the station's writes to the contactor and
// duty files and the breaker inputs' changes (through inotify), and the
// coprocessor's inputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "sim/at32_slave.h"
#include "sim/sim_loop.h"

namespace sim {

class BoardView {
 public:
  BoardView(const std::string& root, At32Slave& at32, SimLoop& loop);

  // Called on the simulator's loop after anything above may have changed.
  void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  bool contactor_closed(int gun) const;
  // The duty in per mille of the period (1000 = steady, no PWM); 0 when
  // the channel is not set up.
  int duty_permille(int gun) const;
  // The pilot level the EV shows: 12, 9 or 6 V, or 0 outside every band.
  int pilot_volts(int gun) const;
  bool locked(int gun) const;
  bool rcd_tripped(int gun) const;
  bool breaker_tripped(int gun) const;

  // The current a duty offers (IEC 61851-1), in A; 0 for no offer.
  static double offered_amps(int permille);

  std::string contactor_path(int gun) const;
  std::string duty_path(int gun) const;

 private:
  void changed();

  std::string root_;
  const At32Slave& at32_;
  UniqueFd outputWatch_;
  std::vector<std::function<void()>> listeners_;
  UniqueFd contactor_[2];
  UniqueFd duty_[2];
  UniqueFd period_[2];
  UniqueFd breaker_[2];
};

}  // namespace sim
