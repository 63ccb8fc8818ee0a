/*
 * Checks the byte-level UTF-8 validator three ways against valid and faulty byte sequences:
 * is_utf8 on a whole text, a Utf8Check fed the same text in pieces, and utf8_char_length at chosen
 * offsets. One table, kCases, drives both the whole-text and the piecewise tests, so a case added
 * there is checked both ways. A Utf8Check gives its verdict through complete() after its last
 * feed(), and once failed it stays failed until reset().
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table row: name labels a failing expectation, and utf8 is the verdict expected for text.
struct Case {
  const char* name;
  std::string text;
  bool utf8;
};

// The boundaries of each sequence length and every kind of fault.
const Case kCases[] = {
    {"empty", "", true},
    {"ascii", "[2,\"a\",\"Reset\",{}]", true},
    {"two bytes", "\xC3\xA9", true},
    {"three bytes", "\xE2\x82\xAC", true},
    {"four bytes", "\xF0\x9F\x98\x80", true},
    {"largest code point", "\xF4\x8F\xBF\xBF", true},
    {"last before surrogates", "\xED\x9F\xBF", true},
    {"first after surrogates", "\xEE\x80\x80", true},
    {"0xFF", "abc\xFF", false},
    {"0xFE", "\xFE", false},
    {"lone continuation", "\x80", false},
    {"overlong two bytes", "\xC0\xAF", false},
    {"overlong C1", "\xC1\xBF", false},
    {"overlong three bytes", "\xE0\x80\xAF", false},
    {"overlong four bytes", "\xF0\x80\x80\xAF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5 lead", "\xF5\x80\x80\x80", false},
    {"cut at the end", "ab\xE2\x82", false},
    {"ascii inside a sequence", "\xE2\x41\xAC", false},
    {"NUL is a character", std::string("a\0b", 3), true},
};

TEST(Utf8, WholeTexts) {
  for (const Case& c : kCases) EXPECT_EQ(is_utf8(c.text), c.utf8) << c.name;
}

// Cut at every place, in pieces of every size, a text reads the same.
TEST(Utf8, PiecesGiveTheSameAnswerAsTheWhole) {
  for (const Case& c : kCases) {
    // Piece sizes run from 1 byte up to the whole text, so the empty case runs no iteration here
    // and is only checked by WholeTexts.
    for (size_t piece = 1; piece <= c.text.size(); ++piece) {
      Utf8Check check;
      // substr clamps at the end, so the last piece may be shorter: a 5-byte text in pieces of 2
      // is fed as 2, 2 and 1 bytes.
      for (size_t at = 0; at < c.text.size(); at += piece) check.feed(std::string_view(c.text).substr(at, piece));
      // complete() gives the verdict for the whole input, including a sequence that the last piece
      // leaves open, as in "cut at the end".
      EXPECT_EQ(check.complete(), c.utf8) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Utf8, FailedCheckStaysFailedUntilReset) {
  Utf8Check check;
  EXPECT_FALSE(check.feed("\xFF"));
  // After a fault, even plain ASCII is refused.
  EXPECT_FALSE(check.feed("abc"));
  EXPECT_TRUE(check.failed());
  // Only reset() clears the failure, so the same object can check a new text.
  check.reset();
  EXPECT_TRUE(check.feed("abc"));
  EXPECT_TRUE(check.complete());
}

TEST(Utf8, CharacterLengths) {
  // Layout: one byte at offset 0, a two-byte sequence at 1, three bytes at 3, four bytes at 6,
  // 0xFF at 10, and at 11 a three-byte lead with only one byte after it (size 13).
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
  EXPECT_EQ(utf8_char_length(text, 0), 1u);
  EXPECT_EQ(utf8_char_length(text, 1), 2u);
  EXPECT_EQ(utf8_char_length(text, 2), 0u);  // a continuation byte
  EXPECT_EQ(utf8_char_length(text, 3), 3u);
  EXPECT_EQ(utf8_char_length(text, 6), 4u);
  EXPECT_EQ(utf8_char_length(text, 10), 0u);  // 0xFF
  // A lead byte whose sequence would run past the end gives 0.
  EXPECT_EQ(utf8_char_length(text, 11), 0u);  // cut by the end
  // An offset equal to the size gives 0.
  EXPECT_EQ(utf8_char_length(text, text.size()), 0u);
}

}  // namespace
