/*
 * Tests message id generation. Ids have a lowercase UUID shape whose last hex digit is the gun
 * number modulo 16, and get_gun_id_from_message_id reads that digit back. Other tests cover
 * formatting from fixed field values, seeded generators repeating their sequence, uniqueness of
 * the station generator across threads, and installing and removing a replacement generator.
 */
#include "ocpp/message_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ocpp_test_support.h"

namespace {

// Lowercase hex in groups of 8-4-4-4-12. regex_match requires the whole id to fit, so extra or
// uppercase characters fail.
const std::regex kIdShape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

TEST(MessageId, HasUuidShapeAndEndsInTheGunDigit) {
  // All 256 uint8_t values are tried, and only the low four bits survive. For example, gun 18 is
  // 0x12, so its id ends in '2' and reads back as 2.
  for (int gun = 0; gun < 256; ++gun) {
    const std::string id = generate_message_uuid(static_cast<uint8_t>(gun));
    ASSERT_TRUE(std::regex_match(id, kIdShape)) << id;
    EXPECT_EQ(id.back(), "0123456789abcdef"[gun & 0x0F]) << id;
    EXPECT_EQ(get_gun_id_from_message_id(id), gun & 0x0F);
  }
  EXPECT_EQ(generate_message_uuid(0).back(), '0');
  EXPECT_EQ(generate_message_uuid(2).back(), '2');
  EXPECT_EQ(generate_message_uuid(18).back(), '2');
}

TEST(MessageId, FormatFillsEveryGroup) {
  // Short groups keep their leading zeros, and the last group's final hex digit is replaced by the
  // gun. So 0xfedcba987654 with gun 0 prints as ...987650, and gun 15 prints 'f'.
  EXPECT_EQ(format_message_id(0x1234abcd, 0x0001, 0xffff, 0x00a0, 0xfedcba987654ull, 0),
            "1234abcd-0001-ffff-00a0-fedcba987650");
  EXPECT_EQ(format_message_id(0, 0, 0, 0, 0, 15), "00000000-0000-0000-0000-00000000000f");
}

TEST(MessageId, GunFromIdTable) {
  // The base is 35 characters, one short of a full id. Only a single hex digit completes it.
  // Either case is read (F and f both give 15), while a wrong length or a non-hex character gives
  // -1.
  const std::string base = "12345678-1234-1234-1234-12345678901";
  struct Case {
    std::string id;
    int gun;
  } cases[] = {
      {base + "0", 0},  {base + "2", 2},   {base + "9", 9},  {base + "a", 10},
      {base + "F", 15}, {base + "f", 15},  {base + "g", -1}, {base + "-", -1},
      {base, -1},       {base + "22", -1}, {"", -1},         {"2", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(get_gun_id_from_message_id(c.id), c.gun) << c.id;
  EXPECT_EQ(get_gun_id_from_message_id(static_cast<const char*>(nullptr)), -1);
}

TEST(MessageId, FixedSeedRepeatsItsSequence) {
  // Equal seeds give equal sequences, and a different seed already differs on its first id.
  RandomMessageIdGenerator first(42);
  RandomMessageIdGenerator second(42);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(first.next(1), second.next(1));
  RandomMessageIdGenerator other(43);
  EXPECT_NE(RandomMessageIdGenerator(42).next(1), other.next(1));
}

TEST(MessageId, StationGeneratorIsSafeAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      // t % 3 spreads the eight threads over guns 0, 1 and 2, so several threads draw ids for the
      // same gun at once.
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(generate_message_uuid(t % 3));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& id : made[t]) {
      ASSERT_TRUE(std::regex_match(id, kIdShape)) << id;
      ASSERT_EQ(get_gun_id_from_message_id(id), t % 3);
      unique.insert(id);
    }
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(MessageId, InstalledGeneratorReplacesTheStationsUntilRemoved) {
  ocpp_test::CountingIds ids;
  set_message_id_generator(&ids);
  EXPECT_EQ(generate_message_uuid(1), "00000001-abcd-ef01-2345-000000006781");
  EXPECT_EQ(generate_message_uuid(0), "00000002-abcd-ef01-2345-000000006780");
  set_message_id_generator(nullptr);
  // Once the counting generator is removed, the station generator is used again, and its ids do
  // not continue the count.
  EXPECT_NE(generate_message_uuid(0).substr(0, 8), "00000003");
}

}  // namespace
