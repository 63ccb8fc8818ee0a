// The coprocessor link on its own: answer parsing, the 20 ms tick, the
// setters across threads, and the exchanges on a real pseudo-terminal with
// the test playing the device.
#include "board/at32_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/contactor.h"
#include "core/crc16.h"
#include "core/logger.h"
#include "core/soft_timer.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "sim/pty_link.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;
using Bytes = std::vector<uint8_t>;

namespace {

// Every log line of the test, for checks on the link's reports.
std::optional<testing_support::LogLines> g_log;

int log_count(const std::string& text) { return static_cast<int>(g_log->count(text)); }

void add_crc(Bytes& frame) {
  uint16_t crc = crc16_modbus(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// A function 3 answer carrying `words` from register 0 on.
Bytes read_answer(const std::vector<uint16_t>& words) {
  Bytes frame{0x00, 0x03, static_cast<uint8_t>(2 * words.size())};
  for (uint16_t w : words) {
    frame.push_back(static_cast<uint8_t>(w >> 8));
    frame.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  add_crc(frame);
  return frame;
}

std::vector<uint16_t> registers_with(std::initializer_list<std::pair<int, uint16_t>> set,
                                     size_t count = kAt32Registers) {
  std::vector<uint16_t> words(count, 0);
  for (auto [reg, value] : set) words[reg] = value;
  return words;
}

AT32Request read_request() {
  AT32Request request;
  request.function = 3;
  request.count = kAt32Registers;
  return request;
}

void reset_read_image() {
  for (auto& reg : AT32_RegImage.read) reg.store(0);
  for (auto& reg : AT32_RegImage.write) reg.store(0);
}

std::string hex(const Bytes& bytes) { return testing_support::hex_bytes(bytes); }

class LogCapture : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    g_log.emplace();
  }
  void TearDown() override {
    g_log.reset();
    testing_support::reset_board();
  }
};

}  // namespace

// ---- answers -------------------------------------------------------------

using At32Answer = LogCapture;

TEST_F(At32Answer, ReadAnswersTakeEffectOnlyWhenWholeAndIntact) {
  Bytes good = read_answer(registers_with({{12, 2669}, {17, 1738}, {24, 7}}));
  Bytes badCrc = good;
  badCrc.back() ^= 0x01;
  Bytes noisy{0x81, 0xFE, 0x00};
  noisy.insert(noisy.end(), good.begin(), good.end());
  Bytes cut(good.begin(), good.end() - 3);

  struct Case {
    const char* name;
    Bytes answer;
    bool applied;
  };
  const Case cases[] = {
      {"clean", good, true},
      {"noise before the frame", noisy, true},
      {"wrong CRC", badCrc, false},
      {"cut short", cut, false},
  };
  for (const auto& c : cases) {
    reset_read_image();
    AT32_RegImage.read[12].store(3600);
    AT32Request request = read_request();
    AT32_HandleAnswer(request, c.answer.data(), c.answer.size());
    EXPECT_EQ(AT32_GetCpAdc(0), c.applied ? 2669 : 3600) << c.name;
    EXPECT_EQ(AT32_GetCpAdc(1), c.applied ? 1738 : 0) << c.name;
    EXPECT_EQ(AT32_GetLinkWord(0), c.applied ? 7u : 0u) << c.name;
  }
}

TEST_F(At32Answer, MoreThan28RegistersStoreOnly28) {
  reset_read_image();
  std::vector<uint16_t> words(30, 0x1111);
  words[27] = 0x2727;
  Bytes answer = read_answer(words);
  AT32Request request = read_request();
  AT32_HandleAnswer(request, answer.data(), answer.size());
  EXPECT_EQ(AT32_RegImage.read[0].load(), 0x1111);
  EXPECT_EQ(AT32_RegImage.read[27].load(), 0x2727);
}

TEST_F(At32Answer, InputBitsAndLinkWordsReadBack) {
  reset_read_image();
  Bytes answer = read_answer(registers_with(
      {{1, (1u << 2) | (1u << 9)}, {9, 31}, {10, 55}, {24, 0x5678}, {25, 0x1234}, {27, 1}}));
  AT32Request request = read_request();
  AT32_HandleAnswer(request, answer.data(), answer.size());
  EXPECT_EQ(AT32_GetInputBit2(), 1);
  EXPECT_EQ(AT32_GetInputBit3(), 0);
  EXPECT_EQ(AT32_GetLockStatus0(), 0);
  EXPECT_EQ(AT32_GetLockStatus1(), 1);
  EXPECT_EQ(AT32_GetTemperature(), 31);
  EXPECT_EQ(AT32_GetHumidity(), 55);
  EXPECT_EQ(AT32_GetLinkWord(0), 0x12345678u);
  EXPECT_EQ(AT32_GetLinkWord(1), 0x10000u);
}

TEST_F(At32Answer, WriteEchoWithOtherRegistersIsReported) {
  AT32Request write;
  write.function = 16;
  write.start = 2;
  write.count = 7;
  Bytes same{0x00, 0x10, 0x00, 0x02, 0x00, 0x07};
  add_crc(same);
  Bytes other{0x00, 0x10, 0x00, 0x02, 0x00, 0x06};
  add_crc(other);
  AT32_HandleAnswer(write, same.data(), same.size());
  EXPECT_EQ(log_count("fail to write multiple registers"), 0);
  AT32_HandleAnswer(write, other.data(), other.size());
  EXPECT_EQ(log_count("fail to write multiple registers"), 1);
}

// ---- the tick ------------------------------------------------------------

namespace {
std::vector<AT32RequestPtr> drain_queue() {
  std::vector<AT32RequestPtr> taken;
  AT32RequestPtr request;
  while (AT32_RequestQueue().receive(request, 0) == 0) taken.push_back(std::move(request));
  return taken;
}
}  // namespace

// The link's clock in virtual time: it stands still until the test moves it.
class VirtualLinkClock {
 public:
  VirtualLinkClock() { AT32_SetClock(now); }
  ~VirtualLinkClock() { AT32_SetClock(nullptr); }
  VirtualLinkClock(const VirtualLinkClock&) = delete;
  VirtualLinkClock& operator=(const VirtualLinkClock&) = delete;
  void advance(milliseconds step) { ms_ += step.count(); }

 private:
  static steady_clock::time_point now() { return steady_clock::time_point(milliseconds(ms_.load())); }
  static inline std::atomic<int64_t> ms_{3600 * 1000};
};

using At32Tick = LogCapture;

TEST_F(At32Tick, ReadsEveryTenthTickAndRightAfterEachWrite) {
  drain_queue();
  AT32_TimerCallback(nullptr);  // the countdown starts at 1: the first tick reads
  auto first = drain_queue();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->function, 3);
  EXPECT_EQ(first[0]->start, 0);
  EXPECT_EQ(first[0]->count, 28);

  for (int tick = 1; tick < 10; ++tick) {
    AT32_TimerCallback(nullptr);
    EXPECT_TRUE(drain_queue().empty()) << "tick " << tick;
  }
  AT32_TimerCallback(nullptr);
  ASSERT_EQ(drain_queue().size(), 1u);

  AT32_SetLed1Gun0(1000);
  AT32_SetBuzzer(1);
  AT32_TimerCallback(nullptr);
  auto written = drain_queue();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]->function, 16);
  EXPECT_EQ(written[0]->start, 2);
  EXPECT_EQ(written[0]->count, 7);
  EXPECT_EQ(written[0]->values,
            (std::vector<uint16_t>{0x0200, 1000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written[1]->function, 3);

  // The same outputs are not written twice.
  AT32_TimerCallback(nullptr);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(At32Tick, AReadOlderThanTheLatestWriteKeepsTheOutputs) {
  drain_queue();
  AT32_TimerCallback(nullptr);
  auto olderRead = drain_queue();  // still on its way when the write is made
  ASSERT_EQ(olderRead.size(), 1u);
  AT32_SetLed3Gun1(1000);
  AT32_TimerCallback(nullptr);
  auto written = drain_queue();
  ASSERT_EQ(written.size(), 2u);

  // The device answers the older read with its outputs from before the write.
  Bytes stale = read_answer(registers_with({{12, 2669}}));
  AT32_HandleAnswer(*olderRead[0], stale.data(), stale.size());
  EXPECT_EQ(AT32_GetCpAdc(0), 2669);
  AT32_TimerCallback(nullptr);
  EXPECT_TRUE(drain_queue().empty()) << "the write went out again";

  // The read after the write shows what the device really holds: a write
  // it lost is sent again.
  AT32_HandleAnswer(*written[1], stale.data(), stale.size());
  AT32_TimerCallback(nullptr);
  auto again = drain_queue();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]->function, 16);
  EXPECT_EQ(again[0]->values[6], 1000);
}

TEST_F(At32Tick, AHeldUpTimerStillReadsEvery200MsOfItsClock) {
  // The ticks come by hand, on the link's clock, as the 20 ms timer calls
  // them; now and then the timer is held up and skips expiries.
  VirtualLinkClock clock;
  TimerPtr timer(xTimerCreate("tick-test", 20, 1, AT32_TimerCallback));  // never started
  ASSERT_TRUE(timer);
  reset_read_image();
  drain_queue();
  auto tick_reads = [&](int64_t afterMs) {
    clock.advance(milliseconds(afterMs));
    AT32_TimerCallback(timer.get());
    return !drain_queue().empty();
  };
  // In step first: the countdown stands wherever an earlier run left it.
  for (int tick = 0; !tick_reads(20); ++tick) ASSERT_LT(tick, 10);

  auto nine_quiet_then_a_read = [&](const char* what) {
    for (int tick = 1; tick < 10; ++tick) EXPECT_FALSE(tick_reads(20)) << what << ", tick " << tick;
    EXPECT_TRUE(tick_reads(20)) << what;
  };
  nine_quiet_then_a_read("on time");
  // Held up once: the read comes with the first tick 200 ms on, and the
  // next 200 ms after that one.
  EXPECT_FALSE(tick_reads(60));
  EXPECT_TRUE(tick_reads(180));
  nine_quiet_then_a_read("after a held-up tick");
  // Held up for a second: one read, not five.
  EXPECT_TRUE(tick_reads(1000));
  nine_quiet_then_a_read("after a long hold-up");
}

TEST_F(At32Tick, ReadsThePilotEvery20MsOnlyWhileAContactorIsClosed) {
  VirtualLinkClock clock;
  TimerPtr timer(xTimerCreate("tick-test", 20, 1, AT32_TimerCallback));  // never started
  ASSERT_TRUE(timer);
  Contactor_Reset();
  drain_queue();
  auto tick_reads = [&] {
    clock.advance(milliseconds(20));
    AT32_TimerCallback(timer.get());
    auto requests = drain_queue();
    return std::any_of(requests.begin(), requests.end(), [](const AT32RequestPtr& r) { return r->function == 3; });
  };
  auto ticks_to_next_read = [&] {
    for (int tick = 1; tick <= 20; ++tick) {
      if (tick_reads()) return tick;
    }
    return 0;
  };
  // In step first: the countdown stands wherever an earlier run left it.
  ASSERT_GT(ticks_to_next_read(), 0);
  EXPECT_EQ(ticks_to_next_read(), 10) << "idle: every 200 ms";
  EXPECT_EQ(ticks_to_next_read(), 10);

  // A contactor closes right after a read: the inputs are read at the next
  // tick and every 20 ms from then on.
  tick_reads();
  ASSERT_TRUE(Contactor_Set(1, true));
  EXPECT_EQ(ticks_to_next_read(), 1);
  EXPECT_EQ(ticks_to_next_read(), 1);
  EXPECT_EQ(ticks_to_next_read(), 1);

  // The cable is pulled: the first read that shows it opens the contactor.
  AT32Request request = read_request();
  Bytes pulled = read_answer(registers_with({{kAt32RegCpAdcGun0, 2669}, {kAt32RegCpAdcGun1, 3600}}));
  AT32_HandleAnswer(request, pulled.data(), pulled.size());
  EXPECT_FALSE(Contactor_Closed(1));
  EXPECT_EQ(Contactor_Trip(1), ContactorTrip::Unplugged);
  EXPECT_LE(ticks_to_next_read(), 1);
  EXPECT_EQ(ticks_to_next_read(), 10) << "no contactor closed: back to 200 ms";
  Contactor_Reset();
}

TEST_F(At32Tick, AFullQueueDropsTheRequestAndSaysSo) {
  drain_queue();
  for (int tick = 0; tick < 8; ++tick) {
    AT32_SetLed2Gun0(tick % 2 ? 1000 : 0);
    AT32_SetLed2Gun1(1);
    AT32_TimerCallback(nullptr);
  }
  EXPECT_EQ(AT32_RequestQueue().size(), 10u);
  EXPECT_GE(log_count("send data fail"), 1);
  drain_queue();
}

// ---- setters -------------------------------------------------------------

TEST(At32Setters, BitSettersKeepEachOthersBits) {
  reset_read_image();
  AT32_SetBuzzer(3);  // bit 0 of the argument counts
  EXPECT_EQ(AT32_RegImage.write[2].load(), 0x0200);
  AT32_SetBuzzer(2);
  EXPECT_EQ(AT32_RegImage.write[2].load(), 0);
  AT32_SetLed2Gun1(500);
  EXPECT_EQ(AT32_RegImage.write[6].load(), 500);

  // Four threads hammer four different bits; none loses another's.
  using Setter = void (*)(uint16_t);
  const Setter setters[] = {AT32_SetPhyReset, AT32_SetUnlockGun0, AT32_SetLockGun1, AT32_SetBuzzer};
  std::vector<std::thread> threads;
  for (Setter setter : setters) {
    threads.emplace_back([setter] {
      for (int i = 0; i < 20000; ++i) setter(static_cast<uint16_t>(i & 1));
      setter(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(AT32_RegImage.write[2].load(), (1u << 2) | (1u << 3) | (1u << 6) | (1u << 9));
}

// ---- on the wire ---------------------------------------------------------

namespace {

struct Frame {
  Bytes bytes;
  bool is_read() const { return bytes.size() == 8 && bytes[1] == 3; }
  bool is_write() const { return bytes.size() > 1 && bytes[1] == 16; }
  uint16_t reg(int n) const {  // register n of a write of 2..8
    size_t at = 7 + 2 * static_cast<size_t>(n - 2);
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
  }
};

// The test plays the coprocessor on the master side of "S3".
class At32Wire : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/dev");
    link_ = std::make_unique<sim::PtyLink>(dir_.path(), "S3");
  }
  void TearDown() override {
    vTaskDelete(&task_);
    LogCapture::TearDown();
  }

  void start() { ASSERT_EQ(xTaskCreate(AT32Task, "AT32Task", nullptr, 0, &task_), 0); }

  // The next request on the wire, answered when `answer` is set.
  std::optional<Frame> next_frame(milliseconds deadline = seconds(10)) {
    std::optional<Frame> frame;
    wait_until(
        [&] {
          uint8_t buffer[256];
          ssize_t n = read(link_->master(), buffer, sizeof buffer);
          if (n > 0) pending_.insert(pending_.end(), buffer, buffer + n);
          size_t size = 0;
          if (pending_.size() >= 8 && pending_[1] == 3) size = 8;
          if (pending_.size() >= 7 && pending_[1] == 16) size = 9 + pending_[6];
          if (size == 0 || pending_.size() < size) return false;
          frame = Frame{Bytes(pending_.begin(), pending_.begin() + size)};
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
          return true;
        },
        deadline);
    if (frame && answer_) reply(*frame);
    return frame;
  }

  void reply(const Frame& frame) {
    Bytes out;
    if (frame.is_read()) {
      out = read_answer(registers_);
    } else {
      out = Bytes(frame.bytes.begin(), frame.bytes.begin() + 6);
      add_crc(out);
      for (int reg = 2; reg <= 8; ++reg) registers_[reg] = frame.reg(reg);
    }
    ASSERT_EQ(write(link_->master(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<sim::PtyLink> link_;
  TaskHandle task_;
  Bytes pending_;
  bool answer_ = false;
  std::vector<uint16_t> registers_ = registers_with({{12, 3600}, {17, 3600}, {24, 1}});
};

}  // namespace

// How often the link polls is a matter of its clock (At32Tick); on the
// wire the real clock runs, which a loaded machine holds up at will.
TEST_F(At32Wire, SilentDeviceKeepsBeingPolled) {
  start();
  auto first = next_frame();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_write()) << hex(first->bytes);
  EXPECT_EQ(first->reg(2), 0x0004);  // PHY released, nothing else
  auto read = next_frame();
  ASSERT_TRUE(read && read->is_read());

  for (int reads = 0; reads < 11; ++reads) {
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(hex(frame->bytes), "00 03 00 00 00 1C 45 D2");
  }
  // Said once for the whole silence, not once a request.
  EXPECT_TRUE(wait_until([] { return log_count("at32 fail to receive message") >= 1; }));
  EXPECT_EQ(log_count("at32 fail to receive message"), 1);
  EXPECT_EQ(AT32_GetCpAdc(0), 3600);  // the presets hold
  EXPECT_EQ(AT32_GetLinkWord(0), 0u);
  EXPECT_EQ(log_count(" At32Timer created successfully"), 1);
  EXPECT_EQ(log_count(" At32Timer started successfully"), 1);
}

TEST_F(At32Wire, EachChangeIsOneWriteFollowedByARead) {
  answer_ = true;
  start();
  ASSERT_TRUE(wait_until([&] {
    auto f = next_frame(milliseconds(300));
    return f && f->is_read() && AT32_GetLinkWord(0) == 1;
  }));
  // Periodic reads already due (more than one when the task was held up)
  // may come before the write.
  auto next_write = [&] {
    auto frame = next_frame();
    while (frame && frame->is_read()) frame = next_frame();
    return frame;
  };
  AT32_SetLed1Gun0(1000);
  AT32_SetLed1Gun1(1000);
  auto write = next_write();
  ASSERT_TRUE(write);
  EXPECT_EQ(hex(write->bytes),
            "00 10 00 02 00 07 0E 00 04 03 E8 03 E8 00 00 00 00 00 00 00 00 9D 2E");
  auto read = next_frame();
  ASSERT_TRUE(read && read->is_read());

  AT32_SetBuzzer(1);
  write = next_write();
  ASSERT_TRUE(write);
  EXPECT_EQ(hex(write->bytes),
            "00 10 00 02 00 07 0E 02 04 03 E8 03 E8 00 00 00 00 00 00 00 00 9E EC");
  read = next_frame();
  ASSERT_TRUE(read && read->is_read());
  // Nothing changes any more: reads only.
  for (int i = 0; i < 3; ++i) {
    auto frame = next_frame();
    ASSERT_TRUE(frame && frame->is_read()) << hex(frame ? frame->bytes : Bytes{});
  }
}

TEST_F(At32Wire, StartupPulseGoesOutWithTheFirstWrite) {
  // The pulse is timed on the link's clock, which only this test moves, so
  // its 500 ms hold to the millisecond however the machine runs the timer.
  VirtualLinkClock clock;
  AT32_SetStartupPulse(kAt32OutUnlockGun0 | kAt32OutUnlockGun1, 500);
  answer_ = true;
  start();
  auto first = next_frame();
  ASSERT_TRUE(first && first->is_write());
  EXPECT_EQ(first->reg(2), 0x002C);
  // 499 ms on the ticks go on, a read every ten, and the locks stay driven.
  clock.advance(milliseconds(499));
  for (int reads = 0; reads < 3; ++reads) {
    auto frame = next_frame();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->is_read()) << "the pulse ended early: " << hex(frame->bytes);
  }
  clock.advance(milliseconds(1));
  std::optional<Frame> off;
  ASSERT_TRUE(wait_until([&] {
    off = next_frame(milliseconds(300));
    return off && off->is_write();
  }));
  EXPECT_EQ(off->reg(2), 0x0004);
}

namespace {
// A clock that moves on a second after its first reading: whatever the link
// reads first, its first tick comes a second after it, as from a timer
// held up at the start.
std::atomic<int> g_readings{0};
steady_clock::time_point first_tick_late() {
  return steady_clock::time_point(hours(1) + (g_readings++ == 0 ? milliseconds(0) : seconds(1)));
}
}  // namespace

TEST_F(At32Wire, AStartupPulseHeldUpPastItsHoldStillGoesOutWhole) {
  AT32_SetClock(first_tick_late);
  struct RealClockAfter {
    ~RealClockAfter() { AT32_SetClock(nullptr); }
  } restore;
  AT32_SetStartupPulse(kAt32OutUnlockGun0 | kAt32OutUnlockGun1, 500);
  answer_ = true;
  start();
  auto first = next_frame();
  ASSERT_TRUE(first && first->is_write());
  EXPECT_EQ(first->reg(2), 0x002C) << "the pulse never reached the coprocessor";
  std::optional<Frame> off;
  ASSERT_TRUE(wait_until([&] {
    off = next_frame(milliseconds(300));
    return off && off->is_write();
  }));
  EXPECT_EQ(off->reg(2), 0x0004);
}
