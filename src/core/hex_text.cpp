/*
 * Each byte is split into its high and low nibble, each looked up in the digit string; a null
 * separator acts like an empty one.
 */
#include "core/hex_text.h"

std::string hex_upper(const uint8_t* data, size_t length, const char* separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0 && separator != nullptr) text += separator;
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}
