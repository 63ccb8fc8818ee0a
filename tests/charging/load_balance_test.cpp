#include "charging/load_balance.h"

#include <gtest/gtest.h>

#include <optional>

#include "charging/phase_rotation.h"

namespace {

using S = ChargePointStatus;

BalanceGun gun(int number, uint32_t limit, S status, uint32_t phases = 3, int64_t start = 100,
               uint32_t offer = 0, double smart = -1.0, int firstPhase = 0) {
  BalanceGun g;
  g.gun = number;
  g.connectorLimit = limit;
  g.status = status;
  g.phaseCount = phases;
  g.firstPhase = firstPhase;
  g.chargeStartTime = start;
  g.workMaxCurrent = offer;
  g.smartLimit = smart;
  return g;
}

TEST(LoadBalance, SharesTheSiteLimitWithinEachConnectorLimit) {
  struct Case {
    const char* what;
    uint32_t site;
    BalanceGun own;
    BalanceGun peer;
    int result;
    std::optional<int> peerLimit;
  };
  const Case cases[] = {
      {"alone on the site", 64, gun(1, 32, S::Charging), gun(2, 32, S::Available), 32, std::nullopt},
      {"alone, the site below the connector", 20, gun(1, 32, S::Charging), gun(2, 32, S::Available), 20,
       std::nullopt},
      {"alone, the connector below the site", 64, gun(1, 16, S::Charging), gun(2, 32, S::Preparing), 16,
       std::nullopt},
      {"a SuspendedEV peer holds its share: its EV may draw at any moment", 40, gun(1, 32, S::Charging),
       gun(2, 32, S::SuspendedEV, 3, 200), 20, 20},
      {"both charging, 64 A for two 32 A connectors", 64, gun(1, 32, S::Charging, 3, 100, 320),
       gun(2, 32, S::Charging, 3, 200, 320), 32, 32},
      {"a SuspendedEVSE peer holds its share", 40, gun(1, 32, S::Charging, 3, 100),
       gun(2, 32, S::SuspendedEVSE, 3, 200, 0), 20, 20},
      {"40 A: the first gun gets its half at once", 40, gun(1, 32, S::Charging, 3, 100, 320),
       gun(2, 32, S::Charging, 3, 200, 320), 20, 20},
      {"40 A: the later gun waits for the first to come down", 40, gun(2, 32, S::Charging, 3, 200, 0),
       gun(1, 32, S::Charging, 3, 100, 320), 0, 20},
      {"40 A: the later gun takes its half once the first is down", 40, gun(2, 32, S::Charging, 3, 200, 0),
       gun(1, 32, S::Charging, 3, 100, 200), 20, 20},
      {"the same start second: the lower gun number goes first", 40, gun(1, 32, S::Charging, 3, 100, 320),
       gun(2, 32, S::Charging, 3, 100, 320), 20, 20},
      {"uneven connectors: 16 A and 32 A on 40 A", 40, gun(1, 16, S::Charging, 3, 100),
       gun(2, 32, S::Charging, 3, 200), 16, 24},
      {"uneven connectors seen from the bigger one", 40, gun(2, 32, S::Charging, 3, 100),
       gun(1, 16, S::Charging, 3, 200), 20, 16},
      {"single phases on different grid phases share nothing", 40, gun(1, 32, S::Charging, 1, 100, 0, -1, 0),
       gun(2, 32, S::Charging, 1, 200, 0, -1, 1), 32, std::nullopt},
      {"single phases on the same grid phase share it", 40, gun(1, 32, S::Charging, 1, 100, 0, -1, 1),
       gun(2, 32, S::Charging, 1, 200, 0, -1, 1), 20, 20},
      {"a peer phase that is not known counts as the same", 40, gun(1, 32, S::Charging, 1, 100, 0, -1, 0),
       gun(2, 32, S::Charging, 1, 200, 0, -1, -1), 20, 20},
      {"one gun on one phase, the other on three", 40, gun(1, 32, S::Charging, 1, 100, 0, -1, 0),
       gun(2, 32, S::Charging, 3, 200, 0, -1, 1), 20, 20},
      {"a peer profile of 20 A leaves the rest, within the own connector", 64, gun(1, 32, S::Charging),
       gun(2, 32, S::Charging, 3, 200, 200, 20.0), 32, std::nullopt},
      {"a peer profile of 20 A, a 16 A connector", 64, gun(1, 16, S::Charging),
       gun(2, 32, S::Charging, 3, 200, 200, 20.0), 16, std::nullopt},
      {"a peer profile of 40 A on 64 A", 64, gun(1, 32, S::Charging),
       gun(2, 32, S::Charging, 3, 200, 400, 40.0), 24, std::nullopt},
      {"a peer profile of 60 A leaves 4 A: nothing", 64, gun(1, 32, S::SuspendedEVSE),
       gun(2, 32, S::Charging, 3, 200, 320, 60.0), 0, std::nullopt},
      {"a profile counts only while the peer is Charging", 40, gun(1, 32, S::Charging, 3, 100),
       gun(2, 32, S::SuspendedEVSE, 3, 200, 0, 10.0), 20, 20},
      {"a site of 10 A is too small to halve: the first gun takes it", 10, gun(1, 32, S::Charging, 3, 100),
       gun(2, 32, S::Charging, 3, 200), 10, 0},
      {"a site of 10 A: the later gun waits", 10, gun(2, 32, S::Charging, 3, 200),
       gun(1, 32, S::Charging, 3, 100, 100), 0, 10},
      {"a site of 8 A, a 6 A connector first", 8, gun(1, 6, S::Charging, 3, 100),
       gun(2, 32, S::SuspendedEVSE, 3, 200), 6, 0},
      {"a peer suspended by a profile of 0 A gives its share back", 40, gun(1, 32, S::Charging, 3, 200),
       gun(2, 32, S::SuspendedEVSE, 3, 100, 0, 0.0), 32, std::nullopt},
      {"a peer profile of 7.5 A offers nothing and holds nothing", 40, gun(1, 32, S::Charging, 3, 200),
       gun(2, 32, S::Charging, 3, 100, 0, 7.5), 32, std::nullopt},
      {"a peer profile of 8 A holds 8 A", 40, gun(1, 32, S::Charging, 3, 200),
       gun(2, 32, S::Charging, 3, 100, 80, 8.0), 32, std::nullopt},
      {"a peer profile of 8 A on 20 A", 20, gun(1, 32, S::Charging, 3, 200),
       gun(2, 32, S::Charging, 3, 100, 80, 8.0), 12, std::nullopt},
  };
  for (const Case& c : cases) {
    const BalanceResult r = DynamicLoadBalance(c.site, c.own, c.peer);
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.peerLimit, c.peerLimit) << c.what;
    EXPECT_LE(r.result, static_cast<int>(c.own.connectorLimit)) << c.what << ": own connector limit";
    if (r.peerLimit) {
      EXPECT_LE(*r.peerLimit, static_cast<int>(c.peer.connectorLimit)) << c.what << ": peer connector limit";
      EXPECT_LE(r.ownTarget + r.peerTarget, static_cast<int>(c.site)) << c.what << ": the site limit";
    }
  }
}

TEST(LoadBalance, APeerLimitFollowsTheOwnProfileWithinThePeersConnector) {
  struct Case {
    const char* what;
    uint32_t site;
    double smart;
    uint32_t peerLimit;
    std::optional<double> limit;
  };
  const Case cases[] = {
      {"no profile", 64, -1.0, 32, std::nullopt},
      {"a 20 A profile on 64 A leaves 44 A, the peer's connector takes 32", 64, 20.0, 32, 32.0},
      {"a 50 A profile leaves 14 A", 64, 50.0, 32, 14.0},
      {"a 16.5 A profile on 20 A leaves 3.5 A: nothing", 20, 16.5, 32, 0.0},
      {"a 10 A profile on 16 A leaves exactly 6 A", 16, 10.0, 32, 6.0},
      {"a profile above the site", 32, 40.0, 32, 0.0},
      {"a 0 A profile takes nothing", 20, 0.0, 32, 20.0},
      {"a 7.9 A profile offers nothing and takes nothing", 20, 7.9, 16, 16.0},
  };
  for (const Case& c : cases) {
    BalanceGun own = gun(1, 32, S::Charging, 3, 100, 0, c.smart);
    BalanceGun peer = gun(2, c.peerLimit, S::Charging);
    EXPECT_EQ(peer_limit_from_smart(c.site, own, peer), c.limit) << c.what;
  }
}

TEST(LoadBalance, PhasesDrawingAndTheLargestCurrent) {
  struct Case {
    uint32_t ma[3];
    uint32_t count;
    uint32_t max;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0, 0},          {{50, 50, 50}, 0, 50},      {{51, 0, 0}, 1, 51},
      {{0, 16000, 0}, 1, 16000},  {{16000, 15000, 0}, 3, 16000}, {{1, 2, 32000}, 1, 32000},
      {{9000, 9100, 9050}, 3, 9100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getActivePhaseCount(c.ma), c.count);
    EXPECT_EQ(getMaxPhaseCurrent(c.ma), c.max);
  }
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
    PhaseRotationTable table{};
    EXPECT_EQ(parseConnectorPhaseRotation(c.text, &table), c.valid) << c.text;
    EXPECT_EQ(table[0].code, c.entry0) << c.text;
    EXPECT_EQ(table[1].code, c.entry1) << c.text;
    EXPECT_EQ(table[2].code, c.entry2) << c.text;
    EXPECT_EQ(parseConnectorPhaseRotation(c.text, nullptr), c.valid) << c.text << " (check only)";
  }
  EXPECT_EQ(first_grid_phase(P::STR), 1);
  EXPECT_EQ(first_grid_phase(P::TRS), 2);
  EXPECT_EQ(first_grid_phase(P::RTS), 0);
  EXPECT_EQ(first_grid_phase(P::NotApplicable), -1);
  EXPECT_STREQ(phaseRotationToString(P::Unknown), "UNKNOWN");
  EXPECT_EQ(phaseRotationFromString("TSR"), P::TSR);
}

}  // namespace

// A gun about to offer (Preparing at the wake-up step) holds a share as the
// later starter: the charging gun comes down to its split at once, and the
// waiting one gets what is left once it has.
TEST(LoadBalance, AGunAboutToOfferTakesItsShareAsTheLaterStarter) {
  BalanceGun charging = gun(1, 32, S::Charging, 3, 100);
  charging.workMaxCurrent = 200;
  BalanceGun waiting = gun(2, 32, S::Preparing, 0, 0);
  EXPECT_EQ(DynamicLoadBalance(20, charging, waiting).result, 20) << "a Preparing gun without an offer soon";
  waiting.awaitsOffer = true;
  const BalanceResult first = DynamicLoadBalance(20, charging, waiting);
  EXPECT_EQ(first.result, 10);
  EXPECT_EQ(first.peerLimit, 10);
  EXPECT_EQ(DynamicLoadBalance(20, waiting, charging).result, 0) << "until the charging gun is down";
  charging.workMaxCurrent = 100;
  EXPECT_EQ(DynamicLoadBalance(20, waiting, charging).result, 10);
}
