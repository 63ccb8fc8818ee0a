#include "sim/at32_slave.h"

#include <unistd.h>

#include <array>

#include "board/modbus_rtu.h"
#include "sim/modbus_frames.h"
#include "sim/sim_commands.h"

namespace sim {
namespace {

constexpr uint8_t kSlave = 0;
constexpr size_t kKeptRequests = 400;  // over a minute of polling
constexpr int kRegInputs = 1;
constexpr int kRegOutputs = 2;
constexpr int kRegCp[2] = {12, 17};
constexpr uint16_t kRcdTripBit[2] = {1u << 2, 1u << 3};
constexpr uint16_t kLockFeedbackBit[2] = {1u << 8, 1u << 9};
constexpr uint16_t kReleaseBit[2] = {1u << 3, 1u << 5};
constexpr uint16_t kLockBit[2] = {1u << 4, 1u << 6};

}  // namespace

At32Slave::At32Slave(PtyLink& port, SimLoop& loop, ControlServer& control)
    : port_(port), requests_(kKeptRequests) {
  for (int reg = 12; reg <= 21; ++reg) regs_[reg] = kCpUnplugged;
  regs_[9] = 25;   // cabinet temperature, degC
  regs_[10] = 40;  // humidity, %
  regs_[24] = 1;   // the link words must be non-zero for the station to connect
  loop.watch(port_.master(), [this] { on_readable(); });

  // at32 answer|silent|noise|garbage | at32 get N | at32 set N VALUE | at32 frames [clear]
  control.add("at32", [this](const CommandWords& w) -> std::string {
    const std::string usage =
        "error: usage at32 answer|silent|noise|garbage | get N | set N VALUE | frames [clear]";
    if (w.size() == 2) {
      if (w[1] == "answer") mode_ = Mode::Answer;
      else if (w[1] == "silent") mode_ = Mode::Silent;
      else if (w[1] == "noise") mode_ = Mode::Noise;
      else if (w[1] == "garbage") mode_ = Mode::Garbage;
      else if (w[1] == "frames") return requests_.text();
      else return usage;
      return "ok";
    }
    int reg = 0;
    int value = 0;
    if (w.size() == 3 && w[1] == "frames" && w[2] == "clear") {
      requests_.clear();
      return "ok";
    }
    if (w.size() == 3 && w[1] == "get" && parse_int(w[2], 0, kRegisters - 1, reg)) {
      return std::to_string(regs_[reg]);
    }
    if (w.size() == 4 && w[1] == "set" && parse_int(w[2], 0, kRegisters - 1, reg) &&
        parse_int(w[3], 0, 0xFFFF, value)) {
      set_register(reg, static_cast<uint16_t>(value));
      return "ok";
    }
    return usage;
  });

  // rcd GUN trip|clear: the residual-current trip input of a gun.
  control.add("rcd", [this](const CommandWords& w) -> std::string {
    int gun = 0;
    if (w.size() != 3 || !parse_int(w[1], 0, 1, gun) || (w[2] != "trip" && w[2] != "clear")) {
      return "error: usage rcd GUN trip|clear";
    }
    changing([&] {
      if (w[2] == "trip") {
        regs_[kRegInputs] |= kRcdTripBit[gun];
      } else {
        regs_[kRegInputs] &= static_cast<uint16_t>(~kRcdTripBit[gun]);
      }
    });
    return "ok";
  });
  add_lock_command(control);
}

void At32Slave::add_lock_command(ControlServer& control) {
  // lock GUN follow|stuck0|stuck1: the lock feedback follows the motor, or
  // stays unlocked or locked whatever the motor does (a broken lock).
  control.add("lock", [this](const CommandWords& w) -> std::string {
    int gun = 0;
    if (w.size() != 3 || !parse_int(w[1], 0, 1, gun)) return "error: usage lock GUN follow|stuck0|stuck1";
    if (w[2] == "follow") lockMode_[gun] = LockMode::Follow;
    else if (w[2] == "stuck0") lockMode_[gun] = LockMode::Stuck0;
    else if (w[2] == "stuck1") lockMode_[gun] = LockMode::Stuck1;
    else return "error: usage lock GUN follow|stuck0|stuck1";
    changing([&] { apply_outputs(); });
    return "ok";
  });
}

void At32Slave::set_register(int reg, uint16_t value) {
  if (reg < 0 || reg >= kRegisters) return;
  changing([&] {
    regs_[reg] = value;
    if (reg == kRegOutputs) apply_outputs();
  });
}

void At32Slave::set_cp_raw(int gun, uint16_t raw) {
  changing([&] { regs_[kRegCp[gun == 0 ? 0 : 1]] = raw; });
}

template <typename Change>
void At32Slave::changing(Change&& change) {
  const std::array<uint16_t, 3> before{regs_[kRegInputs], regs_[kRegCp[0]], regs_[kRegCp[1]]};
  change();
  const std::array<uint16_t, 3> after{regs_[kRegInputs], regs_[kRegCp[0]], regs_[kRegCp[1]]};
  if (after != before && inputsChanged_) inputsChanged_();
}

void At32Slave::apply_outputs() {
  // A lock is bistable: the motor's last direction decides the feedback.
  for (int gun = 0; gun < 2; ++gun) {
    if (lockMode_[gun] != LockMode::Follow) {
      if (lockMode_[gun] == LockMode::Stuck1) {
        regs_[kRegInputs] |= kLockFeedbackBit[gun];
      } else {
        regs_[kRegInputs] &= static_cast<uint16_t>(~kLockFeedbackBit[gun]);
      }
    } else if (regs_[kRegOutputs] & kLockBit[gun]) {
      regs_[kRegInputs] |= kLockFeedbackBit[gun];
    } else if (regs_[kRegOutputs] & kReleaseBit[gun]) {
      regs_[kRegInputs] &= static_cast<uint16_t>(~kLockFeedbackBit[gun]);
    }
  }
}

void At32Slave::on_readable() {
  read_all(port_.master(), received_);
  serve_frames();
}

void At32Slave::serve_frames() {
  while (received_.size() >= 8) {
    const uint8_t* f = received_.data();
    size_t size = 0;
    if (f[0] == kSlave && (f[1] == 3 || f[1] == 6)) {
      size = 8;
    } else if (f[0] == kSlave && f[1] == 16) {
      size = 9 + static_cast<size_t>(f[6]);
      if (received_.size() < size) return;  // the rest is on its way
    }
    if (size == 0 || !Modbus_CrcMatches(f, size - 2)) {
      received_.erase(received_.begin());
      continue;
    }
    requests_.add(f, size);

    uint16_t start = be16(f + 2);
    std::vector<uint8_t> answer{kSlave, f[1]};
    if (f[1] == 3) {
      uint16_t count = be16(f + 4);
      answer.push_back(0);
      for (uint16_t i = 0; i < count && start + i < kRegisters; ++i) put16(answer, regs_[start + i]);
      answer[2] = static_cast<uint8_t>(answer.size() - 3);
    } else if (f[1] == 6) {
      set_register(start, be16(f + 4));
      answer.insert(answer.end(), f + 2, f + 6);
    } else {
      uint16_t count = be16(f + 4);
      for (uint16_t i = 0; i < count && start + i < kRegisters; ++i) {
        set_register(start + i, be16(f + 7 + 2 * i));
      }
      answer.insert(answer.end(), f + 2, f + 6);
    }
    add_crc(answer);
    received_.erase(received_.begin(), received_.begin() + static_cast<long>(size));
    reply(std::move(answer));
  }
}

void At32Slave::reply(std::vector<uint8_t> frame) {
  switch (mode_) {
    case Mode::Silent:
      return;
    case Mode::Noise:
      // Line noise in front of a good answer.
      for (int i = 0; i < 3; ++i) frame.insert(frame.begin(), static_cast<uint8_t>(random_() | 0x80));
      break;
    case Mode::Garbage:
      for (auto& byte : frame) byte = static_cast<uint8_t>(random_());
      break;
    case Mode::Answer:
      break;
  }
  ssize_t written = write(port_.master(), frame.data(), frame.size());
  (void)written;
}

}  // namespace sim
