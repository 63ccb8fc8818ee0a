/*
 * Parses with strtoll into a 64-bit value and clamps it to 32 bits before folding; clamping first
 * keeps the negation of the magnitude from overflowing.
 */
#include "core/decimal_id.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int32_t parse_decimal_id(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end != nullptr && *end != '\0') return -1;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  long long magnitude = value < 0 ? -value : value;
  return static_cast<int32_t>(magnitude % 1000000000LL);
}
