/*
 * Table test of parse_decimal_id: a leading sign or spaces are accepted and a minus sign is
 * dropped, an empty text gives 0, and any other non-digit, including a trailing space, gives -1.
 * Large values are clamped before being reduced, as the case comments show.
 */
#include "core/decimal_id.h"

#include <gtest/gtest.h>

TEST(ParseDecimalId, Cases) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"1", 1},
      {"-5", 5},
      {"2000000007", 7},
      {"12a", -1},
      {"", 0},
      {"  42", 42},
      {"+3", 3},
      {"99999999999", 147483647},   // clamped to 2147483647
      {"-2147483648", 147483648},   // absolute value taken in 64 bits
      {"-99999999999", 147483648},  // clamped to -2147483648
      {"7 ", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_id(c.text), c.expected) << '"' << c.text << '"';
}
