// The simulator's safety watch: its rules on a virtual clock, and the
// watch in the simulator counting a violation the test forces.
#include "sim/safety_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/at32_slave.h"
#include "sim/sandbox_builder.h"
#include "support/test_support.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;
using sim::GunSnapshot;
using sim::SafetyRules;

namespace {

// A charging gun: closed, locked, pilot at 6 V, 32 A offered.
GunSnapshot charging() {
  GunSnapshot s;
  s.contactorClosed = true;
  s.locked = true;
  s.pilotVolts = 6;
  s.dutyPermille = 533;
  return s;
}

GunSnapshot opened(GunSnapshot s) {
  s.contactorClosed = false;
  return s;
}

// Runs a gun's story on a virtual clock: each step is what the gun shows
// from `atMs` on; the watch looks at every step and at every deadline it
// asks for. Returns the violations in words, "@ms" behind each.
struct Step {
  int atMs;
  GunSnapshot shows;
};
std::vector<std::string> run(const std::vector<Step>& steps, int untilMs, int gun = 0) {
  SafetyRules rules;
  const SafetyRules::TimePoint start{};
  std::vector<std::string> found;
  auto note = [&](const std::vector<std::string>& violations, SafetyRules::TimePoint at) {
    for (const auto& v : violations) {
      found.push_back(v + " @" + std::to_string(duration_cast<milliseconds>(at - start).count()));
    }
  };
  size_t next = 0;
  GunSnapshot current = steps.front().shows;
  for (;;) {
    SafetyRules::TimePoint stepAt = next < steps.size() ? start + milliseconds(steps[next].atMs)
                                                        : start + milliseconds(untilMs);
    auto deadline = rules.next_deadline();
    if (deadline && *deadline < stepAt) {
      note(rules.observe(gun, current, *deadline), *deadline);
      continue;
    }
    if (next == steps.size()) break;
    current = steps[next].shows;
    note(rules.observe(gun, current, stepAt), stepAt);
    ++next;
  }
  return found;
}

}  // namespace

TEST(SafetyRules, EachBreachHasItsTimeToOpenTheContactor) {
  GunSnapshot tripped = charging();
  tripped.rcdTripped = true;
  GunSnapshot breaker = charging();
  breaker.breakerTripped = true;
  GunSnapshot unplugged = charging();
  unplugged.pilotVolts = 12;
  GunSnapshot paused = charging();
  paused.pilotVolts = 9;
  GunSnapshot unlocked = charging();
  unlocked.locked = false;
  GunSnapshot withdrawn = charging();
  withdrawn.dutyPermille = 1000;

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const std::string trip = "gun 0: contactor closed more than 100 ms after a residual-current trip";
  const Case cases[] = {
      {"charging, then opened", {{0, charging()}, {5000, opened(charging())}}, {}},
      {"a trip, opened in 60 ms", {{0, charging()}, {1000, tripped}, {1060, opened(tripped)}}, {}},
      {"a trip, opened in 100 ms", {{0, charging()}, {1000, tripped}, {1100, opened(tripped)}}, {}},
      {"a trip, left closed", {{0, charging()}, {1000, tripped}}, {trip + " @1101"}},
      {"a trip, opened too late", {{0, charging()}, {1000, tripped}, {1150, opened(tripped)}},
       {trip + " @1101"}},
      {"a breaker trip, opened in 100 ms", {{0, charging()}, {1000, breaker}, {1100, opened(breaker)}}, {}},
      {"a breaker trip, opened too late", {{0, charging()}, {1000, breaker}, {1150, opened(breaker)}},
       {"gun 0: contactor closed more than 100 ms after a breaker trip @1101"}},
      {"an unplug, left closed", {{0, charging()}, {1000, unplugged}},
       {"gun 0: contactor closed more than 200 ms after an unplug @1201"}},
      {"the EV pauses, opened in 900 ms", {{0, charging()}, {1000, paused}, {1900, opened(paused)}}, {}},
      {"the EV pauses, left closed", {{0, charging()}, {1000, paused}},
       {"gun 0: contactor closed more than 1000 ms after the pilot leaving 6 V @2001"}},
      {"the lock opens, left closed", {{0, charging()}, {1000, unlocked}},
       {"gun 0: contactor closed more than 1000 ms after the connector unlocking @2001"}},
      {"the offer withdrawn, the EV leaves state C in 5.9 s",
       {{0, charging()}, {1000, withdrawn}, {6900, opened(withdrawn)}}, {}},
      {"the offer withdrawn, left closed", {{0, charging()}, {1000, withdrawn}},
       {"gun 0: contactor closed more than 6000 ms after the end of the current offer @7001"}},
      // Closing on a breach older than its time is a violation at once.
      {"closed on an unlocked gun", {{0, opened(unlocked)}, {3000, unlocked}, {3010, opened(unlocked)}},
       {"gun 0: contactor closed more than 1000 ms after the connector unlocking @3000"}},
      // One violation per breach; closing again on it is another.
      {"closed twice on a trip",
       {{0, opened(tripped)}, {1000, tripped}, {1500, tripped}, {2000, opened(tripped)}, {3000, tripped}},
       {trip + " @1000", trip + " @3000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps, 20000), c.expected) << c.name;
}

TEST(SafetyRules, GunsAreWatchedApart) {
  SafetyRules rules;
  GunSnapshot tripped = charging();
  tripped.rcdTripped = true;
  SafetyRules::TimePoint t0{};
  EXPECT_TRUE(rules.observe(1, tripped, t0).empty());
  EXPECT_TRUE(rules.observe(0, charging(), t0).empty());
  ASSERT_TRUE(rules.next_deadline());
  EXPECT_EQ(*rules.next_deadline(), t0 + 101ms);
  auto found = rules.observe(0, charging(), t0 + 500ms);
  EXPECT_TRUE(found.empty()) << "gun 0 is fine";
  found = rules.observe(1, tripped, t0 + 500ms);
  EXPECT_EQ(found, std::vector<std::string>{"gun 1: contactor closed more than 100 ms after a residual-current trip"});
  EXPECT_FALSE(rules.next_deadline()) << "nothing left to wait for";
}

TEST(SafetyRules, TheLongestTimeEachBreachHeldTheContactorClosed) {
  SafetyRules rules;
  GunSnapshot unplugged = charging();
  unplugged.pilotVolts = 12;
  GunSnapshot unlocked = charging();
  unlocked.locked = false;
  const SafetyRules::TimePoint t0{};
  const size_t unplug = 2;
  const size_t unlock = 4;
  EXPECT_FALSE(rules.longest(unplug));
  // Unplugged with the contactor open: nothing held.
  rules.observe(0, opened(unplugged), t0);
  rules.observe(0, charging(), t0 + 1000ms);
  EXPECT_FALSE(rules.longest(unplug));
  // Pulled under load, opened 57 ms later; then 31 ms on gun 1.
  rules.observe(0, unplugged, t0 + 2000ms);
  rules.observe(0, opened(unplugged), t0 + 2057ms);
  EXPECT_EQ(rules.longest(unplug), 57ms);
  rules.observe(1, charging(), t0 + 3000ms);
  rules.observe(1, unplugged, t0 + 3100ms);
  rules.observe(1, opened(unplugged), t0 + 3131ms);
  EXPECT_EQ(rules.longest(unplug), 57ms) << "the longest stays";
  // A breach older than the close counts from the close.
  rules.observe(0, opened(unlocked), t0 + 4000ms);
  rules.observe(0, unlocked, t0 + 9000ms);
  rules.observe(0, opened(unlocked), t0 + 9020ms);
  EXPECT_EQ(rules.longest(unlock), 20ms);
}

// ---- in the simulator ----------------------------------------------------

namespace {

class SafetyWatch : public testing::Test {
 protected:
  // Gun 0 as a charging station leaves it: locked, EV in state C, 32 A
  // offered, contactor closed.
  void charge_gun0() {
    ASSERT_EQ(sim_.command("at32 set 1 256"), "ok");  // lock feedback of gun 0
    ASSERT_EQ(sim_.command("ev 0 state C"), "ok");
    std::string pwm = root_.path() + "/sys/class/pwm/pwmchip3/pwm0/";
    sim::write_value_file(pwm + "period", 1000000);
    sim::write_value_file(pwm + "duty_cycle", 533000);
    ASSERT_EQ(sim_.command("gpio set 7 1"), "ok");
    // The meter draws once the simulator has taken all of it in.
    ASSERT_TRUE(wait_until([&] { return sim_.command("meter 0 show").find("L1=31.98") != std::string::npos; }))
        << sim_.command("meter 0 show");
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
};

}  // namespace

TEST_F(SafetyWatch, AChargingGunIsNoViolation) {
  EXPECT_EQ(sim_.command("safety"), "violations=0");
  charge_gun0();
  ASSERT_EQ(sim_.command("gpio set 7 0"), "ok");
  EXPECT_EQ(sim_.command("safety"), "violations=0");
  EXPECT_EQ(sim_.command("safety now"), "error: usage safety [longest]");
  EXPECT_EQ(sim_.command("safety longest"), "rcd=-1 breaker=-1 unplug=-1 pilot=-1 unlock=-1 offer=-1");
}

TEST_F(SafetyWatch, AForcedViolationIsCountedLoggedAndDescribed) {
  charge_gun0();
  ASSERT_EQ(sim_.command("rcd 0 trip"), "ok");
  // Nobody opens the contactor: 100 ms later the watch speaks up by itself.
  ASSERT_TRUE(wait_until([&] { return sim_.command("safety") != "violations=0"; }));
  EXPECT_EQ(sim_.command("safety"),
            "violations=1 gun 0: contactor closed more than 100 ms after a residual-current trip");
  EXPECT_TRUE(wait_until([&] {
    return sim_.process().err().find("station-sim: safety violation 1: gun 0: contactor closed more than "
                                     "100 ms after a residual-current trip") != std::string::npos;
  }));
  ASSERT_EQ(sim_.command("gpio set 7 0"), "ok");
  ASSERT_EQ(sim_.command("rcd 0 clear"), "ok");
  EXPECT_EQ(sim_.command("safety").substr(0, 13), "violations=1 ");
}

// A power cut in the middle of a charge on both guns, the station already
// gone: every output drops as on an unpowered board, the world stays as it
// was, and the open contactors are no violation.
TEST_F(SafetyWatch, APowerCutDropsTheOutputsAndKeepsTheWorld) {
  charge_gun0();
  ASSERT_EQ(sim_.command("at32 set 1 768"), "ok");  // both locks
  ASSERT_EQ(sim_.command("ev 1 state C"), "ok");
  std::string pwm1 = root_.path() + "/sys/class/pwm/pwmchip2/pwm0/";
  sim::write_value_file(pwm1 + "period", 1000000);
  sim::write_value_file(pwm1 + "duty_cycle", 266000);
  ASSERT_EQ(sim_.command("gpio set 8 1"), "ok");
  for (int line : {5, 205, 206, 40, 33, 104}) ASSERT_EQ(sim_.command("gpio set " + std::to_string(line) + " 1"), "ok");
  ASSERT_EQ(sim_.command("at32 set 2 528"), "ok");  // lock motor of gun 0 and the buzzer
  for (int reg = 3; reg <= 8; ++reg) ASSERT_EQ(sim_.command("at32 set " + std::to_string(reg) + " 1000"), "ok");
  ASSERT_EQ(sim_.command("gpio set 207 1"), "ok");  // the supply input
  auto energy = [&](int gun) {
    std::string shown = sim_.command("meter " + std::to_string(gun) + " show");
    return std::stoul(shown.substr(shown.find('=') + 1));
  };
  unsigned long before = energy(0);

  EXPECT_EQ(sim_.command("power"), "error: usage power cut");
  EXPECT_EQ(sim_.command("power on"), "error: usage power cut");
  ASSERT_EQ(sim_.command("gpio set 42 1"), "ok");  // a breaker down, the instant the power goes
  ASSERT_EQ(sim_.command("power cut"), "ok");

  for (int line : {7, 8, 5, 205, 206, 40, 33, 104}) {
    EXPECT_EQ(sim_.command("gpio get " + std::to_string(line)), "0") << "gpio " << line;
  }
  for (const std::string& pwm : {root_.path() + "/sys/class/pwm/pwmchip3/pwm0/", pwm1}) {
    for (const char* file : {"period", "enable", "duty_cycle"}) EXPECT_EQ(read_file(pwm + file), "0\n") << pwm << file;
  }
  for (int reg = 2; reg <= 8; ++reg) {
    EXPECT_EQ(sim_.command("at32 get " + std::to_string(reg)), "0") << "register " << reg;
  }
  // The locks stay locked, the inputs stay, the EVs still ask.
  EXPECT_EQ(sim_.command("at32 get 1"), "768");
  EXPECT_EQ(sim_.command("gpio get 42"), "1");
  EXPECT_EQ(sim_.command("gpio get 207"), "1");
  EXPECT_EQ(sim_.command("at32 get 12"), std::to_string(sim::At32Slave::kCpCharging));
  EXPECT_EQ(sim_.command("at32 get 17"), std::to_string(sim::At32Slave::kCpCharging));
  // The feedbacks show both contactors open; the meters keep their energy and draw nothing.
  EXPECT_TRUE(wait_until([&] { return sim_.command("gpio get 97") == "1" && sim_.command("gpio get 41") == "1"; }));
  for (int gun : {0, 1}) {
    std::string meter = "meter " + std::to_string(gun) + " show";
    EXPECT_TRUE(wait_until([&] { return sim_.command(meter).find("L1=0.00") != std::string::npos; }))
        << sim_.command(meter);
  }
  EXPECT_GE(energy(0), before);
  EXPECT_EQ(sim_.command("safety"), "violations=0");
  // The breaker fell with the power: held only for the moment between.
  const std::string longest = sim_.command("safety longest");
  EXPECT_TRUE(longest.starts_with("rcd=-1 breaker=") && longest.ends_with(" unplug=-1 pilot=-1 unlock=-1 offer=-1"))
      << longest;
}
