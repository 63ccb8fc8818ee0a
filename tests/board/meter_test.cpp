// The energy-meter poller: the requests it puts on the bus, how answers
// land in MeterRecord, the offline rule, and the poller against the
// simulated meters whose EV draws what the pilot duty offers.
#include "board/meter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/sandbox.h"
#include "board/cp_pwm.h"
#include "core/crc16.h"
#include "board/gpio.h"
#include "board/modbus_rtu.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "sim/pty_link.h"
#include "sim/sandbox_builder.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;
using Bytes = std::vector<uint8_t>;

namespace {

std::string hex(const Bytes& bytes) { return testing_support::hex_bytes(bytes); }

Bytes frame_of(const MeterRequest& request) {
  return Modbus_BuildRequest(request.slave, request.function, request.start, request.count, nullptr);
}

// A function 3 answer from `slave` carrying 32-bit values, or raw data bytes.
Bytes answer(uint8_t slave, const Bytes& data) {
  Bytes frame;
  frame.reserve(data.size() + 5);
  frame.push_back(slave);
  frame.push_back(0x03);
  frame.push_back(static_cast<uint8_t>(data.size()));
  for (uint8_t byte : data) frame.push_back(byte);
  uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

Bytes values(std::initializer_list<uint32_t> words) {
  Bytes data;
  for (uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(w >> shift));
  }
  return data;
}

// Values 1, 2, 3, ... n.
Bytes counting_values(size_t n) {
  Bytes data;
  for (uint32_t i = 1; i <= n; ++i) {
    Bytes one = values({i});
    data.insert(data.end(), one.begin(), one.end());
  }
  return data;
}

MeterRequest request_of(uint8_t slave, uint16_t start) {
  MeterRequest request;
  request.slave = slave;
  request.start = start;
  request.count = start == 0 ? 24 : (start == 0x1E ? 10 : 2);
  return request;
}

void feed(const MeterRequest& request, const Bytes& bytes) {
  meter_handle_answer(request, bytes.data(), bytes.size());
}

}  // namespace

TEST(MeterRequests, BothSlavesPerRowInTableOrder) {
  meter_reset();
  std::vector<std::string> frames;
  for (int i = 0; i < 21; ++i) frames.push_back(hex(frame_of(*meter_next_request())));
  EXPECT_EQ(frames[0], "01 03 40 00 00 02 D1 CB");
  EXPECT_EQ(frames[1], "02 03 40 00 00 02 D1 F8");
  EXPECT_EQ(frames[2], "01 03 40 80 00 02 D0 23");
  EXPECT_EQ(frames[3], "02 03 40 80 00 02 D0 10");
  EXPECT_EQ(frames[8], "01 03 00 00 00 18 45 C0");   // row 4
  EXPECT_EQ(frames[10], "01 03 40 00 00 02 D1 CB");  // row 5: the energy again
  EXPECT_EQ(frames[18], "01 03 00 1E 00 0A A5 CB");  // row 9
  EXPECT_EQ(frames[20], frames[0]);                  // the table comes round
}

TEST(MeterAnswer, BlocksLandInTheirWords) {
  struct Case {
    const char* name;
    uint16_t start;
    Bytes data;
    std::vector<std::pair<int, uint32_t>> expected;  // word, value; other words stay 0xEE
  };
  const Case cases[] = {
      {"instantaneous values, 48 bytes", 0x0000, counting_values(12),
       {{0, 1}, {2, 3}, {5, 6}, {8, 9}, {9, 10}, {11, 12}}},
      {"instantaneous values, 40 bytes fill words 0-9", 0x0000, counting_values(10),
       {{0, 1}, {9, 10}, {10, 0xEE}, {11, 0xEE}}},
      {"instantaneous values, 64 bytes still stop at word 11", 0x0000, counting_values(16),
       {{11, 12}, {12, 0xEE}}},
      {"reactive block", 0x001E, counting_values(5), {{11, 0xEE}, {12, 1}, {13, 2}, {16, 5}, {17, 0xEE}}},
      {"active energy", 0x4000, values({0x00002694}), {{17, 9876}, {18, 0xEE}}},
      {"reactive energy", 0x4080, values({7}), {{17, 0xEE}, {18, 7}}},
      {"export energy", 0x4100, values({8}), {{19, 8}}},
      {"reactive export energy", 0x4180, values({9}), {{20, 9}, {19, 0xEE}}},
      {"a block the table never asks", 0x0100, values({5}), {{0, 0xEE}, {17, 0xEE}}},
  };
  for (const auto& c : cases) {
    meter_reset();
    for (int w = 0; w < kMeterMissCount; ++w) MeterRecord[1].word[w].store(0xEE);
    MeterRecord[1].word[kMeterOffline].store(1);
    MeterRecord[1].word[kMeterMissCount].store(4);
    feed(request_of(2, c.start), answer(2, c.data));
    for (auto [word, value] : c.expected) EXPECT_EQ(MeterRecord[1].word[word].load(), value) << c.name << " word " << word;
    EXPECT_FALSE(MeterRecord[1].offline()) << c.name;
    EXPECT_EQ(MeterRecord[1].missCount(), 0u) << c.name;
    EXPECT_EQ(MeterRecord[0].energyActiveImport(), 0u) << c.name << ": the other meter";
  }
}

TEST(MeterAnswer, OnlyAWholeIntactFrameOfTheSlaveAskedIsStored) {
  const MeterRequest asked = request_of(1, 0x4000);
  Bytes good = answer(1, values({1234}));
  Bytes badCrc = good;
  badCrc.back() ^= 0x01;
  Bytes cut(good.begin(), good.end() - 1);
  Bytes noisy{0x00, 0xFF, 0x01};
  noisy.insert(noisy.end(), good.begin(), good.end());
  Bytes twoFrames = answer(1, values({1}));
  twoFrames.insert(twoFrames.end(), good.begin(), good.end());

  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t energy;    // starts at 5
    uint32_t misses;    // starts at 3
    uint32_t offline;   // starts at 1
  };
  const Case cases[] = {
      {"clean", good, 1234, 0, 0},
      {"noise in front", noisy, 1234, 0, 0},
      {"two frames: the later wins", twoFrames, 1234, 0, 0},
      // The meter spoke: the miss counter restarts, but nothing is believed.
      {"wrong CRC", badCrc, 5, 0, 1},
      {"cut short", cut, 5, 0, 1},
      // Another meter's answer is not this meter's; the turn had bytes all the same.
      {"the other slave", answer(2, values({1234})), 5, 3, 1},
      {"bytes without a frame", Bytes{0x55, 0xAA, 0x03}, 5, 3, 1},
  };
  for (const auto& c : cases) {
    meter_reset();
    MeterRecord[0].word[kMeterEnergyActiveImport].store(5);
    MeterRecord[0].word[kMeterMissCount].store(3);
    MeterRecord[0].word[kMeterOffline].store(1);
    feed(asked, c.bytes);
    EXPECT_EQ(MeterRecord[0].energyActiveImport(), c.energy) << c.name;
    EXPECT_EQ(MeterRecord[0].missCount(), c.misses) << c.name;
    EXPECT_EQ(MeterRecord[0].get(kMeterOffline), c.offline) << c.name;
  }
}

TEST(MeterAnswer, TheSixthSilentTurnZeroesTheRecordAndMarksItOffline) {
  meter_reset();
  feed(request_of(1, 0x0000), answer(1, counting_values(12)));
  feed(request_of(1, 0x4000), answer(1, values({9876})));
  const MeterRequest asked = request_of(1, 0x4080);
  for (uint32_t turn = 1; turn <= 5; ++turn) {
    meter_handle_answer(asked, nullptr, 0);
    EXPECT_EQ(MeterRecord[0].missCount(), turn);
    EXPECT_FALSE(MeterRecord[0].offline()) << "turn " << turn;
    EXPECT_EQ(MeterRecord[0].energyActiveImport(), 9876u) << "turn " << turn;
  }
  meter_handle_answer(asked, nullptr, 0);
  EXPECT_TRUE(MeterRecord[0].offline());
  EXPECT_EQ(MeterRecord[0].missCount(), 5u);
  auto words = MeterRecord[0].copy();
  for (int w = 0; w < kMeterMissCount; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;

  // Still silent: still zero. The first answer brings back only its block.
  MeterRecord[0].word[kMeterVoltageL1].store(1);
  meter_handle_answer(asked, nullptr, 0);
  EXPECT_EQ(MeterRecord[0].voltage(0), 0u);
  feed(request_of(1, 0x4000), answer(1, values({9877})));
  EXPECT_FALSE(MeterRecord[0].offline());
  EXPECT_EQ(MeterRecord[0].missCount(), 0u);
  EXPECT_EQ(MeterRecord[0].energyActiveImport(), 9877u);
  EXPECT_EQ(MeterRecord[0].voltage(0), 0u);
}

// ---- on the wire ---------------------------------------------------------

namespace {

// The test plays both meters on the device side of "S6".
class MeterWire : public testing::Test {
 protected:
  void SetUp() override {
    sim::build_sandbox(dir_.path());
    host::set_sandbox_root(dir_.path());
    link_ = std::make_unique<sim::PtyLink>(dir_.path(), "S6");
    testing::internal::CaptureStdout();
    GPIO_Init();
    testing::internal::GetCapturedStdout();
    direction_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    inotify_add_watch(direction_.get(), sim::gpio_value_path(dir_.path(), 105).c_str(), IN_MODIFY);
  }
  void TearDown() override {
    vTaskDelete(&task_);
    stop_watching();
  }

  void start() { ASSERT_EQ(xTaskCreate(MeterTask, "MeterTask", nullptr, 0, &task_), 0); }

  std::optional<Bytes> next_request() {
    std::optional<Bytes> frame;
    wait_until(
        [&] {
          uint8_t buffer[64];
          ssize_t n = read(link_->master(), buffer, sizeof buffer);
          if (n > 0) pending_.insert(pending_.end(), buffer, buffer + n);
          if (pending_.size() < 8) return false;
          frame = Bytes(pending_.begin(), pending_.begin() + 8);
          pending_.erase(pending_.begin(), pending_.begin() + 8);
          return true;
        },
        seconds(2));
    return frame;
  }

  void device_writes(const Bytes& bytes) {
    ASSERT_EQ(write(link_->master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Watches the direction line from its own thread and counts the times
  // it is seen high.
  void watch_direction() {
    watcher_ = std::thread([this] {
      std::string path = sim::gpio_value_path(dir_.path(), 105);
      UniqueFd value(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      while (!stopWatching_) {
        pollfd pfd{direction_.get(), POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        char events[4096];
        while (read(direction_.get(), events, sizeof events) > 0) {
        }
        char level = 0;
        if (pread(value.get(), &level, 1, 0) == 1 && level == '1') ++highSeen_;
      }
    });
  }
  void stop_watching() {
    stopWatching_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  testing_support::TempDir dir_;
  std::unique_ptr<sim::PtyLink> link_;
  UniqueFd direction_;
  std::thread watcher_;
  std::atomic<bool> stopWatching_{false};
  std::atomic<int> highSeen_{0};
  TaskHandle task_;
  Bytes pending_;
};

}  // namespace

TEST_F(MeterWire, SilentMetersGoOfflineOnTheEleventhAndTwelfthRequest) {
  watch_direction();
  start();
  // The first two turns are answered, then both meters fall silent.
  auto first = next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(*first), "01 03 40 00 00 02 D1 CB");
  device_writes(answer(1, values({111})));
  auto second = next_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(hex(*second), "02 03 40 00 00 02 D1 F8");
  device_writes(answer(2, values({222})));

  // Request n arrives once turn n-1 is done.
  for (int n = 3; n <= 14; ++n) {
    auto request = next_request();
    ASSERT_TRUE(request) << "request " << n;
    if (n == 3) {
      EXPECT_EQ(hex(*request), "01 03 40 80 00 02 D0 23");
      EXPECT_EQ(MeterRecord[0].energyActiveImport(), 111u);
      EXPECT_EQ(MeterRecord[1].energyActiveImport(), 222u);
    }
    // Silent turns of meter 1 so far: requests 3, 5, 7, ... before n.
    bool offline0 = n > 13;  // its sixth silent turn is request 13
    bool offline1 = n > 14;
    EXPECT_EQ(MeterRecord[0].offline(), offline0) << "before request " << n;
    EXPECT_EQ(MeterRecord[1].offline(), offline1) << "before request " << n;
    EXPECT_EQ(MeterRecord[0].energyActiveImport(), offline0 ? 0u : 111u) << "before request " << n;
  }
  ASSERT_TRUE(wait_until([] { return MeterRecord[1].offline(); }));
  EXPECT_EQ(MeterRecord[1].energyActiveImport(), 0u);
  // The direction line is driven high while a request goes out, and low
  // again after it.
  vTaskDelete(&task_);
  stop_watching();
  EXPECT_GE(highSeen_.load(), 1);
  EXPECT_EQ(testing_support::read_file(sim::gpio_value_path(dir_.path(), 105)), "0");
}

TEST_F(MeterWire, AnAnswerThatComesTooLateLeavesTheNextTurnsInStep) {
  // The meters answer each request 58 ms after it, as on the bus, except
  // the first: that answer comes after the poller has given up on it and
  // sent the next request. Every energy answer carries the turn's number,
  // so the energy read shows whether answers still land after the late one.
  start();
  std::atomic<bool> stop{false};
  std::thread device([&] {
    int turn = 0;
    while (!stop) {
      auto request = next_request();
      if (!request) continue;
      const auto arrived = steady_clock::now();
      ++turn;
      uint8_t slave = (*request)[0];
      uint16_t first = static_cast<uint16_t>((*request)[2] << 8 | (*request)[3]);
      uint16_t count = static_cast<uint16_t>((*request)[4] << 8 | (*request)[5]);
      Bytes reply = answer(slave, first == 0x4000 ? values({static_cast<uint32_t>(turn)}) : Bytes(2 * count, 0));
      std::this_thread::sleep_until(arrived + milliseconds(turn == 1 ? 130 : 58));
      if (write(link_->master(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
  });
  // The energy of both meters is asked for again in turns 11 and 12 (and
  // every 10 turns after): once those answers land, the poll is in step.
  bool inStep = wait_until(
      [] { return MeterRecord[0].energyActiveImport() > 1 && MeterRecord[1].energyActiveImport() > 2; },
      seconds(10));
  stop = true;
  device.join();
  EXPECT_TRUE(inStep) << "energy " << MeterRecord[0].energyActiveImport() << " and "
                      << MeterRecord[1].energyActiveImport();
}

// No bus at all: both meters are offline at once, the poll sleeps through
// its backoff between tries to open the port (a spinning thread would use
// 300 ms of CPU well within 3 s), and the port is logged once.
TEST(MeterNoBus, NeverOpenedPortIsOfflineAtOnceWithoutSpinning) {
  testing_support::TempDir dir;
  host::set_sandbox_root(dir.path());  // no /dev/ttyS6 at all
  testing_support::LogLines log;
  TaskHandle task;
  meter_reset();
  ASSERT_EQ(xTaskCreate(MeterTask, "MeterTask", nullptr, 0, &task), 0);
  EXPECT_TRUE(wait_until([] { return MeterRecord[0].offline() && MeterRecord[1].offline(); }));
  const long long cpuFrom = testing_support::thread_cpu_ms(task.thread.native_handle());
  EXPECT_FALSE(wait_until([&] { return testing_support::thread_cpu_ms(task.thread.native_handle()) - cpuFrom > 300; },
                          seconds(3)));
  EXPECT_EQ(log.count("serial port /dev/ttyS6 (energy meters) failed: No such file or directory"), 1u);
  vTaskDelete(&task);
}

TEST(MeterNoBus, InitSaysSoAndOpensTheBus) {
  testing_support::TempDir dir;
  host::set_sandbox_root(dir.path());
  std::filesystem::create_directories(dir.path() + "/dev");
  sim::PtyLink link(dir.path(), "S6");
  testing::internal::CaptureStderr();
  Meter_Init();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Meter_Init\n"), std::string::npos);
  uint8_t byte = 0;
  EXPECT_EQ(read(link.master(), &byte, 1), -1) << "nothing is sent before the loop runs";
}
