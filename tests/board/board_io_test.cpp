// GPIO lines, the control-pilot PWM and the lock drive on the simulated
// board's sysfs files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "board/at32_link.h"
#include "board/cp_pwm.h"
#include "board/contactor.h"
#include "board/gpio.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using testing_support::read_file;
using testing_support::wait_until;

namespace {

class BoardIo : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    host::set_sandbox_root(root_.path());
  }
  void TearDown() override { testing_support::reset_board(); }

  std::string gpio(int number, const char* file) {
    return read_file(root_.path() + "/sys/class/gpio/gpio" + std::to_string(number) + "/" + file);
  }
  std::string pwm(int chip, const char* file) {
    return read_file(root_.path() + "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm0/" + file);
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
};

}  // namespace

TEST_F(BoardIo, StartLevelsAndDirections) {
  // Outputs left high by an earlier run are driven low.
  ASSERT_EQ(sim_.command("gpio set 7 1"), "ok");
  ASSERT_EQ(sim_.command("gpio set 104 1"), "ok");
  testing::internal::CaptureStderr();
  GPIO_Init();
  CP_PWM_Init();
  std::string out = testing::internal::GetCapturedStderr();
  for (int line : {5, 7, 8, 105, 104, 196, 194, 205, 206, 64}) {
    EXPECT_EQ(gpio(line, "direction"), "out") << "gpio" << line;
    EXPECT_EQ(gpio(line, "value"), "0") << "gpio" << line;
  }
  EXPECT_EQ(gpio(40, "direction"), "out");
  EXPECT_EQ(gpio(33, "direction"), "out");
  for (int line : {75, 97, 42, 4, 77, 41, 43, 78, 207, 6}) {
    EXPECT_EQ(gpio(line, "direction"), "in") << "gpio" << line;  // GPIO 6: the last row wins
  }
  for (int chip : {3, 2}) {
    EXPECT_EQ(pwm(chip, "period"), "1000000");
    EXPECT_EQ(pwm(chip, "enable"), "1");
    EXPECT_EQ(pwm(chip, "duty_cycle"), "1000000");
  }
  EXPECT_NE(out.find("CP_PWM_Init\n"), std::string::npos);
  EXPECT_NE(out.find("/sys/class/gpio/gpio97/value\n"), std::string::npos);
  EXPECT_NE(out.find("/sys/class/pwm/pwmchip2/pwm0/duty_cycle\n"), std::string::npos);
}

TEST_F(BoardIo, DutyIsWrittenInNanoseconds) {
  CP_PWM_Init();
  CP_PWM_SetDuty(0, 533);
  EXPECT_EQ(pwm(3, "duty_cycle"), "533000");
  EXPECT_EQ(pwm(2, "duty_cycle"), "1000000");
  CP_PWM_SetDuty(1, 50);
  EXPECT_EQ(pwm(2, "duty_cycle"), "50000");
  CP_PWM_SetDuty(2, 100);  // no such gun
  CP_PWM_SetDuty(0, 1000);
  EXPECT_EQ(pwm(3, "duty_cycle"), "1000000");
  EXPECT_EQ(pwm(2, "duty_cycle"), "50000");
}

TEST_F(BoardIo, MissingPwmFilesSkipOnlyThatGun) {
  std::filesystem::remove(root_.path() + "/sys/class/pwm/pwmchip3/pwm0/enable");
  testing_support::LogLines log;
  CP_PWM_Init();
  EXPECT_EQ(log.count("ERR", "Cannot open enable file for pwmchip3."), 1u);
  CP_PWM_SetDuty(0, 533);  // not open: ignored
  EXPECT_EQ(pwm(3, "duty_cycle"), "0\n");
  EXPECT_EQ(pwm(2, "duty_cycle"), "1000000");
}

TEST_F(BoardIo, RoleOperationsReachTheirLines) {
  GPIO_Init();
  Contactor_Reset();
  ASSERT_TRUE(Contactor_Set(0, true));
  EXPECT_EQ(gpio(7, "value"), "1");
  // The contactor's feedback input follows it, inverted.
  EXPECT_TRUE(wait_until([] { return GPIO_ReadIn97() == 0; }));
  EXPECT_EQ(GPIO_ReadIn41(), 1);
  ASSERT_TRUE(Contactor_Set(1, true));
  EXPECT_TRUE(wait_until([] { return GPIO_ReadIn41() == 0; }));
  Contactor_Set(0, false);
  EXPECT_TRUE(wait_until([] { return GPIO_ReadIn97() == 1; }));
  EXPECT_FALSE(Contactor_Set(2, true));  // no such gun
  EXPECT_EQ(gpio(8, "value"), "1");
  // The contactor lines are the contactor module's own: the plain setter
  // refuses them.
  EXPECT_EQ(GPIO_SetOut(8, 0), 0);
  EXPECT_EQ(GPIO_SetOut(7, 1), 0);
  EXPECT_EQ(gpio(8, "value"), "1");
  EXPECT_EQ(gpio(7, "value"), "0");
  Contactor_Reset();

  const std::pair<void (*)(uint8_t), int> outputs[] = {
      {GPIO_SetConnectorSwitch0, 205}, {GPIO_SetConnectorSwitch1, 206},
      {GPIO_MeterRs485Dir, 105},       {GPIO_Set4gPower, 104},
  };
  for (auto [operation, line] : outputs) {
    operation(1);
    EXPECT_EQ(gpio(line, "value"), "1") << "gpio" << line;
    operation(0);
    EXPECT_EQ(gpio(line, "value"), "0") << "gpio" << line;
  }
  ASSERT_EQ(sim_.command("gpio set 42 1"), "ok");
  ASSERT_EQ(sim_.command("gpio set 207 1"), "ok");
  EXPECT_EQ(GPIO_ReadIn42(), 1);
  EXPECT_EQ(GPIO_ReadIn43(), 0);
  EXPECT_EQ(GPIO_ReadIn207(), 1);
  ASSERT_EQ(sim_.command("feedback 0 stuck0"), "ok");
  EXPECT_EQ(GPIO_ReadIn97(), 0);  // welded contactor

  // A number outside the table does nothing and reads 0.
  testing_support::LogLines log;
  EXPECT_EQ(GPIO_SetOut(3, 1), 0);
  EXPECT_EQ(GPIO_ReadIn(3), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/sys/class/gpio/gpio3"));
}

TEST_F(BoardIo, LockDriveSetsTheMotorBits) {
  struct Case {
    uint8_t gun;
    uint8_t mode;
    uint16_t before;
    uint16_t after;
  };
  const Case cases[] = {
      {0, 1, 0x0004, 0x0014}, {0, 2, 0x0014, 0x000C}, {0, 0, 0x001C, 0x0004},
      {1, 1, 0x0020, 0x0040}, {1, 2, 0x0040, 0x0020}, {1, 0, 0x0060, 0x0000},
      {7, 1, 0x0000, 0x0040},  // any other gun is gun 1
      {0, 3, 0x0208, 0x0208},  // an unknown mode changes nothing
  };
  for (const auto& c : cases) {
    AT32_RegImage.write[2].store(c.before);
    ElectronicLock_Drive(c.gun, c.mode);
    EXPECT_EQ(AT32_RegImage.write[2].load(), c.after) << "gun " << int(c.gun) << " mode " << int(c.mode);
  }
}

// Rows that could not be opened are logged at ERR when their export fails
// and at their first use; the fault scan, which reads every 10 ms, does not
// repeat it. Nothing is printed outside the log.
TEST_F(BoardIo, MissingExportFileLeavesRowsUnopened) {
  std::filesystem::remove(root_.path() + "/sys/class/gpio/export");
  testing_support::LogLines log;
  testing_support::CapturedStdout out;
  GPIO_Init();
  EXPECT_EQ(log.count("ERR", "Cannot open gpio export file."), static_cast<size_t>(kGpioRows));
  // The start drives its eleven output rows low: each told once.
  EXPECT_EQ(log.count("ERR", "GPIO_SetOut error"), 11u);
  for (int pass = 0; pass < 50; ++pass) {
    GPIO_MeterRs485Dir(pass & 1);
    EXPECT_EQ(GPIO_ReadIn97(), 0);
    EXPECT_EQ(GPIO_ReadIn42(), 0);
  }
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(log.count("ERR", "GPIO_SetOut error"), 11u) << "row 105 was told at the start";
  EXPECT_EQ(log.count("ERR", "GPIO_ReadIn error"), 2u) << "rows 97 and 42, once each";

  // The next start tells each row again.
  GPIO_Init();
  EXPECT_EQ(GPIO_ReadIn97(), 0);
  EXPECT_EQ(log.count("ERR", "GPIO_ReadIn error"), 3u);
}

TEST_F(BoardIo, MissingDirectionFileEndsTheStation) {
  std::filesystem::remove(root_.path() + "/sys/class/gpio/gpio42/direction");
  testing_support::ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root_.path()});
  EXPECT_EQ(station.wait(), 1);
  EXPECT_NE(station.err().find("[ERR] "), std::string::npos);
  EXPECT_NE(station.err().find(" - Cannot open direction file.\n"), std::string::npos);
}

namespace {
std::atomic<int64_t> g_linkMs{3600 * 1000};
std::chrono::steady_clock::time_point link_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_linkMs.load()));
}
}  // namespace

TEST_F(BoardIo, TheStartReleasesBothLocksForHalfASecondFromTheWriteThatSaysSo) {
  // GPIO_Init asks the coprocessor link for the release pulse; the link's
  // ticks come by hand here, on a clock of the test's own.
  AT32_SetClock(link_now);
  testing::internal::CaptureStdout();
  GPIO_Init();
  testing::internal::GetCapturedStdout();
  auto tick_writes = [](int64_t afterMs) {
    g_linkMs += afterMs;
    AT32_TimerCallback(nullptr);
    std::vector<uint16_t> outputs;  // register 2 of each write posted
    AT32RequestPtr request;
    while (AT32_RequestQueue().receive(request, 0) == 0) {
      if (request->function == 16) outputs.push_back(request->values[0]);
    }
    return outputs;
  };
  const uint16_t release = kAt32OutUnlockGun0 | kAt32OutUnlockGun1;
  auto first = tick_writes(20);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0] & release, release);
  EXPECT_TRUE(tick_writes(499).empty());
  auto off = tick_writes(1);
  AT32_SetClock(nullptr);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0] & release, 0);
}
