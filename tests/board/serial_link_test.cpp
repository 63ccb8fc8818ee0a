// A serial link on a pseudo-terminal whose device goes away and comes
// back: one ERR line, a backoff doubling to its cap, the port opened again
// once the device is back, one NOTICE. Times are given to the link, so the
// backoff is read exactly; the line itself is real.
#include "board/serial_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/sandbox.h"
#include "sim/pty_link.h"
#include "support/test_support.h"

using namespace std::chrono;
using Clock = SerialLink::Clock;

namespace {

const uint8_t kFrame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};

class SerialLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/dev");
    device_ = std::make_unique<sim::PtyLink>(dir_.path(), "T1");
  }

  size_t errors() const { return log_.count("serial port /dev/ttyT1 (test device) failed"); }
  size_t notices() const { return log_.count("serial port /dev/ttyT1 (test device) back"); }

  // What the device received so far (it reads without waiting).
  std::string device_reads() {
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = read(device_->master(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<sim::PtyLink> device_;
  testing_support::LogLines log_;
  SerialLink link_{"test device", "T1", 115200};
  Clock::time_point t0_ = Clock::now();
};

}  // namespace

TEST_F(SerialLinkTest, AWorkingOrSilentDeviceIsNoFailure) {
  ASSERT_TRUE(link_.ready(t0_));
  EXPECT_EQ(UART_Write(&link_.port(), kFrame, sizeof kFrame), 0);
  uint8_t answer[16];
  // Nothing comes back: silence is for the protocol above to judge.
  EXPECT_EQ(UART_ReadTimeout(&link_.port(), 5, answer, sizeof answer), 0);
  EXPECT_EQ(UART_Read(&link_.port(), answer, sizeof answer), -1);
  EXPECT_TRUE(link_.end_turn(t0_));
  EXPECT_FALSE(link_.failing());
  EXPECT_EQ(link_.backoff(), milliseconds(0));
  EXPECT_TRUE(testing_support::wait_until([&] { return device_reads().size() == sizeof kFrame; }));
  EXPECT_EQ(errors(), 0u);
  EXPECT_EQ(notices(), 0u);
}

// Each way a line that hung up shows itself ends the turn failed.
TEST_F(SerialLinkTest, EveryWayOfMeetingAHungUpLineFailsTheTurn) {
  struct Case {
    const char* name;
    std::function<int(UartPort&)> use;
    int failedResult;
  };
  const std::vector<Case> cases = {
      {"write", [](UartPort& p) { return UART_Write(&p, kFrame, sizeof kFrame); }, -1},
      {"reply read", [](UartPort& p) {
         uint8_t b[16];
         return UART_ReadTimeout(&p, 5, b, sizeof b);
       }, -1},
      {"single read", [](UartPort& p) {
         uint8_t b[16];
         return UART_Read(&p, b, sizeof b);
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialLink link("test device", "T1", 115200);
    ASSERT_TRUE(device_->present() || device_->put_back());
    ASSERT_TRUE(link.ready(t0_));
    ASSERT_TRUE(device_->pull_out());
    EXPECT_EQ(c.use(link.port()), c.failedResult);
    EXPECT_EQ(link.port().lostError, EIO);
    EXPECT_FALSE(link.end_turn(t0_));
    EXPECT_EQ(link.port().fd, -1);
    EXPECT_TRUE(link.failing());
    EXPECT_EQ(link.retry_at(), t0_ + milliseconds(100));
  }
}

TEST_F(SerialLinkTest, ADeviceThatGoesAwayIsLoggedOnceBackedOffAndOpenedAgainWhenBack) {
  ASSERT_TRUE(link_.ready(t0_));
  ASSERT_TRUE(device_->pull_out());
  EXPECT_NE(UART_Write(&link_.port(), kFrame, sizeof kFrame), 0);
  EXPECT_FALSE(link_.end_turn(t0_));
  EXPECT_EQ(errors(), 1u);
  EXPECT_NE(log_.count("failed: Input/output error"), 0u);

  // The port stays closed until its backoff has passed; each open that
  // fails (the device's path is gone) doubles the wait, up to 5 s.
  const std::vector<milliseconds> waits = {
      milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
      milliseconds(3200), milliseconds(5000), milliseconds(5000), milliseconds(5000)};
  Clock::time_point now = t0_;
  for (milliseconds wait : waits) {
    EXPECT_EQ(link_.backoff(), wait);
    EXPECT_EQ(link_.retry_at(), now + wait);
    EXPECT_FALSE(link_.ready(now + wait - milliseconds(1)));
    EXPECT_EQ(link_.retry_at(), now + wait) << "no try before the time";
    now += wait;
    EXPECT_FALSE(link_.ready(now));
  }
  EXPECT_EQ(link_.failed_turns(), waits.size() + 1);
  EXPECT_EQ(errors(), 1u);
  EXPECT_EQ(notices(), 0u);

  // Back: the next try opens the new line at the same path, and the first
  // good turn ends the episode.
  ASSERT_TRUE(device_->put_back());
  EXPECT_FALSE(link_.ready(link_.retry_at() - milliseconds(1)));
  now = link_.retry_at();
  ASSERT_TRUE(link_.ready(now));
  EXPECT_EQ(UART_Write(&link_.port(), kFrame, sizeof kFrame), 0);
  EXPECT_TRUE(link_.end_turn(now));
  EXPECT_FALSE(link_.failing());
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(testing_support::wait_until([&] { return device_reads().size() == sizeof kFrame; }));

  // A second episode is logged again, and its backoff starts afresh.
  ASSERT_TRUE(device_->pull_out());
  EXPECT_NE(UART_Write(&link_.port(), kFrame, sizeof kFrame), 0);
  EXPECT_FALSE(link_.end_turn(now));
  EXPECT_EQ(link_.backoff(), milliseconds(100));
  EXPECT_EQ(errors(), 2u);
  EXPECT_EQ(notices(), 1u);
}

TEST_F(SerialLinkTest, APortMissingFromTheStartIsOneEpisode) {
  SerialLink missing("test device", "NONE", 9600);
  testing_support::CapturedStderr err;
  Clock::time_point now = t0_;
  for (int tries = 0; tries < 5; ++tries) {
    EXPECT_FALSE(missing.ready(now));
    now = missing.retry_at();
  }
  const std::string printed = err.take();
  EXPECT_EQ(log_.count("serial port /dev/ttyNONE (test device) failed: No such file or directory"), 1u);
  // Nothing but the logger's own line on standard error.
  EXPECT_EQ(printed.find("Failed to open serial port"), std::string::npos) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}
