/*
 * Builds Modbus RTU master requests for function codes 3, 6 and 16 into a fixed buffer sized for
 * the largest one, then returns the bytes as a vector or writes them to a UART port; answers are
 * checked with Modbus_CrcMatches. Modbus_BuildRequestInto is the one builder that both other entry
 * points use.
 */
#include "board/modbus_rtu.h"

#include "core/crc16.h"
#include "core/logger.h"

namespace {
void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value & 0xFF);
}
}  // namespace

// Fields are big-endian and the CRC is not. Example: slave 1, function 3, address 0x4000, count 2
// gives 01 03 40 00 00 02 plus two CRC bytes, 8 bytes in all.
size_t Modbus_BuildRequestInto(uint8_t (&frame)[kModbusRequestMax], uint8_t slave, uint8_t function,
                               uint16_t address, uint16_t count, const uint16_t* values) {
  size_t length = 0;
  frame[length++] = slave;
  frame[length++] = function;
  put16(frame + length, address);
  length += 2;
  switch (function) {
    case 3:
      put16(frame + length, count);
      length += 2;
      break;
    case 6:
      put16(frame + length, values ? values[0] : 0);
      length += 2;
      break;
    case 16:
      if (count > kModbusMaxWriteRegisters) {
        LOGE("Too many registers for one request: %u", count);
        return 0;
      }
      put16(frame + length, count);
      length += 2;
      // The check above limits this to 246, so the byte count fits one byte and the longest frame
      // ends at 255 bytes, which is kModbusRequestMax.
      frame[length++] = static_cast<uint8_t>(2 * count);
      for (uint16_t i = 0; i < count; ++i, length += 2) put16(frame + length, values ? values[i] : 0);
      break;
    default:
      LOGE("Unsupported function code: 0x%02X", function);
      return 0;
  }
  uint16_t crc = crc16_modbus(frame, length);
  frame[length++] = static_cast<uint8_t>(crc & 0xFF);
  frame[length++] = static_cast<uint8_t>(crc >> 8);
  return length;
}

std::vector<uint8_t> Modbus_BuildRequest(uint8_t slave, uint8_t function, uint16_t address,
                                         uint16_t count, const uint16_t* values) {
  uint8_t frame[kModbusRequestMax];
  size_t length = Modbus_BuildRequestInto(frame, slave, function, address, count, values);
  return std::vector<uint8_t>(frame, frame + length);
}

int Modbus_SendRequest(UartPort* port, uint8_t slave, uint8_t function, uint16_t address,
                       uint16_t count, const uint16_t* values) {
  uint8_t frame[kModbusRequestMax];
  size_t length = Modbus_BuildRequestInto(frame, slave, function, address, count, values);
  return length > 0 ? UART_Write(port, frame, length) : -1;
}

bool Modbus_CrcMatches(const uint8_t* frame, size_t covered) {
  uint16_t crc = crc16_modbus(frame, covered);
  // Reads the bytes at covered and covered + 1, so the caller must hold at least covered + 2
  // bytes.
  return frame[covered] == (crc & 0xFF) && frame[covered + 1] == (crc >> 8);
}

uint16_t Modbus_Swap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

uint32_t Modbus_Swap32(uint32_t value) { return __builtin_bswap32(value); }
