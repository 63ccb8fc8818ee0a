// The real gun thread of gun 1 in virtual time, on a board of the test's
// own whose EV draws what the pilot duty offers.
#pragma once

#include <algorithm>
#include <cstdint>

#include "charging/charge_point.h"
#include "charging/gun_thread.h"
#include "core/task.h"
#include "gun_control_fixture.h"
#include "gun_test_clock.h"

namespace charging_test {

// An EV behind the pilot: at 6 V with the contactor closed it draws what
// the duty offers, up to its own maximum, on three phases.
class EvBoard final : public GunBoard {
 public:
  RecordingBoard pins;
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
  ContactorTrip contactor_trip() override { return pins.contactor_trip(); }
  void set_duty(uint32_t permille) override { pins.set_duty(permille); }
  void drive_lock(LockMode mode) override { pins.drive_lock(mode); }
  void set_wake_switch(bool on) override { pins.set_wake_switch(on); }
  void set_leds(uint8_t a, uint8_t b, uint8_t c, bool fast) override { pins.set_leds(a, b, c, fast); }
};

// Gun 1's thread on the clock, from its first cycle until destroyed.
struct GunThread {
  explicit GunThread(ocpp_test::VirtualGunClock& clock) : args{gun_channel(1), &clock} {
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

}  // namespace charging_test
