// The touch display's update loader on the "S8" pseudo-terminal. It takes
// an image packet by packet (AA 55, packet index and last packet index as
// big-endian u32, 1 to 1024 data bytes, CRC-16/MODBUS low byte first) and
// answers each with ACK (0x06), or with NAK (0x15) for a packet it cannot
// take (a bad CRC, a packet out of order, bytes that make no packet).
// Packet 0 starts a new image; a packet sent again because its answer was
// lost is answered again and kept once.
//
//   display loader answer   takes the image (as at start)
//   display loader silent   stops answering midway: answers the first half
//                           of an image's packets, then nothing
//   display loader refuse   refuses every packet
//   display loader show     mode=M bytes=N packets=N last=N crc=XXXX
//                           complete=0|1 bad=N wire=N (bytes: the image
//                           bytes taken; crc: CRC-16/MODBUS of them, the
//                           image's check; wire: every byte received)
//   display loader images   N:XXXX ... of each image sent since start, in
//                           order, whether answered or not (the last 16):
//                           its bytes received (a packet sent again after
//                           no answer, with no mode set between, counted
//                           once) and their CRC-16/MODBUS; "none"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/control_server.h"
#include "sim/pty_link.h"
#include "sim/sim_loop.h"

namespace sim {

class DisplayLoaderSim {
 public:
  enum class Mode { Answer, Silent, Refuse };

  DisplayLoaderSim(PtyLink& port, SimLoop& loop);

  // "display loader ..." (the words include "display").
  std::string command(const CommandWords& words);

 private:
  void on_readable();
  // Takes every whole packet waiting.
  void take_packets();
  void on_packet(const std::vector<uint8_t>& packet);
  // Bytes that made no packet once the line went quiet.
  void on_quiet(uint64_t generation);
  void reply(uint8_t byte);
  // Notes the packet in the images sent, answered or not.
  void note_sent(const std::vector<uint8_t>& packet, uint32_t index);
  std::string show() const;
  std::string images() const;

  PtyLink& port_;
  SimLoop& loop_;
  Mode mode_ = Mode::Answer;
  std::vector<uint8_t> pending_;
  uint64_t generation_ = 0;  // counts reads, so a quiet check knows it is stale
  std::vector<uint8_t> image_;
  std::vector<uint8_t> lastTaken_;  // the last packet taken, to know it when it comes again
  uint32_t last_ = 0;  // last packet index of the image being taken
  uint32_t next_ = 0;  // index of the packet expected next
  uint32_t packets_ = 0;
  bool complete_ = false;
  uint32_t bad_ = 0;
  uint64_t wire_ = 0;
  std::vector<std::vector<uint8_t>> sent_;  // the images sent, oldest first
  std::vector<uint8_t> lastSent_;
  bool lastAnswered_ = false;
  uint32_t sentNext_ = 0;  // index of the packet the newest image expects next
};

}  // namespace sim
