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
#include "gun_control_fixture.h"
#include "gun_test_clock.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"

using namespace std::chrono_literals;

namespace {

using S = ChargePointStatus;

// An EV behind the pilot: at 6 V with the contactor closed it draws what
// the duty offers, up to its own maximum, on three phases.
class EvBoard final : public GunBoard {
 public:
  charging_test::RecordingBoard pins;
  double evMaxAmps = 32.0;

  uint32_t cp_level() override { return pins.cp_level(); }
  uint32_t cable() override { return pins.cable(); }
  bool lock_closed() override { return pins.lock_closed(); }
  bool plc_ready() override { return false; }
  void plc_reset() override {}
  void phase_currents(uint32_t ma[3]) override {
    double amps = 0;
    if (pins.contactor && pins.cp == 6 && pins.duty < 1000) amps = std::min(pins.duty * 0.06, evMaxAmps);
    for (int p = 0; p < 3; ++p) ma[p] = static_cast<uint32_t>(amps * 1000);
  }
  void set_contactor(bool on) override { pins.set_contactor(on); }
  void set_duty(uint32_t permille) override { pins.set_duty(permille); }
  void drive_lock(LockMode mode) override { pins.drive_lock(mode); }
  void set_wake_switch(bool on) override { pins.set_wake_switch(on); }
  void set_leds(uint8_t a, uint8_t b, uint8_t c, bool fast) override { pins.set_leds(a, b, c, fast); }
};

class GunThreadInVirtualTime : public ::testing::Test {
 protected:
  void SetUp() override {
    charging_test::clear_all_gun_events();
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 1; });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(1, connectors, false);
    init_gun_states();
    reset_gun_control();
    wire_modules();
    set_gun_board(1, &board);
    thread_ = std::make_unique<Thread>(clock);
  }
  void TearDown() override {
    thread_.reset();
    set_gun_board(1, nullptr);
  }

  struct Thread {
    explicit Thread(ocpp_test::VirtualGunClock& clock) : args{gun_channel(1), &clock} {
      EXPECT_EQ(xTaskCreate(&entry, "gun-test", &args, 0, &handle), 0);
      EXPECT_TRUE(clock.wait_idle());
    }
    struct Args {
      ocpp_gun_channel* channel;
      GunCycleClock* clock;
    } args;
    static void entry(void* p) {
      auto* a = static_cast<Args*>(p);
      run_charge_point_thread(a->channel, *a->clock);
    }
    TaskHandle handle;
  };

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

  EvBoard board;
  ocpp_test::VirtualGunClock clock;
  std::unique_ptr<Thread> thread_;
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
}  // namespace
