/*
 * Computes CRC-16/MODBUS in two ways: bit by bit, and byte by byte through two 256-entry tables.
 * The tables are built at compile time from the same shift-and-XOR step. Both start from 0xFFFF
 * and read a null pointer as no data, so they return 0xFFFF for it.
 */
#include "core/crc16.h"

#include <array>

namespace {

struct CrcTables {
  std::array<uint8_t, 256> low{};   // new low byte, before XOR with the high byte
  std::array<uint8_t, 256> high{};  // new high byte
};

constexpr CrcTables make_tables() {
  CrcTables tables;
  for (unsigned index = 0; index < 256; ++index) {
    uint16_t crc = static_cast<uint16_t>(index);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    tables.low[index] = static_cast<uint8_t>(crc & 0xFF);
    tables.high[index] = static_cast<uint8_t>(crc >> 8);
  }
  return tables;
}

constexpr CrcTables kTables = make_tables();

}  // namespace

uint16_t crc16_modbus(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; data != nullptr && i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

uint16_t crc16_modbus_table(const uint8_t* data, size_t length) {
  uint8_t low = 0xFF;
  uint8_t high = 0xFF;
  for (size_t i = 0; data != nullptr && i < length; ++i) {
    // The CRC is kept as two bytes: the table index is the byte XOR low, the new low is the table
    // byte XOR the old high (the old value shifted down eight bits), and the new high comes from
    // the table alone.
    uint8_t index = data[i] ^ low;
    low = kTables.low[index] ^ high;
    high = kTables.high[index];
  }
  return static_cast<uint16_t>(high << 8 | low);
}
