// The touch display's frames, both ways:
//   5A A5 LEN cmd address data CRClo CRChi
// LEN counts the bytes after itself (command to CRC); the CRC-16/MODBUS
// covers the command to the last data byte. Multi-byte values go most
// significant byte first.
//
// This file only builds and takes apart frames; it owns no port and no
// thread. The three display types differ in the command forms below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint8_t kFrameHead0 = 0x5A;
inline constexpr uint8_t kFrameHead1 = 0xA5;
inline constexpr uint8_t kCmdRegisterWrite = 0x80;  // type 1 only
inline constexpr uint8_t kCmdRegisterRead = 0x81;   // type 1 only
inline constexpr uint8_t kCmdVarWrite = 0x82;
inline constexpr uint8_t kCmdVarRead = 0x83;
// Smallest LEN: a command byte and the two CRC bytes.
inline constexpr size_t kMinFrameLen = 3;
// Largest frame: LEN 255 and the three bytes before it.
inline constexpr size_t kMaxFrameBytes = 258;
// A text write holds at most this many text bytes (LEN is one byte).
inline constexpr size_t kMaxTextBytes = 248;
// User variables are shifted by this on display type 3.
inline constexpr uint16_t kType3VpShift = 0x1000;
// Key values arrive at this VP (types 1 and 2; type 3 adds the shift).
inline constexpr uint16_t kKeyVp = 0x0000;

using DisplayFrame = std::vector<uint8_t>;

// A display type the station knows: 1, 2 or 3.
bool display_type_valid(uint8_t type);

// The VP as sent to a display of this type: user variables move up by
// 0x1000 on type 3; the system VPs 0x0080, 0x0082, 0x0084, 0x00D4 and
// 0x0014 never move.
uint16_t display_wire_vp(uint8_t type, uint16_t vp);

// Header, LEN, the body (command to last data byte, at most 253 bytes) and
// the CRC. An empty or too long body gives an empty frame.
DisplayFrame frame_body(const std::vector<uint8_t>& body);

// The command forms. An unknown display type gives no frame.
std::vector<DisplayFrame> page_read_frames(uint8_t type);
std::vector<DisplayFrame> page_switch_frames(uint8_t type, uint16_t page);
std::vector<DisplayFrame> simulate_key_frames(uint8_t type, uint8_t key);
// Every type: the two backlight frames.
std::vector<DisplayFrame> backlight_frames();
// The text's bytes, cut to kMaxTextBytes, then FF FF (even count) or
// FF FF FF (odd count).
std::vector<DisplayFrame> text_frames(uint8_t type, uint16_t vp, std::string_view text);
std::vector<DisplayFrame> word_frames(uint8_t type, uint16_t vp, uint16_t word);

// value / 10^decimals with exactly `decimals` digits after the point (no
// point for 0), at most 19 characters; decimals above 9 count as 9.
std::string fixed_point_text(uint32_t value, uint8_t decimals);

// What one received frame carries. Frames are whole and checked.
// The key value of a frame whose VP (bytes 4-5) is `keyVp`, else nothing.
std::optional<uint16_t> frame_key_value(const DisplayFrame& frame, uint16_t keyVp);

struct TextInput {
  uint16_t vp = 0;
  std::string text;  // the bytes before the first FF FF pair
};
// A text input: the data bytes (the word count of byte 6 tells how many,
// else everything from byte 6) up to the first FF FF pair, at most
// `maxBytes` of them. Nothing when there is no such pair.
std::optional<TextInput> frame_text_input(const DisplayFrame& frame, size_t maxBytes);

// Takes frames out of the bytes received from the display, across reads.
// A frame cut by the end of a read waits for its rest; a partial frame is
// dropped only once the line has been quiet for `gap`. Noise before a
// header is skipped; a frame that fails its check is dropped and the
// search goes on from the byte after its header, so a good frame behind a
// bad one is still found. A write acknowledgement (command 0x82) is taken
// without a CRC check.
struct FrameFault {
  enum class Kind { NoHeader, Length, Crc };
  Kind kind = Kind::NoHeader;
  uint16_t calculatedCrc = 0;  // 0 unless a CRC was compared
  uint16_t receivedCrc = 0;
  size_t received = 0;     // bytes held when the frame was judged
  size_t frameLength = 0;  // LEN + 3 of the frame judged
};

class FrameAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  using FaultSink = void (*)(const FrameFault& fault);
  static constexpr auto kDefaultGap = std::chrono::milliseconds(100);
  // Bytes held at most; beyond it the oldest are dropped.
  static constexpr size_t kCapacity = 4 * kMaxFrameBytes;

  // `onFault` hears of each dropped stretch of bytes (may be nullptr).
  explicit FrameAssembler(FaultSink onFault = nullptr, Clock::duration gap = kDefaultGap)
      : gap_(gap), onFault_(onFault) {}

  // Appends bytes received at `now`.
  void push(const uint8_t* data, size_t length, Clock::time_point now);
  // The next whole, checked frame, or nothing. Call it until it gives
  // nothing; with `now` past the gap a waiting partial frame is dropped.
  std::optional<DisplayFrame> next(Clock::time_point now);

  size_t buffered() const { return buffer_.size() - head_; }

 private:
  void drop_front(size_t count);
  void report(const FrameFault& fault) const {
    if (onFault_ != nullptr) onFault_(fault);
  }

  Clock::duration gap_;
  FaultSink onFault_;
  std::vector<uint8_t> buffer_;
  size_t head_ = 0;  // bytes at the front already taken or dropped
  Clock::time_point lastByte_{};
};
