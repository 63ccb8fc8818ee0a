/*
 * Small helpers shared by the simulated serial devices, plus FrameLog, a bounded log keeping the
 * newest kept_ frames as timestamped upper-case hex.
 */
#include "sim/modbus_frames.h"

#include <chrono>
#include <utility>
#include <unistd.h>

#include "core/crc16.h"
#include "core/hex_text.h"

namespace sim {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<uint8_t>& frame, uint16_t value) {
  frame.push_back(static_cast<uint8_t>(value >> 8));
  frame.push_back(static_cast<uint8_t>(value & 0xFF));
}

void add_crc(std::vector<uint8_t>& frame) {
  // The CRC covers every byte already in the frame, so it must be appended last.
  uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Loops until read returns 0 or -1; on the non-blocking descriptor the loop ends with EAGAIN once
// nothing is waiting, rather than waiting for more.
void read_all(int fd, std::vector<uint8_t>& into) {
  uint8_t buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into.insert(into.end(), buffer, buffer + n);
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  // Builds into a local vector and assigns only at the end, so out is left untouched on any
  // failure.
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  out = std::move(bytes);
  return true;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FrameLog::add(const uint8_t* frame, size_t length) {
  frames_.push_back({now_ms(), hex_upper(frame, length)});
  // Drops the oldest entry once the count exceeds kept_, so at most kept_ frames remain.
  if (frames_.size() > kept_) frames_.pop_front();
}

std::string FrameLog::text() const {
  std::string text;
  for (const auto& entry : frames_) {
    if (!text.empty()) text += ' ';
    text += std::to_string(entry.atMs) + ":" + entry.hex;
  }
  return text;
}

}  // namespace sim
