#include "ocpp/ws_fragments.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ocpp/payload_summary.h"

namespace {

struct PieceSeen {
  size_t size;
  bool first;
  bool last;
  bool operator==(const PieceSeen&) const = default;
};

std::vector<PieceSeen> pieces_of(std::string text) {
  OutgoingText out;
  out.start(std::make_unique<std::string>(std::move(text)));
  std::vector<PieceSeen> seen;
  while (out.active()) {
    auto piece = out.next();
    seen.push_back({piece.data.size(), piece.first, piece.last});
    out.advance();
  }
  return seen;
}

}  // namespace

TEST(OutgoingText, CutsATextIntoPiecesOfAtMost2048Bytes) {
  using V = std::vector<PieceSeen>;
  EXPECT_EQ(pieces_of(std::string(5000, 'x')), (V{{2048, true, false}, {2048, false, false}, {904, false, true}}));
  EXPECT_EQ(pieces_of(std::string(2048, 'x')), (V{{2048, true, true}}));
  EXPECT_EQ(pieces_of(std::string(2049, 'x')), (V{{2048, true, false}, {1, false, true}}));
  EXPECT_EQ(pieces_of("[2,\"a\",\"Heartbeat\",{}]"), (V{{22, true, true}}));
  EXPECT_EQ(pieces_of(""), V{});
}

TEST(OutgoingText, ClearDropsATextHalfWrittenAndTheNextStartsAfresh) {
  OutgoingText out;
  std::string text(3000, 'a');
  text[2048] = 'b';
  out.start(std::make_unique<std::string>(text));
  out.advance();
  EXPECT_EQ(out.next().data.front(), 'b');
  out.clear();
  EXPECT_FALSE(out.active());
  out.start(std::make_unique<std::string>("[2,\"a\",\"Heartbeat\",{}]"));
  auto piece = out.next();
  EXPECT_TRUE(piece.first);
  EXPECT_TRUE(piece.last);
  EXPECT_EQ(piece.data, "[2,\"a\",\"Heartbeat\",{}]");
}

TEST(MessageAssembler, JoinsPiecesUntilTheFinalOne) {
  MessageAssembler in;
  EXPECT_EQ(in.append("[2,\"1\",", 7, false), MessageAssembler::Result::Partial);
  EXPECT_EQ(in.append("\"Heartbeat\",", 12, false), MessageAssembler::Result::Partial);
  EXPECT_EQ(in.append("{}]", 3, true), MessageAssembler::Result::Complete);
  EXPECT_EQ(in.take(), "[2,\"1\",\"Heartbeat\",{}]");
  EXPECT_EQ(in.pending(), 0u);
  EXPECT_EQ(in.append("[3,\"2\",{}]", 10, true), MessageAssembler::Result::Complete);
  EXPECT_EQ(in.take(), "[3,\"2\",{}]");
}

TEST(MessageAssembler, AMessageOverTheLimitIsDroppedAndTheNextOneIsKept) {
  MessageAssembler in(10);
  EXPECT_EQ(in.append("0123456789", 10, true), MessageAssembler::Result::Complete);  // at the limit
  in.take();
  EXPECT_EQ(in.append("012345", 6, false), MessageAssembler::Result::Partial);
  EXPECT_EQ(in.append("6789X", 5, false), MessageAssembler::Result::TooLarge);
  EXPECT_EQ(in.pending(), 0u);
  EXPECT_EQ(in.append("more", 4, true), MessageAssembler::Result::TooLarge);
  EXPECT_EQ(in.append("ok", 2, true), MessageAssembler::Result::Complete);
  EXPECT_EQ(in.take(), "ok");
  EXPECT_EQ(MessageAssembler().append(std::string(kOcppMaxMessageSize + 1, 'a').data(),
                                      kOcppMaxMessageSize + 1, true),
            MessageAssembler::Result::TooLarge);
}

// A character cut between two pieces is whole; a byte that is not UTF-8
// drops the message at once, and a message that ends inside a character
// is dropped at its end. The next message is kept.
TEST(MessageAssembler, AMessageThatIsNotUtf8IsDroppedAndTheNextOneIsKept) {
  using Result = MessageAssembler::Result;
  MessageAssembler in;
  EXPECT_EQ(in.append("[\"\xE2\x82", 4, false), Result::Partial);
  EXPECT_EQ(in.append("\xAC\"]", 3, true), Result::Complete);
  EXPECT_EQ(in.take(), "[\"\xE2\x82\xAC\"]");

  EXPECT_EQ(in.append("[\"a", 3, false), Result::Partial);
  EXPECT_EQ(in.append("\xFF", 1, false), Result::NotUtf8);
  EXPECT_EQ(in.pending(), 0u);
  EXPECT_EQ(in.append("\"]", 2, true), Result::NotUtf8);

  EXPECT_EQ(in.append("[\"\xE2\x82", 4, true), Result::NotUtf8);
  // A character left open by a dropped message does not reach the next one.
  EXPECT_EQ(in.append("\xC3", 1, true), Result::NotUtf8);
  EXPECT_EQ(in.append("ok", 2, true), Result::Complete);
  EXPECT_EQ(in.take(), "ok");
}

TEST(PayloadSummary, OneLineWithCodeActionIdConnectorAndPreview) {
  testing::internal::CaptureStderr();
  log_ocpp_payload_summary(5, "Sending payload",
                           R"([2,"abc","StatusNotification",{"connectorId":2,"status":"Available"}])");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(line.find("Sending payload: code=2 action=StatusNotification messageId=abc connectorId=2 "
                      "len=69 preview=[2,\"abc\",\"StatusNotification\",{\"connectorId\":2,"
                      "\"status\":\"Available\"}]\n"),
            std::string::npos)
      << line;

  testing::internal::CaptureStderr();
  std::string longText = "[3,\"id\",{\"x\":\"" + std::string(600, 'y') + "\"}]";
  log_ocpp_payload_summary(5, "Received payload", longText.c_str());
  line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("Received payload: code=3 action=unknown messageId=id connectorId=-1 len=" +
                      std::to_string(longText.size()) + " preview=" + longText.substr(0, 511) + "...\n"),
            std::string::npos);

  testing::internal::CaptureStderr();
  log_ocpp_payload_summary(5, "Received payload", "not json");
  line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("Received payload: code=-1 action=unknown messageId=unknown connectorId=-1 len=8 "
                      "preview=not json\n"),
            std::string::npos);

  // The user and password of a GetDiagnostics location, also where the
  // preview cuts the URL between them.
  for (size_t pad : {0u, 430u, 445u, 452u, 458u}) {
    testing::internal::CaptureStderr();
    std::string diagnostics = "[2,\"d\",\"GetDiagnostics\",{\"x\":\"" + std::string(pad, 'x') +
                              "\",\"location\":\"ftp://diaguser:Pa55word@10.0.0.5/upload/\"}]";
    log_ocpp_payload_summary(5, "Received payload", diagnostics.c_str());
    line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.find("diagus"), std::string::npos) << pad << ": " << line;
    EXPECT_EQ(line.find("Pa5"), std::string::npos) << pad << ": " << line;
  }

  // Card ids and secrets are masked, also where the preview cuts a value.
  testing::internal::CaptureStderr();
  std::string cutTag = "[2,\"a\",\"Authorize\",{\"x\":\"" + std::string(469, 'x') +
                       "\",\"idTag\":\"0123456789ABCDEF\"}]";
  log_ocpp_payload_summary(5, "Sending payload", cutTag.c_str());
  line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.find("0123"), std::string::npos) << line;
  EXPECT_NE(line.find("\"idTag\":\"***"), std::string::npos) << line;

  testing::internal::CaptureStderr();
  log_ocpp_payload_summary(5, "Received payload", nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Received payload: payload is NULL"),
            std::string::npos);
}
