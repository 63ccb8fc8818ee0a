// The display link against the simulated display on its pseudo-terminal:
// frames out in order and byte-exact, frames in across reads, the bound
// of the send queue.
#include "ui/display/display_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

// Shared by the reader task, which appends, and the test thread, which reads. Every access takes
// g_framesMutex, and SetUp empties the list so each test sees only its own frames.
std::mutex g_framesMutex;
std::vector<DisplayFrame> g_frames;

// Callback handed to MonitorReceive; it stores a copy of each received frame in arrival order.
void keep_frame(const DisplayFrame& frame) {
  std::lock_guard lock(g_framesMutex);
  g_frames.push_back(frame);
}

// Returns, in arrival order, the key value of each received frame that frame_key_value accepts for
// keyVp. Frames that carry no key at that VP are skipped, so the result is empty until the first
// matching key arrives.
std::vector<uint16_t> keys_received(uint16_t keyVp) {
  std::lock_guard lock(g_framesMutex);
  std::vector<uint16_t> keys;
  for (const auto& f : g_frames) {
    if (auto key = frame_key_value(f, keyVp)) keys.push_back(*key);
  }
  return keys;
}

class DisplayLink : public testing::Test {
 protected:
  // The sandbox root is set before any test opens a port or store, so everything lands in this
  // test's temporary directory.
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::lock_guard lock(g_framesMutex);
    g_frames.clear();
  }
  // The reader is deleted first, so MonitorReceive is no longer being called while MonitorStop
  // runs.
  void TearDown() override {
    stop_reader();
    MonitorStop();
  }

  // MonitorTask's receive step every 100 ms on a task of its own.
  void start_reader() {
    ASSERT_EQ(xTaskCreate(
                  [](void*) {
                    std::chrono::steady_clock::time_point next{};
                    // Repeats the receive step until xTaskStopRequested reports a stop, pacing
                    // itself with vTaskDelayUntil on the local time point.
                    while (!xTaskStopRequested()) {
                      MonitorReceive(keep_frame);
                      vTaskDelayUntil(next, 100);
                    }
                  },
                  "reader", nullptr, 0, &reader_),
              0);
  }
  void stop_reader() { vTaskDelete(&reader_); }

  // The simulator's record of the frames the display received. They come as space-separated items
  // with the hex bytes after a colon, which is the form the parsers below expect.
  std::string frames_at_display() { return sim_.command("display frames"); }

  testing_support::TempDir root_;
  // Declared after root_, so root_ is already constructed when its path is passed here. Member
  // order matters.
  testing_support::Simulator sim_{root_.path()};
  TaskHandle reader_;
};

// Stopping the link while its send task waits on the queue is quiet: the
// task ends without an error line, however the two meet.
TEST_F(DisplayLink, StoppingTheLinkLogsNoError) {
  // Static so the captureless listener lambda can reach it. It is reset at the start because a
  // static keeps its value across runs.
  static std::atomic<int> errors{0};
  errors = 0;
  log_set_listener([](uint32_t, const char* line) {
    if (std::strstr(line, "[ERR]") != nullptr) ++errors;
  });
  // Fifty start and stop rounds. Every other round also queues a write, so stop sometimes meets
  // the send task idle and sometimes busy.
  for (int round = 0; round < 50; ++round) {
    MonitorInit(2, 3);
    if (round % 2 == 0) MonitorWriteWord(0x1200, static_cast<uint16_t>(round));
    MonitorStop();
  }
  // The listener is removed before the check, so no later log line can change the count.
  log_set_listener(nullptr);
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(DisplayLink, WritersReachTheDisplayInOrderAndByteExact) {
  MonitorInit(2, 3);
  MonitorSetPage(1);
  MonitorWriteText(0x1050, "HORS LIGNE", 20);
  MonitorWriteFloat(0x1200, 12345, 3, 10);
  MonitorWriteWord(0x1200, 5);
  MonitorSimulateKey(9);
  // Frames leave asynchronously, so this waits for the tail of the last frame (the key frame,
  // checked in full below) before reading.
  ASSERT_TRUE(wait_until([&] { return frames_at_display().find("ABC4") != std::string::npos; }));
  std::string frames = frames_at_display();
  std::vector<std::string> hex;
  // Splits the items at spaces and keeps the text after each colon. The last item has no following
  // space: end is npos, so substr takes the rest and pos jumps to the end.
  for (size_t pos = 0; pos < frames.size();) {
    size_t end = frames.find(' ', pos);
    std::string item = frames.substr(pos, end - pos);
    hex.push_back(item.substr(item.find(':') + 1));
    pos = end == std::string::npos ? frames.size() : end + 1;
  }
  // One frame per call above, in call order: page, text, float, word, key.
  ASSERT_EQ(hex.size(), 5u) << frames;
  EXPECT_EQ(hex[0], "5AA5098200845A010001CBCE");
  EXPECT_EQ(hex[1], "5AA511822050484F5253204C49474E45FFFF5EE4");
  // The first six hex digits are left out of this comparison, so the check starts at the 82 write
  // command and its address.
  EXPECT_EQ(hex[2].substr(6, 18), "82220031322E333435");  // "12.345" at 0x2200
  EXPECT_EQ(hex[3].substr(6, 10), "8222000005");
  EXPECT_EQ(hex[4], "5AA50D8200D45AA50004FF090001ABC4");

  // The display's own view of its state. Station VPs appear 0x1000 higher there, so the text
  // written at 0x1050 is held at 2050.
  std::string shown = sim_.command("display show");
  EXPECT_NE(shown.find("\"page\":1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"2050\":\"HORS LIGNE\""), std::string::npos) << shown;
  // The float and the word both went to 0x1200. The display holds 5, so the later word overwrote
  // the float, which confirms the send order.
  EXPECT_NE(shown.find("\"2200\":5"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"keys\":[9]"), std::string::npos) << shown;
}

// The display pulled out (its pseudo-terminal closed): one ERR line and
// the frames dropped meanwhile; put back, the link opens it again by
// itself and pages reach the display as before.
TEST_F(DisplayLink, APulledDisplayIsOpenedAgainWhenPutBack) {
  MonitorInit(2, 3);
  start_reader();
  testing_support::LogLines log;
  // Closing the simulated port makes the next send fail. The page switch below is that send.
  ASSERT_EQ(sim_.command("port S1 close"), "ok");
  MonitorSetPage(2);
  ASSERT_TRUE(wait_until([&] { return log.count("serial port /dev/ttyS1 (display) failed") == 1; }, seconds(5)));
  // The queue must drain to zero while the port is closed, which means the frames were discarded
  // rather than kept for later.
  ASSERT_TRUE(wait_until([] { return monitor_queued_frames() == 0; }, seconds(5))) << "dropped, not held";

  ASSERT_EQ(sim_.command("port S1 open"), "ok");
  // The link reopens the port on its own; up to 15 s is allowed for the retry.
  ASSERT_TRUE(wait_until([&] { return log.count("serial port /dev/ttyS1 (display) back") == 1; }, seconds(15)));
  MonitorSetPage(7);
  EXPECT_TRUE(wait_until([&] { return sim_.command("display show").find("\"page\":7") != std::string::npos; }));
  // Still exactly one failure line after the outage, so retries while the port was closed did not
  // log again.
  EXPECT_EQ(log.count("serial port /dev/ttyS1 (display) failed"), 1u);
}

TEST_F(DisplayLink, AKeySplitAcrossTwoReadsIsTakenOnce) {
  MonitorInit(2, 3);
  start_reader();
  // The simulator delivers this key frame in two pieces, so the reader has to join them across two
  // reads.
  ASSERT_EQ(sim_.command("display key 25 split"), "ok");
  ASSERT_TRUE(wait_until([] { return !keys_received(0x1000).empty(); }, seconds(5)));
  ASSERT_EQ(sim_.command("display key 0x0E"), "ok");
  ASSERT_TRUE(wait_until([] { return keys_received(0x1000).size() >= 2; }, seconds(5)));
  // Exactly 25 then 0x0E (14): the split key was neither lost nor taken twice, and the following
  // key was still parsed.
  EXPECT_EQ(keys_received(0x1000), (std::vector<uint16_t>{25, 14}));
}

TEST_F(DisplayLink, BackToBackFramesAndGarbageInOneWrite) {
  MonitorInit(2, 3);
  start_reader();
  // Keys 3 and 4 in one write; key 25 followed by garbage in another.
  ASSERT_EQ(sim_.command("display raw 5AA508831000010003CFEA5AA5088310000100048E28"), "ok");
  ASSERT_EQ(sim_.command("display raw 5AA5088310000100194E210102035AA5"), "ok");
  ASSERT_TRUE(wait_until([] { return keys_received(0x1000).size() >= 3; }, seconds(5)));
  // Exactly three keys in write order; the trailing bytes after key 25 produce no extra key.
  EXPECT_EQ(keys_received(0x1000), (std::vector<uint16_t>{3, 4, 25}));
}

TEST_F(DisplayLink, ATextLongerThanOneReadArrivesWhole) {
  MonitorInit(2, 3);
  start_reader();
  std::string text(200, 'Q');
  ASSERT_EQ(sim_.command("display text 2100 " + text), "ok");
  ASSERT_TRUE(wait_until([] {
    std::lock_guard lock(g_framesMutex);
    return !g_frames.empty();
  }, seconds(5)));
  std::lock_guard lock(g_framesMutex);
  // The first received frame must already carry the whole 200-character text at 0x2100, not a
  // truncated piece.
  auto input = frame_text_input(g_frames.front(), 254);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->vp, 0x2100);
  EXPECT_EQ(input->text, text);
}

TEST_F(DisplayLink, TheSendQueueHoldsAHundredFramesAndRefusesMore) {
  // Sending needs the queue that MonitorInit creates; before that, MonitorSend returns -1.
  EXPECT_EQ(MonitorSend(std::make_unique<MonitorFrameItem>()), -1) << "no queue before MonitorInit";
  MonitorInit(2, 3);
  int refused = 0;
  // 130 sends in a tight loop, 30 more than the queue's slots. A few may drain while the loop
  // runs, hence the lower bound of 20 rather than 30.
  for (int i = 0; i < 130; ++i) {
    auto item = std::make_unique<MonitorFrameItem>();
    item->bytes = page_switch_frames(3, 1).front();
    if (MonitorSend(std::move(item)) != 0) ++refused;
  }
  // The writer takes one frame every 10 ms, so nearly all beyond 100 are refused.
  EXPECT_GE(refused, 20);
  // However fast the sends come, the queue never holds more than its slot count.
  EXPECT_LE(monitor_queued_frames(), kMonitorSendQueueSlots);
}

TEST_F(DisplayLink, PagePollEveryTenthCallAndTheDisplaysAnswer) {
  MonitorInit(2, 1);
  start_reader();
  // Twenty polls with a page switch between them. At one read per tenth call this gives two page
  // reads plus the switch, three frames in all. Each frame item has exactly one colon, so colons
  // count frames.
  for (int i = 0; i < 10; ++i) MonitorPollPage(1);
  MonitorSetPage(7);
  for (int i = 0; i < 10; ++i) MonitorPollPage(1);
  ASSERT_TRUE(wait_until([&] {
    std::string f = frames_at_display();
    return std::count(f.begin(), f.end(), ':') >= 3;
  }));
  std::string frames = frames_at_display();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), ':'), 3) << frames;
  EXPECT_NE(frames.find("5AA505810302A0D9"), std::string::npos) << "type 1 page read";
  EXPECT_NE(frames.find("5AA506800300"), std::string::npos) << "type 1 page switch";
  // The type-1 display answers the page read: bytes came back.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard lock(g_framesMutex);
    return !g_frames.empty();
  }));
}

}  // namespace
