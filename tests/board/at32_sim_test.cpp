// The coprocessor link and the analog task against the simulated
// coprocessor and board: EV states, lock feedback, residual-current trips,
// a silent or noisy device.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/gpio.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

std::atomic<int> g_silentReports{0};

void count_reports(uint32_t, const char* line) {
  if (std::string(line).find("at32 fail to receive message") != std::string::npos) ++g_silentReports;
}

// Requests the simulated device received so far.
int frames_seen(testing_support::Simulator& sim) {
  std::string text = sim.command("at32 frames");
  if (text.empty()) return 0;
  return static_cast<int>(std::count(text.begin(), text.end(), ' ')) + 1;
}

class At32Sim : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    host::set_sandbox_root(root_.path());
    log_set_listener(count_reports);
    ASSERT_EQ(xTaskCreate(AT32Task, "AT32Task", nullptr, 0, &at32_), 0);
    ASSERT_EQ(xTaskCreate(AdcTask, "AdcTask", nullptr, 0, &adc_), 0);
  }
  void TearDown() override {
    vTaskDelete(&adc_);
    vTaskDelete(&at32_);
    log_set_listener(nullptr);
    testing_support::reset_board();
  }

  bool cp_becomes(int gun, uint32_t level) {
    return wait_until([&] { return Adcdata.CpValue[gun].load() == level; });
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  TaskHandle at32_;
  TaskHandle adc_;
};

}  // namespace

TEST_F(At32Sim, PilotLevelFollowsTheVehicle) {
  ASSERT_TRUE(cp_becomes(0, 12));
  ASSERT_TRUE(cp_becomes(1, 12));
  EXPECT_TRUE(wait_until([] { return (AT32_GetLinkWord(0) | AT32_GetLinkWord(1)) != 0; }));

  ASSERT_EQ(sim_.command("ev 0 plug"), "ok");
  EXPECT_TRUE(cp_becomes(0, 9));
  ASSERT_EQ(sim_.command("ev 0 state C"), "ok");
  EXPECT_TRUE(cp_becomes(0, 6));
  EXPECT_EQ(GunCpLevelCopy[0].load(), 6);
  EXPECT_EQ(Adcdata.CpValue[1].load(), 12u);  // the other gun is left alone
  ASSERT_EQ(sim_.command("ev 0 cp 3134"), "ok");  // between the bands
  EXPECT_TRUE(cp_becomes(0, 0));
  ASSERT_EQ(sim_.command("ev 0 unplug"), "ok");
  EXPECT_TRUE(cp_becomes(0, 12));
  ASSERT_EQ(sim_.command("ev 1 state B"), "ok");
  EXPECT_TRUE(cp_becomes(1, 9));
}

TEST_F(At32Sim, CableCodingAndTemperatureComeFromTheBoardAdc) {
  // The simulator fits a 32 A cable and reads 25 degC at start.
  EXPECT_TRUE(wait_until([] { return Adcdata.ppConfirmed[0].load() == 320; }));
  EXPECT_TRUE(wait_until([] { return std::abs(Adcdata.temperature[1].load() - 250) <= 4; }));
  ASSERT_EQ(sim_.command("cable 1 130"), "ok");
  ASSERT_EQ(sim_.command("temp 0 -12.5"), "ok");
  EXPECT_TRUE(wait_until([] { return Adcdata.ppConfirmed[1].load() == 130; }));
  EXPECT_TRUE(wait_until([] { return std::abs(Adcdata.temperature[0].load() + 125) <= 4; }));
  ASSERT_EQ(sim_.command("cable 0 raw 4095"), "ok");  // open line
  EXPECT_TRUE(wait_until([] { return Adcdata.ppConfirmed[0].load() == 10; }));
  EXPECT_EQ(sim_.command("cable 0 33"), "error: usage cable GUN 0|10|130|200|320|640 | cable GUN raw N");
}

TEST_F(At32Sim, LockFeedbackFollowsTheMotorAndTripsAreSeen) {
  ASSERT_TRUE(wait_until([] { return AT32_GetLinkWord(0) != 0; }));
  ElectronicLock_Drive(0, 1);
  EXPECT_TRUE(wait_until([] { return AT32_GetLockStatus0() == 1; }));
  EXPECT_EQ(AT32_GetLockStatus1(), 0);
  ElectronicLock_Drive(0, 0);  // motor off: the lock stays where it is
  ElectronicLock_Drive(1, 1);
  EXPECT_TRUE(wait_until([] { return AT32_GetLockStatus1() == 1; }));
  EXPECT_EQ(AT32_GetLockStatus0(), 1);
  ElectronicLock_Drive(0, 2);
  EXPECT_TRUE(wait_until([] { return AT32_GetLockStatus0() == 0; }));

  ASSERT_EQ(sim_.command("rcd 1 trip"), "ok");
  EXPECT_TRUE(wait_until([] { return AT32_GetInputBit3() == 1; }));
  EXPECT_EQ(AT32_GetInputBit2(), 0);
  ASSERT_EQ(sim_.command("rcd 1 clear"), "ok");
  ASSERT_EQ(sim_.command("rcd 0 trip"), "ok");
  EXPECT_TRUE(wait_until([] { return AT32_GetInputBit3() == 0 && AT32_GetInputBit2() == 1; }));
}

TEST_F(At32Sim, SilentOrGarbledDeviceNeverStopsThePoll) {
  ASSERT_TRUE(cp_becomes(0, 12));
  const int reports = g_silentReports.load();
  ASSERT_EQ(sim_.command("at32 silent"), "ok");
  ASSERT_EQ(sim_.command("ev 0 plug"), "ok");
  int polled = frames_seen(sim_);
  ASSERT_TRUE(wait_until([&] { return frames_seen(sim_) >= polled + 5; }));
  EXPECT_EQ(AT32_GetCpAdc(0), 3600);  // the last answer holds
  EXPECT_EQ(g_silentReports.load(), reports + 1) << "the silence is reported once, not once a request";

  ASSERT_EQ(sim_.command("at32 garbage"), "ok");
  int frames = frames_seen(sim_);
  ASSERT_TRUE(wait_until([&] { return frames_seen(sim_) >= frames + 5; }));
  EXPECT_EQ(AT32_GetCpAdc(0), 3600);

  ASSERT_EQ(sim_.command("at32 noise"), "ok");  // noise in front of good answers
  EXPECT_TRUE(cp_becomes(0, 9));
  EXPECT_EQ(AT32_GetCpAdc(0), 2669);
}

// The coprocessor pulled out (its pseudo-terminal closed): its inputs go
// stale, as for a silent one, with one ERR line and no request sent into
// the dead line; put back, the link opens it again by itself and the
// inputs are fresh once more.
TEST_F(At32Sim, APulledCoprocessorGoesStaleAndIsOpenedAgainWhenPutBack) {
  // The pilot's 12 is also the value before any reading: the device must
  // have had a request, or the pull would come before the link's first open.
  ASSERT_TRUE(wait_until([&] { return frames_seen(sim_) >= 1; }));
  ASSERT_TRUE(cp_becomes(0, 12));
  testing_support::LogLines log;
  ASSERT_EQ(sim_.command("port S3 close"), "ok");
  EXPECT_TRUE(wait_until([] { return AT32_InputsStale(); }, seconds(5)));
  EXPECT_TRUE(wait_until([&] { return log.count("serial port /dev/ttyS3 (I/O coprocessor) failed") >= 1; }));
  EXPECT_EQ(log.count("serial port /dev/ttyS3 (I/O coprocessor) failed: Input/output error"), 1u);
  ASSERT_EQ(sim_.command("ev 0 plug"), "ok");  // seen only once the link is back

  ASSERT_EQ(sim_.command("port S3 open"), "ok");
  EXPECT_TRUE(wait_until([] { return !AT32_InputsStale() && AT32_GetCpAdc(0) == 2669; }, seconds(15)));
  EXPECT_TRUE(cp_becomes(0, 9));
  EXPECT_EQ(log.count("serial port /dev/ttyS3 (I/O coprocessor) failed"), 1u);
  EXPECT_EQ(log.count("serial port /dev/ttyS3 (I/O coprocessor) back"), 1u);
  EXPECT_EQ(log.count("at32 fail to receive message"), 0u) << "a failed port is not a silent device";
}
