#include "board/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "board/modbus_rtu.h"
#include "host/sandbox.h"
#include "sim/pty_link.h"
#include "support/test_support.h"

using namespace std::chrono;

namespace {

class SerialPortTest : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/dev");
    link_ = std::make_unique<sim::PtyLink>(dir_.path(), "T1");
  }

  // Writes bytes on the device side of the line.
  void device_writes(const std::string& bytes) {
    ASSERT_EQ(write(link_->master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::string device_reads(size_t expected) {
    std::string got;
    testing_support::wait_until([&] {
      char buffer[256];
      ssize_t n = read(link_->master(), buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      return got.size() >= expected;
    });
    return got;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<sim::PtyLink> link_;
  UartPort port_;
};

std::atomic<int> g_dirLevel{-1};
std::atomic<int64_t> g_dirHighAt{0};
std::atomic<int64_t> g_dirLowAt{0};

void record_direction(uint8_t level) {
  auto now = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  (level ? g_dirHighAt : g_dirLowAt) = now;
  g_dirLevel = level;
}

}  // namespace

TEST_F(SerialPortTest, OpensRawWithoutClocalAndUnknownBaudGives115200) {
  ASSERT_EQ(UART_Open(&port_, "T1", 4800, 8, 'N', 1, nullptr), 0);
  EXPECT_STREQ(port_.device, "/dev/ttyT1");
  termios t{};
  ASSERT_EQ(tcgetattr(port_.fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_FALSE(t.c_lflag & ECHO);

  // A pseudo-terminal keeps its own character size and parity; the speed is recorded.
  ASSERT_EQ(UART_Open(&port_, "T1", 9600, 7, 'E', 2, nullptr), 0);
  ASSERT_EQ(tcgetattr(port_.fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B9600);
}

// The layer prints nothing: the link that owns the port reports it once
// (board/serial_link.h), however often it tries again.
TEST_F(SerialPortTest, MissingPortFailsQuietlyWithItsError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UART_Open(&port_, "NONE", 115200, 8, 'N', 1, nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(port_.fd, -1);
  EXPECT_STREQ(port_.device, "/dev/ttyNONE");
  EXPECT_EQ(port_.lostError, ENOENT);
}

TEST_F(SerialPortTest, InvalidSettingsEndTheProcess) {
  EXPECT_EXIT(UART_Open(&port_, "T1", 115200, 9, 'N', 1, nullptr), testing::ExitedWithCode(1),
              "Invalid data bit length: 9");
  EXPECT_EXIT(UART_Open(&port_, "T1", 115200, 8, 'X', 1, nullptr), testing::ExitedWithCode(1),
              "Invalid parity: X");
}

TEST_F(SerialPortTest, SilentPortReturnsNothingAfterTheFirstByteWait) {
  ASSERT_EQ(UART_Open(&port_, "T1", 115200, 8, 'N', 1, nullptr), 0);
  uint8_t buffer[64];
  auto start = steady_clock::now();
  EXPECT_EQ(UART_ReadTimeout(&port_, 20, buffer, sizeof buffer), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(95));
}

// The silences these two tests use stand far from the gaps they put
// between the bursts, so that a loaded machine holding a thread up for a
// while moves no burst to the other side of a silence.
TEST_F(SerialPortTest, ReplyInTwoBurstsIsReadWholeWithinTheSilence) {
  ASSERT_EQ(UART_Open(&port_, "T1", 115200, 8, 'N', 1, nullptr), 0);
  device_writes("first-");
  std::thread device([&] {
    std::this_thread::sleep_for(milliseconds(10));
    device_writes("second");
  });
  uint8_t buffer[64];
  int n = UART_ReadTimeout(&port_, 500, buffer, sizeof buffer);
  device.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n > 0 ? n : 0), "first-second");
}

TEST_F(SerialPortTest, ShortSilenceReturnsTheFirstBurstOnly) {
  // The second burst comes once the read of the first has ended: the read
  // ends by its silence alone, and the later bytes are the next read's.
  ASSERT_EQ(UART_Open(&port_, "T1", 115200, 8, 'N', 1, nullptr), 0);
  device_writes("first-");
  uint8_t buffer[64];
  int n = UART_ReadTimeout(&port_, 5, buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n > 0 ? n : 0), "first-");
  device_writes("second");
  n = UART_ReadTimeout(&port_, 5, buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n > 0 ? n : 0), "second");
}

TEST_F(SerialPortTest, FullBufferEndsTheRead) {
  ASSERT_EQ(UART_Open(&port_, "T1", 115200, 8, 'N', 1, nullptr), 0);
  device_writes("0123456789");
  uint8_t buffer[4];
  EXPECT_EQ(UART_ReadTimeout(&port_, 40, buffer, sizeof buffer), 4);
}

TEST_F(SerialPortTest, WriteSendsEveryByteOfALargeFrame) {
  ASSERT_EQ(UART_Open(&port_, "T1", 115200, 8, 'N', 1, nullptr), 0);
  std::string frame(20000, 'x');  // more than the line's buffer holds at once
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread device([&] { received = device_reads(frame.size()); });
  EXPECT_EQ(UART_Write(&port_, reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), 0);
  device.join();
  EXPECT_EQ(received, frame);
}

TEST_F(SerialPortTest, DirectionLineHeldForTheTransmitTime) {
  ASSERT_EQ(UART_Open(&port_, "T1", 9600, 8, 'N', 1, record_direction), 0);
  EXPECT_EQ(UART_TransmitTimeUs(port_, 8), 8u * 10u * 104u);
  const uint16_t values[1] = {0};
  Modbus_SendRequest(&port_, 1, 3, 0, 10, values);
  EXPECT_EQ(g_dirLevel, 0);
  EXPECT_GE(g_dirLowAt - g_dirHighAt, 8320);
  EXPECT_EQ(device_reads(8).size(), 8u);
}

// Wrong calls are logged at ERR; nothing is printed outside the log.
TEST_F(SerialPortTest, InvalidWriteAndClosedPortRead) {
  testing_support::LogLines log;
  testing_support::CapturedStdout out;
  EXPECT_EQ(UART_Write(&port_, nullptr, 3), -1);
  uint8_t buffer[4];
  EXPECT_EQ(UART_Read(&port_, buffer, sizeof buffer), 0);
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(log.count("ERR", "Invalid parameters"), 1u);
  EXPECT_EQ(log.count("ERR", "fd[port] = -1 error"), 1u);
}
