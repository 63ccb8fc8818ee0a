// The card reader link and the card flow: the frames, the answer checks,
// the UID as idTag, and the flow pass by pass with the test playing the
// reader on the other side of "S2".
#include "board/card_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/at32_link.h"
#include "board/led_buzzer.h"
#include "core/gun_events.h"
#include "host/sandbox.h"
#include "storage/bound_card_store.h"
#include "sim/card_reader_sim.h"
#include "sim/pty_link.h"
#include "support/test_support.h"

using testing_support::hex_bytes;
using Bytes = std::vector<uint8_t>;

namespace {

// The example of a read answer: UID 12 34 AB CD, its check byte 40, byte 15 = 4.
const Bytes kExampleRead = {0x20, 0x00, 0x00, 0x10, 0x12, 0x34, 0xAB, 0xCD, 0x40, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xEB, 0x03};
const Bytes kNoCard = sim::CardReaderSim::answer(1, {2});
const Bytes kVerified = sim::CardReaderSim::answer(0, {});

M1CardAnswer answer_of(const Bytes& bytes) { return M1CardAnswer::of(bytes.data(), bytes.size()); }

}  // namespace

TEST(M1CardFrames, RequestsCarryTheirCheckByte) {
  const uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(hex_bytes(M1CardOps.build_verify(key)), "20 00 2A 06 FF FF FF FF FF FF D3 03");
  EXPECT_EQ(hex_bytes(M1CardOps.build_read(0)), "20 00 22 01 00 DC 03");
  const uint8_t bytes[] = {0x22, 0x01, 0x00};
  EXPECT_EQ(M1Card_CalcBcc(bytes, 3), 0xDC);
  EXPECT_EQ(M1Card_CalcBcc(bytes, 0), 0xFF);
}

TEST(M1CardFrames, AnswersAreCheckedAndRead) {
  Bytes badCheck = kExampleRead;
  badCheck[20] ^= 0x01;
  Bytes noStart = kExampleRead;
  noStart[0] = 0x21;
  Bytes noEnd = kExampleRead;
  noEnd[21] = 0x04;
  Bytes sevenByteUid = sim::CardReaderSim::answer(0, sim::CardReaderSim::block_zero(
                                                         {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  Bytes oddLength = kExampleRead;  // byte 15 of the block neither 4 nor 7
  oddLength[19] = 0x09;
  oddLength[20] = M1Card_CalcBcc(oddLength.data() + 2, 18);
  Bytes errorOne = sim::CardReaderSim::answer(1, {1});
  // An answer of another length passes when XOR(bytes 4..7) equals byte 8.
  Bytes shortBlock = sim::CardReaderSim::answer(0, {0x01, 0x02, 0x04, 0x08, 0x0F});

  struct Case {
    const char* name;
    Bytes bytes;
    bool checked;
    M1CardResult read;
    std::string idTag;  // of a block read
  };
  const Case cases[] = {
      {"the example", kExampleRead, true, M1CardResultDone, "1234ABCD"},
      {"a wrong check byte", badCheck, false, M1CardResultNone, ""},
      {"no 0x20 in front", noStart, false, M1CardResultDone, "1234ABCD"},
      {"no 0x03 behind", noEnd, false, M1CardResultDone, "1234ABCD"},
      {"a seven-byte UID", sevenByteUid, true, M1CardResultDone, "04112233445566"},
      {"a UID length that is neither 4 nor 7", oddLength, true, M1CardResultDone, "1234ABCD"},
      {"no card", kNoCard, true, M1CardResultNoCard, ""},
      {"error code 1", errorOne, true, M1CardResultError1, ""},
      {"a short block", shortBlock, true, M1CardResultDone, "01020408"},
      {"a verify acknowledgement", kVerified, true, M1CardResultNone, ""},
      // Nothing at all reads as zeros; it never gets this far, failing its check.
      {"nothing", {}, false, M1CardResultDone, "00000000"},
  };
  for (const auto& c : cases) {
    M1CardAnswer answer = answer_of(c.bytes);
    EXPECT_EQ(M1Card_CheckFrame(answer), c.checked) << c.name;
    uint8_t block[kM1CardBlockSize] = {};
    EXPECT_EQ(M1Card_ParseReadBlock(answer, block), c.read) << c.name;
    if (c.read == M1CardResultDone) {
      EXPECT_EQ(M1Card_UidText(block), c.idTag) << c.name;
    }
  }
}

TEST(M1CardFrames, AnAnswerIsCutAtTheBufferSize) {
  Bytes longAnswer(300, 0x20);
  M1CardAnswer answer = answer_of(longAnswer);
  EXPECT_EQ(answer.length, kM1CardAnswerMax);
  EXPECT_FALSE(M1Card_CheckFrame(answer));
}

// ---- the flow, pass by pass ----------------------------------------------

namespace {

struct Seams {
  static inline uint8_t selected = kM1CardNoGun;
  static inline int verdict = -1;
  static inline std::vector<std::pair<int, std::string>> authorized;

  static uint8_t selected_gun() { return selected; }
  static int authorize(uint8_t gunNumber, const char* idTag) {
    authorized.emplace_back(gunNumber, idTag);
    return verdict;
  }
};

// The test is the reader on the device side of "S2" and runs the task's
// passes itself.
class M1CardFlow : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/dev");
    std::filesystem::create_directories(dir_.path() + "/var/ocpp_data");  // the bound cards' store
    link_ = std::make_unique<sim::PtyLink>(dir_.path(), "S2");
    GunEventGroupInit();
    for (uint8_t gun = 0; gun < 2; ++gun) GunEventClearBits(gun, GunEventCard, 0xFFFFFFFF);
    Seams::selected = kM1CardNoGun;
    Seams::verdict = -1;
    Seams::authorized.clear();
    M1Card_Wire({Seams::selected_gun, Seams::authorize});
    LedReset();
    M1Card_Init();
  }

  // What the station sent since the last look.
  std::string sent() {
    uint8_t buffer[512];
    ssize_t n = read(link_->master(), buffer, sizeof buffer);
    return n > 0 ? hex_bytes(Bytes(buffer, buffer + n)) : "";
  }
  void reader_answers(const Bytes& bytes) {
    ASSERT_EQ(write(link_->master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // One pass; the reader answers what the pass sent with `answer`.
  std::string pass_answered(const Bytes& answer) {
    M1Card_Pass();
    std::string request = sent();
    if (!request.empty() && !answer.empty()) reader_answers(answer);
    return request;
  }
  uint32_t card_bits(uint8_t gun) { return GunEventWaitBits(gun, GunEventCard, 0xFFFFFFFF, 0, 0); }

  // Presents the example card to gun 0 from a fresh start: verify, read, done.
  void present_example_card() {
    EXPECT_EQ(pass_answered(kVerified), kVerify);
    EXPECT_EQ(pass_answered({}), "") << "the acknowledgement is taken, no frame";
    EXPECT_EQ(M1Card_GunState(0), 1u);
    EXPECT_EQ(pass_answered(kExampleRead), kRead);
    M1Card_Pass();  // takes the block: authorize and feedback
  }

  const std::string kVerify = "20 00 2A 06 FF FF FF FF FF FF D3 03";
  const std::string kRead = "20 00 22 01 00 DC 03";
  testing_support::TempDir dir_;
  std::unique_ptr<sim::PtyLink> link_;
};

}  // namespace

TEST_F(M1CardFlow, WithNoGunSelectedACardIsNeverRead) {
  for (int pass = 0; pass < 12; ++pass) {
    std::string request = pass_answered(kVerified);
    EXPECT_TRUE(request.empty() || request == kVerify) << request;
  }
  EXPECT_TRUE(Seams::authorized.empty());
  EXPECT_EQ(card_bits(0) & CARD_PRESENTED, 0u);
}

TEST_F(M1CardFlow, AnAcceptedCardIsUsedOnceUntilItLeavesTheField) {
  Seams::selected = 0;
  Seams::verdict = 0;
  present_example_card();
  ASSERT_EQ(Seams::authorized.size(), 1u);
  EXPECT_EQ(Seams::authorized[0], (std::pair<int, std::string>{1, "1234ABCD"}));
  uint32_t bits = card_bits(0);
  EXPECT_EQ(bits & (CARD_PRESENTED | CARD_ACCEPTED | CARD_FEEDBACK_DONE),
            CARD_PRESENTED | CARD_ACCEPTED | CARD_FEEDBACK_DONE);
  EXPECT_EQ(bits & (CARD_FEEDBACK_BUSY | CARD_REFUSED), 0u);
  EXPECT_EQ(BuzzerBeepCount.load(), 1);
  LedTick();  // the first step of the fast pattern 0,0,170 lights channel 1 only
  EXPECT_EQ(AT32_RegImage.write[kAt32RegLedFirst].load(), 1000);      // channel 1, gun 0
  EXPECT_EQ(AT32_RegImage.write[kAt32RegLedFirst + 2].load(), 0);     // channel 2, gun 0
  EXPECT_EQ(M1Card_GunState(0), 7u);

  // Held on the reader: read again and again, never authorized again.
  for (int pass = 0; pass < 10; ++pass) pass_answered(kExampleRead);
  EXPECT_EQ(Seams::authorized.size(), 1u);
  // Taken away: the 31st no-card answer counts as gone.
  for (int pass = 0; pass < 31; ++pass) {
    EXPECT_EQ(M1Card_GunState(0), 7u) << "pass " << pass;
    EXPECT_EQ(pass_answered(kNoCard), kRead) << "pass " << pass;
  }
  M1Card_Pass();
  EXPECT_EQ(M1Card_GunState(0), 0u);
  sent();
  present_example_card();
  EXPECT_EQ(Seams::authorized.size(), 2u) << "presented again: authorized again";
}

TEST_F(M1CardFlow, ARefusedCardGetsThreeBeepsAndTheRefusalPattern) {
  Seams::selected = 1;
  Seams::verdict = -1;
  EXPECT_EQ(pass_answered(kVerified), kVerify);
  pass_answered({});
  EXPECT_EQ(pass_answered(kExampleRead), kRead);
  M1Card_Pass();
  ASSERT_EQ(Seams::authorized.size(), 1u);
  EXPECT_EQ(Seams::authorized[0].first, 2) << "gun 1 is gun number 2";
  uint32_t bits = card_bits(1);
  EXPECT_EQ(bits & (CARD_PRESENTED | CARD_ACCEPTED), 0u);
  EXPECT_EQ(bits & (CARD_REFUSED | CARD_FEEDBACK_DONE), CARD_REFUSED | CARD_FEEDBACK_DONE);
  EXPECT_EQ(BuzzerBeepCount.load(), 3);
  LedTick();
  EXPECT_EQ(AT32_RegImage.write[kAt32RegLedFirst + 3].load(), 1000);  // channel 2, gun 1
  EXPECT_EQ(card_bits(0), 0u) << "gun 0 is left alone";
}

TEST_F(M1CardFlow, WithoutAnAuthorizationWiredEveryCardIsRefused) {
  M1Card_Wire({Seams::selected_gun, nullptr});
  Seams::selected = 0;
  present_example_card();
  EXPECT_EQ(card_bits(0) & (CARD_REFUSED | CARD_ACCEPTED), CARD_REFUSED);
}

TEST_F(M1CardFlow, TheLinkCountsAsLostOnTheFiftyFirstSilentPass) {
  for (int pass = 1; pass <= 51; ++pass) {
    M1Card_Pass();
    EXPECT_EQ(M1CardLinkFault.load(), pass == 51 ? 1 : 0) << "pass " << pass;
  }
  sent();
  reader_answers(kNoCard);
  M1Card_Pass();
  EXPECT_EQ(M1CardLinkFault.load(), 0);
  // Bytes that make no sense still show the reader is there.
  for (int pass = 0; pass < 51; ++pass) M1Card_Pass();
  EXPECT_EQ(M1CardLinkFault.load(), 1);
  reader_answers({0x55});
  M1Card_Pass();
  EXPECT_EQ(M1CardLinkFault.load(), 0);
}

TEST_F(M1CardFlow, WhileBindingACardIsBoundAndNeverAuthorized) {
  Seams::selected = 1;
  GunEventSetBits(0, GunEventCard, CARD_ENROL_MODE);
  EXPECT_EQ(pass_answered(kVerified), kVerify);
  pass_answered({});
  EXPECT_EQ(pass_answered(kExampleRead), kRead);
  M1Card_Pass();
  std::vector<std::string> bound;
  for (const AuthEntry& card : station_bound_cards().list()) bound.push_back(card.idTag);
  EXPECT_EQ(bound, std::vector<std::string>{"1234ABCD"});
  EXPECT_TRUE(Seams::authorized.empty());
  EXPECT_EQ(M1CardEnrolResult.load(), 2);
  EXPECT_EQ(M1CardEnrolUid.get(), "1234ABCD");
  EXPECT_EQ(BuzzerBeepCount.load(), 1);
  // 32 passes waiting for the card to leave: the state is logged once,
  // when it begins, not every pass.
  {
    testing_support::LogLines log;
    for (int pass = 0; pass < 32; ++pass) pass_answered(kNoCard);
    EXPECT_EQ(M1CardEnrolUid.get(), "") << "the card left";
    EXPECT_EQ(log.count("OfflineCardSta:"), 1u);
  }

  // A binding the store refuses: its folder is gone.
  std::filesystem::remove_all(dir_.path() + "/var/ocpp_data");
  sent();
  pass_answered(kVerified);
  pass_answered({});
  pass_answered(kExampleRead);
  M1Card_Pass();
  EXPECT_EQ(M1CardEnrolResult.load(), 3);
  EXPECT_EQ(BuzzerBeepCount.load(), 3);
}

TEST_F(M1CardFlow, BadAnswersAreDroppedAndTheCommandGoesAgain) {
  Seams::selected = 0;
  Bytes garbled = kVerified;
  garbled[garbled.size() - 2] ^= 0xFF;
  testing_support::LogLines log;
  EXPECT_EQ(pass_answered(garbled), kVerify);
  EXPECT_EQ(pass_answered({}), kVerify) << "not acknowledged: verified again";
  EXPECT_EQ(M1Card_GunState(0), 0u);
  sent();
  reader_answers(garbled);
  M1Card_Pass();
  // Two bad answers in a row: told once.
  EXPECT_EQ(log.count("WARN", "Verify error"), 1u);
  sent();
  M1Card_Pass();  // nothing read: the next bad answer is told again
  sent();
  reader_answers(garbled);
  M1Card_Pass();
  EXPECT_EQ(log.count("WARN", "Verify error"), 2u);
}

Bytes piece(const Bytes& bytes, size_t from, size_t to = SIZE_MAX) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(std::min(to, bytes.size())));
}
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A reader that answers late leaves two answers in one read, and a read may
// end inside an answer: each answer is taken whole, once, and nothing is
// told as garbled.
TEST_F(M1CardFlow, AnswersAreTakenWholeHoweverTheReadsCutThem) {
  struct Case {
    std::string name;
    std::vector<Bytes> verifyReads;  // what each pass reads of the verify answers
    std::vector<Bytes> blockReads;   // of the read answers
  };
  std::vector<Case> cases = {
      {"each whole", {kVerified}, {kExampleRead}},
      {"two verify answers in one read", {joined(kVerified, kVerified)}, {kExampleRead}},
      {"an answer and the start of the next", {joined(kVerified, piece(kVerified, 0, 2)), piece(kVerified, 2)},
       {kExampleRead}},
      {"a read answer and a late no-card answer", {kVerified}, {joined(kExampleRead, kNoCard)}},
  };
  for (size_t cut = 1; cut < kVerified.size(); ++cut) {
    cases.push_back({"verify answer cut after byte " + std::to_string(cut),
                     {piece(kVerified, 0, cut), piece(kVerified, cut)}, {kExampleRead}});
  }
  for (size_t cut : {1, 3, 4, 5, 12, 20, 21}) {
    cases.push_back({"read answer cut after byte " + std::to_string(cut), {kVerified},
                     {piece(kExampleRead, 0, cut), piece(kExampleRead, cut)}});
  }
  Seams::selected = 0;
  Seams::verdict = 0;
  for (const Case& c : cases) {
    M1Card_Init();
    Seams::authorized.clear();
    for (uint8_t gun = 0; gun < 2; ++gun) GunEventClearBits(gun, GunEventCard, 0xFFFFFFFF);
    testing_support::LogLines log;
    sent();
    M1Card_Pass();
    EXPECT_EQ(sent(), kVerify) << c.name;
    for (const Bytes& read : c.verifyReads) {
      reader_answers(read);
      M1Card_Pass();
      sent();
    }
    if (M1Card_GunState(0) == 0) M1Card_Pass();
    sent();
    EXPECT_EQ(M1Card_GunState(0), 1u) << c.name << ": the key is acknowledged";
    M1Card_Pass();
    EXPECT_EQ(sent(), kRead) << c.name;
    for (const Bytes& read : c.blockReads) {
      reader_answers(read);
      M1Card_Pass();
      sent();
    }
    ASSERT_EQ(Seams::authorized.size(), 1u) << c.name << ": the card is read once";
    EXPECT_EQ(Seams::authorized[0], std::make_pair(1, std::string("1234ABCD"))) << c.name;
    EXPECT_EQ(log.count("Verify error"), 0u) << c.name;
  }
}

TEST_F(M1CardFlow, AnAnswerCutShortWhoseRestNeverComesIsGarbled) {
  Seams::selected = 0;
  testing_support::LogLines log;
  M1Card_Pass();
  EXPECT_EQ(sent(), kVerify);
  reader_answers(piece(kVerified, 0, 3));
  M1Card_Pass();
  EXPECT_EQ(log.count("Verify error"), 0u) << "the rest may come with the next read";
  sent();
  M1Card_Pass();  // nothing more came
  EXPECT_EQ(log.count("WARN", "Verify error"), 1u);
  EXPECT_EQ(M1Card_GunState(0), 0u) << "not acknowledged";
  EXPECT_EQ(sent(), kVerify) << "verified again";
}

// The card's id reaches the log masked, and nothing is printed outside it.
TEST_F(M1CardFlow, TheIdTagIsMaskedInLogsAndNothingIsPrinted) {
  Seams::selected = 0;
  Seams::verdict = 0;
  testing_support::LogLines log;
  testing_support::CapturedStdout out;
  present_example_card();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(log.count("DEBUG", "CardUid:12****CD"), 1u);
  EXPECT_EQ(log.count("DEBUG", "idtag:12****CD"), 1u);
  EXPECT_EQ(log.count("1234ABCD"), 0u);
}
