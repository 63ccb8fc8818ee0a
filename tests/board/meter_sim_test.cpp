// The meter poller against the simulated meters: what the EV draws follows
// the pilot duty the station offers, through the contactor and the EV's
// state; the energy counts up while current flows; a silenced meter goes
// offline and comes back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/meter.h"
#include "host/sandbox.h"
#include "board/contactor.h"
#include "board/cp_pwm.h"
#include "board/gpio.h"
#include "core/task.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

class MeterSim : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    host::set_sandbox_root(root_.path());
    testing::internal::CaptureStdout();
    GPIO_Init();
    CP_PWM_Init();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(xTaskCreate(MeterTask, "MeterTask", nullptr, 0, &task_), 0);
    ASSERT_TRUE(wait_until([] { return MeterRecord[0].frequency() == 50000 && MeterRecord[1].frequency() == 50000; }));
  }
  void TearDown() override {
    vTaskDelete(&task_);
    testing_support::reset_board();
  }

  // Waits until every phase of a gun's meter reads `ma` (within 1 mA).
  bool currents_become(int gun, uint32_t l1, uint32_t l2, uint32_t l3) {
    return wait_until(
        [&] {
          auto near = [](uint32_t got, uint32_t want) { return got + 1 >= want && got <= want + 1; };
          return near(MeterRecord[gun].current(0), l1) && near(MeterRecord[gun].current(1), l2) &&
                 near(MeterRecord[gun].current(2), l3);
        },
        seconds(5));
  }

  std::string currents(int gun) {
    return std::to_string(MeterRecord[gun].current(0)) + " " + std::to_string(MeterRecord[gun].current(1)) +
           " " + std::to_string(MeterRecord[gun].current(2));
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  TaskHandle task_;
};

}  // namespace

TEST_F(MeterSim, TheBusCarriesTheTableInOrder) {
  std::string frames = sim_.command("meter frames");
  // Fresh start: slave 1 then slave 2 of each row.
  std::vector<std::string> hexes;
  std::istringstream in(frames);
  for (std::string word; in >> word;) hexes.push_back(word.substr(word.find(':') + 1));
  ASSERT_GE(hexes.size(), 10u);
  EXPECT_EQ(hexes[0], "010340000002D1CB");
  EXPECT_EQ(hexes[1], "020340000002D1F8");
  EXPECT_EQ(hexes[2], "010340800002D023");
  EXPECT_EQ(hexes[8], "01030000001845C0");
  EXPECT_EQ(hexes[9], "02030000001845F3");
}

TEST_F(MeterSim, TheEvDrawsWhatTheDutyOffersWhileTheContactorIsClosedInStateC) {
  EXPECT_EQ(MeterRecord[0].voltage(0), 23000u);
  EXPECT_EQ(MeterRecord[0].voltage(2), 23000u);
  EXPECT_TRUE(currents_become(0, 0, 0, 0));

  CP_PWM_SetDuty(0, 267);  // 16.02 A offered
  ASSERT_EQ(sim_.command("ev 0 state C"), "ok");
  EXPECT_TRUE(currents_become(0, 0, 0, 0)) << "the contactor is still open";
  ASSERT_TRUE(Contactor_Set(0, true));
  EXPECT_TRUE(currents_become(0, 16020, 16020, 16020)) << currents(0);
  EXPECT_TRUE(wait_until([] { return MeterRecord[0].powerActiveImport() == 110538; }))  // 3 x 230 V x 16.02 A in 0.1 W
      << MeterRecord[0].powerActiveImport();
  EXPECT_EQ(MeterRecord[1].current(0), 0u) << "gun 1 has no EV";

  ASSERT_EQ(sim_.command("meter 0 max 10"), "ok");
  EXPECT_TRUE(currents_become(0, 10000, 10000, 10000)) << currents(0);
  ASSERT_EQ(sim_.command("meter 0 phases 1"), "ok");
  EXPECT_TRUE(currents_become(0, 10000, 0, 0)) << currents(0);
  CP_PWM_SetDuty(0, 101);  // 6.06 A, under the EV's maximum
  EXPECT_TRUE(currents_become(0, 6060, 0, 0)) << currents(0);
  std::string shown = sim_.command("meter 0 show");
  EXPECT_TRUE(shown.starts_with("energy=") && shown.ends_with(" L1=6.06 L2=0.00 L3=0.00")) << shown;

  // Whatever takes one condition away stops the draw.
  ASSERT_EQ(sim_.command("ev 0 state B"), "ok");
  EXPECT_TRUE(currents_become(0, 0, 0, 0)) << currents(0);
  ASSERT_EQ(sim_.command("ev 0 state C"), "ok");
  EXPECT_TRUE(currents_become(0, 6060, 0, 0)) << currents(0);
  CP_PWM_SetDuty(0, 1000);
  EXPECT_TRUE(currents_become(0, 0, 0, 0)) << currents(0);
  CP_PWM_SetDuty(0, 101);
  EXPECT_TRUE(currents_become(0, 6060, 0, 0)) << currents(0);
  Contactor_Set(0, false);
  EXPECT_TRUE(currents_become(0, 0, 0, 0)) << currents(0);
}

TEST_F(MeterSim, EnergyCountsUpOnlyWhileCurrentFlows) {
  ASSERT_EQ(sim_.command("meter 1 energy 9876"), "ok");
  EXPECT_TRUE(wait_until([] { return MeterRecord[1].energyActiveImport() == 9876; }));
  EXPECT_EQ(sim_.command("meter 1 show"), "energy=9876 L1=0.00 L2=0.00 L3=0.00");

  // 3 x 230 V x 32 A = 22 kW: about 6 Wh a second.
  CP_PWM_SetDuty(1, 533);
  ASSERT_EQ(sim_.command("ev 1 state C"), "ok");
  ASSERT_TRUE(Contactor_Set(1, true));
  EXPECT_TRUE(wait_until([] { return MeterRecord[1].energyActiveImport() >= 9876 + 6; }, seconds(5)));
  Contactor_Set(1, false);
  ASSERT_TRUE(currents_become(1, 0, 0, 0));
  // Stopped: the register holds still, and the station reads what it holds.
  std::string stopped = sim_.command("meter 1 show");
  uint32_t energy = static_cast<uint32_t>(std::stoul(stopped.substr(7)));
  EXPECT_GE(energy, 9876u + 6);
  EXPECT_TRUE(wait_until([&] { return MeterRecord[1].energyActiveImport() == energy; }));
  EXPECT_EQ(sim_.command("meter 1 show"), stopped);
  EXPECT_EQ(MeterRecord[0].energyActiveImport(), 0u);
}

TEST_F(MeterSim, ASilencedMeterGoesOfflineAndComesBack) {
  ASSERT_EQ(sim_.command("meter 0 energy 500"), "ok");
  ASSERT_TRUE(wait_until([] { return MeterRecord[0].energyActiveImport() == 500; }));
  ASSERT_EQ(sim_.command("meter 0 silent"), "ok");
  EXPECT_TRUE(wait_until([] { return MeterRecord[0].offline(); }, seconds(5)));
  EXPECT_EQ(MeterRecord[0].energyActiveImport(), 0u);
  EXPECT_EQ(MeterRecord[0].voltage(0), 0u);
  EXPECT_FALSE(MeterRecord[1].offline()) << "the other meter still answers";
  ASSERT_EQ(sim_.command("meter 0 answer"), "ok");
  EXPECT_TRUE(wait_until([] { return !MeterRecord[0].offline() && MeterRecord[0].energyActiveImport() == 500; }));
}

// The bus pulled out (its pseudo-terminal closed, as a USB adapter pulled):
// both meters offline at once, the poll asleep rather than spinning on the
// dead line, one ERR line; put back, the poll opens it again by itself.
TEST_F(MeterSim, APulledBusIsOfflineQuietAndOpenedAgainWhenPutBack) {
  testing_support::LogLines log;
  ASSERT_EQ(sim_.command("port S6 close"), "ok");
  EXPECT_TRUE(wait_until([] { return MeterRecord[0].offline() && MeterRecord[1].offline(); }, seconds(2)));
  EXPECT_EQ(MeterRecord[0].voltage(0), 0u);
  // A thread spinning on the line would use 300 ms of CPU well within 3 s.
  const long long cpuFrom = testing_support::thread_cpu_ms(task_.thread.native_handle());
  ASSERT_GE(cpuFrom, 0);
  EXPECT_FALSE(wait_until([&] { return testing_support::thread_cpu_ms(task_.thread.native_handle()) - cpuFrom > 300; },
                          seconds(3)));
  EXPECT_EQ(log.count("serial port /dev/ttyS6 (energy meters) failed: Input/output error"), 1u);

  ASSERT_EQ(sim_.command("port S6 open"), "ok");
  EXPECT_TRUE(wait_until([] { return !MeterRecord[0].offline() && !MeterRecord[1].offline() &&
                                     MeterRecord[0].voltage(0) == 23000u; },
                         seconds(15)));
  EXPECT_EQ(log.count("serial port /dev/ttyS6 (energy meters) failed"), 1u);
  EXPECT_EQ(log.count("serial port /dev/ttyS6 (energy meters) back"), 1u);
}

TEST_F(MeterSim, CommandsRefuseWhatTheyCannotDo) {
  const std::string usage =
      "error: usage meter GUN max AMPS | phases 1|3 | silent|answer | energy WH | show | meter frames [clear]";
  for (const char* bad : {"meter 2 show", "meter 0 phases 2", "meter 0 max -1", "meter 0 max 81",
                          "meter 0 max x", "meter 0 energy -5", "meter 0", "meter frames drop"}) {
    EXPECT_EQ(sim_.command(bad), usage) << bad;
  }
  EXPECT_EQ(sim_.command("meter 0 max 12.5"), "ok");
  EXPECT_EQ(sim_.command("meter frames clear"), "ok");
}
