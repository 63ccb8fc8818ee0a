// The MIFARE card reader on "S2". It answers every request of the station:
// a key verify is acknowledged while a card lies in the field and the key
// is the card's (the factory key), else answered "no card"; a read of
// block 0 returns the card's block 0 (its UID, byte 15 the UID length), or
// "no card". It can be silenced, and keeps the requests it received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/control_server.h"
#include "sim/modbus_frames.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class CardReaderSim {
 public:
  CardReaderSim(PtyLink& port, SimLoop& loop, ControlServer& control);

  // Block 0 of a card with this UID (4 or 7 bytes).
  static std::vector<uint8_t> block_zero(const std::vector<uint8_t>& uid);
  // An answer frame: 20 00 status length data check 03.
  static std::vector<uint8_t> answer(uint8_t status, const std::vector<uint8_t>& data);

 private:
  void on_readable();
  void serve_frames();
  std::vector<uint8_t> answer_to(uint8_t command, const uint8_t* data, size_t length) const;
  std::string command(const CommandWords& words);

  PtyLink& port_;
  std::vector<uint8_t> received_;
  std::vector<uint8_t> uid_;  // empty: no card in the field
  bool silent_ = false;
  FrameLog requests_;
};

}  // namespace sim
