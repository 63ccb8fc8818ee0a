/*
 * Tests the display frame builders, the parsers for received frames and the stream assembler.
 * Builders return zero or more frames per call depending on display type 1, 2 or 3; each frame
 * starts 5A A5, then a LEN byte counting every byte after it, then command, VP and data, and most
 * end in a two-byte CRC. The parsers pull a key value or a text input out of a received 0x83
 * frame. FrameAssembler takes bytes with a timestamp through push() and hands back whole frames
 * from next(), reporting each dropped stretch to an optional fault callback; the hex and hex_of
 * helpers let expectations be written as wire dumps.
 */
#include "ui/display/display_frame.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = FrameAssembler::Clock;
using std::chrono::milliseconds;

// Each whitespace-separated token is read as base 16 and becomes one byte.
std::vector<uint8_t> hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<uint8_t> out;
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// Bytes print as uppercase two-digit hex joined by single spaces; the four-byte buffer holds a
// space, two digits and the terminator.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

// An empty frame list gives an empty string, which is how the cases for unknown types expect
// nothing sent.
std::string hex_of(const std::vector<DisplayFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += (out.empty() ? "" : " | ") + hex_of(f);
  return out;
}

struct BuildCase {
  const char* what;
  std::vector<DisplayFrame> frames;
  const char* expected;  // frames joined by " | "
};

// Worked LEN for page 1 on type 2: 82 00 84 5A 01 00 01 plus two CRC bytes is 9 bytes, hence 09. A
// key press takes three frames on type 1, two on type 2 and only the 0x00D4 write on type 3. Texts
// end in FF padding that keeps the data even: "abc" gets three FF, "HORS LIGNE" two. Type 3 writes
// user VPs 0x1000 higher, so 0x1000 goes out as 0x2000 and 0x1050 as 0x2050.
TEST(DisplayFrameCodec, EveryCommandFormOfEveryDisplayType) {
  const std::string key9 = "5A A5 0D 82 00 D4 5A A5 00 04 FF 09 00 01 AB C4";
  const BuildCase cases[] = {
      {"page read, type 1", page_read_frames(1), "5A A5 05 81 03 02 A0 D9"},
      {"page read, type 2", page_read_frames(2), "5A A5 06 83 00 14 01 E7 60"},
      {"page read, type 3", page_read_frames(3), "5A A5 06 83 00 14 01 E7 60"},
      {"page 1, type 2", page_switch_frames(2, 1), "5A A5 09 82 00 84 5A 01 00 01 CB CE"},
      {"page 1, type 3", page_switch_frames(3, 1), "5A A5 09 82 00 84 5A 01 00 01 CB CE"},
      {"page 4, type 3", page_switch_frames(3, 4), "5A A5 09 82 00 84 5A 01 00 04 0B CD"},
      {"page 10, type 3", page_switch_frames(3, 10), "5A A5 09 82 00 84 5A 01 00 0A 8A 09"},
      {"page 11, type 3", page_switch_frames(3, 11), "5A A5 09 82 00 84 5A 01 00 0B 4B C9"},
      {"key 9, type 1", simulate_key_frames(1, 9),
       "5A A5 05 80 4F 09 84 1E | 5A A5 06 82 00 03 09 E8 AA | 5A A5 0D 82 00 D4 5A A5 00 04 FF 09 00 01 AB C4"},
      {"key 9, type 2", simulate_key_frames(2, 9),
       "5A A5 06 82 00 03 09 E8 AA | 5A A5 0D 82 00 D4 5A A5 00 04 FF 09 00 01 AB C4"},
      {"key 9, type 3", simulate_key_frames(3, 9), key9.c_str()},
      {"backlight", backlight_frames(),
       "5A A5 09 82 00 80 5A 00 00 3C AA 1F | 5A A5 09 82 00 82 64 00 17 60 D1 FE"},
      {"odd text, type 1", text_frames(1, 0x1040, "abc"), "5A A5 0B 82 10 40 61 62 63 FF FF FF EC E3"},
      {"odd text, type 3 shifted", text_frames(3, 0x1000, "1"), "5A A5 09 82 20 00 31 FF FF FF 81 14"},
      {"even text, type 3", text_frames(3, 0x1050, "HORS LIGNE"),
       "5A A5 11 82 20 50 48 4F 52 53 20 4C 49 47 4E 45 FF FF 5E E4"},
      {"unknown type 0 sends nothing", page_switch_frames(0, 1), ""},
      {"unknown type 4 sends nothing", text_frames(4, 0x1000, "x"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(c.frames), c.expected) << c.what;
}

TEST(DisplayFrameCodec, FrameShapesByType) {
  // Type 1 page switch: 80 03 p_hi p_lo, a 9-byte frame.
  auto page = page_switch_frames(1, 0x0137);
  ASSERT_EQ(page.size(), 1u);
  // The first 20 characters of the dump are its first seven bytes; LEN 06 covers 80 03 01 37 and
  // the two CRC bytes.
  EXPECT_EQ(hex_of(page[0]).substr(0, 20), "5A A5 06 80 03 01 37");
  // Word writes: 10 bytes; type 3 shifts the VP, types 1 and 2 do not.
  for (uint8_t type : {1, 2, 3}) {
    // A word frame is 3 header bytes, command 82, two VP bytes, two value bytes and the CRC; index
    // 4 is the VP high byte and 6 and 7 the value.
    auto word = word_frames(type, 0x1200, 0x0102);
    ASSERT_EQ(word.size(), 1u);
    ASSERT_EQ(word[0].size(), 10u);
    EXPECT_EQ(word[0][4], type == 3 ? 0x22 : 0x12) << "type " << int(type);
    EXPECT_EQ(word[0][6], 0x01);
    EXPECT_EQ(word[0][7], 0x02);
  }
  // The system VPs never move, even on type 3; a user VP at 0 does.
  for (uint16_t vp : {0x0080, 0x0082, 0x0084, 0x00D4, 0x0014}) EXPECT_EQ(display_wire_vp(3, vp), vp);
  EXPECT_EQ(display_wire_vp(3, 0x0000), 0x1000);
  EXPECT_EQ(display_wire_vp(2, 0x1040), 0x1040);
}

TEST(DisplayFrameCodec, TextFillAndLengthLimit) {
  // LEN 07 counts 82, the two VP bytes, FF FF and the CRC.
  EXPECT_EQ(hex_of(text_frames(1, 0x1000, "")), "5A A5 07 82 10 00 FF FF 59 6E") << "empty text: FF FF alone";
  auto even = text_frames(1, 0x1000, "ab")[0];
  EXPECT_EQ(even.size(), 3u + 1 + 2 + 2 + 2 + 2);  // two FF for an even count
  // A text longer than one frame holds is cut to 248 bytes: LEN 255.
  std::string longText(300, 'x');
  // The one frame is 3 header bytes plus LEN 255: command 82, two VP bytes, 248 text bytes, FF FF
  // and two CRC bytes.
  auto frames = text_frames(3, 0x1100, longText);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][2], 255);
  EXPECT_EQ(frames[0].size(), kMaxFrameBytes);
  EXPECT_EQ(std::count(frames[0].begin(), frames[0].end(), 'x'), 248);
}

// The point sits that many digits from the right, with zeros added so a digit precedes it: 5 with
// 3 decimals gives 0.005. The last row shows at most nine decimals, so 12 is treated as 9.
TEST(DisplayFrameCodec, FixedPointTexts) {
  struct {
    uint32_t value;
    uint8_t decimals;
    const char* text;
  } cases[] = {{12345, 2, "123.45"}, {12345, 0, "12345"}, {5, 3, "0.005"}, {0, 4, "0.0000"},
               {4294967295u, 9, "4.294967295"}, {4294967295u, 0, "4294967295"}, {100, 12, "0.000000100"}};
  for (const auto& c : cases) EXPECT_EQ(fixed_point_text(c.value, c.decimals), c.text);
}

TEST(DisplayFrameCodec, KeyAndTextInputsOfReceivedFrames) {
  // A key frame carries VP 10 00, word count 01 and the key value 00 01; a value is returned only
  // if the VP matches the one asked for.
  auto key1 = hex("5A A5 08 83 10 00 01 00 01 4E 2B");
  EXPECT_EQ(frame_key_value(key1, 0x1000), 1);
  EXPECT_FALSE(frame_key_value(key1, 0x0000)) << "type 3 reports keys at 0x1000 only";
  EXPECT_FALSE(frame_key_value(hex("5A A5 05 83 10 00 01"), 0x1000)) << "too short for a key word";

  // The text is the bytes after the word count up to the FF FF pair; the second argument caps its
  // length.
  auto pwd = hex("5A A5 0E 83 60 00 04 35 39 30 33 31 38 FF FF 4B E4");
  auto input = frame_text_input(pwd, 254);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->vp, 0x6000);
  EXPECT_EQ(input->text, "590318");
  EXPECT_EQ(frame_text_input(pwd, 4)->text, "5903") << "cut to the maximum";
  EXPECT_FALSE(frame_key_value(pwd, 0x1000));

  auto pageAnswer = hex("5A A5 08 83 00 14 01 00 01 00 00");
  EXPECT_FALSE(frame_key_value(pageAnswer, 0x0000));
  EXPECT_FALSE(frame_text_input(pageAnswer, 254)) << "a page answer is neither key nor text";
  EXPECT_FALSE(frame_text_input(hex("5A A5 08 83 60 00 02 31 32 33 34 00 00"), 254))
      << "no FF FF pair, no text";
  // A word count larger than the frame: the data run from byte 6 to the end.
  auto loose = frame_text_input(hex("5A A5 09 83 60 10 09 41 42 FF FF 00 00"), 254);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->text, std::string("\x09" "AB"));
}

// Everything the assembler gives for a stream pushed in the given pieces.
std::vector<DisplayFrame> assemble(const std::vector<std::vector<uint8_t>>& pieces,
                                   FrameAssembler& assembler, Clock::time_point& now) {
  std::vector<DisplayFrame> frames;
  for (const auto& piece : pieces) {
    assembler.push(piece.data(), piece.size(), now);
    while (auto frame = assembler.next(now)) frames.push_back(*frame);
    // Each piece is pushed before next() is asked at the same instant, so the 100 ms step between
    // pieces does not drop a frame split across two pieces.
    now += milliseconds(100);
  }
  return frames;
}

// Complete key frames for key values 0x19, 0x03 and 0x04.
const std::string kKey25 = "5A A5 08 83 10 00 01 00 19 4E 21";
const std::string kKey3 = "5A A5 08 83 10 00 01 00 03 CF EA";
const std::string kKey4 = "5A A5 08 83 10 00 01 00 04 8E 28";

TEST(DisplayFrameAssembler, AFrameCutAtEveryByteIsTakenOnceWhole) {
  // The leading noise includes a lone 5A, and every split point from 0 to the full length must
  // still yield both key frames once each.
  auto stream = hex("01 5A 02 " + kKey3 + " " + kKey4);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameAssembler assembler;
    Clock::time_point now{};
    std::vector<uint8_t> first(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<uint8_t> rest(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
    auto frames = assemble({first, rest}, assembler, now);
    ASSERT_EQ(frames.size(), 2u) << "cut at byte " << cut;
    EXPECT_EQ(hex_of(frames[0]), kKey3) << "cut at byte " << cut;
    EXPECT_EQ(hex_of(frames[1]), kKey4) << "cut at byte " << cut;
  }
}

struct StreamCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> frames;  // expected, in order
  int faults;                       // dropped stretches reported
};

TEST(DisplayFrameAssembler, NoiseBadFramesAndLengths) {
  const std::string ack = "5A A5 03 82 4F 4B";
  // The last column counts dropped stretches: noise ahead of a header counts none, while trailing
  // garbage, a bad CRC, a LEN below 3 or a stream of only noise counts one. The acknowledgement
  // frame has LEN 03 and no CRC, yet is passed on whole.
  const StreamCase cases[] = {
      {"noise before a header", "00 11 5A 22 A5 " + kKey25, {kKey25}, 0},
      {"two frames back to back", kKey3 + " " + kKey4, {kKey3, kKey4}, 0},
      {"garbage after a frame", kKey25 + " 13 37 00 FF 5A", {kKey25}, 1},
      {"wrong CRC, then a good frame", "5A A5 08 83 10 00 01 00 19 00 00 " + kKey4, {kKey4}, 1},
      {"LEN below 3, then a good frame", "5A A5 02 83 00 " + kKey3, {kKey3}, 1},
      {"write acknowledgement without CRC", ack + " " + kKey3, {ack, kKey3}, 0},
      {"only noise", "01 02 03 04", {}, 1},
  };
  for (const auto& c : cases) {
    // Static, so the captureless callback can reach the counter; it is reset for each case.
    static int faults;
    faults = 0;
    FrameAssembler assembler([](const FrameFault&) { ++faults; });
    Clock::time_point now{};
    auto frames = assemble({hex(c.bytes)}, assembler, now);
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(hex_of(f));
    EXPECT_EQ(got, c.frames) << c.what;
    EXPECT_EQ(faults, c.faults) << c.what;
  }
}

TEST(DisplayFrameAssembler, ALengthThatOverrunsWaitsForTheGapThenResyncs) {
  static std::vector<FrameFault> faults;
  faults.clear();
  FrameAssembler assembler([](const FrameFault& f) { faults.push_back(f); });
  // LEN 0x40 makes the frame 3 + 0x40 = 0x43 bytes, more than were sent, so the assembler waits
  // for more.
  Clock::time_point t0{std::chrono::seconds(5)};
  // LEN 0x40 promises 67 bytes; a real key frame follows within them.
  auto bytes = hex("5A A5 40 83 " + kKey25);
  assembler.push(bytes.data(), bytes.size(), t0);
  EXPECT_FALSE(assembler.next(t0 + milliseconds(50))) << "may still be coming";
  EXPECT_TRUE(faults.empty());
  // At 100 ms without new bytes the overrun is dropped as a Length fault, and the rescan finds the
  // key frame inside the dropped bytes, leaving nothing buffered.
  auto frame = assembler.next(t0 + milliseconds(100));
  ASSERT_TRUE(frame) << "after a quiet gap the overrun is dropped and the key found";
  EXPECT_EQ(hex_of(*frame), kKey25);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, FrameFault::Kind::Length);
  EXPECT_EQ(faults[0].frameLength, 0x43u);
  EXPECT_EQ(assembler.buffered(), 0u);
}

TEST(DisplayFrameAssembler, APartialFrameIsDroppedOnlyAfterTheGap) {
  FrameAssembler assembler;
  Clock::time_point t0{std::chrono::seconds(1)};
  auto bytes = hex(kKey25);
  // Only the first six bytes arrive; they stay buffered at 99 ms and are dropped at 100 ms.
  assembler.push(bytes.data(), 6, t0);
  EXPECT_FALSE(assembler.next(t0 + milliseconds(99)));
  EXPECT_EQ(assembler.buffered(), 6u);
  EXPECT_FALSE(assembler.next(t0 + milliseconds(100)));
  EXPECT_EQ(assembler.buffered(), 0u);
  // The rest arriving later is no frame on its own.
  assembler.push(bytes.data() + 6, bytes.size() - 6, t0 + milliseconds(150));
  EXPECT_FALSE(assembler.next(t0 + milliseconds(300)));
}

TEST(DisplayFrameAssembler, ALongTextInputArrivesOverSeveralReads) {
  // 200 characters: more than one 128-byte read.
  std::string text(200, 'q');
  std::string data = text + "\xFF\xFF";
  std::vector<uint8_t> body = hex("83 21 00");
  // The word count is 202 / 2 = 101: 200 text bytes plus FF FF.
  body.push_back(static_cast<uint8_t>(data.size() / 2));
  for (char c : data) body.push_back(static_cast<uint8_t>(c));
  DisplayFrame frame = frame_body(body);
  FrameAssembler assembler;
  std::vector<std::vector<uint8_t>> reads;
  for (size_t i = 0; i < frame.size(); i += 128) {
    reads.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(i),
                       frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), i + 128)));
  }
  ASSERT_EQ(reads.size(), 2u);
  // Reads come 100 ms apart, but bytes keep coming: both reads belong to one frame.
  FrameAssembler::Clock::time_point t{};
  assembler.push(reads[0].data(), reads[0].size(), t);
  EXPECT_FALSE(assembler.next(t + milliseconds(10)));
  // The second read lands 20 ms after the first, inside the 100 ms gap, so the buffered first half
  // is kept and joined.
  assembler.push(reads[1].data(), reads[1].size(), t + milliseconds(20));
  auto got = assembler.next(t + milliseconds(30));
  ASSERT_TRUE(got);
  // The 200 characters stay under the 254-character cap, so the whole text comes back.
  auto input = frame_text_input(*got, 254);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->vp, 0x2100);
  EXPECT_EQ(input->text, text);
}

}  // namespace
