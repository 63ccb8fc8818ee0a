// Frames of the PLC board link ("S9" gun 0, "S7" gun 1, 115200 8N1), the
// per-gun receive ring, the table of received messages and the BCD time.
//
// A frame, every multi-byte field little-endian:
//   55 AA | total length u16 (payload + 10, at most 1536) | 11 | sequence |
//   message id u16 | payload | CRC-16/MODBUS of id and payload, u16
// Every frame is bounded by the ring (1536 bytes) and checked (header,
// length, the 0x11 byte, the CRC) before anything reads its payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

inline constexpr size_t kPlcRingSize = 1536;
inline constexpr size_t kPlcFrameMax = 1536;
inline constexpr size_t kPlcFrameOverhead = 10;  // header 8, CRC 2
inline constexpr size_t kPlcPayloadMax = kPlcFrameMax - kPlcFrameOverhead;
inline constexpr size_t kPlcParseMin = 8;  // the ring is parsed while it holds a header
inline constexpr uint8_t kPlcFrameMark = 0x11;

// Message ids.
inline constexpr uint16_t kPlcMsgSetQuery = 1;     // to the board: set/query
inline constexpr uint16_t kPlcMsgSetAnswer = 2;    // from the board: answer to 1
inline constexpr uint16_t kPlcMsgStatus = 301;     // to the board: status block
inline constexpr uint16_t kPlcMsgWorkData = 302;   // from the board: work data
inline constexpr uint16_t kPlcMsgCommand = 303;    // to the board: power on/off
inline constexpr uint16_t kPlcMsgCommandAck = 304; // from the board: acknowledges 303
inline constexpr uint16_t kPlcMsgTime = 305;       // to the board: the time
inline constexpr uint16_t kPlcMsgInfo = 306;       // from the board: information block

// Payload sizes.
inline constexpr size_t kPlcSetAnswerMin = 20;
inline constexpr size_t kPlcStatusSize = 28;
inline constexpr size_t kPlcWorkDataSize = 44;
inline constexpr size_t kPlcCommandSize = 52;
inline constexpr size_t kPlcCommandAckSize = 9;
inline constexpr size_t kPlcTimeSize = 9;
inline constexpr size_t kPlcInfoSize = 63;
inline constexpr size_t kPlcBcdTimeSize = 8;

// The messages taken from a board, by id: a payload of another size (less
// than `size` for `atLeast`) is ignored.
struct PlcRxRule {
  uint16_t id;
  uint16_t size;
  bool atLeast;
};
inline constexpr PlcRxRule PlcRxTable[] = {
    {kPlcMsgSetAnswer, kPlcSetAnswerMin, true},
    {kPlcMsgWorkData, kPlcWorkDataSize, false},
    {kPlcMsgCommandAck, kPlcCommandAckSize, false},
    {kPlcMsgInfo, kPlcInfoSize, false},
};

// The gun number (1 or 2) a received message names, or 0 when the message
// is one to ignore: an id not in PlcRxTable, a payload of the wrong size,
// or a gun number other than 1 and 2 (the first u32 of message 2, the
// first byte of the others).
uint8_t PLC_CheckMessage(uint16_t id, const uint8_t* payload, size_t length);

// A frame that passed every check; the payload points into a buffer that
// lives until the handler returns.
struct PlcFrame {
  uint8_t sequence = 0;
  uint16_t id = 0;
  const uint8_t* payload = nullptr;
  size_t length = 0;
};

// The frame of a message, or nothing (empty) for a payload over
// kPlcPayloadMax bytes or one given without its bytes.
std::vector<uint8_t> PLC_BuildFrame(uint8_t sequence, uint16_t id, const uint8_t* payload, size_t length);

// Little-endian fields.
uint16_t plc_le16(const uint8_t* p);
uint32_t plc_le32(const uint8_t* p);
void plc_put16(uint8_t* p, uint16_t value);
void plc_put32(uint8_t* p, uint32_t value);

// A receive ring of kPlcRingSize bytes. It holds a whole frame of the
// largest size, so a frame that fits the length rule always completes.
class PlcRing {
 public:
  size_t size() const { return count_; }
  size_t room() const { return kPlcRingSize - count_; }
  // Appends what fits; returns the number of bytes taken.
  size_t append(const uint8_t* data, size_t length);
  // The byte `index` places after the oldest (index < size()).
  uint8_t at(size_t index) const { return bytes_[(read_ + index) % kPlcRingSize]; }
  // Copies the oldest `length` bytes (at most size()).
  void copy_out(uint8_t* to, size_t length) const;
  void drop(size_t length);
  void clear() { read_ = write_ = count_ = 0; }

 private:
  std::array<uint8_t, kPlcRingSize> bytes_{};
  uint16_t read_ = 0;
  uint16_t write_ = 0;
  uint16_t count_ = 0;
};

// What the parser did with the bytes of a ring, counted up.
struct PlcParseCounts {
  uint32_t frames = 0;   // frames that passed every check
  uint32_t dropped = 0;  // whole frames dropped: bad CRC or a byte 4 other than 0x11
  uint32_t skipped = 0;  // bytes dropped one at a time: no 55 AA, or a length outside 10..1536
};

using PlcFrameHandler = std::function<void(const PlcFrame& frame)>;

// Takes the frames out of the ring. While it holds at least 8 bytes: bytes
// that do not start 55 AA with a length of 10 to 1536 are dropped one at a
// time; a frame not yet whole waits in the ring; a whole frame is taken
// out and passed to onFrame when byte 4 is 0x11 and its CRC matches, and
// dropped whole otherwise.
void PLC_ParseRing(PlcRing& ring, PlcParseCounts& counts, const PlcFrameHandler& onFrame);

// The local time as 8 bytes: century, year, month, day, hour, minute,
// second in packed BCD, then 0xFF. Years before 2026 go as 2026; without a
// time (nullptr) the first seven bytes are 0.
void PLC_BcdTimeOf(const std::tm* local, uint8_t out[kPlcBcdTimeSize]);
// The same for the station's clock now.
void PLC_GetBcdTime(uint8_t out[kPlcBcdTimeSize]);
