// The charging control inside the real gun thread, in virtual time: the
// station's wiring, the gun's own record and cycle, a board of the test's
// own whose EV draws what the pilot duty offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "charging/charge_point.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "core/task.h"
#include "gun_thread_fixture.h"
#include "ocpp/order_upload.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"
#include "support/kept_state.h"

using namespace std::chrono_literals;

namespace {

using S = ChargePointStatus;

class GunThreadInVirtualTime : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    charging_test::clear_all_gun_events();
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 1; });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(1, connectors, false);
    init_gun_states();
    reset_gun_control();
    wire_modules();
    set_gun_board(1, &board);
    thread_ = std::make_unique<charging_test::GunThread>(clock);
  }
  void TearDown() override {
    thread_.reset();
    set_gun_board(1, nullptr);
    order_upload_start();  // what the charges left to the upload
  }

  S status() { return static_cast<S>(gun_state_snapshot(1).status); }
  double offered_amps() { return gun_process(1)->WorkMaxCurent.load() / 10.0; }

  // Moves virtual time on until `done` holds; false after `limit`.
  template <class Done>
  bool advance_until(Done done, std::chrono::seconds limit) {
    for (auto spent = 0ms; spent < limit; spent += 100ms) {
      if (done()) return true;
      if (!clock.advance(100ms)) return false;
    }
    return done();
  }

  // The offer each time it changed while time moved on by `span`.
  std::vector<double> offers_over(std::chrono::seconds span) {
    std::vector<double> seen;
    for (auto spent = 0ms; spent < span; spent += 100ms) {
      EXPECT_TRUE(clock.advance(100ms));
      const double offer = offered_amps();
      if (seen.empty() || seen.back() != offer) seen.push_back(offer);
    }
    return seen;
  }

  charging_test::EvBoard board;
  ocpp_test::VirtualGunClock clock;
  std::unique_ptr<charging_test::GunThread> thread_;
};

TEST_F(GunThreadInVirtualTime, TheBasicModeOfferRisesAndFallsWithWhatTheEvDraws) {
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  board.pins.cp = 9;
  ASSERT_TRUE(advance_until([&] { return board.pins.duty == 533; }, 30s)) << "32 A offered before the session";
  board.pins.cp = 6;
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 2s));
  ASSERT_TRUE(advance_until([&] { return board.pins.duty == 101; }, 1s)) << "charging starts at 6.1 A";

  // An EV taking all it is offered: 2 A more every 15 s.
  const std::vector<double> rising = offers_over(15s * 7 + 5s);
  EXPECT_EQ(rising, (std::vector<double>{6.1, 8.1, 10.1, 12.1, 14.1, 16.1, 18.1, 20.1}));

  // The EV cuts its draw to 10 A: after five steady windows one probe of
  // 2 A, then 0.5 A less every window down to 1 A above the draw.
  board.evMaxAmps = 10.0;
  const std::vector<double> falling = offers_over(15s * 30);
  EXPECT_EQ(*std::max_element(falling.begin(), falling.end()), 22.1) << "one probe of 2 A";
  EXPECT_EQ(falling.back(), 11.0) << "then down to 1 A above the new draw";
  EXPECT_EQ(board.pins.duty, 183u);

  // A draw of nothing starts again at 6.1 A; an EV taking 16 A then gets
  // 17 A after its probe.
  board.evMaxAmps = 0.0;
  EXPECT_TRUE(advance_until([&] { return offered_amps() == 6.1; }, 1s));
  board.evMaxAmps = 16.0;
  const std::vector<double> settling = offers_over(15s * 22);
  EXPECT_EQ(*std::max_element(settling.begin(), settling.end()), 20.1);
  EXPECT_EQ(settling.back(), 17.0);
  EXPECT_EQ(board.pins.duty, 283u);
  EXPECT_EQ(status(), S::Charging);
}

// The station limit falls to 6 A under a charge: 6.0 A is no offer, and
// the pilot offers nothing from the very cycle whose offer found none (the
// one that reports SuspendedEVSE). The charge waits there, its contactor
// open, until the limit is 16 A again.
TEST_F(GunThreadInVirtualTime, AStationLimitOf6AEndsTheOfferInTheCycleThatFindsItAndTheChargeWaits) {
  const auto station_limit = [](uint32_t amps) {
    change_configuration_unsaved([amps](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.LimitCurrentForCharger = amps; });
  };
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  board.pins.cp = 9;
  ASSERT_TRUE(advance_until([&] { return board.pins.duty == 533; }, 30s));
  board.pins.cp = 6;
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 2s));
  ASSERT_TRUE(advance_until([&] { return board.pins.duty == 101; }, 1s)) << "charging starts at 6.1 A";
  ASSERT_TRUE(advance_until([&] { return offered_amps() >= 10.0; }, 60s));

  station_limit(6);
  bool fell = false;
  for (int cycle = 0; cycle < 20 && !fell; ++cycle) {
    ASSERT_TRUE(clock.advance(100ms));
    fell = offered_amps() == 0.0;
    ASSERT_EQ(board.pins.duty == 1000, fell)
        << "cycle " << cycle << ": an offer of " << offered_amps() << " A, a duty of " << board.pins.duty;
  }
  ASSERT_TRUE(fell) << "the settings are copied again every second";
  EXPECT_EQ(status(), S::SuspendedEVSE);
  ASSERT_TRUE(advance_until([&] { return !board.pins.contactor; }, 6s));
  ASSERT_TRUE(clock.advance(60s));
  EXPECT_EQ(status(), S::SuspendedEVSE);
  EXPECT_EQ(board.pins.duty, 1000u);
  EXPECT_FALSE(board.pins.contactor);

  station_limit(16);
  ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 5s));
  EXPECT_TRUE(board.pins.contactor);
  EXPECT_LT(board.pins.duty, 1000u);
  EXPECT_TRUE(advance_until([&] { return offered_amps() > 6.1; }, 20s)) << "the offer climbs again";
}
}  // namespace
