// Bytes from the touch display, in reads of any size and at any pace,
// through the frame assembler and the key and text extraction. Every frame
// given back must be whole and checked.
#include <cstddef>
#include <cstdint>

#include "core/crc16.h"
#include "ui/display/display_frame.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void inspect(const DisplayFrame& frame) {
  check(frame.size() >= 6 && frame.size() <= kMaxFrameBytes);
  check(frame[0] == kFrameHead0 && frame[1] == kFrameHead1);
  check(frame.size() == static_cast<size_t>(frame[2]) + 3);
  if (frame[3] != kCmdVarWrite) {
    uint16_t crc = crc16_modbus(frame.data() + 3, frame.size() - 5);
    check(frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8));
  }
  for (uint16_t keyVp : {uint16_t{0x0000}, uint16_t{0x1000}}) (void)frame_key_value(frame, keyVp);
  if (auto input = frame_text_input(frame, 254)) check(input->text.size() <= 254);
}

}  // namespace

// Layout of the input: each step takes one control byte (its low 7 bits
// are the length of the next read, bit 7 a quiet pause before it) and then
// that many bytes of the read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameAssembler assembler;
  FrameAssembler::Clock::time_point now{};
  size_t pos = 0;
  while (pos < size) {
    uint8_t control = data[pos++];
    size_t length = control & 0x7F;
    if (length > size - pos) length = size - pos;
    now += std::chrono::milliseconds((control & 0x80) ? 150 : 5);
    assembler.push(data + pos, length, now);
    pos += length;
    while (auto frame = assembler.next(now)) inspect(*frame);
    check(assembler.buffered() <= FrameAssembler::kCapacity);
  }
  now += std::chrono::seconds(1);
  while (auto frame = assembler.next(now)) inspect(*frame);
  check(assembler.buffered() == 0);
  return 0;
}
