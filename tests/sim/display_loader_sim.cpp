/*
 * Simulates an image loader on a pseudo-terminal. on_readable appends new bytes to pending_ and
 * counts them as wire traffic; take_packets then cuts out whole packets. Each packet is checked,
 * recorded by note_sent in the per-image history and, depending on the mode, kept in image_ and
 * answered with a single ACK or NAK byte. A timer armed after each read discards bytes that still
 * form no packet after 50 ms of quiet. The mode, the image and the counters are reported through
 * command.
 */
#include "sim/display_loader_sim.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/crc16.h"
#include "sim/modbus_frames.h"

namespace sim {
namespace {

constexpr const char* kUsage = "error: usage display loader answer|silent|refuse|show|images";
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr size_t kHeader = 10;  // AA 55, two indexes
constexpr size_t kChunk = 1024;
// The 10-byte header, 1024 data bytes and a 2-byte CRC make 1036 bytes.
constexpr size_t kLongest = kHeader + kChunk + 2;
constexpr uint32_t kMostPackets = 65536;
constexpr int kQuietMs = 50;
constexpr size_t kImagesKept = 16;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool crc_holds(const uint8_t* bytes, size_t length) {
  uint16_t crc = crc16_modbus(bytes, length - 2);
  return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

const char* mode_name(DisplayLoaderSim::Mode mode) {
  switch (mode) {
    case DisplayLoaderSim::Mode::Answer: return "answer";
    case DisplayLoaderSim::Mode::Silent: return "silent";
    case DisplayLoaderSim::Mode::Refuse: return "refuse";
  }
  return "?";
}

}  // namespace

DisplayLoaderSim::DisplayLoaderSim(PtyLink& port, SimLoop& loop) : port_(port), loop_(loop) {
  loop.watch(port_.master(), [this] { on_readable(); });
}

void DisplayLoaderSim::on_readable() {
  size_t before = pending_.size();
  read_all(port_.master(), pending_);
  wire_ += pending_.size() - before;
  // Each read increases the generation, so a quiet timer armed by an older read sees a newer value
  // and does nothing.
  uint64_t generation = ++generation_;
  take_packets();
  if (!pending_.empty()) loop_.after(kQuietMs, [this, generation] { on_quiet(generation); });
}

void DisplayLoaderSim::take_packets() {
  while (!pending_.empty()) {
    // Skips to the first AA 55 pair. The bytes before it are dropped and count as one bad event
    // per skip.
    auto start = std::find_if(pending_.begin(), pending_.end() - 1,
                              [&](const uint8_t& b) { return b == 0xAA && (&b)[1] == 0x55; });
    if (start != pending_.begin()) {
      ++bad_;
      pending_.erase(pending_.begin(), start);
    }
    if (pending_.size() < kHeader) return;
    uint32_t index = be32(&pending_[2]);
    uint32_t last = be32(&pending_[6]);
    // An index past the last, or an image of more than 65536 packets, leaves no point to
    // resynchronise from. Everything waiting is dropped and NAKed.
    if (index > last || last >= kMostPackets) {
      ++bad_;
      pending_.clear();
      reply(kNak);
      return;
    }
    size_t whole = 0;
    // Every packet but the last is full length, so its size is known from the header. Example:
    // index 3 of last 9 needs 1036 bytes.
    if (index < last) {
      whole = kLongest;
      if (pending_.size() < whole) return;
    } else {
      // The last packet's length is not sent: the station sends nothing
      // more before the answer, so it is every byte waiting once its CRC holds.
      if (pending_.size() < kHeader + 3 || pending_.size() > kLongest || !crc_holds(pending_.data(), pending_.size())) {
        return;
      }
      whole = pending_.size();
    }
    std::vector<uint8_t> packet(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    on_packet(packet);
  }
}

void DisplayLoaderSim::on_packet(const std::vector<uint8_t>& packet) {
  uint32_t index = be32(&packet[2]);
  uint32_t last = be32(&packet[6]);
  if (!crc_holds(packet.data(), packet.size())) {
    ++bad_;
    return reply(kNak);
  }
  note_sent(packet, index);
  // With last 9, indexes 0-4 are answered. From index 5 on, nothing is sent back and nothing is
  // kept.
  if (mode_ == Mode::Silent && index >= (last + 1) / 2) return;  // stopped answering
  // An exact repeat of the packet just taken is ACKed again without adding its data, except in
  // refuse mode.
  if (packet == lastTaken_ && mode_ != Mode::Refuse) return reply(kAck);  // sent again: kept once
  // Packet 0 resets the image being taken even in refuse mode, so refusing leaves an empty image.
  if (index == 0) {
    image_.clear();
    lastTaken_.clear();
    last_ = last;
    next_ = 0;
    packets_ = 0;
    complete_ = false;
  }
  if (mode_ == Mode::Refuse) return reply(kNak);  // nothing of the image is kept
  // A packet out of sequence, or one whose last index differs from the image already started, is
  // NAKed and leaves the taken image unchanged.
  if (index != next_ || last != last_) {
    ++bad_;
    return reply(kNak);
  }
  image_.insert(image_.end(), packet.begin() + kHeader, packet.end() - 2);
  lastTaken_ = packet;
  ++next_;
  ++packets_;
  complete_ = index == last;
  reply(kAck);
}

void DisplayLoaderSim::on_quiet(uint64_t generation) {
  if (generation != generation_ || pending_.empty()) return;
  ++bad_;
  pending_.clear();
  if (mode_ != Mode::Silent) reply(kNak);
}

void DisplayLoaderSim::reply(uint8_t byte) {
  lastAnswered_ = true;
  ssize_t written = write(port_.master(), &byte, 1);
  (void)written;
}

void DisplayLoaderSim::note_sent(const std::vector<uint8_t>& packet, uint32_t index) {
  // reply() sets lastAnswered_, so only a packet identical to one that got no reply counts as a
  // retry; a retry changes nothing in the history.
  const bool again = packet == lastSent_ && !lastAnswered_;  // its answer never came
  lastSent_ = packet;
  lastAnswered_ = false;
  if (again) return;
  if (index == 0) {
    if (sent_.size() == kImagesKept) sent_.erase(sent_.begin());
    sent_.emplace_back();
    sentNext_ = 0;
  }
  // Data is appended only in sequence, so a packet that does not match sentNext_ adds nothing to
  // the recorded image.
  if (sent_.empty() || index != sentNext_) return;
  sent_.back().insert(sent_.back().end(), packet.begin() + kHeader, packet.end() - 2);
  ++sentNext_;
}

std::string DisplayLoaderSim::images() const {
  std::string out;
  for (const std::vector<uint8_t>& image : sent_) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X", crc16_modbus(image.data(), image.size()));
    out += (out.empty() ? "" : " ") + std::to_string(image.size()) + ":" + crc;
  }
  return out.empty() ? "none" : out;
}

std::string DisplayLoaderSim::show() const {
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", crc16_modbus(image_.data(), image_.size()));
  return std::string("mode=") + mode_name(mode_) + " bytes=" + std::to_string(image_.size()) +
         " packets=" + std::to_string(packets_) + " last=" + std::to_string(last_) + " crc=" + crc +
         " complete=" + (complete_ ? "1" : "0") + " bad=" + std::to_string(bad_) + " wire=" + std::to_string(wire_);
}

std::string DisplayLoaderSim::command(const CommandWords& w) {
  if (w.size() != 3) return kUsage;
  if (w[2] == "show") return show();
  if (w[2] == "images") return images();
  if (w[2] == "answer") mode_ = Mode::Answer;
  else if (w[2] == "silent") mode_ = Mode::Silent;
  else if (w[2] == "refuse") mode_ = Mode::Refuse;
  else return kUsage;
  // Clearing lastSent_ makes the next packet count as newly sent, even if it repeats the last one.
  lastSent_.clear();  // what comes next is sent anew, not again
  return "ok";
}

}  // namespace sim
