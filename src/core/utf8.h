// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800
// to U+DFFF), nothing above U+10FFFF. Every text from outside the station
// is checked with this once, where it is received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Checks a text that arrives in pieces; a character may be cut between
// two pieces.
class Utf8Check {
 public:
  // Takes the next bytes; false once any byte taken so far is not UTF-8.
  bool feed(std::string_view bytes);
  // True when everything taken is UTF-8 and ends with a whole character.
  bool complete() const { return !bad_ && need_ == 0; }
  bool failed() const { return bad_; }
  void reset() { *this = Utf8Check{}; }

 private:
  uint32_t codePoint_ = 0;
  uint32_t smallest_ = 0;  // the smallest code point of the sequence's length
  uint8_t need_ = 0;       // continuation bytes still to come
  bool bad_ = false;
};

// True when the whole text is UTF-8.
bool is_utf8(std::string_view text);

// The length in bytes (1 to 4) of the UTF-8 character that starts at
// `at`, or 0 when the bytes there are not one.
size_t utf8_char_length(std::string_view text, size_t at);
