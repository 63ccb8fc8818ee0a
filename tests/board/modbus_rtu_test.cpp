/*
 * Checks Modbus_BuildRequest against whole expected frames and against a CRC computed over the
 * frame body. It covers a read, multi-register and single-register writes, and requests refused
 * with one ERR log line and an empty result. It also checks the two byte-swap helpers.
 */
#include "board/modbus_rtu.h"

#include <gtest/gtest.h>

#include "core/crc16.h"
#include "support/test_support.h"

namespace {
// Narrows each int to a byte, so expected frames can be written as brace lists of hex literals.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}
}  // namespace

TEST(ModbusRtu, ReadOf28RegistersFromSlave0) {
  // Slave 0, function 3, start address and count each high byte first (0x001C is 28), then the two
  // CRC bytes.
  EXPECT_EQ(Modbus_BuildRequest(0, 3, 0, 28, nullptr),
            bytes({0x00, 0x03, 0x00, 0x00, 0x00, 0x1C, 0x45, 0xD2}));
}

TEST(ModbusRtu, WriteMultipleRegisters) {
  const uint16_t seven[7] = {0x0004, 0, 0, 0, 0, 0, 0};
  // Function 16 adds a byte count after the register count: 7 registers give 0x0E, 14 bytes, with
  // each value high byte first.
  EXPECT_EQ(Modbus_BuildRequest(0, 16, 2, 7, seven),
            bytes({0x00, 0x10, 0x00, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x04, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBA, 0x82}));

  uint16_t ten[10];
  for (uint16_t i = 0; i < 10; ++i) ten[i] = static_cast<uint16_t>(0x0100 + i);
  auto frame = Modbus_BuildRequest(1, 16, 0x0010, 10, ten);
  // 7 header bytes, 20 data bytes for 10 registers and 2 CRC bytes make 29.
  ASSERT_EQ(frame.size(), 29u);
  EXPECT_EQ(frame[6], 20);  // byte count
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(frame[8], 0x00);
  // The CRC covers every byte before its own two, 27 of 29, and is appended low byte first.
  uint16_t crc = crc16_modbus(frame.data(), 27);
  EXPECT_EQ(frame[27], crc & 0xFF);
  EXPECT_EQ(frame[28], crc >> 8);
}

TEST(ModbusRtu, WriteSingleRegisterTakesFirstValueAndIgnoresCount) {
  const uint16_t value[2] = {0x1234, 0x5678};
  // Function 6 writes only value[0]; the count of 99 does not change the 8-byte frame.
  auto frame = Modbus_BuildRequest(2, 6, 0x0001, 99, value);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame[4], 0x12);
  EXPECT_EQ(frame[5], 0x34);
}

// A request that cannot be built is logged at ERR; nothing is printed.
TEST(ModbusRtu, UnsupportedFunctionBuildsNothing) {
  testing_support::LogLines log;
  testing_support::CapturedStdout out;
  EXPECT_TRUE(Modbus_BuildRequest(1, 5, 0, 1, nullptr).empty());
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(log.count("ERR", "Unsupported function code: 0x05"), 1u);
}

TEST(ModbusRtu, WriteOfMoreRegistersThanOneRequestCarriesBuildsNothing) {
  // 123 registers fill the longest frame; one more would overflow its
  // one-byte byte count.
  std::vector<uint16_t> values(124, 0x0102);
  // 123 registers give 7 + 246 + 2 = 255 bytes, which the test expects to equal kModbusRequestMax.
  EXPECT_EQ(Modbus_BuildRequest(1, 16, 0, 123, values.data()).size(), kModbusRequestMax);
  testing_support::LogLines log;
  EXPECT_TRUE(Modbus_BuildRequest(1, 16, 0, 124, values.data()).empty());
  EXPECT_EQ(log.count("ERR", "Too many registers for one request: 124"), 1u);
}

TEST(ModbusRtu, Swaps) {
  // Both swaps reverse the whole byte order.
  EXPECT_EQ(Modbus_Swap16(0x1234), 0x3412);
  EXPECT_EQ(Modbus_Swap32(0x12345678u), 0x78563412u);
}
