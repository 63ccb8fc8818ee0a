// The PLC boards, one per gun: gun 0 on "S9", gun 1 on "S7". A board speaks
// only when spoken to. Answering (as at each start), it answers a
// set/query (1) with its answer (2), a status (301) with its work data
// (302, communication state 0, so a start is allowed), a command (303) with
// its acknowledgement (304); a time (305) sets its clock, after which its
// work data says so and the station sends no more. Silent, it answers
// nothing; garbage, it answers each with three noise bytes and the answer
// under a broken CRC. It counts the bytes it received and keeps the frames.
//
//   plc GUN answer|silent|garbage   how the board answers
//   plc GUN show                    bytes=N frames=N bad=N, then MS:HEX per frame
//   plc GUN clear                   forgets the counts and frames
//   plc GUN raw HEX                 writes the bytes as they are
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/plc_frame.h"
#include "sim/control_server.h"
#include "sim/modbus_frames.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class PlcBoardSim {
 public:
  enum class Mode { Answer, Silent, Garbage };

  PlcBoardSim(uint8_t gun, PtyLink& port, SimLoop& loop);

  std::string command(const CommandWords& words);

 private:
  void on_readable();
  void on_frame(const PlcFrame& frame);
  void reply(uint16_t id, const std::vector<uint8_t>& payload);
  std::string show() const;

  uint8_t gun_;
  PtyLink& port_;
  Mode mode_ = Mode::Answer;
  PlcRing ring_;
  PlcParseCounts counts_;
  uint64_t bytes_ = 0;
  bool hasTime_ = false;
  uint8_t sequence_ = 0;
  FrameLog frames_;
};

// Both boards behind the "plc" command.
class PlcBoards {
 public:
  PlcBoards(PtyLink& s9, PtyLink& s7, SimLoop& loop, ControlServer& control);

 private:
  std::array<std::unique_ptr<PlcBoardSim>, 2> boards_;
};

}  // namespace sim
