// The card task against the simulated card reader on "S2": a presented
// card reaches the authorization once, a card held on the reader is not
// used again, a silent reader is a lost link; and the station as built,
// with no gun selectable yet, only keeps the reader's link alive.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board/card_reader.h"
#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

const std::string kVerifyHex = "20002A06FFFFFFFFFFFFD303";

// The requests the reader received, oldest first.
struct ReaderFrame {
  long long atMs;
  std::string hex;
};
std::vector<ReaderFrame> reader_frames(testing_support::Simulator& sim) {
  std::vector<ReaderFrame> frames;
  std::istringstream in(sim.command("card frames"));
  for (std::string word; in >> word;) {
    auto colon = word.find(':');
    frames.push_back({std::stoll(word.substr(0, colon)), word.substr(colon + 1)});
  }
  return frames;
}

struct Authorizations {
  static inline std::mutex mutex;
  static inline std::vector<std::string> idTags;
  static inline std::atomic<uint8_t> selected{0};

  static uint8_t selected_gun() { return selected.load(); }
  static int authorize(uint8_t, const char* idTag) {
    std::lock_guard lock(mutex);
    idTags.emplace_back(idTag);
    return 0;
  }
  static std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return idTags;
  }
};

class CardReaderSim : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    GunEventGroupInit();
    GunEventClearBits(0, GunEventCard, 0xFFFFFFFF);
    Authorizations::selected = 0;
    M1Card_Wire({Authorizations::selected_gun, Authorizations::authorize});
    ASSERT_EQ(xTaskCreate(M1CardTask, "M1CardTask", nullptr, 0, &task_), 0);
  }
  void TearDown() override { vTaskDelete(&task_); }

  size_t reads_seen() {
    size_t reads = 0;
    for (const auto& frame : reader_frames(sim_)) reads += frame.hex == "2000220100DC03";
    return reads;
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  TaskHandle task_;
};

}  // namespace

TEST_F(CardReaderSim, APresentedCardIsAuthorizedOnceUntilTakenAway) {
  ASSERT_EQ(sim_.command("card present 04a1b2c3"), "ok");
  ASSERT_TRUE(wait_until([] { return Authorizations::seen().size() == 1; }, seconds(5)));
  EXPECT_EQ(Authorizations::seen()[0], "04A1B2C3");
  EXPECT_TRUE(wait_until([] {
    return (GunEventWaitBits(0, GunEventCard, CARD_ACCEPTED | CARD_FEEDBACK_DONE, 0, 0) &
            (CARD_ACCEPTED | CARD_FEEDBACK_DONE)) == (CARD_ACCEPTED | CARD_FEEDBACK_DONE);
  }));

  // Held on the reader for a second and more: read again and again, not used again.
  size_t reads = reads_seen();
  ASSERT_TRUE(wait_until([&] { return reads_seen() >= reads + 5; }, seconds(5)));
  EXPECT_EQ(Authorizations::seen().size(), 1u);

  // Taken away for long enough, it counts again; a 7-byte UID gives 14 digits.
  ASSERT_EQ(sim_.command("card remove"), "ok");
  ASSERT_EQ(sim_.command("card frames clear"), "ok");
  ASSERT_TRUE(wait_until([&] {
    auto frames = reader_frames(sim_);
    return !frames.empty() && frames.back().hex == kVerifyHex;
  }, seconds(6)));
  ASSERT_EQ(sim_.command("card present 04112233445566"), "ok");
  ASSERT_TRUE(wait_until([] { return Authorizations::seen().size() == 2; }, seconds(5)));
  EXPECT_EQ(Authorizations::seen()[1], "04112233445566");
}

TEST_F(CardReaderSim, ASilentReaderIsALostLinkUntilItAnswers) {
  ASSERT_TRUE(wait_until([&] { return reader_frames(sim_).size() >= 3; }));
  EXPECT_EQ(M1CardLinkFault.load(), 0);
  // The link counts as lost after 51 silent passes of 100 ms, one request
  // each: the requests the silent reader heard tell how long that took
  // (held-up passes are made up back to back, so real time would not).
  const long long silentFrom = testing_support::steady_ms();
  ASSERT_EQ(sim_.command("card silent"), "ok");
  ASSERT_TRUE(wait_until([] { return M1CardLinkFault.load() == 1; }, seconds(20)));
  size_t unanswered = 0;
  for (const auto& frame : reader_frames(sim_)) unanswered += frame.atMs >= silentFrom;
  EXPECT_GE(unanswered, 50u);
  ASSERT_EQ(sim_.command("card answer"), "ok");
  EXPECT_TRUE(wait_until([] { return M1CardLinkFault.load() == 0; }, seconds(5)));
}

// The reader pulled out (its pseudo-terminal closed): a lost link after
// its silent passes, one ERR line; put back, the task opens it again by
// itself and the link is back.
TEST_F(CardReaderSim, APulledReaderIsALostLinkUntilPutBack) {
  ASSERT_TRUE(wait_until([&] { return reader_frames(sim_).size() >= 3; }));
  testing_support::LogLines log;
  ASSERT_EQ(sim_.command("port S2 close"), "ok");
  ASSERT_TRUE(wait_until([] { return M1CardLinkFault.load() == 1; }, seconds(20)));
  EXPECT_EQ(log.count("serial port /dev/ttyS2 (card reader) failed: Input/output error"), 1u);
  ASSERT_EQ(sim_.command("port S2 open"), "ok");
  EXPECT_TRUE(wait_until([] { return M1CardLinkFault.load() == 0; }, seconds(15)));
  EXPECT_EQ(log.count("serial port /dev/ttyS2 (card reader) failed"), 1u);
  EXPECT_EQ(log.count("serial port /dev/ttyS2 (card reader) back"), 1u);
}

TEST_F(CardReaderSim, CommandsRefuseWhatTheyCannotDo) {
  const std::string usage = "error: usage card present UID | remove | silent|answer | frames [clear]";
  for (const char* bad : {"card present 1234", "card present 12345678XY", "card present 0411223344556677",
                          "card", "card eject", "card frames drop"}) {
    EXPECT_EQ(sim_.command(bad), usage) << bad;
  }
}

// The station as built: no display yet to select a gun, so the reader only
// hears key verifies, every 100 ms, even with a card on it.
TEST(CardReaderStation, WithNoGunSelectableTheReaderOnlyHearsVerifies) {
  testing_support::TempDir root;
  testing_support::Simulator sim(root.path());
  ASSERT_EQ(sim.command("card present 1234ABCD"), "ok");
  const long long startMs = testing_support::steady_ms();
  testing_support::ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  // With a card answering, every other pass takes the acknowledgement
  // instead of sending: the verifies come every 100 or 200 ms. So they are
  // never ahead of one per 100 ms pass, and keep up with one per 200 ms.
  std::vector<ReaderFrame> frames;
  std::vector<testing_support::LoopProgress> seen;
  ASSERT_TRUE(wait_until(
      [&] {
        frames = reader_frames(sim);
        seen.clear();
        for (size_t i = 0; i < frames.size(); ++i) {
          seen.push_back({frames[i].atMs, static_cast<long long>(i) + 1});
        }
        return frames.size() >= 40 && testing_support::caught_up_with_schedule(seen, 200, 2);
      },
      seconds(60)))
      << frames.size() << " verifies\n" << station.err();
  for (const auto& frame : frames) EXPECT_EQ(frame.hex, kVerifyHex);
  EXPECT_TRUE(testing_support::never_ahead_of_schedule(seen, startMs, 100));
  EXPECT_EQ(station.err().find("card on gun"), std::string::npos) << "no card was authorized";
}
