/*
 * Checks the helpers that turn configuration text into values, using tables of inputs and expected
 * results. Integers are read as signed 32-bit numbers and returned as their unsigned bit pattern.
 * Booleans come from four words in any case. Measurand lists are checked against an allowed set
 * and a count limit, and a few string clean-ups are covered. Each failing input is printed in
 * quotes so that white space shows.
 */
#include "ocpp/config_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ConfigValues, IntegersReadAsTheStationsThirtyTwoBitConversion) {
  // std::nullopt marks refused text. A number is the expected 32-bit pattern, so "-2147483648"
  // gives 0x80000000, while "2147483648", one above the signed maximum, is refused.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"86400", 86400},
      {" 10", 10},            // leading white space is taken
      {"\t+7", 7},
      {"", 0},                // empty reads 0
      {"-1", 0xFFFFFFFFu},    // negative: above every range
      {"-0", 0},
      {"2147483647", 2147483647u},
      {"-2147483648", 0x80000000u},
      {"10 ", std::nullopt},  // nothing may follow
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"2147483648", std::nullopt},  // outside 32 bits: refused, not wrapped
      {"4294967296", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_int_config(text), expected) << "'" << text << "'";
}

TEST(ConfigValues, BooleansAreTrueFalseOneOrZeroInAnyCase) {
  // Leading zeros and prefixes are not taken, as "01" and "t" show.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true}, {" TRUE ", true}, {"1", true}, {"\tTrue\n", true},
      {"false", false}, {"FaLsE", false}, {" 0", false},
      {"", std::nullopt}, {"yes", std::nullopt}, {"truee", std::nullopt}, {"01", std::nullopt},
      {"t", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_bool_config(text), expected) << "'" << text << "'";
}

TEST(ConfigValues, MeasurandListsNameEachAllowedMeasurandOnce) {
  struct Case {
    std::string list;
    uint32_t maxItems;
    bool allowEmpty;
    bool valid;
  };
  const std::string all =
      "Energy.Active.Import.Register, Power.Offered, Power.Active.Import, Current.Import, "
      "Current.Offered, Voltage, Temperature";
  // The last two rows bound the length. 480 spaces plus Voltage (487 characters) passes, but 493
  // spaces plus Voltage (500 characters) fails. An empty item anywhere fails even with allowEmpty,
  // which admits only a list that is empty or all white space.
  const Case cases[] = {
      {"Voltage, Temperature", 7, false, true},
      {all, 7, false, true},
      {all, 6, false, false},        // more items than the limit
      {all, 0, false, true},         // 0: no limit
      {" Voltage ", 7, false, true},
      {"", 7, false, false},
      {"   ", 7, false, false},
      {"   ", 7, true, true},        // white space only, where allowed
      {"", 7, true, true},
      {"Voltage,,Temperature", 7, true, false},
      {"Voltage, ,Temperature", 7, true, false},
      {"Voltage,", 7, true, false},
      {"Voltage, ", 7, true, false},
      {",Voltage", 7, true, false},
      {" ,Voltage", 7, true, false},
      {"Voltage,Voltage", 7, true, false},
      {"voltage", 7, true, false},   // exact case
      {"SoC", 7, true, false},       // a measurand, but not one the station offers
      {std::string(480, ' ') + "Voltage", 7, false, true},
      {std::string(493, ' ') + "Voltage", 7, false, false},  // 500 characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_measurand_list(c.list, c.maxItems, c.allowEmpty), c.valid)
        << "'" << c.list << "' max " << c.maxItems << " empty " << c.allowEmpty;
  }
}

TEST(ConfigValues, CleanUpsOfAValue) {
  EXPECT_EQ(unescape_html_entities("a&amp;b&lt;c&gt;d"), "a&b<c>d");
  // The &amp;lt; row is decoded only once. The next row shows that &amp without its semicolon,
  // &quot; and a lone & all pass through unchanged.
  EXPECT_EQ(unescape_html_entities("&amp;lt;"), "&lt;");  // one pass
  EXPECT_EQ(unescape_html_entities("&amp&quot;&"), "&amp&quot;&");
  // Removes every space, tab and newline, not only those at the ends.
  EXPECT_EQ(copy_upper_no_spaces(" 0.rst, 1.str,\t2.rst \n"), "0.RST,1.STR,2.RST");
  EXPECT_EQ(trim_spaces("\r\n x y \t"), "x y");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // Cutting at 3 bytes would split the two-byte character held in bytes 2 and 3, so it is left
  // out. In the same way, 5 of six bytes keep only the first whole three-byte character.
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");  // never half a character
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
}

}  // namespace
