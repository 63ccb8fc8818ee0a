// The touch display on the "S1" pseudo-terminal. It checks and decodes
// every frame the station sends into the page it shows and the variables
// written (at their VPs as they travel on the wire), answers the page read
// and acknowledges writes unless told to stay silent, and sends key and
// text frames on command. It keeps the frames it received, with the time
// they arrived, for the tests. Its update loader (display_loader_sim.h)
// answers "display loader ..." through it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "sim/control_server.h"
#include "sim/display_loader_sim.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class DisplaySim {
 public:
  DisplaySim(PtyLink& port, SimLoop& loop, ControlServer& control, DisplayLoaderSim* loader = nullptr);

  // A variable as last written: a text (the bytes before the FF fill) or a word.
  struct Variable {
    bool isText = false;
    std::string text;
    uint16_t word = 0;
  };

  // One frame from the station: its body (command to last data byte).
  void handle_frame(const std::vector<uint8_t>& body);
  std::optional<uint16_t> page() const { return page_; }

 private:
  void on_readable();
  void send(const std::vector<uint8_t>& body);
  // Sends the frame in two writes, the second once the station has read
  // the first (so the two halves reach it in two reads).
  void send_split(const std::vector<uint8_t>& body);
  std::string control(const CommandWords& words);
  std::string show();
  std::string frames_text() const;
  uint16_t key_vp() const { return type_ == 3 ? 0x1000 : 0x0000; }

  struct Received {
    int64_t atMs;
    std::string hex;
  };

  PtyLink& port_;
  DisplayLoaderSim* loader_;
  UniqueFd slaveProbe_;  // our own descriptor on the line, to see what the station has read
  std::vector<uint8_t> pending_;
  bool answer_ = true;
  int type_ = 3;
  std::optional<uint16_t> page_;
  std::map<uint16_t, Variable> written_;  // since the last "display show"
  std::map<uint16_t, Variable> variables_;
  std::vector<int> simulatedKeys_;  // since the last "display show"
  std::deque<Received> frames_;
  uint32_t badFrames_ = 0;
};

}  // namespace sim
