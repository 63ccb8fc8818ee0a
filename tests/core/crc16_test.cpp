/*
 * Checks the bitwise and table forms of CRC-16/MODBUS. Both must give 0x4B37 for "123456789" and
 * the initial value 0xFFFF for empty input. They must also agree on seeded random data of every
 * length from 0 to 255.
 */
#include "core/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(Crc16, CheckValueInBothForms) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_modbus(check, sizeof check), 0x4B37);
  EXPECT_EQ(crc16_modbus_table(check, sizeof check), 0x4B37);
}

TEST(Crc16, EmptyInputIsInitialValue) {
  EXPECT_EQ(crc16_modbus(nullptr, 0), 0xFFFF);
  EXPECT_EQ(crc16_modbus_table(nullptr, 0), 0xFFFF);
}

TEST(Crc16, BothFormsAgreeOnRandomInputs) {
  std::mt19937 random(12345);
  for (size_t length = 0; length <= 255; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    ASSERT_EQ(crc16_modbus(data.data(), length), crc16_modbus_table(data.data(), length))
        << "length " << length;
  }
}
