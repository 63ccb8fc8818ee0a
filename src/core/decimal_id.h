#pragma once

#include <cstdint>

// Reads a signed decimal text as strtol does (leading blanks and a sign,
// clamped to the 32-bit range) and returns its absolute value modulo
// 1000000000: "1" -> 1, "-5" -> 5, "2000000007" -> 7, "" -> 0. Anything
// after the number gives -1.
int32_t parse_decimal_id(const char* text);
