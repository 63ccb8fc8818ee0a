/*
 * Validates UTF-8 byte by byte. A lead byte sets how many continuation bytes follow and the
 * smallest code point that length may encode. Each continuation shifts six bits in, and the last
 * one rejects overlong, surrogate and too-large values. Once a byte fails, the checker stays
 * failed.
 */
#include "core/utf8.h"

bool Utf8Check::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (bad_) return false;
    const auto byte = static_cast<unsigned char>(c);
    if (need_ == 0) {
      if (byte < 0x80) continue;
      // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fail.
      if (byte >= 0xC2 && byte <= 0xDF) {
        codePoint_ = byte & 0x1Fu;
        smallest_ = 0x80;
        need_ = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        codePoint_ = byte & 0x0Fu;
        smallest_ = 0x800;
        need_ = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        codePoint_ = byte & 0x07u;
        smallest_ = 0x10000;
        need_ = 3;
      } else {
        bad_ = true;
      }
      continue;
    }
    if ((byte & 0xC0) != 0x80) {
      bad_ = true;
      continue;
    }
    codePoint_ = (codePoint_ << 6) | (byte & 0x3Fu);
    if (--need_ == 0) {
      bad_ = codePoint_ < smallest_ || codePoint_ > 0x10FFFF ||
             (codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF);
    }
  }
  return !bad_;
}

bool is_utf8(std::string_view text) {
  Utf8Check check;
  return check.feed(text) && check.complete();
}

size_t utf8_char_length(std::string_view text, size_t at) {
  Utf8Check check;
  for (size_t i = at; i < text.size() && i < at + 4; ++i) {
    // One byte at a time, so the first whole character gives the length: E2 82 AC completes at its
    // third byte and yields 3.
    if (!check.feed(text.substr(i, 1))) return 0;
    if (check.complete()) return i - at + 1;
  }
  return 0;
}
