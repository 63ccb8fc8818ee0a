/*
 * Encodes and decodes frames of the PLC board link. PLC_BuildFrame lays out the header, id,
 * payload and CRC. PLC_ParseRing takes checked frames out of a PlcRing byte stream and
 * resynchronises by dropping single bytes. PLC_CheckMessage then vets a received payload by id,
 * size and gun number, and the BCD helpers produce the time field that outgoing messages carry.
 */
#include "board/plc_frame.h"

#include <algorithm>
#include <cstring>

#include "core/crc16.h"
#include "host/wall_clock.h"

namespace {

constexpr uint8_t kSync0 = 0x55;
constexpr uint8_t kSync1 = 0xAA;
constexpr int kFirstYearSent = 2026;

// Packs two decimal digits, so 26 gives 0x26; any hundreds digit is lost, which is why a year
// takes two calls.
uint8_t bcd(int value) { return static_cast<uint8_t>((value / 10 % 10) << 4 | value % 10); }

// CRC of the message id and payload, which lie together in a frame.
uint16_t frame_crc(const uint8_t* frame, size_t total) {
  // The id starts at offset 6 and the CRC fills the last two bytes. Example: a 9-byte payload
  // makes total 19, so the 11 bytes from offset 6 are covered and the CRC sits at 17 and 18.
  return crc16_modbus(frame + 6, total - kPlcFrameOverhead + 2);
}

}  // namespace

uint16_t plc_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t plc_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void plc_put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void plc_put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t PLC_CheckMessage(uint16_t id, const uint8_t* payload, size_t length) {
  const PlcRxRule* rule = std::find_if(std::begin(PlcRxTable), std::end(PlcRxTable),
                                       [id](const PlcRxRule& r) { return r.id == id; });
  if (rule == std::end(PlcRxTable) || payload == nullptr) return 0;
  // The size check comes first so that the gun byte or word read next lies inside the payload;
  // every rule's size is at least 9.
  if (rule->atLeast ? length < rule->size : length != rule->size) return 0;
  uint32_t gun = id == kPlcMsgSetAnswer ? plc_le32(payload) : payload[0];
  return gun == 1 || gun == 2 ? static_cast<uint8_t>(gun) : 0;
}

std::vector<uint8_t> PLC_BuildFrame(uint8_t sequence, uint16_t id, const uint8_t* payload, size_t length) {
  if (length > kPlcPayloadMax || (payload == nullptr && length > 0)) return {};
  const size_t total = length + kPlcFrameOverhead;
  std::vector<uint8_t> frame(total);
  frame[0] = kSync0;
  frame[1] = kSync1;
  plc_put16(&frame[2], static_cast<uint16_t>(total));
  frame[4] = kPlcFrameMark;
  frame[5] = sequence;
  plc_put16(&frame[6], id);
  if (length > 0) std::memcpy(&frame[8], payload, length);
  plc_put16(&frame[total - 2], frame_crc(frame.data(), total));
  return frame;
}

size_t PlcRing::append(const uint8_t* data, size_t length) {
  // Bytes beyond the room left are not stored; the return value tells the caller how many were
  // taken.
  const size_t taken = std::min(length, room());
  for (size_t i = 0; i < taken; ++i) {
    bytes_[write_] = data[i];
    write_ = static_cast<uint16_t>((write_ + 1) % kPlcRingSize);
  }
  count_ = static_cast<uint16_t>(count_ + taken);
  return taken;
}

void PlcRing::copy_out(uint8_t* to, size_t length) const {
  length = std::min(length, size());
  for (size_t i = 0; i < length; ++i) to[i] = at(i);
}

void PlcRing::drop(size_t length) {
  length = std::min(length, size());
  read_ = static_cast<uint16_t>((read_ + length) % kPlcRingSize);
  count_ = static_cast<uint16_t>(count_ - length);
}

void PLC_ParseRing(PlcRing& ring, PlcParseCounts& counts, const PlcFrameHandler& onFrame) {
  uint8_t frame[kPlcFrameMax];
  // Eight bytes cover the sync, length, mark and sequence, so the header reads below stay within
  // what the ring holds.
  while (ring.size() >= kPlcParseMin) {
    const size_t total = static_cast<size_t>(ring.at(2) | ring.at(3) << 8);
    // With no valid header at the oldest byte, only that byte is dropped, so a real frame that
    // starts one byte later is still found.
    if (ring.at(0) != kSync0 || ring.at(1) != kSync1 || total < kPlcFrameOverhead || total > kPlcFrameMax) {
      ring.drop(1);
      ++counts.skipped;
      continue;
    }
    if (ring.size() < total) return;  // the rest is on its way
    ring.copy_out(frame, total);
    // The frame is dropped before the mark and CRC checks, so a bad frame is skipped whole rather
    // than rescanned byte by byte.
    ring.drop(total);
    if (frame[4] != kPlcFrameMark || plc_le16(&frame[total - 2]) != frame_crc(frame, total)) {
      ++counts.dropped;
      continue;
    }
    ++counts.frames;
    // The payload points into this local buffer and is valid only while onFrame runs.
    if (onFrame) onFrame(PlcFrame{frame[5], plc_le16(&frame[6]), frame + 8, total - kPlcFrameOverhead});
  }
}

void PLC_BcdTimeOf(const std::tm* local, uint8_t out[kPlcBcdTimeSize]) {
  std::memset(out, 0, kPlcBcdTimeSize);
  out[7] = 0xFF;
  if (local == nullptr) return;
  const int year = std::max(local->tm_year + 1900, kFirstYearSent);
  out[0] = bcd(year / 100);
  out[1] = bcd(year % 100);
  out[2] = bcd(local->tm_mon + 1);
  out[3] = bcd(local->tm_mday);
  out[4] = bcd(local->tm_hour);
  out[5] = bcd(local->tm_min);
  out[6] = bcd(local->tm_sec);
}

void PLC_GetBcdTime(uint8_t out[kPlcBcdTimeSize]) {
  std::time_t now = host::station_time();
  std::tm local{};
  // localtime_r yields nullptr on failure, which leaves the seven time bytes at 0.
  PLC_BcdTimeOf(localtime_r(&now, &local), out);
}
