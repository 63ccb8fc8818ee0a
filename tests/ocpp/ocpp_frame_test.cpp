/*
 * Tests reading and printing of OCPP-J frames, the JSON arrays [code, id, ...]. A table of texts
 * checks that parseOCPPFrameFromJSON returns either a frame (code, id, optional action, optional
 * object payload) or nullptr with a logged refusal. read_ocpp_message is checked for its silent
 * diagnosis of malformed text and for the CALLERROR code a bad CALL earns.
 * generate_ocpp_json_string prints frames back, and send_ocpp_frame_and_free queues that text for
 * the websocket only while the frame's connection is still live.
 */
#include "ocpp/ocpp_frame.h"

#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ocpp_test_support.h"

namespace {

// A non-null refusal means nullptr is expected and that text is logged; otherwise the remaining
// fields describe the returned frame. Code 0 is what a first element that is not a usable whole
// number becomes: 2.9, -1, 1e20 and strings all give 0 while the id is still kept.
struct ParseCase {
  const char* name;
  const char* text;
  const char* refusal;  // the logged refusal, nullptr when a frame comes back
  uint32_t code = 0;
  const char* id = nullptr;
  const char* action = nullptr;   // nullptr: no action
  const char* payload = nullptr;  // printed payload, nullptr: none
};

// The parser keeps frames that break the protocol (missing payload, number action, array payload,
// extra elements) and simply leaves action or payload empty. Only a short or non-array text, a
// first element of the wrong JSON type, or a non-string id is refused.
const ParseCase kParseCases[] = {
    {"CallWithPayload", R"([2,"abc","Reset",{"type":"Soft"}])", nullptr, 2, "abc", "Reset",
     R"({"type":"Soft"})"},
    {"CallResult", R"([3,"abc",{"status":"Accepted"}])", nullptr, 3, "abc", nullptr,
     R"({"status":"Accepted"})"},
    {"CallResultWithoutPayload", R"([3,"abc"])", nullptr, 3, "abc", nullptr, nullptr},
    {"CallResultNonObjectPayload", R"([3,"abc","Accepted"])", nullptr, 3, "abc", nullptr, nullptr},
    {"CallWithoutPayload", R"([2,"abc","Reset"])", nullptr, 2, "abc", "Reset", nullptr},
    {"CallWithNumberAction", R"([2,"abc",7,{}])", nullptr, 2, "abc", nullptr, "{}"},
    {"CallWithArrayPayload", R"([2,"abc","Reset",[1]])", nullptr, 2, "abc", "Reset", nullptr},
    {"CallErrorKeepsCodeAndId", R"([4,"abc","NotImplemented","no",{"a":1}])", nullptr, 4, "abc",
     nullptr, nullptr},
    {"ExtraElementsIgnored", R"([2,"abc","Heartbeat",{},"more",5])", nullptr, 2, "abc", "Heartbeat",
     "{}"},
    {"FractionalCodeIsNoType", R"([2.9,"abc","Heartbeat",{}])", nullptr, 0, "abc", nullptr, nullptr},
    {"WholeFloatCode", R"([2.0,"abc","Heartbeat",{}])", nullptr, 2, "abc", "Heartbeat", "{}"},
    {"StringCodeIsNoType", R"(["2","abc","Heartbeat",{}])", nullptr, 0, "abc", nullptr, nullptr},
    {"UnknownStringCode", R"(["call","abc","Heartbeat",{}])", nullptr, 0, "abc", nullptr, nullptr},
    {"NegativeCode", R"([-1,"abc"])", nullptr, 0, "abc", nullptr, nullptr},
    {"HugeCode", R"([1e20,"abc"])", nullptr, 0, "abc", nullptr, nullptr},
    {"LongIdKept", R"([3,"0123456789012345678901234567890123456789"])", nullptr, 3,
     "0123456789012345678901234567890123456789", nullptr, nullptr},
    {"WhitespaceAround", " [3 , \"abc\" , {} ]\n", nullptr, 3, "abc", nullptr, "{}"},
    {"OneElement", "[2]", "JSON array length is insufficient"},
    {"EmptyArray", "[]", "JSON array length is insufficient"},
    {"Object", R"({"a":1})", "JSON array length is insufficient"},
    {"String", R"("text")", "JSON array length is insufficient"},
    {"FirstHalf", R"([2,"abc","BootNotification",{"chargePointVen)", "Failed to parse JSON"},
    {"NotJson", "hello", "Failed to parse JSON"},
    {"Empty", "", "Failed to parse JSON"},
    {"TrailingText", R"([3,"abc",{}] [3,"def",{}])", "Failed to parse JSON"},
    {"NullCode", R"([null,"abc"])", "messageCode is neither a string nor a number"},
    {"BoolCode", R"([true,"abc"])", "messageCode is neither a string nor a number"},
    {"ArrayCode", R"([[2],"abc"])", "messageCode is neither a string nor a number"},
    {"NumberId", R"([2,5,"Heartbeat",{}])", "messageID is not a string"},
    {"NullId", R"([3,null,{}])", "messageID is not a string"},
};

// GoogleTest prints parameters through PrintTo. Printing just the case name keeps failure messages
// short.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesFrameOrLoggedRefusal) {
  const ParseCase& c = GetParam();
  const uint32_t mark = log_ring_sequence();
  OcppFramePtr frame = parseOCPPFrameFromJSON(c.text);
  const std::string log = ocpp_test::log_since(mark);
  if (c.refusal != nullptr) {
    EXPECT_EQ(frame, nullptr);
    EXPECT_NE(log.find(std::string("[INFO] ")), std::string::npos) << log;
    // The refusal text is matched after "- ", which the log line puts before its message.
    EXPECT_NE(log.find(std::string("- ") + c.refusal), std::string::npos) << log;
    return;
  }
  ASSERT_NE(frame, nullptr) << log;
  // A text that gives a frame must log nothing at all.
  EXPECT_EQ(log, "");
  EXPECT_EQ(frame->messageCode, c.code);
  EXPECT_EQ(frame->messageID, c.id);
  if (c.action == nullptr) {
    EXPECT_FALSE(frame->action.has_value());
  } else {
    EXPECT_EQ(frame->action, std::optional<std::string>(c.action));
  }
  if (c.payload == nullptr) {
    EXPECT_EQ(frame->jsonPacket, nullptr);
  } else {
    ASSERT_NE(frame->jsonPacket, nullptr);
    JsonText printed(cJSON_PrintUnformatted(frame->jsonPacket.get()));
    EXPECT_STREQ(printed.get(), c.payload);
  }
}

// Each instance is named after its case, so a failure shows, for example,
// ParseTable.GivesFrameOrLoggedRefusal/NullId.
INSTANTIATE_TEST_SUITE_P(OcppFrame, ParseTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

// What is wrong with a received text, and how a CALL is answered.
TEST(OcppFrame, ReadingTellsWhatIsWrongAndTheCallErrorOfABadCall) {
  // frame says whether a frame comes back. callError is the CALLERROR code a bad CALL is answered
  // with, and only CALLs get one, because replies are never answered. fault describes what is
  // wrong.
  struct Case {
    const char* text;
    bool frame;
    const char* callError;  // nullptr: none
    const char* fault;      // nullptr: well formed
  };
  // Texts with NaN or Infinity are not JSON. A CALL's readable beginning still yields its id, so
  // it can be answered with FormationViolation; a reply, a string code or a broken id yields no
  // frame.
  const Case cases[] = {
      {R"([2,"a","Heartbeat",{}])", true, nullptr, nullptr},
      {R"([3,"a",{}])", true, nullptr, nullptr},
      {R"([4,"a","NotImplemented","",{}])", true, nullptr, nullptr},
      {R"([4,"a","InternalError"])", true, nullptr, nullptr},
      {R"([2,"a"])", true, "ProtocolError", "CALL without action"},
      {R"([2,"a",7,{}])", true, "FormationViolation", "CALL action is not a string"},
      {R"([2,"a",null,{}])", true, "FormationViolation", "CALL action is not a string"},
      {R"([2,"a","Heartbeat"])", true, "FormationViolation", "CALL without payload"},
      {R"([2,"a","Heartbeat",[]])", true, "FormationViolation", "CALL payload is not an object"},
      {R"([2,"a","Heartbeat","{}"])", true, "FormationViolation", "CALL payload is not an object"},
      {R"([2,"a","Heartbeat",{},{}])", true, "FormationViolation", "CALL with elements after its payload"},
      {R"(["2","a","Heartbeat",{}])", true, nullptr, "unknown message type"},
      {R"([5,"a","Heartbeat",{}])", true, nullptr, "unknown message type"},
      {R"([3,"a"])", true, nullptr, "CALLRESULT is not [3, id, payload object]"},
      {R"([3,"a",[]])", true, nullptr, "CALLRESULT is not [3, id, payload object]"},
      {R"([3,"a",{},1])", true, nullptr, "CALLRESULT is not [3, id, payload object]"},
      {R"([4,"a"])", true, nullptr, "CALLERROR is not [4, id, errorCode, description, details object]"},
      {R"([4,"a","X","",[]])", true, nullptr,
       "CALLERROR is not [4, id, errorCode, description, details object]"},
      {R"([4,"a","X","",{},1])", true, nullptr,
       "CALLERROR is not [4, id, errorCode, description, details object]"},
      {R"([2,5,"Heartbeat",{}])", false, nullptr, "messageID is not a string"},
      {R"({"a":1})", false, nullptr, "JSON array length is insufficient"},
      {"[2,", false, nullptr, "Failed to parse JSON"},
      // No JSON, but a CALL's beginning: its id can be answered.
      {R"([2,"a","SetChargingProfile",{"limit":NaN}])", true, "FormationViolation", "Failed to parse JSON"},
      {R"([2,"a","Heartbeat",{"v":Infinity}])", true, "FormationViolation", "Failed to parse JSON"},
      {R"( [ 2.0 , "a",)", true, "FormationViolation", "Failed to parse JSON"},
      {R"([3,"a",{"v":NaN}])", false, nullptr, "Failed to parse JSON"},
      {R"([2,"a)", false, nullptr, "Failed to parse JSON"},
      {R"([2,a",{}])", false, nullptr, "Failed to parse JSON"},
      {R"(["2","a",{"v":NaN}])", false, nullptr, "Failed to parse JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const uint32_t mark = log_ring_sequence();
    ReceivedMessage message = read_ocpp_message(c.text);
    // Unlike parseOCPPFrameFromJSON, reading only reports through the returned fields and writes
    // nothing to the log.
    EXPECT_EQ(ocpp_test::log_since(mark), "") << "reading logs nothing";
    EXPECT_EQ(message.frame != nullptr, c.frame);
    EXPECT_STREQ(message.callError, c.callError);
    EXPECT_STREQ(message.fault, c.fault);
  }
}

// The id of a CALL that is no JSON is read as JSON reads a string.
TEST(OcppFrame, TheIdOfACallThatIsNoJsonIsReadWhole) {
  const struct {
    const char* text;
    const char* id;
  } cases[] = {
      {R"([2,"m-1","Heartbeat",{"v":NaN}])", "m-1"},
      {R"([2,"a\"b\\c","Heartbeat",{"v":NaN}])", "a\"b\\c"},
      {R"([2,"\u00e9t\u00e9",)", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ReceivedMessage message = read_ocpp_message(c.text);
    ASSERT_NE(message.frame, nullptr) << c.text;
    EXPECT_EQ(message.frame->messageID, c.id) << c.text;
    // The recovered frame is a CALL with its id only; no action or payload is kept.
    EXPECT_EQ(message.frame->messageCode, OCPP_CALL);
    EXPECT_FALSE(message.frame->action.has_value());
    EXPECT_EQ(message.frame->jsonPacket, nullptr);
  }
  // Only read_ocpp_message recovers the id; parseOCPPFrameFromJSON still refuses the text.
  EXPECT_EQ(parseOCPPFrameFromJSON(cases[0].text), nullptr) << "the frame parser still refuses the text";
}

TEST(OcppFrame, MissingTextIsRefused) {
  const uint32_t mark = log_ring_sequence();
  EXPECT_EQ(parseOCPPFrameFromJSON(nullptr), nullptr);
  EXPECT_NE(ocpp_test::log_since(mark).find("Failed to parse JSON"), std::string::npos);
}

// Builds a frame directly, so the printer can be fed combinations the parser never produces. A
// payload that fails to parse leaves jsonPacket null.
OcppFramePtr make_frame(uint32_t code, const char* id, std::optional<std::string> action,
                        const char* payload) {
  auto frame = std::make_unique<ocpp_frame>();
  frame->messageCode = code;
  frame->messageID = id;
  frame->action = std::move(action);
  if (payload != nullptr) frame->jsonPacket.reset(cJSON_Parse(payload));
  return frame;
}

TEST(OcppFrame, PrintsEachTypeAsItsArray) {
  struct PrintCase {
    OcppFramePtr frame;
    const char* text;
  };
  // A CALL without a payload stops after its action. A CALLERROR prints its action as the error
  // code (or GenericError without one), an empty description and {} details, whatever its payload.
  // Ids are JSON-escaped.
  PrintCase cases[] = {
      {make_frame(2, "id1", "Heartbeat", "{}"), R"([2,"id1","Heartbeat",{}])"},
      {make_frame(2, "id1", "Authorize", R"({"idTag":"A","n":[1,2]})"),
       R"([2,"id1","Authorize",{"idTag":"A","n":[1,2]}])"},
      {make_frame(2, "id1", "Heartbeat", nullptr), R"([2,"id1","Heartbeat"])"},
      {make_frame(3, "id2", std::nullopt, R"({"status":"Accepted"})"),
       R"([3,"id2",{"status":"Accepted"}])"},
      {make_frame(3, "id2", std::nullopt, nullptr), R"([3,"id2"])"},
      {make_frame(4, "X", "NotImplemented", nullptr), R"([4,"X","NotImplemented","",{}])"},
      {make_frame(4, "X", std::nullopt, nullptr), R"([4,"X","GenericError","",{}])"},
      {make_frame(3, "q\"t", std::nullopt, "{}"), R"([3,"q\"t",{}])"},
  };
  for (PrintCase& c : cases) {
    EXPECT_EQ(generate_ocpp_json_string(c.frame.get()), std::optional<std::string>(c.text));
    // Printing leaves the frame's payload in place.
    EXPECT_EQ(generate_ocpp_json_string(c.frame.get()), std::optional<std::string>(c.text));
  }
}

TEST(OcppFrame, PrintRefusesMissingFrameOrId) {
  const uint32_t mark = log_ring_sequence();
  // A null frame and an empty id are both refused with the same error line.
  EXPECT_EQ(generate_ocpp_json_string(nullptr), std::nullopt);
  OcppFramePtr noId = make_frame(3, "", std::nullopt, "{}");
  EXPECT_EQ(generate_ocpp_json_string(noId.get()), std::nullopt);
  const std::string log = ocpp_test::log_since(mark);
  EXPECT_NE(log.find("[ERR] "), std::string::npos);
  EXPECT_NE(log.find("Invalid OCPP frame or empty messageID"), std::string::npos);
}

TEST(OcppFrame, ParsedFramePrintsBackTheSameText) {
  for (const char* text :
       {R"([2,"a1","StatusNotification",{"connectorId":1,"status":"Available"}])",
        R"([3,"a2",{"idTagInfo":{"status":"Accepted"},"transactionId":17}])"}) {
    // Printing a parsed frame keeps the original key order and formatting.
    OcppFramePtr frame = parseOCPPFrameFromJSON(text);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(generate_ocpp_json_string(frame.get()), std::optional<std::string>(text));
  }
}

TEST(OcppFrame, ThreadsParseAndPrintAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Even iterations parse a valid text and odd ones a broken one, so each of the 4 threads
    // should count exactly 250 matches. Parsing and printing must not mix up results across
    // threads.
    threads.emplace_back([t, &good] {
      const std::string id = "id" + std::to_string(t);
      const std::string text = R"([2,")" + id + R"(","Heartbeat",{}])";
      for (int i = 0; i < 500; ++i) {
        OcppFramePtr frame = parseOCPPFrameFromJSON(i % 2 == 0 ? text.c_str() : "[2,");
        if (frame && frame->messageID == id && generate_ocpp_json_string(frame.get()) == text) {
          ++good[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 250));
}

TEST(OcppFrame, SendQueuesTheTextForTheConnection) {
  // The queues are cleared first so nothing left by earlier tests is dequeued. The answer carries
  // the number of the connection that just began, and the session is marked running.
  websocket_queues_clear();
  const uint64_t connection = websocket_connection_begins();
  ocpp_session_state = OCPP_RUNNING;
  OcppFramePtr answer = make_frame(3, "id7", std::nullopt, R"({"status":"Accepted"})");
  answer->connection = connection;
  // 0 means the text was queued; the frame is consumed either way.
  EXPECT_EQ(send_ocpp_frame_and_free(std::move(answer)), 0);
  auto sent = webSocketDequeueSend();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(*sent, R"([3,"id7",{"status":"Accepted"}])");

  // Nothing is queued when printing fails or there is no frame.
  EXPECT_EQ(send_ocpp_frame_and_free(make_frame(3, "", std::nullopt, "{}")), -1);
  EXPECT_EQ(send_ocpp_frame_and_free(nullptr), -1);
  EXPECT_EQ(webSocketDequeueSend(), nullptr);
}

TEST(OcppFrame, SendWhileDisconnectedFails) {
  const uint64_t connection = websocket_connection_begins();
  // The connection ends before sending. The answer tied to it is dropped with a message that names
  // its id. The second frame, with no connection set here, gets the general not-connected drop.
  websocket_connection_ends(OCPP_DISCONNECTED);
  const uint32_t mark = log_ring_sequence();
  OcppFramePtr answer = make_frame(4, "id9", "NotImplemented", nullptr);
  answer->connection = connection;
  EXPECT_EQ(send_ocpp_frame_and_free(std::move(answer)), -1);
  EXPECT_EQ(send_ocpp_frame_and_free(make_frame(2, "id10", "Heartbeat", "{}")), -1);
  const std::string log = ocpp_test::log_since(mark);
  EXPECT_NE(log.find("Answer id9 dropped: the connection its CALL came on has ended"), std::string::npos) << log;
  EXPECT_NE(log.find("Not connected, outgoing message was dropped"), std::string::npos) << log;
  // Neither dropped frame may reach the send queue.
  EXPECT_EQ(webSocketDequeueSend(), nullptr);
}

}  // namespace
