// The PLC link started as a product carrying PLC boards would start it,
// against the simulator's boards on "S9" and "S7": the handshake of both
// guns, the link lost after 5 s of silence or garbage and back with the
// board, and broken frames dropped while the link runs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/gpio.h"
#include "board/plc_link.h"
#include "core/gun_events.h"
#include "core/hex_text.h"
#include "host/sandbox.h"
#include "support/test_support.h"

using namespace std::chrono;
using testing_support::wait_until;
using Bytes = std::vector<uint8_t>;

namespace {

// A start, a handshake or a lost link on a loaded machine.
constexpr auto kDeadline = seconds(30);

Bytes frame_of(uint16_t id, const Bytes& payload) { return PLC_BuildFrame(0x42, id, payload.data(), payload.size()); }

Bytes work_data(uint8_t gunNumber = 1, size_t size = kPlcWorkDataSize) {
  Bytes p(size, 0);
  p[0] = gunNumber;
  p[8] = kPlcBoardHasTime;
  return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The frames a board received, as hex, from `plc GUN show`.
std::vector<std::string> board_frames(testing_support::Simulator& sim, int gun) {
  std::istringstream in(sim.command("plc " + std::to_string(gun) + " show"));
  std::vector<std::string> frames;
  for (std::string word; in >> word;) {
    auto colon = word.find(':');
    if (colon != std::string::npos) frames.push_back(word.substr(colon + 1));
  }
  return frames;
}

// The message id of a frame in hex ("55AA..." with the id at bytes 6-7).
unsigned frame_id(const std::string& hex) { return std::stoul(hex.substr(14, 2) + hex.substr(12, 2), nullptr, 16); }

class PlcLinkSim : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    GPIO_Init();  // gun 1's RS-485 direction line, as the station brings the board up first
    GunEventGroupInit();
    for (uint8_t gun : {0, 1}) GunEventClearBits(gun, GunEventSession, 0xFFFFFFFF);
  }
  void TearDown() override {
    PLC_Stop();
    PLC_ResetLink();
  }

  void start() { ASSERT_EQ(PLC_Start(2), 0); }

  // The link's task logs a change after it has made it: the lines are
  // waited for, then counted.
  bool logged(std::initializer_list<const char*> lines, size_t times) {
    return wait_until([&] {
      for (const char* line : lines) {
        if (log_.count(line) < times) return false;
      }
      return true;
    }, kDeadline);
  }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
  testing_support::LogLines log_;
};

TEST_F(PlcLinkSim, BothGunsShakeHandsWithTheirBoards) {
  start();
  EXPECT_EQ(PLC_Start(2), -1) << "started once";
  ASSERT_TRUE(wait_until([] { return PLC_IsHandshakeReady(0) == 1 && PLC_IsHandshakeReady(1) == 1; }, kDeadline));
  ASSERT_TRUE(logged({"PLC 0 已连接", "PLC 1 已连接"}, 1));
  EXPECT_EQ(log_.count("PLC uart init success, gun=0 port=S9"), 1u);
  EXPECT_EQ(log_.count("PLC uart init success, gun=1 port=S7"), 1u);
  EXPECT_EQ(log_.count("枪 1 时间同步成功"), 1u);
  EXPECT_EQ(log_.count("枪 2 时间同步成功"), 1u);
  EXPECT_EQ(log_.count("PLC 0 已连接"), 1u);
  EXPECT_EQ(log_.count("PLC 1 已连接"), 1u);
  for (uint8_t gun : {0, 1}) EXPECT_EQ(PLC_SessionState(gun), PlcSessionState::WaitStart);

  // The board on S9 heard the time sync first, then the status with
  // Rec301 as the task presets it, and the time until it had it.
  ASSERT_TRUE(wait_until([&] { return PLC_GetWorkData(0).Rec302.flags & kPlcBoardHasTime; }));
  std::vector<std::string> frames = board_frames(sim_, 0);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frame_id(frames[0]), kPlcMsgSetQuery);
  EXPECT_EQ(frames[0].substr(16, 40), "0100000001000000010000000100000008000000") << "gun 1, 1, 1, 1, 8";
  bool status = false;
  for (const auto& f : frames) {
    if (frame_id(f) != kPlcMsgStatus || status) continue;
    status = true;
    EXPECT_EQ(f.substr(16, 56), "01000200000000009808400180520000000000000000000000000000");
  }
  EXPECT_TRUE(status);
  EXPECT_NE(sim_.command("plc 0 show").find(" bad=0"), std::string::npos) << "every frame sent was whole";
  EXPECT_EQ(frame_id(board_frames(sim_, 1)[0]), kPlcMsgSetQuery) << "gun 1's board on S7";

  // Once the board has the time no more time messages go.
  sim_.command("plc 0 clear");
  ASSERT_TRUE(wait_until([&] { return board_frames(sim_, 0).size() >= 6; }));
  frames = board_frames(sim_, 0);
  // (The first may have been on its way when the board was cleared.)
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frame_id(frames[i]), kPlcMsgTime);
  EXPECT_EQ(PLC_GetLinkCounts(0).dropped + PLC_GetLinkCounts(0).skipped, 0u);
}

TEST_F(PlcLinkSim, ALinkSilentOrAnsweringGarbageIsLostAfterFiveSecondsAndComesBackWithItsBoard) {
  start();
  ASSERT_TRUE(wait_until([] { return PLC_IsHandshakeReady(0) == 1 && PLC_IsHandshakeReady(1) == 1; }, kDeadline));
  ASSERT_TRUE(logged({"PLC 0 已连接", "PLC 1 已连接"}, 1));
  sim_.command("plc 0 silent");
  sim_.command("plc 1 garbage");
  const auto from = steady_clock::now();
  ASSERT_TRUE(wait_until([] { return PLC_IsHandshakeReady(0) == 0 && PLC_IsHandshakeReady(1) == 0; },
                         kDeadline));
  // 500 passes after the last work data, which may have come a status
  // period (210 ms) before the board fell silent; a task held up makes its
  // missed passes up back to back, so the bound is loose.
  EXPECT_GE(steady_clock::now() - from, milliseconds(3500)) << "a link holds 5 s of silence";
  ASSERT_TRUE(logged({"PLC 0 断开连接", "PLC 1 断开连接"}, 1));
  EXPECT_EQ(log_.count("PLC 0 断开连接"), 1u);
  EXPECT_EQ(log_.count("PLC 1 断开连接"), 1u);
  const PlcLinkCounts garbage = PLC_GetLinkCounts(1);
  EXPECT_GT(garbage.dropped, 10u) << "answers under a broken CRC dropped whole";
  EXPECT_GT(garbage.skipped, 30u) << "noise skipped byte by byte";

  // A 302 one byte short reaches the link and changes nothing.
  const uint32_t ignored = PLC_GetLinkCounts(0).ignored;
  sim_.command("plc 0 raw " + hex_upper(frame_of(kPlcMsgWorkData, work_data(1, 43)).data(), 53));
  ASSERT_TRUE(wait_until([&] { return PLC_GetLinkCounts(0).ignored == ignored + 1; }));
  EXPECT_EQ(PLC_IsHandshakeReady(0), 0);

  sim_.command("plc 0 answer");
  sim_.command("plc 1 answer");
  ASSERT_TRUE(wait_until([] { return PLC_IsHandshakeReady(0) == 1 && PLC_IsHandshakeReady(1) == 1; }, kDeadline));
  ASSERT_TRUE(logged({"PLC 0 已连接", "PLC 1 已连接"}, 2));
  EXPECT_EQ(log_.count("PLC 0 已连接"), 2u);
  EXPECT_EQ(log_.count("PLC 1 已连接"), 2u);
}

TEST_F(PlcLinkSim, BrokenFramesAreDroppedAndTheLinkTakesTheNextGoodOne) {
  // The board stays silent, so only the bytes below reach the link.
  sim_.command("plc 0 silent");
  start();
  const Bytes good = frame_of(kPlcMsgWorkData, work_data());
  const Bytes badCrc = [&] { Bytes b = good; b.back() ^= 0x01; return b; }();
  const Bytes badMark = [&] { Bytes b = frame_of(kPlcMsgWorkData, work_data()); b[4] = 0x12; return b; }();
  Bytes largest = frame_of(999, Bytes(kPlcPayloadMax, 0x00));
  struct Row {
    const char* what;
    Bytes bytes;
    PlcLinkCounts expected;  // frames, dropped, skipped, ignored, taken
  };
  auto counts = [](uint32_t frames, uint32_t dropped, uint32_t skipped, uint32_t ignored, uint32_t taken) {
    PlcLinkCounts c;
    c.frames = frames;
    c.dropped = dropped;
    c.skipped = skipped;
    c.ignored = ignored;
    c.taken = taken;
    return c;
  };
  const Row rows[] = {
      {"a bad CRC drops the whole frame; parsing resumes after it", join({badCrc, good}), counts(1, 1, 0, 0, 1)},
      {"byte 4 other than 0x11 drops the whole frame", join({badMark, good}), counts(1, 1, 0, 0, 1)},
      {"garbage before a frame is skipped one byte at a time", join({{0x01, 0x55, 0x00, 0xAA, 0x55}, good}),
       counts(1, 0, 5, 0, 1)},
      {"a length of 9 drops one byte, and so every byte up to the next frame",
       join({{0x55, 0xAA, 0x09, 0x00, 0x11, 0x00, 0x2E, 0x01, 0x00, 0x00}, good}), counts(1, 0, 10, 0, 1)},
      {"a length of 1537 drops one byte at a time too",
       join({{0x55, 0xAA, 0x01, 0x06, 0x11, 0x00, 0x2E, 0x01}, good}), counts(1, 0, 8, 0, 1)},
      {"a message 302 of 43 bytes is ignored", frame_of(kPlcMsgWorkData, work_data(1, 43)), counts(1, 0, 0, 1, 0)},
      {"a message 302 naming gun 3 is ignored", frame_of(kPlcMsgWorkData, work_data(3)), counts(1, 0, 0, 1, 0)},
      {"an unknown message id is ignored", frame_of(777, work_data()), counts(1, 0, 0, 1, 0)},
      {"a frame of the largest size, 1536 bytes, is taken whole", largest, counts(1, 0, 0, 1, 0)},
  };
  for (const Row& row : rows) {
    const PlcLinkCounts before = PLC_GetLinkCounts(0);
    ASSERT_EQ(sim_.command("plc 0 raw " + hex_upper(row.bytes.data(), row.bytes.size())), "ok");
    ASSERT_TRUE(wait_until([&] { return PLC_GetLinkCounts(0).bytes == before.bytes + row.bytes.size(); }))
        << row.what;
    // The bytes are in; a frame still waiting for its rest would stay.
    const PlcLinkCounts after = PLC_GetLinkCounts(0);
    EXPECT_EQ(after.frames - before.frames, row.expected.frames) << row.what;
    EXPECT_EQ(after.dropped - before.dropped, row.expected.dropped) << row.what;
    EXPECT_EQ(after.skipped - before.skipped, row.expected.skipped) << row.what;
    EXPECT_EQ(after.ignored - before.ignored, row.expected.ignored) << row.what;
    EXPECT_EQ(after.taken - before.taken, row.expected.taken) << row.what;
  }

  // A frame cut in two waits in the ring for its rest.
  const PlcLinkCounts before = PLC_GetLinkCounts(0);
  sim_.command("plc 0 raw " + hex_upper(good.data(), 20));
  ASSERT_TRUE(wait_until([&] { return PLC_GetLinkCounts(0).bytes == before.bytes + 20; }));
  EXPECT_EQ(PLC_GetLinkCounts(0).frames, before.frames);
  sim_.command("plc 0 raw " + hex_upper(good.data() + 20, good.size() - 20));
  ASSERT_TRUE(wait_until([&] { return PLC_GetLinkCounts(0).taken == before.taken + 1; }));
  EXPECT_EQ(PLC_GetLinkCounts(0).skipped, before.skipped);
}

}  // namespace
