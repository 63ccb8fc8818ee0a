/*
 * Builds outgoing display frames from command bodies and splits received bytes into checked
 * frames. Most writers put together a body (command, big-endian VP, data), pass the VP through
 * display_wire_vp for the display type, and hand the body to frame_body. frame_body adds the
 * header, LEN and a low-byte-first CRC. On the receive side, FrameAssembler::push appends bytes to
 * a buffer whose consumed front is tracked by head_. next then finds a header, waits for the rest
 * of the frame until the line has been quiet for the gap, and steps one byte past each bad frame.
 * frame_key_value and frame_text_input read fields from the frames that next returns.
 */
#include "ui/display/display_frame.h"

#include <algorithm>
#include <cstdio>

#include "core/crc16.h"

namespace {

// These VPs pass through display_wire_vp unshifted on type 3; every other VP moves up by
// kType3VpShift.
constexpr uint16_t kSystemVps[] = {0x0080, 0x0082, 0x0084, 0x00D4, 0x0014};
constexpr size_t kMaxBody = 253;  // LEN 255 less the two CRC bytes

// Most significant byte first: 0x1003 gives 10 03.
void put16(std::vector<uint8_t>& body, uint16_t value) {
  body.push_back(static_cast<uint8_t>(value >> 8));
  body.push_back(static_cast<uint8_t>(value & 0xFF));
}

// An empty frame is frame_body's refusal, and it becomes an empty vector, so nothing is queued.
std::vector<DisplayFrame> one(DisplayFrame frame) {
  std::vector<DisplayFrame> frames;
  if (!frame.empty()) frames.push_back(std::move(frame));
  return frames;
}

uint16_t crc_of(const uint8_t* data, size_t length) { return crc16_modbus_table(data, length); }

}  // namespace

bool display_type_valid(uint8_t type) { return type >= 1 && type <= 3; }

// Example: type 3 with VP 0x0010 gives 0x1010, while VP 0x0084 stays 0x0084; types 1 and 2 get the
// VP back unchanged.
uint16_t display_wire_vp(uint8_t type, uint16_t vp) {
  if (type != 3) return vp;
  for (uint16_t system : kSystemVps) {
    if (vp == system) return vp;
  }
  return static_cast<uint16_t>(vp + kType3VpShift);
}

DisplayFrame frame_body(const std::vector<uint8_t>& body) {
  if (body.empty() || body.size() > kMaxBody) return {};
  DisplayFrame frame;
  frame.reserve(body.size() + 5);
  frame.push_back(kFrameHead0);
  frame.push_back(kFrameHead1);
  // LEN counts the body and the CRC. The body 83 00 14 01 gives LEN 6 and the nine bytes 5A A5 06
  // 83 00 14 01 CRClo CRChi.
  frame.push_back(static_cast<uint8_t>(body.size() + 2));
  frame.insert(frame.end(), body.begin(), body.end());
  // The CRC covers only the body and goes out low byte first; next reads it back in the same
  // order.
  uint16_t crc = crc_of(body.data(), body.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

std::vector<DisplayFrame> page_read_frames(uint8_t type) {
  if (type == 1) return one(frame_body({kCmdRegisterRead, 0x03, 0x02}));
  if (type == 2 || type == 3) return one(frame_body({kCmdVarRead, 0x00, 0x14, 0x01}));
  return {};
}

std::vector<DisplayFrame> page_switch_frames(uint8_t type, uint16_t page) {
  std::vector<uint8_t> body;
  if (type == 1) {
    body = {kCmdRegisterWrite, 0x03};
  } else if (type == 2 || type == 3) {
    body = {kCmdVarWrite, 0x00, 0x84, 0x5A, 0x01};
  } else {
    return {};
  }
  put16(body, page);
  return one(frame_body(body));
}

std::vector<DisplayFrame> simulate_key_frames(uint8_t type, uint8_t key) {
  if (!display_type_valid(type)) return {};
  std::vector<DisplayFrame> frames;
  // Type 1 gets three frames, type 2 two, and type 3 only the last one.
  if (type == 1) frames.push_back(frame_body({kCmdRegisterWrite, 0x4F, key}));
  if (type <= 2) frames.push_back(frame_body({kCmdVarWrite, 0x00, 0x03, key}));
  frames.push_back(
      frame_body({kCmdVarWrite, 0x00, 0xD4, 0x5A, 0xA5, 0x00, 0x04, 0xFF, key, 0x00, 0x01}));
  return frames;
}

std::vector<DisplayFrame> backlight_frames() {
  return {frame_body({kCmdVarWrite, 0x00, 0x80, 0x5A, 0x00, 0x00, 0x3C}),
          frame_body({kCmdVarWrite, 0x00, 0x82, 0x64, 0x00, 0x17, 0x60})};
}

std::vector<DisplayFrame> text_frames(uint8_t type, uint16_t vp, std::string_view text) {
  if (!display_type_valid(type)) return {};
  // With the 248 cap, an even text gives 1 + 2 + 248 + 2 = 253 body bytes and an odd 247 gives 1 +
  // 2 + 247 + 3 = 253, so frame_body never refuses a text.
  size_t length = std::min(text.size(), kMaxTextBytes);
  std::vector<uint8_t> body{kCmdVarWrite};
  body.reserve(length + 6);
  put16(body, display_wire_vp(type, vp));
  body.insert(body.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  body.push_back(0xFF);
  body.push_back(0xFF);
  // The third FF keeps the data a whole number of words: "hello" is followed by FF FF FF, giving 8
  // bytes.
  if (length % 2 != 0) body.push_back(0xFF);
  return one(frame_body(body));
}

std::vector<DisplayFrame> word_frames(uint8_t type, uint16_t vp, uint16_t word) {
  if (!display_type_valid(type)) return {};
  std::vector<uint8_t> body{kCmdVarWrite};
  put16(body, display_wire_vp(type, vp));
  put16(body, word);
  return one(frame_body(body));
}

std::string fixed_point_text(uint32_t value, uint8_t decimals) {
  // 10^9 still fits in uint32_t, so the scale loop cannot overflow.
  if (decimals > 9) decimals = 9;
  char text[24];
  if (decimals == 0) {
    std::snprintf(text, sizeof text, "%u", value);
    return text;
  }
  uint32_t scale = 1;
  for (uint8_t i = 0; i < decimals; ++i) scale *= 10;
  // The remainder is zero-padded to the digit count: 5 with 3 decimals gives "0.005", and 12345
  // with 2 gives "123.45".
  std::snprintf(text, sizeof text, "%u.%0*u", value / scale, static_cast<int>(decimals),
                value % scale);
  return text;
}

std::optional<uint16_t> frame_key_value(const DisplayFrame& frame, uint16_t keyVp) {
  // The VP is read from bytes 4-5 and the value from bytes 7-8; byte 6 is skipped.
  if (frame.size() < 9) return std::nullopt;
  uint16_t vp = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
  if (vp != keyVp) return std::nullopt;
  return static_cast<uint16_t>(frame[7] << 8 | frame[8]);
}

std::optional<TextInput> frame_text_input(const DisplayFrame& frame, size_t maxBytes) {
  if (frame.size() < 7) return std::nullopt;
  // Byte 6 times two counts data bytes from offset 7. It is used only when nonzero and the frame
  // holds that many bytes; otherwise the scan runs from byte 6 to the end, CRC bytes included.
  size_t words = static_cast<size_t>(frame[6]) * 2;
  size_t first = 6;
  size_t count = frame.size() - 6;
  if (words != 0 && frame.size() >= 7 + words) {
    first = 7;
    count = words;
  }
  // Example: byte 6 = 3 and data 41 42 FF FF 00 00 give a pair at i = 2, so the text is "AB".
  for (size_t i = 0; i + 1 < count; ++i) {
    if (frame[first + i] == 0xFF && frame[first + i + 1] == 0xFF) {
      TextInput input;
      input.vp = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
      auto begin = frame.begin() + static_cast<std::ptrdiff_t>(first);
      input.text.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(i, maxBytes)));
      return input;
    }
  }
  return std::nullopt;
}

void FrameAssembler::push(const uint8_t* data, size_t length, Clock::time_point now) {
  if (data == nullptr || length == 0) return;
  // An oversized read keeps only its newest kCapacity bytes, and the oldest held bytes then make
  // room.
  if (length > kCapacity) {
    data += length - kCapacity;
    length = kCapacity;
  }
  if (buffered() + length > kCapacity) drop_front(buffered() + length - kCapacity);
  // Bytes already taken are let go before new ones are added.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  buffer_.insert(buffer_.end(), data, data + length);
  // Only a push that carries bytes moves lastByte_, so an empty read does not restart the quiet
  // gap.
  lastByte_ = now;
}

void FrameAssembler::drop_front(size_t count) {
  // The count is clamped to what is held; once everything is consumed, the buffer empties and
  // head_ returns to 0.
  head_ += std::min(count, buffered());
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
}

std::optional<DisplayFrame> FrameAssembler::next(Clock::time_point now) {
  // Quiet is judged once per call, and a partial frame is dropped only while it holds.
  const bool quiet = now - lastByte_ >= gap_;
  while (buffered() > 0) {
    const uint8_t* bytes = buffer_.data() + head_;
    const size_t held = buffered();
    size_t start = 0;
    while (start + 1 < held && !(bytes[start] == kFrameHead0 && bytes[start + 1] == kFrameHead1)) {
      ++start;
    }
    if (start + 1 >= held) {
      // No header: keep a last 0x5A, which may begin one.
      bool keepLast = bytes[held - 1] == kFrameHead0;
      size_t dropped = held - (keepLast ? 1 : 0);
      if (dropped > 0) {
        drop_front(dropped);
        report({FrameFault::Kind::NoHeader, 0, 0, dropped, 0});
      }
      // After the gap, a trailing 0x5A can no longer be completed, so it goes without a report.
      if (keepLast && quiet) drop_front(1);
      return std::nullopt;
    }
    if (start > 0) {
      // Noise before the header goes without a report, and the loop restarts with the header at
      // the front.
      drop_front(start);
      continue;
    }
    if (held < 3) {
      if (!quiet) return std::nullopt;
      report({FrameFault::Kind::Length, 0, 0, held, 0});
      drop_front(1);
      continue;
    }
    size_t len = bytes[2];
    size_t total = len + 3;
    // LEN 06 gives total 9; a LEN below 3 cannot hold a command and a CRC.
    if (len < kMinFrameLen) {
      report({FrameFault::Kind::Length, 0, 0, held, total});
      drop_front(1);
      continue;
    }
    if (held < total) {
      if (!quiet) return std::nullopt;
      report({FrameFault::Kind::Length, 0, 0, held, total});
      drop_front(1);
      continue;
    }
    if (bytes[3] != kCmdVarWrite) {
      // The CRC is taken over LEN - 2 bytes from the command on, and compared with the received
      // bytes at total-2 (low) and total-1 (high).
      uint16_t calculated = crc_of(bytes + 3, len - 2);
      uint16_t received = static_cast<uint16_t>(bytes[total - 2] | bytes[total - 1] << 8);
      if (calculated != received) {
        report({FrameFault::Kind::Crc, calculated, received, held, total});
        // Dropping one byte instead of the whole frame lets a good frame that starts inside the
        // rejected span still be found.
        drop_front(1);
        continue;
      }
    }
    // The frame keeps its header, LEN and CRC, so readers index it from byte 0.
    DisplayFrame frame(bytes, bytes + total);
    drop_front(total);
    return frame;
  }
  return std::nullopt;
}
