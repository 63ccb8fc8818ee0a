// The two energy meters on the RS-485 bus "S6": Modbus slaves 1 (gun 0)
// and 2 (gun 1) answering reads (function 3) of their instantaneous values
// (registers 0x0000-0x0027) and energy registers (0x4000, 0x4080, 0x4100,
// 0x4180), each a big-endian 32-bit pair.
//
// Each meter measures the EV at its gun: while the contactor is closed and
// the EV is in state C (pilot at 6 V), the EV draws what the pilot duty
// offers, up to its own maximum, on one or three phases at 230 V; the
// active energy register counts the energy up. The draw is taken again on
// every change of the board (contactor, duty, pilot) and whenever someone
// looks (a request, `meter GUN show`); nothing runs in between. Answers
// come about 58 ms after the request, as on the board's 9600 baud bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_view.h"
#include "sim/control_server.h"
#include "sim/modbus_frames.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class MeterSim {
 public:
  static constexpr double kDefaultMaxAmps = 32.0;
  static constexpr double kVolts = 230.0;

  MeterSim(PtyLink& port, SimLoop& loop, ControlServer& control, BoardView& board);

  // Integrates the energy up to now and takes the present draw.
  void update(int gun);
  // The 32-bit value of the register pair starting at `reg`.
  uint32_t pair_value(int gun, uint16_t reg) const;

 private:
  struct Meter {
    double maxAmps = kDefaultMaxAmps;
    int phases = 3;
    bool silent = false;
    double energyWh = 0;
    double amps = 0;  // per phase in use
    std::chrono::steady_clock::time_point updated = std::chrono::steady_clock::now();
  };

  void on_readable();
  void serve_frames();
  std::string command(const CommandWords& words);
  std::string show(int gun);

  PtyLink& port_;
  SimLoop& loop_;
  const BoardView& board_;
  Meter meters_[2];
  std::vector<uint8_t> received_;
  FrameLog requests_;
};

}  // namespace sim
