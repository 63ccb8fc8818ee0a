// The I/O coprocessor: a Modbus RTU slave at address 0 on "S3" with 28
// holding registers. It answers reads (function 3) and echoes writes
// (functions 16 and 6); the lock feedback of register 1 follows the lock
// motor bits of register 2; it keeps the requests it received, with the
// time they arrived, for tests to inspect.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/control_server.h"
#include "sim/modbus_frames.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class At32Slave {
 public:
  enum class Mode { Answer, Silent, Noise, Garbage };

  static constexpr int kRegisters = 28;
  static constexpr uint16_t kCpUnplugged = 3600;  // 12 V
  static constexpr uint16_t kCpPlugged = 2669;    // 9 V
  static constexpr uint16_t kCpCharging = 1738;   // 6 V

  At32Slave(PtyLink& port, SimLoop& loop, ControlServer& control);

  void set_register(int reg, uint16_t value);
  uint16_t get_register(int reg) const { return regs_[reg]; }
  // Raw control-pilot reading of a gun (registers 12 and 17).
  void set_cp_raw(int gun, uint16_t raw);
  // Called after the inputs (register 1: locks, residual-current trips) or
  // a pilot reading changed, whoever changed them.
  void on_inputs_changed(std::function<void()> listener) { inputsChanged_ = std::move(listener); }

 private:
  void on_readable();
  // Takes every complete frame from the front of the received bytes.
  void serve_frames();
  void apply_outputs();
  void add_lock_command(ControlServer& control);
  // Runs a change of the registers and tells the listener when the inputs moved.
  template <typename Change>
  void changing(Change&& change);
  void reply(std::vector<uint8_t> frame);

  PtyLink& port_;
  std::vector<uint8_t> received_;
  uint16_t regs_[kRegisters] = {};
  Mode mode_ = Mode::Answer;
  FrameLog requests_;
  std::mt19937 random_{2024};
  std::function<void()> inputsChanged_;
  enum class LockMode { Follow, Stuck0, Stuck1 };
  LockMode lockMode_[2] = {LockMode::Follow, LockMode::Follow};
};

}  // namespace sim
