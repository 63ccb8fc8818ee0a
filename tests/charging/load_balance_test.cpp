/*
 * Checks how the station's current limit is split between two guns, how the largest phase current
 * is picked, and how the connector phase rotation text is parsed, using tables of cases and one
 * exhaustive sweep. The code under test takes currents in tenths of an ampere, so the helpers and
 * cases write amperes and multiply by ten. A share of 6.0 A (60) or less counts as no offer. The
 * share tests build each gun with gun() or idle() and pass gun 1 first.
 */
#include "charging/load_balance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "charging/phase_rotation.h"

namespace {

// A gun holding a share unless said otherwise: its ceiling and settled
// offer in A, its charge's start second (0: not charging yet).
ShareGun gun(double ceiling, int64_t start = 0, double settled = 0.0, bool mayOffer = true) {
  ShareGun g;
  g.mayOffer = mayOffer;
  // Tenths are truncated, so gun(6) gives a ceiling of exactly 60, the 6.0 A that holds no share.
  g.ceiling = static_cast<uint32_t>(ceiling * 10);
  g.settled = static_cast<uint32_t>(settled * 10);
  g.chargeStartTime = start;
  return g;
}

// Per the cases below, an idle gun is allowed its ceiling up to the station limit: under 20 A,
// idle(32) gets 20 A and idle(16) gets 16 A.
ShareGun idle(double ceiling) { return gun(ceiling, 0, 0.0, false); }

TEST(LoadBalance, TheStationLimitIsSharedSoThatBothGunsGetWhatTheyMay) {
  struct Case {
    const char* what;
    double station;  // A
    ShareGun one;
    ShareGun two;
    double allowed[2];  // A
  };
  // Each row gives the station limit, gun 1, gun 2 and the expected shares in A. For example, 20 A
  // with ceilings of 8 A and 16 A gives 80 and 120 tenths.
  const Case cases[] = {
      {"20 A, two 16 A profiles: 10 A each", 20, gun(16, 100), gun(16, 200), {10, 10}},
      {"20 A, profiles of 8 A and 16 A: the rest to the higher", 20, gun(8, 100), gun(16, 200), {8, 12}},
      {"the same, the lower ceiling on the later starter", 20, gun(16, 100), gun(8, 200), {12, 8}},
      {"10 A, two 16 A profiles: the first starter takes it, the other waits", 10, gun(16, 100), gun(16, 200),
       {10, 0}},
      {"10 A, gun 2 started first", 10, gun(16, 300), gun(16, 200), {0, 10}},
      {"32 A without profiles, 32 A cables: 16 A each", 32, gun(32, 100), gun(32, 200), {16, 16}},
      {"64 A for two 32 A connectors", 64, gun(32, 100), gun(32, 200), {32, 32}},
      {"100 A: each its own ceiling", 100, gun(32, 100), gun(32, 200), {32, 32}},
      {"40 A, connectors of 16 A and 32 A", 40, gun(16, 100), gun(32, 200), {16, 24}},
      {"40 A, both ceilings below half: each its own", 40, gun(13, 100), gun(16, 200), {13, 16}},
      {"12 A: 6.0 A each would offer nothing, the first starter takes 12 A", 12, gun(32, 100), gun(32, 200),
       {12, 0}},
      {"12 A, the first starter's ceiling of 8 A: the 4 A left offer nothing", 12, gun(8, 100), gun(32, 200),
       {8, 0}},
      {"12.2 A: 6.1 A each", 12.2, gun(32, 100), gun(32, 200), {6.1, 6.1}},
      {"13 A: 6.5 A each", 13, gun(32, 100), gun(32, 200), {6.5, 6.5}},
      {"20.1 A: the odd 0.1 A to the first starter", 20.1, gun(32, 300), gun(32, 200), {10, 10.1}},
      {"a station limit of 6 A offers nothing", 6, gun(32, 100), gun(32, 200), {0, 0}},
      {"a ceiling of 6.0 A holds no share: the other gun takes the station limit", 20, gun(6, 100), gun(32, 200),
       {0, 20}},
      {"a ceiling of 5 A (a profile under 8 A gives 0) holds no share", 20, gun(32, 300), gun(0, 100), {20, 0}},
      {"one gun not charging: the other alone (the idle one's own, on no pilot)", 20, gun(32, 100), idle(32),
       {20, 20}},
      {"neither charging", 20, idle(16), idle(32), {16, 20}},
      {"a gun not charging yet starts after one that is", 10, gun(32, 0), gun(32, 200), {0, 10}},
      {"neither charging yet: gun 1 first", 10, gun(32, 0), gun(32, 0), {10, 0}},
      {"the same start second: gun 1 first", 10, gun(32, 100), gun(32, 100), {10, 0}},
      {"an EV settled at 7 A leaves the rest to the other", 20, gun(16, 100, 7), gun(16, 200), {7, 13}},
      {"an EV settled above half counts as half", 20, gun(16, 100, 12), gun(16, 200), {10, 10}},
      {"both settled below half: each its settled offer", 20, gun(16, 100, 7), gun(16, 200, 8), {7, 8}},
      {"a settled offer above the ceiling counts as the ceiling", 20, gun(8, 100, 9), gun(16, 200), {8, 12}},
      {"alone, a settled gun may take its whole ceiling again", 20, gun(16, 100, 7), idle(16), {16, 16}},
      {"10 A, the first starter settled at 7 A: the 3 A left offer nothing", 10, gun(16, 100, 7), gun(16, 200),
       {7, 0}},
  };
  for (const Case& c : cases) {
    // Adding 0.5 rounds to the nearest tenth, so a product such as 12.2 * 10 that lands just under
    // a whole tenth still becomes 122.
    const Shares r = share_station_limit(static_cast<uint32_t>(c.station * 10 + 0.5), {c.one, c.two});
    EXPECT_EQ(r.allowed[0], static_cast<uint32_t>(c.allowed[0] * 10 + 0.5)) << c.what << ": gun 1";
    EXPECT_EQ(r.allowed[1], static_cast<uint32_t>(c.allowed[1] * 10 + 0.5)) << c.what << ": gun 2";
    // A share is expected only when both guns may offer and both ceilings exceed 60. With gun(6,
    // 100) the flag is false and the other gun takes all 20 A.
    EXPECT_EQ(r.shared, c.one.mayOffer && c.two.mayOffer && c.one.ceiling > 60 && c.two.ceiling > 60) << c.what;
  }
}

// Whatever the station limit, ceilings, settled offers and start order:
// shares within each ceiling and together within the station limit, none
// between 0 and 6.0 A, the station limit used as far as the ceilings let
// it, and a gun left waiting only when two offers do not fit.
TEST(LoadBalance, AnyMixOfLimitsKeepsTheSumAndUsesWhatItMay) {
  // The ceilings straddle the 60 boundary (55, 60, 61) and run up to 800. Settled 0 means nothing
  // is counted, and 61 is just above 6.0 A.
  const uint32_t ceilings[] = {0, 55, 60, 61, 80, 100, 125, 130, 160, 200, 320, 800};
  const uint32_t settled[] = {0, 61, 75, 110};
  // The sweep covers 181 station values times 144 ceiling pairs times 4 settled values times 3
  // starts. The first failing ASSERT ends the test, and SCOPED_TRACE names the combination.
  for (uint32_t station = 0; station <= 900; station += 5) {
    for (uint32_t c1 : ceilings) {
      for (uint32_t c2 : ceilings) {
        for (uint32_t s1 : settled) {
          // Gun 1 starts at second 100. For gun 2, 0 means not charging yet, 50 means it started
          // earlier, and 200 means it started later.
          for (int64_t start2 : {0, 50, 200}) {
            ShareGun one = gun(0, 100, 0);
            one.ceiling = c1;
            one.settled = s1;
            ShareGun two = gun(0, start2);
            two.ceiling = c2;
            const Shares r = share_station_limit(station, {one, two});
            SCOPED_TRACE("station " + std::to_string(station) + ", ceilings " + std::to_string(c1) + " and " +
                         std::to_string(c2) + ", gun 1 settled at " + std::to_string(s1) + ", gun 2 start " +
                         std::to_string(start2));
            // A settled offer counts only above 60 and is capped by the ceiling: s1 = 110 with c1
            // = 80 counts as 80, and s1 = 0 counts as c1.
            const uint32_t counted1 = s1 > 60 ? std::min(c1, s1) : c1;
            for (uint32_t a : r.allowed) ASSERT_TRUE(a == 0 || a > 60) << a;
            // These bounds hold whether or not the limit was shared.
            ASSERT_LE(r.allowed[0], std::min(c1, station));
            ASSERT_LE(r.allowed[1], std::min(c2, station));
            if (!r.shared) continue;
            ASSERT_LE(r.allowed[0], counted1);
            ASSERT_LE(r.allowed[0] + r.allowed[1], station);
            // 122 is two offers of 6.1 A, so from there both guns must get one and use all they
            // may. For example, station 122 with two 320 ceilings sums to 122.
            if (station >= 122) {
              ASSERT_EQ(r.allowed[0] + r.allowed[1], std::min(station, counted1 + c2)) << "all they may";
              ASSERT_GT(r.allowed[0], 60u);
              ASSERT_GT(r.allowed[1], 60u);
            } else {
              // A gun not charging yet starts after one that is, and equal seconds go to gun 1, so
              // only start2 = 50 puts gun 2 first.
              const bool gun1First = start2 == 0 || start2 >= 100;
              ASSERT_EQ(r.allowed[gun1First ? 1 : 0], 0u) << "the later starter waits";
            }
          }
        }
      }
    }
  }
}

TEST(LoadBalance, TheLargestPhaseCurrent) {
  struct Case {
    uint32_t ma[3];
    uint32_t max;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0},         {{50, 50, 50}, 50},     {{51, 0, 0}, 51},
      {{0, 16000, 0}, 16000}, {{1, 2, 32000}, 32000}, {{9000, 9100, 9050}, 9100},
  };
  for (const Case& c : cases) EXPECT_EQ(getMaxPhaseCurrent(c.ma), c.max);
}

TEST(PhaseRotation, ParsesTheConnectorListAndItsOddFallbacks) {
  struct Case {
    const char* text;
    int valid;
    PhaseRotation entry0, entry1, entry2;
  };
  using P = PhaseRotation;
  const Case cases[] = {
      {"0.RST,1.STR,2.RST", 1, P::RST, P::STR, P::RST},
      {" 0 . RST , 1.TSR ", 1, P::RST, P::TSR, P::R},  // entry 2 keeps its value
      {"0.RST,1.R,2.S", 1, P::RST, P::R, P::S},
      {"0.NOTAPPLICABLE,1.T,2.NOTAPPLICABLE", 1, P::NotApplicable, P::T, P::NotApplicable},
      {"notApplicable", 1, P::NotApplicable, P::NotApplicable, P::NotApplicable},
      {"RST", 0, P::RST, P::RST, P::RST},
      {"1.RST,2.RST", 0, P::Unknown, P::Unknown, P::Unknown},
      {"0.RST,1.XYZ", 0, P::Unknown, P::Unknown, P::Unknown},
      {"0.rst", 0, P::Unknown, P::Unknown, P::Unknown},
      {"", 0, P::Unknown, P::Unknown, P::Unknown},
      {"0.RST,1.STR,2.RST,3.R,4.S,5.T", 0, P::Unknown, P::Unknown, P::Unknown},
  };
  for (const Case& c : cases) {
    // A fresh zeroed table for each case keeps one row's entries from leaking into the next.
    PhaseRotationTable table{};
    // The "RST" row is rejected yet fills all three entries, while the other rejected rows expect
    // every entry to be Unknown.
    EXPECT_EQ(parseConnectorPhaseRotation(c.text, &table), c.valid) << c.text;
    EXPECT_EQ(table[0].code, c.entry0) << c.text;
    EXPECT_EQ(table[1].code, c.entry1) << c.text;
    EXPECT_EQ(table[2].code, c.entry2) << c.text;
    // With a null table the parser only checks the text and must give the same verdict.
    EXPECT_EQ(parseConnectorPhaseRotation(c.text, nullptr), c.valid) << c.text << " (check only)";
  }
  // The names map both ways.
  EXPECT_STREQ(phaseRotationToString(P::Unknown), "UNKNOWN");
  EXPECT_EQ(phaseRotationFromString("TSR"), P::TSR);
}

}  // namespace
