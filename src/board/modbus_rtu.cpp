#include "board/modbus_rtu.h"

#include <cstdio>

#include "core/crc16.h"

namespace {
void put16(std::vector<uint8_t>& frame, uint16_t value) {
  frame.push_back(static_cast<uint8_t>(value >> 8));
  frame.push_back(static_cast<uint8_t>(value & 0xFF));
}
}  // namespace

std::vector<uint8_t> Modbus_BuildRequest(uint8_t slave, uint8_t function, uint16_t address,
                                         uint16_t count, const uint16_t* values) {
  std::vector<uint8_t> frame{slave, function};
  put16(frame, address);
  switch (function) {
    case 3:
      put16(frame, count);
      break;
    case 6:
      put16(frame, values ? values[0] : 0);
      break;
    case 16:
      put16(frame, count);
      frame.push_back(static_cast<uint8_t>(2 * count));
      for (uint16_t i = 0; i < count; ++i) put16(frame, values ? values[i] : 0);
      break;
    default:
      std::printf("Unsupported function code: 0x%02X\n", function);
      return {};
  }
  uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

void Modbus_SendRequest(UartPort* port, uint8_t slave, uint8_t function, uint16_t address,
                        uint16_t count, const uint16_t* values) {
  std::vector<uint8_t> frame = Modbus_BuildRequest(slave, function, address, count, values);
  if (!frame.empty()) UART_Write(port, frame.data(), frame.size());
}

bool Modbus_CrcMatches(const uint8_t* frame, size_t covered) {
  uint16_t crc = crc16_modbus(frame, covered);
  return frame[covered] == (crc & 0xFF) && frame[covered + 1] == (crc >> 8);
}

uint16_t Modbus_Swap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

uint32_t Modbus_Swap32(uint32_t value) { return __builtin_bswap32(value); }
