// The PLC board link piece by piece: the frame codec and its ring, the
// message table, the BCD time, the idle queries, and one gun's session
// stepped by hand in ticks, with the test reading what the link writes on
// the other side of "S9".
#include "board/plc_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/cp_pwm.h"
#include "core/crc16.h"
#include "core/gun_events.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "sim/modbus_frames.h"
#include "sim/pty_link.h"
#include "sim/sandbox_builder.h"
#include "support/test_support.h"

using testing_support::hex_bytes;
using testing_support::wait_until;
using Bytes = std::vector<uint8_t>;

namespace {

// One frame as the parser passed it on, with its payload copied out of the callback's pointer so
// the record stays valid afterwards.
struct Taken {
  uint8_t sequence;
  uint16_t id;
  Bytes payload;
};

// Parses bytes the way the link does and keeps what it passes on.
std::vector<Taken> parse(const Bytes& bytes, PlcParseCounts& counts, PlcRing& ring) {
  // append reports how many bytes the ring took, so input longer than the ring's room goes in
  // pieces, with a parse between pieces to free room. The do-while parses at least once, even for
  // empty input.
  std::vector<Taken> taken;
  size_t offset = 0;
  do {
    offset += ring.append(bytes.data() + offset, bytes.size() - offset);
    PLC_ParseRing(ring, counts, [&](const PlcFrame& f) {
      taken.push_back({f.sequence, f.id, Bytes(f.payload, f.payload + f.length)});
    });
  } while (offset < bytes.size());
  return taken;
}

// Sequence defaults to 0 for tests that do not look at it.
Bytes frame_of(uint16_t id, const Bytes& payload, uint8_t sequence = 0) {
  return PLC_BuildFrame(sequence, id, payload.data(), payload.size());
}

// A work-data payload of exactly kPlcWorkDataSize bytes: the gun number at byte 0, the flags word
// at byte 8 written by plc_put32, and the communication state at byte 20.
Bytes work_data(uint8_t gunNumber, uint8_t commState = 0, uint32_t flags = 0) {
  Bytes p(kPlcWorkDataSize, 0);
  p[0] = gunNumber;
  plc_put32(&p[8], flags);
  p[20] = commState;
  p[22] = 30;
  return p;
}

// A set answer padded to kPlcSetAnswerMin: the gun number at byte 0, done at 8 and result at 16,
// each a plc_put32 word.
Bytes set_answer(uint32_t gunNumber, uint32_t done = 1, uint32_t result = 0) {
  Bytes p(kPlcSetAnswerMin, 0);
  plc_put32(&p[0], gunNumber);
  plc_put32(&p[8], done);
  plc_put32(&p[16], result);
  return p;
}

// resize also pads with zeros, so cutting a 44-byte payload to 45 makes it one zero byte longer.
Bytes cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Four bytes per word in plc_put32's order, so {1, 1, 1, 1, 8} gives the 20 bytes that open a
// set-time payload.
Bytes le32s(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    uint8_t b[4];
    plc_put32(b, w);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// Only the date and time fields are set, with std::tm's offsets (years from 1900, months from 0);
// nothing normalises the rest, which stays zero.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

}  // namespace

// The 3-byte payload plus 10 bytes of framing (mark, length, byte 4, sequence, id and CRC) gives
// 13, which is also the length field 0D 00, low byte first; the id follows the sequence, low byte
// first.
TEST(PlcFrame, AFrameCarriesItsLengthMarkSequenceIdAndTheCrcOfIdAndPayload) {
  const Bytes payload = {0x01, 0x20, 0x26};
  const Bytes frame = frame_of(kPlcMsgTime, payload, 7);
  ASSERT_EQ(frame.size(), 13u);
  EXPECT_EQ(hex_bytes(Bytes(frame.begin(), frame.begin() + 11)), "55 AA 0D 00 11 07 31 01 01 20 26");
  // The CRC starts at offset 6 and covers the 2 id bytes and the 3 payload bytes, 5 in all.
  const uint16_t crc = crc16_modbus(frame.data() + 6, 5);
  EXPECT_EQ(frame[11], crc & 0xFF);
  EXPECT_EQ(frame[12], crc >> 8);
}

// Empty, short and largest payloads each come back as one frame with the same sequence, id and
// bytes, and leave the ring empty.
TEST(PlcFrame, ABuiltFrameParsesBackUpToTheLargestPayload) {
  for (size_t length : {size_t{0}, size_t{9}, kPlcPayloadMax}) {
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    PlcRing ring;
    PlcParseCounts counts;
    auto taken = parse(frame_of(306, payload, 200), counts, ring);
    ASSERT_EQ(taken.size(), 1u) << "payload of " << length;
    EXPECT_EQ(taken[0].sequence, 200);
    EXPECT_EQ(taken[0].id, 306);
    EXPECT_EQ(taken[0].payload, payload);
    EXPECT_EQ(ring.size(), 0u);
  }
  // One byte past kPlcPayloadMax builds nothing; with the 10 bytes of framing the largest frame is
  // 1536 bytes.
  EXPECT_TRUE(PLC_BuildFrame(0, 1, Bytes(kPlcPayloadMax + 1).data(), kPlcPayloadMax + 1).empty())
      << "a payload past 1526 bytes makes no frame";
}

// Parsing 700 zero bytes skips all but the last kPlcParseMin - 1, which stay as a possible frame
// head. Clearing the ring, then appending and dropping 700 bytes, leaves it empty with its indexes
// mid-ring, so the next frame wraps past the ring's end.
TEST(PlcFrame, TheRingWrapsAndHoldsAFrameOfTheLargestSize) {
  PlcRing ring;
  PlcParseCounts counts;
  // Move the ring's indexes to its middle first.
  Bytes noise(700, 0x00);
  parse(noise, counts, ring);
  EXPECT_EQ(counts.skipped, 700u - (kPlcParseMin - 1));
  ring.clear();
  ring.append(noise.data(), 700);
  ring.drop(700);
  const Bytes big = frame_of(999, Bytes(kPlcPayloadMax, 0xA5));
  ASSERT_EQ(big.size(), kPlcFrameMax);
  // The largest frame fills the ring to zero room.
  EXPECT_EQ(ring.append(big.data(), big.size()), kPlcFrameMax);
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.append(big.data(), 1), 0u) << "a full ring takes nothing";
  PlcParseCounts bigCounts;
  int frames = 0;
  // The callback reads the last payload byte through f.payload, so a frame that wrapped in the
  // ring is handed over with one contiguous payload.
  PLC_ParseRing(ring, bigCounts, [&](const PlcFrame& f) {
    ++frames;
    EXPECT_EQ(f.length, kPlcPayloadMax);
    EXPECT_EQ(f.payload[kPlcPayloadMax - 1], 0xA5);
  });
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(ring.size(), 0u);
}

// PLC_CheckMessage returns the gun number a valid incoming message names, 1 or 2, and 0 for any
// rejection.
TEST(PlcFrame, ReceivedMessagesAreCheckedByIdSizeAndGunNumber) {
  struct Row {
    const char* what;
    uint16_t id;
    Bytes payload;
    uint8_t gun;
  };
  // 302 must be exactly 44 bytes, 2 at least 20, 304 exactly 9 and 306 exactly 63. The gun number
  // is read as a whole word, so 257 is refused although its first byte is 1. 301 is an outgoing id
  // and so is refused here.
  const Row rows[] = {
      {"302 of 44 bytes, gun 1", 302, work_data(1), 1},
      {"302 of 44 bytes, gun 2", 302, work_data(2), 2},
      {"302 of 43 bytes", 302, cut(work_data(1), 43), 0},
      {"302 of 45 bytes", 302, cut(work_data(1), 45), 0},
      {"302 naming gun 0", 302, work_data(0), 0},
      {"302 naming gun 3", 302, work_data(3), 0},
      {"2 of 20 bytes", 2, set_answer(2), 2},
      {"2 of 24 bytes", 2, cut(set_answer(1), 24), 1},
      {"2 of 19 bytes", 2, cut(set_answer(1), 19), 0},
      {"2 naming gun 257 (first byte 1)", 2, set_answer(257), 0},
      {"304 of 9 bytes", 304, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"304 of 10 bytes", 304, Bytes(10, 1), 0},
      {"306 of 63 bytes", 306, [] { Bytes b(63, 0); b[0] = 2; return b; }(), 2},
      {"306 of 62 bytes", 306, cut([] { Bytes b(63, 0); b[0] = 2; return b; }(), 62), 0},
      {"301, sent only to boards", 301, Bytes(28, 1), 0},
      {"an unknown id", 999, Bytes(44, 1), 0},
  };
  // Every row goes through the same call; the row's text names the failing case.
  for (const Row& row : rows) {
    EXPECT_EQ(PLC_CheckMessage(row.id, row.payload.data(), row.payload.size()), row.gun) << row.what;
  }
}

// Each field is two BCD digits per byte, with the year in two bytes and FF closing the 8 bytes.
TEST(PlcFrame, TheBcdTimeSendsYearsBefore2026As2026) {
  uint8_t out[kPlcBcdTimeSize];
  std::tm t = local_time(2025, 3, 4, 5, 6, 7);
  // 2025 goes out as 20 26: earlier years are raised to 2026.
  PLC_BcdTimeOf(&t, out);
  EXPECT_EQ(hex_bytes(Bytes(out, out + 8)), "20 26 03 04 05 06 07 FF");
  t = local_time(2031, 12, 31, 23, 59, 58);
  PLC_BcdTimeOf(&t, out);
  EXPECT_EQ(hex_bytes(Bytes(out, out + 8)), "20 31 12 31 23 59 58 FF");
  // Built from std::tm and not from a 32-bit time, so 2107 comes out as written.
  t = local_time(2107, 1, 2, 0, 0, 0);
  PLC_BcdTimeOf(&t, out);
  EXPECT_EQ(hex_bytes(Bytes(out, out + 8)), "21 07 01 02 00 00 00 FF") << "past 2038 and 2099";
  // With no time every field is zero and only the closing FF remains.
  PLC_BcdTimeOf(nullptr, out);
  EXPECT_EQ(hex_bytes(Bytes(out, out + 8)), "00 00 00 00 00 00 00 FF");
}

TEST(PlcLinkIdle, NeverStartedNoHandshakeIsReadyAndAResetChangesNothing) {
  // Returns the link to its starting state, so what earlier tests did leaves no trace.
  PLC_ResetLink();  // the link as the process started it
  // Gun 5 is past the two guns and also reads 0.
  for (uint8_t gun : {0, 1, 5}) EXPECT_EQ(PLC_IsHandshakeReady(gun), 0) << "gun " << int(gun);
  PLC_ResetHandshake(0);
  PLC_ResetHandshake(1);
  PLC_ResetHandshake(5);
  // Resets on a link that never ran leave each gun in TimeSync with nothing sent.
  for (uint8_t gun : {0, 1}) {
    EXPECT_EQ(PLC_IsHandshakeReady(gun), 0);
    EXPECT_EQ(PLC_SessionState(gun), PlcSessionState::TimeSync);
    EXPECT_EQ(PLC_GetLinkCounts(gun).sent, 0u);
  }
  EXPECT_EQ(PLC_IsChargingWithVehicle(0, 6), 0);
  EXPECT_EQ(PLC_IsVehicleConnected(6), 1);
  EXPECT_EQ(PLC_IsVehicleConnected(9), 1);
  EXPECT_EQ(PLC_IsVehicleConnected(12), 0);
  EXPECT_EQ(PLC_IsVehicleConnected(0), 0);
}

// Gun 0's session stepped by hand: each step is one timer tick and one
// session pass; the test plays the board on the other side of "S9".
class PlcSession : public testing::Test {
 protected:
  // The sandbox is built before the pseudo-terminal for S9 is opened in it; CP_PWM_Init makes the
  // duty file that pilot() reads, and the reset starts gun 0 in TimeSync with zero counts.
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    sim::build_sandbox(root_.path());
    board_ = std::make_unique<sim::PtyLink>(root_.path(), "S9");
    CP_PWM_Init();
    GunEventGroupInit();
    GunEventClearBits(0, GunEventSession, 0xFFFFFFFF);
    PLC_ResetLink();
  }
  // Resetting again keeps this test's session from reaching the next test.
  void TearDown() override { PLC_ResetLink(); }

  // Each step is one timer tick followed by one session pass, so every count of ticks in these
  // tests is also a count of passes.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      PLC_SendCountTimerCallback(nullptr);
      PLC_ServerSta(0);
    }
  }
  // Hands a frame straight to gun 0's handler with sequence 0, bypassing the wire and the parser.
  void receive(uint16_t id, const Bytes& payload) {
    PLC_HandleMessage(0, PlcFrame{0, id, payload.data(), payload.size()});
  }
  // Every frame the link has written, oldest first: read until the board
  // side holds as many as the link counts (a pseudo-terminal hands them
  // over asynchronously).
  const std::vector<Taken>& sent() {
    // all_, ring_ and counts_ persist across calls, so a frame split between two reads is
    // completed on a later one. The wait ends once the board side holds as many frames as the
    // link's sent count, and the check after it also catches extra frames.
    wait_until([&] {
      Bytes bytes;
      sim::read_all(board_->master(), bytes);
      auto more = parse(bytes, counts_, ring_);
      all_.insert(all_.end(), more.begin(), more.end());
      return all_.size() >= PLC_GetLinkCounts(0).sent;
    }, std::chrono::seconds(5));
    EXPECT_EQ(all_.size(), PLC_GetLinkCounts(0).sent);
    return all_;
  }
  // The frames with this id written from index `from` on.
  std::vector<Taken> sent_since(size_t from, uint16_t id) {
    std::vector<Taken> out;
    const auto& all = sent();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].id == id) out.push_back(all[i]);
    }
    return out;
  }
  // The duty value in the sandbox's PWM file, cut at the first space or newline.
  std::string pilot() {
    std::string text = testing_support::read_file(root_.path() + "/sys/class/pwm/pwmchip3/pwm0/duty_cycle");
    return text.substr(0, text.find_first_of(" \n"));
  }
  // Time synchronised and the link alive: the session waits for a start.
  void bring_to_wait_start() {
    // The first set-time goes on the 50th tick; its done answer ends the time sync, and work data
    // with kPlcBoardHasTime makes the link alive on the next pass.
    step(50);
    receive(kPlcMsgSetAnswer, set_answer(1));
    receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
    step();
    ASSERT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
    ASSERT_EQ(PLC_IsHandshakeReady(0), 1);
  }

  testing_support::TempDir root_;
  std::unique_ptr<sim::PtyLink> board_;
  PlcRing ring_;
  PlcParseCounts counts_;
  std::vector<Taken> all_;
  testing_support::LogLines log_;
};

TEST_F(PlcSession, TimeIsSetEveryHalfSecondUntilTheBoardAnswersThenStatusAndTimeFollow) {
  // 49 ticks are one short of the set-time period.
  step(49);
  EXPECT_TRUE(sent().empty());
  step();
  ASSERT_EQ(sent().size(), 1u);
  const Taken& setTime = sent()[0];
  EXPECT_EQ(setTime.id, kPlcMsgSetQuery);
  ASSERT_EQ(setTime.payload.size(), 28u);
  // The payload opens with the words 1, 1, 1, 1, 8, followed by the 8-byte BCD time: 20 + 8 = 28
  // bytes.
  EXPECT_EQ(hex_bytes(Bytes(setTime.payload.begin(), setTime.payload.begin() + 20)),
            hex_bytes(le32s({1, 1, 1, 1, 8})));
  EXPECT_EQ(setTime.payload[27], 0xFF) << "the BCD time closes with FF";
  EXPECT_EQ(PLC_IsHandshakeReady(0), 0);

  step(50);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].id, kPlcMsgSetQuery) << "again after 50 ticks";
  EXPECT_NE(sent()[1].sequence, sent()[0].sequence) << "one sequence number per frame";
  EXPECT_EQ(log_.count("PLC 0 set time"), 1u) << "repeats are thinned out";

  // An answer with done 0 keeps the session in TimeSync.
  receive(kPlcMsgSetAnswer, set_answer(1, 0));  // not done
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::TimeSync);
  receive(kPlcMsgSetAnswer, set_answer(1));
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
  EXPECT_EQ(log_.count("枪 1 时间同步成功"), 1u);
  EXPECT_EQ(PLC_IsHandshakeReady(0), 0) << "no work data yet: the link is not alive";

  // Past the time sync the status goes every 21 ticks and, while the board
  // lacks the time, the time every 101; both counters ran since the start,
  // so both go at once.
  step(101);
  auto status = sent_since(2, kPlcMsgStatus);
  EXPECT_EQ(status.size(), 5u);
  EXPECT_EQ(sent_since(2, kPlcMsgTime).size(), 2u);
  ASSERT_FALSE(status.empty());
  // Only the gun number is set; the rest of the status payload stays zero.
  EXPECT_EQ(hex_bytes(status[0].payload), hex_bytes([] { Bytes b(kPlcStatusSize, 0); b[0] = 1; return b; }()))
      << "the gun number and Rec301, not preset without the task";

  receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
  step();
  EXPECT_EQ(PLC_IsHandshakeReady(0), 1);
  EXPECT_EQ(log_.count("PLC 0 已连接"), 1u);
  const size_t mark = sent().size();
  // 202 ticks at one status per 21 allow at least 9.
  step(202);
  EXPECT_GE(sent_since(mark, kPlcMsgStatus).size(), 9u);
  EXPECT_TRUE(sent_since(mark, kPlcMsgTime).empty()) << "the board has the time";
}

TEST_F(PlcSession, APlcSessionPowersOnAndOffWithThreeTriesEach) {
  bring_to_wait_start();
  size_t mark = sent().size();
  // The start bit is read on the next pass, which enters PowerOn and sets the pilot duty to 50000.
  GunEventSetBits(0, GunEventSession, SESSION_STARTING);
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOn);
  EXPECT_EQ(pilot(), "50000") << "5 %: the board talks to the EV";
  EXPECT_EQ(log_.count("开始充电"), 1u);

  step();  // the counter was preset: the first command goes at once
  auto on = sent_since(mark, kPlcMsgCommand);
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(on[0].payload.size(), kPlcCommandSize);
  EXPECT_EQ(on[0].payload[0], 1);
  // Bytes 9 on of the command carry 55 AA, then the command counter at byte 11 and the parameter,
  // all zero for the first power-on.
  EXPECT_EQ(hex_bytes(Bytes(on[0].payload.begin() + 9, on[0].payload.begin() + 19)),
            "55 AA 00 00 00 00 00 00 00 00") << "power on, sequence 0, parameter 0";
  step(49);
  EXPECT_EQ(sent_since(mark, kPlcMsgCommand).size(), 1u);
  step();
  on = sent_since(mark, kPlcMsgCommand);
  ASSERT_EQ(on.size(), 2u);
  // The second power-on, 50 ticks after the first, carries counter 1.
  EXPECT_EQ(on[1].payload[11], 1) << "the command counter counts";
  // The acknowledgement echoes the second command's 55 AA and counter 1; it is kept as Rec304,
  // whose second word reads 1.
  receive(kPlcMsgCommandAck, Bytes{1, 0x55, 0xAA, 0, 0, 1, 0, 0, 0});
  receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::Charging);
  EXPECT_EQ(log_.count("PLC 0 发送开电成功"), 1u);
  EXPECT_EQ(PLC_GetWorkData(0).Rec304.words[1], 1u);
  // The vehicle check answers 1 for 6 and 0 for 12 while charging.
  EXPECT_EQ(PLC_IsChargingWithVehicle(0, 6), 1);
  EXPECT_EQ(PLC_IsChargingWithVehicle(0, 12), 0);

  mark = sent().size();
  // A stop request moves Charging to PowerOff on the next pass and sets the pilot duty to 1000000.
  GunEventSetBits(0, GunEventSession, SESSION_STOP_REQUEST);
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOff);
  EXPECT_EQ(pilot(), "1000000");
  EXPECT_EQ(log_.count("PLC接收到停止充电"), 1u);
  // No acknowledgement: three power-off commands 50 ticks apart, then it gives up.
  for (int i = 0; i < 3; ++i) {
    receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
    // The first power-off goes on the next pass, the other two 50 ticks apart.
    step(i == 0 ? 1 : 50);
  }
  // 49 more passes with no acknowledgement stay in PowerOff without a fourth command; the pass
  // after them logs the failure and returns to WaitStart.
  step(49);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOff);
  auto off = sent_since(mark, kPlcMsgCommand);
  ASSERT_EQ(off.size(), 3u);
  for (const auto& f : off) {
    EXPECT_EQ(hex_bytes(Bytes(f.payload.begin() + 9, f.payload.begin() + 11)), "22 11");
    EXPECT_EQ(f.payload[15], 86) << "power off carries parameter 86";
  }
  EXPECT_EQ(log_.count("3次发送关电失败"), 0u);
  step();
  EXPECT_EQ(log_.count("PLC 0 3次发送关电失败"), 1u);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
  EXPECT_EQ(sent_since(mark, kPlcMsgCommand).size(), 3u);
}

TEST_F(PlcSession, AfterTheFallbackToBasicChargingTheLinkLeavesThePilotAloneUntilTheNextSession) {
  bring_to_wait_start();
  GunEventSetBits(0, GunEventSession, SESSION_STARTING);
  step();
  ASSERT_EQ(PLC_SessionState(0), PlcSessionState::PowerOn);
  // A reset during PowerOn returns the session to WaitStart.
  PLC_ResetHandshake(0);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
  // The link must leave this duty alone, which the pilot reading after ten passes shows.
  CP_PWM_SetDuty(0, 533);  // the charging flow's basic offer
  for (int i = 0; i < 10; ++i) {
    receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
    step();
  }
  // The start bit still set from the fallen-back session does not start PLC charging again.
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart) << "SESSION_STARTING is the fallen-back session's";
  EXPECT_EQ(pilot(), "533000");

  // Only clearing the start bit and setting it again, each seen by a pass, lets the next session
  // reach PowerOn.
  GunEventClearBits(0, GunEventSession, SESSION_STARTING);
  step();
  GunEventSetBits(0, GunEventSession, SESSION_STARTING);
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOn) << "the next session may take PLC charging";

  // A reset in Charging also returns to WaitStart; in PowerOff it changes nothing.
  receive(kPlcMsgCommandAck, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0});
  step();
  ASSERT_EQ(PLC_SessionState(0), PlcSessionState::Charging);
  PLC_ResetHandshake(0);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
  GunEventClearBits(0, GunEventSession, SESSION_STARTING);
  step();
  GunEventSetBits(0, GunEventSession, SESSION_STARTING);
  step();
  receive(kPlcMsgCommandAck, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0});
  step();
  GunEventSetBits(0, GunEventSession, SESSION_STOP_REQUEST);
  step();
  ASSERT_EQ(PLC_SessionState(0), PlcSessionState::PowerOff);
  // A reset during PowerOff leaves the state as it is.
  PLC_ResetHandshake(0);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOff);
}

TEST_F(PlcSession, AStartWaitsForALiveLinkAndTheBoardsCommunicationState) {
  step(50);
  receive(kPlcMsgSetAnswer, set_answer(1));
  step();
  GunEventSetBits(0, GunEventSession, SESSION_STARTING);
  // After the time sync but before any work data, a start is held for at least 5 passes.
  step(5);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart) << "no work data: comm_state never reported";
  receive(kPlcMsgWorkData, work_data(1, 3, kPlcBoardHasTime));
  // Work data reporting comm_state 3 keeps holding the start; the reported value is stored in
  // Rec302.
  step(5);
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart) << "comm_state 3 holds the start";
  EXPECT_EQ(PLC_GetWorkData(0).Rec302.comm_state, 3);
  receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
  // comm_state 0 lets the next pass enter PowerOn.
  step();
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::PowerOn);
}

TEST_F(PlcSession, TheLinkIsLostAfter500PassesWithoutWorkDataAndBackWithTheNext) {
  bring_to_wait_start();
  // With no work data after the last one, 499 passes keep the link alive.
  step(499);
  EXPECT_EQ(PLC_IsHandshakeReady(0), 1) << "499 silent passes";
  EXPECT_EQ(log_.count("PLC 0 断开连接"), 0u);
  step();
  EXPECT_EQ(PLC_IsHandshakeReady(0), 0) << "the 500th";
  EXPECT_EQ(log_.count("PLC 0 断开连接"), 1u);
  // 600 more silent passes add no second disconnect line.
  step(600);
  EXPECT_EQ(log_.count("PLC 0 断开连接"), 1u) << "logged once per loss";
  EXPECT_EQ(PLC_SessionState(0), PlcSessionState::WaitStart);
  // A work-data frame one byte short is refused and does not revive the link.
  receive(kPlcMsgWorkData, cut(work_data(1), 43));
  step();
  EXPECT_EQ(PLC_IsHandshakeReady(0), 0) << "a 302 of 43 bytes does not count";
  receive(kPlcMsgWorkData, work_data(1, 0, kPlcBoardHasTime));
  step();
  EXPECT_EQ(PLC_IsHandshakeReady(0), 1);
  EXPECT_EQ(log_.count("PLC 0 已连接"), 2u);
}

TEST(PlcLinkStall, ABoardThatTakesNoBytesNeverHoldsUpTheGunsQueries) {
  testing_support::TempDir root;
  host::set_sandbox_root(root.path());
  sim::build_sandbox(root.path());
  // The board side is opened but never read.
  sim::PtyLink board(root.path(), "S9");  // nobody reads the board's side
  GunEventGroupInit();
  PLC_ResetLink();
  ASSERT_EQ(PLC_Start(1), 0);
  // The line stops taking bytes (output suspended, as by XOFF), so each
  // write of the link waits a second for room and fails.
  UniqueFd line(open(board.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(line.valid());
  ASSERT_EQ(tcflow(line.get(), TCOOFF), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::chrono::steady_clock::duration longest{};
  int queries = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto before = std::chrono::steady_clock::now();
    // Each query and reset is timed alone; while they run apart from the link's writes, none waits
    // behind a stalled write.
    PLC_IsHandshakeReady(0);
    PLC_ResetHandshake(0);
    ++queries;
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The sent count stays 0, as no write completes on the stopped line.
  EXPECT_EQ(PLC_GetLinkCounts(0).sent, 0u) << "every write met a stopped line";
  // Stopping the link before the reset ends its task, as the other fixtures do.
  PLC_Stop();
  PLC_ResetLink();
  // A query behind a write would wait for the write's second: some four
  // queries in the three seconds. Free of the writes they come by the
  // hundred (however a loaded machine spaces them, far more than ten).
  EXPECT_GT(queries, 40) << "the longest query took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}
