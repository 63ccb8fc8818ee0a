// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001; every
// serial protocol sends the low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

// Bit by bit (the Modbus links).
uint16_t crc16_modbus(const uint8_t* data, size_t length);
// Through the two 256-byte tables (the display link).
uint16_t crc16_modbus_table(const uint8_t* data, size_t length);
