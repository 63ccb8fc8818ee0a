// Modbus RTU master requests (function codes 3, 6 and 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/serial_port.h"

// The longest request: function 16 with 123 registers, the most one
// request may carry.
inline constexpr uint16_t kModbusMaxWriteRegisters = 123;
inline constexpr size_t kModbusRequestMax = 9 + 2 * kModbusMaxWriteRegisters;

// Builds one request frame with its CRC (low byte first) into `frame`
// and returns its length; 0 for an unsupported function code or a function
// 16 request of more than 123 registers. Function 6 sends values[0] and
// ignores count.
size_t Modbus_BuildRequestInto(uint8_t (&frame)[kModbusRequestMax], uint8_t slave, uint8_t function,
                               uint16_t address, uint16_t count, const uint16_t* values);

// The same frame in a vector; empty where the above returns 0.
std::vector<uint8_t> Modbus_BuildRequest(uint8_t slave, uint8_t function, uint16_t address,
                                         uint16_t count, const uint16_t* values);

// Builds and sends one request on the port (nothing allocated): 0, or -1
// when nothing was built or the write failed (UART_Write).
int Modbus_SendRequest(UartPort* port, uint8_t slave, uint8_t function, uint16_t address,
                       uint16_t count, const uint16_t* values);

// True when the two bytes after the first `covered` bytes of the frame are
// their CRC, low byte first.
bool Modbus_CrcMatches(const uint8_t* frame, size_t covered);

uint16_t Modbus_Swap16(uint16_t value);
uint32_t Modbus_Swap32(uint32_t value);
