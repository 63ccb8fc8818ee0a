// The UTF-8 check of every received text (core/utf8.h), against a decoder
// written from the table of well-formed byte sequences of the Unicode
// standard: the check in one piece, the check in two pieces cut anywhere,
// the character lengths, and the console's repair of stored texts.
//
// Input: byte 0 chooses where the text (the rest) is cut in two.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "ui/web/web_json.h"

namespace {

// The length of the well-formed sequence at `at`, or 0.
size_t table_length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100u; };
  auto in = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
  const unsigned b0 = byte(0);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (in(b0, 0xF0, 0xF4)) {
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool table_valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = table_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool valid = table_valid(text);
  check(is_utf8(text) == valid);

  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  Utf8Check pieces;
  pieces.feed(text.substr(0, cut));
  pieces.feed(text.substr(cut));
  check(pieces.complete() == valid);

  for (size_t at = 0; at < text.size(); ++at) check(utf8_char_length(text, at) == table_length(text, at));

  const std::string repaired = web::valid_utf8(text);
  check(is_utf8(repaired));
  if (valid) check(repaired == text);
  return 0;
}
