/*
 * Serves the two simulated meters over the pseudo-terminal. on_readable gathers bytes, and
 * serve_frames picks out valid 8-byte read requests, logs them and schedules a delayed answer
 * built from pair_value. A meter's energy and draw change only in update, which runs on board
 * changes, on answered requests, on show and around settings changes, so each integration step
 * covers exactly the time between two calls. The "meter" command reads the request log, or sets or
 * shows one meter.
 */
#include "sim/meter_sim.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "board/modbus_rtu.h"
#include "sim/sim_commands.h"

namespace sim {
namespace {

constexpr size_t kKeptRequests = 400;
constexpr uint8_t kFirstSlave = 1;
constexpr uint8_t kLastSlave = 2;
constexpr size_t kRequestSize = 8;
constexpr uint16_t kMaxReadCount = 125;
constexpr uint16_t kEnergyActiveImport = 0x4000;
constexpr uint32_t kPowerFactor = 1000;   // x 1000
constexpr uint32_t kFrequency = 50000;    // 0.001 Hz
constexpr double kMaxSettableAmps = 80.0;
// A meter answers once the request has crossed the 9600 baud line (8 bytes
// of 10 bits) and its own turnaround has passed: the station's turns take
// as long as on the board, not as fast as a pseudo-terminal allows.
constexpr int kAnswerDelayMs = 8 + 50;

const char* const kUsage =
    "error: usage meter GUN max AMPS | phases 1|3 | silent|answer | energy WH | show"
    " | meter frames [clear]";

bool parse_amps(const std::string& word, double& out) {
  char* end = nullptr;
  double value = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0' || !std::isfinite(value) || value < 0 ||
      value > kMaxSettableAmps) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

MeterSim::MeterSim(PtyLink& port, SimLoop& loop, ControlServer& control, BoardView& board)
    : port_(port), loop_(loop), board_(board), requests_(kKeptRequests) {
  loop.watch(port_.master(), [this] { on_readable(); });
  board.on_change([this] {
    update(0);
    update(1);
  });
  control.add("meter", [this](const CommandWords& w) { return command(w); });
}

void MeterSim::update(int gun) {
  Meter& m = meters_[gun];
  auto now = std::chrono::steady_clock::now();
  // Energy is integrated with the draw that held since the last update, before the draw is taken
  // again; swapping the steps would credit the past interval with the new current. For example, 16
  // A on 3 phases for half an hour adds 16 x 3 x 230 x 0.5 = 5520 Wh.
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - m.updated).count();
  m.energyWh += m.amps * m.phases * kVolts * hours;
  m.updated = now;
  bool drawing = board_.contactor_closed(gun) && board_.pilot_volts(gun) == 6;
  // The offer derived from the duty in permille is capped by the meter's own maximum, so a 32 A
  // offer with maxAmps 16 reads 16 A.
  m.amps = drawing ? std::min(BoardView::offered_amps(board_.duty_permille(gun)), m.maxAmps) : 0.0;
}

uint32_t MeterSim::pair_value(int gun, uint16_t reg) const {
  const Meter& m = meters_[gun];
  auto milliamps = [&](int phase) {
    // Phases beyond the configured count read 0, so a one-phase meter shows current only on L1.
    return phase < m.phases ? static_cast<uint32_t>(std::lround(m.amps * 1000)) : 0u;
  };
  double watts = m.amps * m.phases * kVolts;
  switch (reg) {
    case 0x0000: return static_cast<uint32_t>(std::lround(watts * 10));  // 0.1 W
    case 0x0004:
    case 0x0006:
    case 0x0008: return static_cast<uint32_t>(std::lround(kVolts * 100));  // 0.01 V
    case 0x000A: return milliamps(0);
    case 0x000C: return milliamps(1);
    case 0x000E: return milliamps(2);
    case 0x0010: return kPowerFactor;
    case 0x0012: return kFrequency;
    case kEnergyActiveImport: return static_cast<uint32_t>(m.energyWh);
    default: return 0;  // export, reactive and unused registers
  }
}

void MeterSim::on_readable() {
  read_all(port_.master(), received_);
  serve_frames();
}

void MeterSim::serve_frames() {
  while (received_.size() >= kRequestSize) {
    const uint8_t* f = received_.data();
    // Resynchronises byte by byte: eight bytes that are not slave 1 or 2, function 3 and a
    // matching CRC over the first six bytes drop only their first byte, so a request behind noise
    // is still found.
    if (f[0] < kFirstSlave || f[0] > kLastSlave || f[1] != 3 || !Modbus_CrcMatches(f, kRequestSize - 2)) {
      received_.erase(received_.begin());
      continue;
    }
    // Logged before the silence check, so a silent meter's requests still show in "meter frames".
    requests_.add(f, kRequestSize);
    int gun = f[0] - kFirstSlave;
    uint16_t start = be16(f + 2);
    uint16_t count = std::min(be16(f + 4), kMaxReadCount);
    // Every field is taken from f before the erase below, because f points into received_ and the
    // erase invalidates it.
    std::vector<uint8_t> answer{f[0], 3, static_cast<uint8_t>(2 * count)};
    received_.erase(received_.begin(), received_.begin() + kRequestSize);
    if (meters_[gun].silent) continue;
    update(gun);
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t reg = static_cast<uint16_t>(start + i);
      // An odd register is the low word of the pair starting one below it: reading 0x000B returns
      // the low half of 0x000A's milliamps.
      uint32_t pair = pair_value(gun, static_cast<uint16_t>(reg & ~1u));
      put16(answer, static_cast<uint16_t>((reg & 1) ? pair & 0xFFFF : pair >> 16));
    }
    add_crc(answer);
    // One write: a gap inside an answer would end it for the station.
    loop_.after(kAnswerDelayMs, [this, answer = std::move(answer)] {
      ssize_t written = write(port_.master(), answer.data(), answer.size());
      (void)written;
    });
  }
}

std::string MeterSim::show(int gun) {
  update(gun);
  char text[96];
  std::snprintf(text, sizeof text, "energy=%u L1=%.2f L2=%.2f L3=%.2f", pair_value(gun, kEnergyActiveImport),
                pair_value(gun, 0x000A) / 1000.0, pair_value(gun, 0x000C) / 1000.0,
                pair_value(gun, 0x000E) / 1000.0);
  return text;
}

std::string MeterSim::command(const CommandWords& w) {
  if (w.size() >= 2 && w[1] == "frames") {
    if (w.size() == 2) return requests_.text();
    if (w.size() == 3 && w[2] == "clear") {
      requests_.clear();
      return "ok";
    }
    return kUsage;
  }
  int gun = 0;
  if (w.size() < 3 || !parse_int(w[1], 0, 1, gun)) return kUsage;
  Meter& m = meters_[gun];
  const std::string& verb = w[2];
  if (w.size() == 3) {
    if (verb == "show") return show(gun);
    if (verb != "silent" && verb != "answer") return kUsage;
    m.silent = verb == "silent";
    return "ok";
  }
  if (w.size() != 4) return kUsage;
  int number = 0;
  double amps = 0;
  // The first update banks energy at the old limit, and the second applies the new cap at once.
  if (verb == "max" && parse_amps(w[3], amps)) {
    update(gun);
    m.maxAmps = amps;
    update(gun);
    return "ok";
  }
  if (verb == "phases" && (w[3] == "1" || w[3] == "3")) {
    update(gun);
    m.phases = w[3] == "1" ? 1 : 3;
    return "ok";
  }
  // The update before the assignment resets the integration start, so time already elapsed is not
  // added on top of the new value.
  if (verb == "energy" && parse_int(w[3], 0, 2000000000, number)) {
    update(gun);
    m.energyWh = number;
    return "ok";
  }
  return kUsage;
}

}  // namespace sim
