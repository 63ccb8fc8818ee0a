// Bytes as text: two upper-case hex digits per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "1234ABCD" for 12 34 AB CD; `separator` (if any) goes between bytes.
std::string hex_upper(const uint8_t* data, size_t length, const char* separator = "");
