// Pieces the simulated serial devices share: big-endian fields, the CRC,
// reading what the station sent, and the log of requests a device received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim {

uint16_t be16(const uint8_t* p);
void put16(std::vector<uint8_t>& frame, uint16_t value);
// Appends CRC-16/MODBUS of the frame, low byte first.
void add_crc(std::vector<uint8_t>& frame);
// Appends everything waiting on a non-blocking descriptor.
void read_all(int fd, std::vector<uint8_t>& into);
// Hex digit pairs (either case) to bytes; false for an odd length or a
// character that is no hex digit.
bool parse_hex(const std::string& text, std::vector<uint8_t>& out);
// The simulator's monotonic clock in milliseconds.
int64_t now_ms();

// The last requests a device received, each with the time it arrived.
class FrameLog {
 public:
  explicit FrameLog(size_t kept) : kept_(kept) {}
  void add(const uint8_t* frame, size_t length);
  void clear() { frames_.clear(); }
  // "MS:HEX MS:HEX ...", oldest first; "" when empty.
  std::string text() const;

 private:
  struct Entry {
    int64_t atMs;
    std::string hex;
  };
  size_t kept_;
  std::deque<Entry> frames_;
};

}  // namespace sim
