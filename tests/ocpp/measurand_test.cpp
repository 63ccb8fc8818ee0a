/*
 * Tests the measurand name table and the helpers that turn comma-separated measurand names into a
 * bit mask, where table index i is mask bit i. List parsing is checked for trimming,
 * case-insensitive matching, skipping of unknown or empty items and a 511-character read limit.
 * Other tests cover null input reported on stderr, exact and case-insensitive single-name lookups,
 * and the trim, compare and count helpers. The last test covers the all-or-nothing list copy.
 */
#include "ocpp/measurand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The shift is done on a MeasurandMask, so the bit is computed in the mask's own width. For
// example, bit(17) is 0x20000, the Voltage bit.
constexpr MeasurandMask bit(int n) { return MeasurandMask{1} << n; }

TEST(Measurand, TableIndexIsTheMaskBit) {
  EXPECT_STREQ(Measurand[0], "Energy.Active.Export.Register");
  EXPECT_STREQ(Measurand[10], "Power.Offered");
  EXPECT_STREQ(Measurand[17], "Voltage");
  EXPECT_STREQ(Measurand[21], "RPM");
  // Every table name must map back to exactly its own index bit, so reordering the table breaks
  // this round trip.
  for (size_t i = 0; i < kMeasurandCount; ++i) {
    MeasurandMask mask = 0;
    EXPECT_TRUE(measurand_name_to_mask(Measurand[i], &mask));
    EXPECT_EQ(mask, bit(static_cast<int>(i)));
  }
}

TEST(Measurand, ListTable) {
  struct Case {
    const char* list;
    MeasurandMask mask;
  } cases[] = {
      {" voltage,Power.Offered,,Unknown.Name", bit(17) | bit(10)},
      {"Energy.Active.Import.Register", bit(1)},
      {"\tCURRENT.IMPORT\r\n , soc ,rpm", bit(14) | bit(20) | bit(21)},
      {"Voltage,Voltage", bit(17)},
      {"", 0},
      {",,, ,", 0},
      {"Voltage Frequency", 0},
  };
  for (const auto& c : cases) {
    // Starting from all ones shows that the parser overwrites the mask instead of OR-ing into it:
    // the empty and all-blank lists expect 0, not the old value. "Voltage Frequency" is one item
    // with an inner space, not two names.
    MeasurandMask mask = 0xFFFFFFFF;
    parse_measurand_list(c.list, &mask);
    EXPECT_EQ(mask, c.mask) << c.list;
  }
}

TEST(Measurand, ListReadsAtMost511Characters) {
  std::string list(500, ' ');
  // 500 spaces plus ",Voltage" is 508 characters, so the whole name lies within the 511 characters
  // that are read.
  list += ",Voltage";  // ends at character 508
  MeasurandMask mask = 0;
  parse_measurand_list(list.c_str(), &mask);
  EXPECT_EQ(mask, bit(17));
  // 505 spaces and the comma leave only "Volta" inside the 511-character read. That matches
  // nothing, so the earlier bit(17) is replaced by 0.
  list = std::string(505, ' ') + ",Voltage";  // cut inside the name
  parse_measurand_list(list.c_str(), &mask);
  EXPECT_EQ(mask, 0u);
}

TEST(Measurand, MissingInputIsReportedAndChangesNothing) {
  // Each null argument prints one line and returns before the mask is touched, so the 5 survives
  // both calls.
  MeasurandMask mask = 5;
  testing::internal::CaptureStderr();
  parse_measurand_list(nullptr, &mask);
  parse_measurand_list("Voltage", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input is NULL\nInput is NULL\n");
  EXPECT_EQ(mask, 5u);
}

TEST(Measurand, NameLookups) {
  MeasurandMask mask = 0;
  // A successful nocase lookup sets the mask to bit(18). The failed lookups after it leave that
  // value in place.
  EXPECT_TRUE(measurand_name_to_mask_nocase("frequency", &mask));
  EXPECT_FALSE(measurand_name_to_mask_nocase("Frequenc", &mask));
  EXPECT_FALSE(measurand_name_to_mask_nocase(nullptr, &mask));
  EXPECT_EQ(mask, bit(18));
  // The plain lookup is case sensitive, so the lowercase name fails. A null mask pointer is
  // accepted, and only the match result is reported.
  EXPECT_FALSE(measurand_name_to_mask("frequency", &mask));
  EXPECT_TRUE(measurand_name_to_mask("Temperature", nullptr));
  EXPECT_FALSE(measurand_name_to_mask("Temp", nullptr));
  EXPECT_EQ(mask, bit(18));
}

TEST(Measurand, TextHelpers) {
  char text[] = " \t\r\nSoC \n";
  trim_in_place(text);
  EXPECT_STREQ(text, "SoC");
  char blank[] = " \t ";
  trim_in_place(blank);
  EXPECT_STREQ(blank, "");
  trim_in_place(nullptr);

  EXPECT_TRUE(equals_ignore_case("Power.Offered", "POWER.offered"));
  EXPECT_FALSE(equals_ignore_case("Power", "Power.Offered"));
  EXPECT_FALSE(equals_ignore_case(nullptr, "a"));

  // Items are counted as comma-separated pieces, empty ones included. "a,,b," has three commas and
  // so four items. Empty and null text give 0.
  EXPECT_EQ(count_csv_items(""), 0u);
  EXPECT_EQ(count_csv_items(nullptr), 0u);
  EXPECT_EQ(count_csv_items("a"), 1u);
  EXPECT_EQ(count_csv_items("a,,b,"), 4u);
}

TEST(Measurand, CopyListOnlyWhenEveryItemIsKnown) {
  char destination[64];
  std::memset(destination, 'x', sizeof destination);
  // The buffer is pre-filled with 'x'. The text is copied as given, including the space after the
  // comma, and terminated.
  EXPECT_TRUE(copy_measurand_list_if_valid("Voltage, SoC", destination, sizeof destination, 3));
  EXPECT_STREQ(destination, "Voltage, SoC");
  // A zero in the last byte shows the copy writes the end of the buffer, not just one terminator
  // after the text.
  EXPECT_EQ(destination[sizeof destination - 1], '\0');

  // Each refused call must leave "kept" untouched. Lowercase "soc" fails the exact match. Two
  // items with a limit of 2 fail, so the count must stay below the limit. An empty item refuses
  // the list. "Voltage" needs 8 bytes with its terminator, but only 7 are given.
  std::strcpy(destination, "kept");
  EXPECT_FALSE(copy_measurand_list_if_valid("Voltage,soc", destination, sizeof destination, 3));
  EXPECT_FALSE(copy_measurand_list_if_valid("Voltage,SoC", destination, sizeof destination, 2));
  EXPECT_FALSE(copy_measurand_list_if_valid("Voltage,,SoC", destination, sizeof destination, 5));
  EXPECT_FALSE(copy_measurand_list_if_valid("Voltage", destination, 7, 5));  // does not fit
  EXPECT_STREQ(destination, "kept");
}

}  // namespace
