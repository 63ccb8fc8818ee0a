#include "ocpp/call_results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/wiring.h"
#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/wall_clock.h"
#include "ocpp/charge_ids.h"
#include "ocpp/gun_channel.h"
#include "ocpp/order_upload.h"
#include "ocpp/session_state.h"
#include "ocpp_test_support.h"
#include "storage/auth_cache_store.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"
#include "support/kept_state.h"
#include "support/test_support.h"

namespace {

// A frame as the session holds it: a sent CALL or a received answer.
OcppFramePtr frame(uint32_t code, const std::string& id, const char* action, const char* payload) {
  auto f = std::make_unique<ocpp_frame>();
  f->messageCode = code;
  f->messageID = id;
  if (action != nullptr) f->action = action;
  if (payload != nullptr) f->jsonPacket = json_parse(payload);
  return f;
}

// Message ids whose last digit names the gun.
std::string id_for_gun(char digit) { return std::string("00000001-abcd-ef01-2345-00000000678") + digit; }

const char* kStart =
    R"({"connectorId":1,"idTag":"AA11","meterStart":100,"timestamp":"2024-05-01T10:00:00.000Z"})";
const char* kStop =
    R"({"transactionId":42,"meterStop":250,"idTag":"BB22","reason":"Remote","timestamp":"2024-05-01T09:00:00.000Z"})";

struct Recorded {
  std::vector<AnsweredOrderStep> steps;  // taken from the storage queue
  std::vector<std::string> authorized;  // "idTag status parent expiry"
  std::vector<std::string> remote;      // "gun idTag status"
  std::vector<std::string> started;     // "gun idTag startTime transactionId status list"
  std::vector<std::string> stopped;     // "gun transactionId idTag list"
};

// An order step as the storage writer would take it from the queue.
AnsweredOrderStep step_of(const OrderRecord& r) {
  AnsweredOrderStep s;
  s.step = static_cast<OrderStep>(r.step);
  s.gunNum = r.gunNum;
  s.orderNum = static_cast<int32_t>(r.orderNum);
  s.cardId = std::string(r.cardId, strnlen(r.cardId, sizeof r.cardId));
  s.startTime = std::string(r.startTime, strnlen(r.startTime, sizeof r.startTime));
  s.endTime = std::string(r.endTime, strnlen(r.endTime, sizeof r.endTime));
  s.meterStartValue = static_cast<int32_t>(r.meterStartValue);
  s.meterEndValue = static_cast<int32_t>(r.meterEndValue);
  s.stopReason = r.stopReason;
  return s;
}

const char* list_name(AnswerList from) { return from == AnswerList::Gun ? "gun" : "station"; }

class CallResultsTest : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptStationTime keptTime_;
  testing_support::KeptTimeZone keptZone_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    ocpp_test::set_time_zone("UTC");
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/var/ocpp_data");
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    ocpp_session_state = OCPP_BOOTING;
    SqliteQueue().reset();  // no writer runs: the test takes the posted steps
    forget_charge_ids();
    CallResultSeams n = call_result_seams();
    n.store_authorize_result = [this](const char* idTag, const char* status, const char* parent,
                                      const char* expiry) {
      rec_.authorized.push_back(std::string(idTag ? idTag : "NULL") + " " + (status ? status : "NULL") + " " +
                                (parent ? parent : "NULL") +
                                " " + (expiry ? expiry : "NULL"));
    };
    n.remote_start_authorized = [this](int gun, const std::string& idTag, const std::string& status) {
      rec_.remote.push_back(std::to_string(gun) + " " + idTag + " " + status);
    };
    n.transaction_started = [this](const StartTransactionAnswer& a, AnswerList from) {
      rec_.started.push_back(std::to_string(a.gun) + " " + a.idTag + " " + a.startTime + " " +
                             std::to_string(a.transactionId) + " " + a.status + " " + list_name(from));
      return 0;
    };
    n.transaction_stopped = [this](const StopTransactionAnswer& a, AnswerList from) {
      rec_.stopped.push_back(std::to_string(a.gun) + " " + std::to_string(a.transactionId) + " " + a.idTag + " " +
                             list_name(from));
      return 0;
    };
    wire_call_results(n);
    set_cache(true);
  }
  void TearDown() override {
    wire_modules();
    SqliteQueue().reset();
    forget_charge_ids();
  }

  // The order steps the answers posted so far, taken off the storage queue.
  std::vector<AnsweredOrderStep>& steps() {
    for (const SqliteQueueMsgPtr& msg : SqliteQueue().take_posted()) {
      if (const auto* record = std::get_if<OrderRecord>(&msg->payload)) rec_.steps.push_back(step_of(*record));
    }
    return rec_.steps;
  }

  static void set_cache(bool enabled) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      c.Ocpp_Client.DEFAULT_CONFIG.AuthorizationCacheEnabled = enabled ? 1 : 0;
    });
  }

  // The authorization cache as stored: "idTag status[ parent][ expiry]".
  static std::vector<std::string> cached() {
    std::vector<std::string> all;
    for (const CachedAuth& c : station_auth_cache().entries()) {
      const AuthEntry& e = c.entry;
      all.push_back(e.idTag + " " + e.status + (e.parentIdTag.value_or("").empty() ? "" : " " + *e.parentIdTag) +
                    (e.expiryDate.value_or("").empty() ? "" : " " + *e.expiryDate));
    }
    return all;
  }

  testing_support::TempDir dir_;
  Recorded rec_;
};

// Whole seconds a clock reading taken since `from` may have moved on (one
// more for the second it was taken in).
std::time_t seconds_since(std::chrono::steady_clock::time_point from) {
  return 1 + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

TEST_F(CallResultsTest, AcceptedBootSetsTheClockRecordsHwclockAndMovesToUpload) {
  auto sent = frame(OCPP_CALL, id_for_gun('0'), "BootNotification", "{}");
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                      R"({"status":"Accepted","currentTime":"2024-05-01T10:00:00.123+02:00","interval":60})");
  const auto setFrom = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dispatchOcppCallResult(*sent, *answer), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ocpp_session_state, OCPP_UPLOAD_STARTS);
  // Read by the one date reader: the offset counts, and so does the
  // fraction. The clock runs on from there for as long as the test has
  // taken.
  const auto shown = host::station_now() - ocpp_test::utc(2024, 5, 1, 8, 0, 0, 123);
  EXPECT_GE(shown, host::WallClock::duration::zero());
  EXPECT_LE(shown, std::chrono::steady_clock::now() - setFrom);
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 60u);
  EXPECT_NE(out.find("OCPP_Client.DEFAULT_CONFIG.HeartbeatInterval60\n"), std::string::npos) << out;
  EXPECT_NE(testing_support::read_file(host::command_log_path()).find("hwclock --systohc"), std::string::npos);
}

// The clock keeps the currentTime's fraction of a second, whatever form
// the central system writes it in.
TEST_F(CallResultsTest, TheClockKeepsTheFractionOfTheCurrentTime) {
  using namespace std::chrono_literals;
  const struct {
    const char* currentTime;
    host::WallClock::time_point names;
  } cases[] = {
      {"2031-05-01T10:00:00.750Z", ocpp_test::utc(2031, 5, 1, 10, 0, 0, 750)},
      {"2031-05-01T10:00:00.972Z", ocpp_test::utc(2031, 5, 1, 10, 0, 0, 972)},
      {"2031-05-01T12:00:00.5+02:00", ocpp_test::utc(2031, 5, 1, 10, 0, 0, 500)},
      {"2031-05-01T10:00:00.000250Z", ocpp_test::utc(2031, 5, 1, 10, 0, 0) + 250us},
      {"2031-05-01T10:00:00Z", ocpp_test::utc(2031, 5, 1, 10, 0, 0)},
  };
  for (const auto& c : cases) {
    ocpp_session_state = OCPP_BOOTING;
    auto sent = frame(OCPP_CALL, id_for_gun('0'), "BootNotification", "{}");
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                        (std::string(R"({"status":"Accepted","interval":60,"currentTime":")") + c.currentTime + "\"}").c_str());
    const auto setFrom = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendBootNotificationReply(*sent, *answer), 0) << c.currentTime;
    testing::internal::GetCapturedStderr();
    const auto shown = host::station_now() - c.names;
    EXPECT_GE(shown, host::WallClock::duration::zero()) << c.currentTime;
    EXPECT_LE(shown, std::chrono::steady_clock::now() - setFrom) << c.currentTime;
  }
}

TEST_F(CallResultsTest, RefusedOrUnreadableBootChangesNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "[ERR] Invalid frame or jsonPacket is NULL"},
      {R"({"status":"Pending","currentTime":"2030-01-01T00:00:00Z"})",
       "[ERR] Invalid status: Expected 'Accepted', but got 'Pending'"},
      {R"({"currentTime":"2030-01-01T00:00:00Z"})", "[ERR] Invalid status: Expected 'Accepted', but got 'NULL'"},
      {R"({"status":"accepted","currentTime":"2030-01-01T00:00:00Z"})",
       "[ERR] Invalid status: Expected 'Accepted', but got 'accepted'"},
      {R"({"status":"Accepted"})", "[ERR] Invalid or missing 'currentTime' field"},
      {R"({"status":"Accepted","currentTime":20300101})", "[ERR] Invalid or missing 'currentTime' field"},
      {R"({"status":"Accepted","currentTime":"2030-01-01"})", "[ERR] Invalid time format: strptime failed"},
      {R"({"status":"Accepted","currentTime":"2030-02-30T00:00:00Z"})", "[ERR] Invalid time format: strptime failed"},
  };
  const auto before = host::station_time();
  const auto beforeSteady = std::chrono::steady_clock::now();
  for (auto [payload, message] : cases) {
    ocpp_session_state = OCPP_BOOTING;
    auto sent = frame(OCPP_CALL, id_for_gun('0'), "BootNotification", "{}");
    auto answer = frame(payload ? OCPP_CALLRESULT : OCPP_CALLERROR, sent->messageID, nullptr, payload);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendBootNotificationReply(*sent, *answer), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(message), std::string::npos) << out;
    EXPECT_EQ(ocpp_session_state, OCPP_BOOTING);
  }
  // The clock only ran on, for as long as the test took.
  const std::time_t after = host::station_time();
  EXPECT_GE(after, before);
  EXPECT_LE(after - before, seconds_since(beforeSteady));
  EXPECT_EQ(testing_support::read_file(host::command_log_path()).find("hwclock"), std::string::npos);
}

TEST_F(CallResultsTest, BootIntervalOutsideTheKeysRangeIsRefused) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"60", 60}, {"0", 0}, {"86400", 86400}, {"-1", 1800}, {"86401", 1800}, {"\"60\"", 1800}, {"null", 1800},
  };
  for (auto [interval, expected] : cases) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 1800;
    });
    ocpp_session_state = OCPP_BOOTING;
    std::string payload =
        std::string(R"({"status":"Accepted","currentTime":"2024-05-01T10:00:00Z","interval":)") + interval + "}";
    auto sent = frame(OCPP_CALL, id_for_gun('0'), "BootNotification", "{}");
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, payload.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(sendBootNotificationReply(*sent, *answer), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, expected) << interval;
  }
}

TEST_F(CallResultsTest, BootAnswerNeverOverwritesAClose) {
  ocpp_session_state = OCPP_DISCONNECTED;
  auto sent = frame(OCPP_CALL, id_for_gun('0'), "BootNotification", "{}");
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                      R"({"status":"Accepted","currentTime":"2024-05-01T10:00:00Z","interval":60})");
  testing::internal::CaptureStderr();
  sendBootNotificationReply(*sent, *answer);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ocpp_session_state, OCPP_DISCONNECTED);
}

TEST_F(CallResultsTest, OfflineStartAnswerBindsTheTransactionIdToTheOrder) {
  auto sent = frame(OCPP_CALL, id_for_gun('1'), "StartTransaction", kStart);
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                      R"({"transactionId":77,"idTagInfo":{"status":"Accepted"}})");
  uint32_t since = log_ring_sequence();
  EXPECT_EQ(dispatchOcppCallResult(*sent, *answer), 0);
  ASSERT_EQ(steps().size(), 1u);
  const AnsweredOrderStep& s = steps()[0];
  EXPECT_EQ(s.step, OrderStep::TransactionId);
  EXPECT_EQ(s.gunNum, 1);
  EXPECT_EQ(s.orderNum, 77);
  EXPECT_EQ(s.meterStartValue, 100);
  EXPECT_EQ(s.cardId, "AA11");
  EXPECT_EQ(s.startTime, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(rec_.started, std::vector<std::string>{"1 AA11 2024-05-01T10:00:00.000Z 77 Accepted station"});
  EXPECT_EQ(cached(), std::vector<std::string>{"AA11 Accepted"});
  EXPECT_NE(ocpp_test::log_since(since).find("处理完成: gun_id=1, transactionId=77, cardId=***, authResult=1"),
            std::string::npos);
}

TEST_F(CallResultsTest, OfflineStartAnswerTextsAreCutAsTheStoreKeepsThem) {
  const std::string longTag(40, 'A');
  std::string payload = R"({"connectorId":2,"idTag":")" + longTag +
                        R"(","meterStart":5,"timestamp":"2024-05-01T10:00:00.000Z"})";
  auto sent = frame(OCPP_CALL, id_for_gun('2'), "StartTransaction", payload.c_str());
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, R"({"transactionId":9})");
  EXPECT_EQ(sendStartTransactionReply(*sent, *answer), 0);
  ASSERT_EQ(steps().size(), 1u);
  EXPECT_EQ(steps()[0].cardId, longTag.substr(0, 29));
  EXPECT_EQ(steps()[0].gunNum, 2);
}

TEST_F(CallResultsTest, OfflineStartAnswerRefusals) {
  struct Case {
    char digit;
    const char* sent;
    const char* answer;  // nullptr: a CALLERROR
    const char* log;
  };
  const Case cases[] = {
      {'1', kStart, nullptr, "[sendStartTransactionReply] Input frame or JSON is null"},
      {'1', nullptr, R"({"transactionId":77})", "[sendStartTransactionReply] Input frame or JSON is null"},
      {'1', kStart, R"({"idTagInfo":{"status":"Accepted"}})", "[sendStartTransactionReply] JSON is missing required fields"},
      {'1', R"({"connectorId":1,"idTag":"AA11","timestamp":"t"})", R"({"transactionId":77})",
       "[sendStartTransactionReply] JSON is missing required fields"},
      {'1', R"({"connectorId":1,"idTag":7,"meterStart":1,"timestamp":"t"})", R"({"transactionId":77})",
       "[sendStartTransactionReply] JSON field type is invalid"},
      {'1', kStart, R"({"transactionId":"77"})", "[sendStartTransactionReply] JSON field type is invalid"},
      {'3', kStart, R"({"transactionId":77})", "[sendStartTransactionReply] Invalid gun_id: 3"},
      {'0', kStart, R"({"transactionId":77})", "[sendStartTransactionReply] Invalid gun_id: 0"},
      // An id that names no transaction binds nothing, never clamped.
      {'1', kStart, R"({"transactionId":0})", "answered with transactionId 0, which names no transaction"},
      {'1', kStart, R"({"transactionId":2147483648})",
       "answered with transactionId 2147483648, which names no transaction"},
      {'1', kStart, R"({"transactionId":-2147483649})",
       "answered with transactionId -2147483649, which names no transaction"},
      {'1', kStart, R"({"transactionId":1e12})",
       "answered with transactionId 1000000000000, which names no transaction"},
      {'1', kStart, R"({"transactionId":77.5})", "answered with transactionId 77.5, which names no transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "CALLERROR");
    auto sent = frame(OCPP_CALL, id_for_gun(c.digit), "StartTransaction", c.sent);
    auto answer = frame(c.answer ? OCPP_CALLRESULT : OCPP_CALLERROR, sent->messageID, nullptr, c.answer);
    uint32_t since = log_ring_sequence();
    EXPECT_EQ(sendStartTransactionReply(*sent, *answer), -1);
    EXPECT_NE(ocpp_test::log_since(since).find(c.log), std::string::npos) << c.log;
  }
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(rec_.started.empty());
  // The charge has no id: the first usable one binds it, at either end of
  // OCPP's integer.
  for (int32_t id : {2147483647, -2147483647 - 1}) {
    forget_charge_ids();
    rec_.started.clear();
    auto sent = frame(OCPP_CALL, id_for_gun('1'), "StartTransaction", kStart);
    const std::string payload = R"({"transactionId":)" + std::to_string(id) + "}";
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, payload.c_str());
    EXPECT_EQ(take_start_transaction_answer(*sent, *answer), StartAnswer::Bound) << id;
    EXPECT_EQ(rec_.started, std::vector<std::string>{"1 AA11 2024-05-01T10:00:00.000Z " + std::to_string(id) +
                                                     "  station"});
  }
}

TEST_F(CallResultsTest, OfflineStopAnswerSettlesTheOrderWithItsStopReason) {
  struct Case {
    const char* reason;  // nullptr: no reason sent
    uint16_t stored;
  };
  const Case cases[] = {{"Remote", 7}, {"EmergencyStop", 0}, {"Bogus", 0xFFFF}, {nullptr, 0}};
  for (const Case& c : cases) {
    steps().clear();
    std::string payload = R"({"transactionId":42,"meterStop":250,"idTag":"BB22",)";
    if (c.reason) payload += std::string(R"("reason":")") + c.reason + "\",";
    payload += R"("timestamp":"2024-05-01T09:00:00.000Z"})";
    auto sent = frame(OCPP_CALL, id_for_gun('1'), "StopTransaction", payload.c_str());
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, "{}");
    EXPECT_EQ(dispatchOcppCallResult(*sent, *answer), 0);
    ASSERT_EQ(steps().size(), 1u);
    const AnsweredOrderStep& s = steps()[0];
    EXPECT_EQ(s.stopReason, c.stored) << (c.reason ? c.reason : "none");
    EXPECT_EQ(s.step, OrderStep::StopReported);
    EXPECT_EQ(s.orderNum, 42);
    EXPECT_EQ(s.meterEndValue, 250);
    EXPECT_EQ(s.cardId, "BB22");
    EXPECT_EQ(s.endTime, "2024-05-01T09:00:00.000Z");
  }
  EXPECT_EQ(rec_.stopped.back(), "1 42 BB22 station");
}

TEST_F(CallResultsTest, OfflineStopAnswerCachesTheIdTagWhenTheCacheIsOn) {
  for (bool enabled : {true, false}) {
    set_cache(enabled);
    station_auth_cache().clear();
    auto sent = frame(OCPP_CALL, id_for_gun('1'), "StopTransaction", kStop);
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, R"({"idTagInfo":{"status":"Blocked"}})");
    uint32_t since = log_ring_sequence();
    EXPECT_EQ(sendStopTransactionReply(*sent, *answer), 0);
    EXPECT_EQ(cached(), enabled ? std::vector<std::string>{"BB22 Blocked"} : std::vector<std::string>{});
    EXPECT_NE(ocpp_test::log_since(since).find("StopTransaction processed: gun_id=1, orderNum=42"),
              std::string::npos);
  }
}

TEST_F(CallResultsTest, OfflineStopAnswerRefusals) {
  struct Case {
    char digit;
    const char* sent;
    const char* answer;
    const char* log;
  };
  const Case cases[] = {
      {'1', nullptr, "{}", "[ERR] Invalid last_frame or last_frame->jsonPacket is NULL"},
      {'1', kStop, nullptr, "[ERR] Invalid frame or frame->jsonPacket is NULL"},
      {'1', R"({"meterStop":1})", "{}", "[ERR] Missing transactionId in StopTransaction"},
      {'9', kStop, "{}", "[ERR] Invalid gun_id parsed from messageID: 9"},
  };
  for (const Case& c : cases) {
    auto sent = frame(OCPP_CALL, id_for_gun(c.digit), "StopTransaction", c.sent);
    auto answer = frame(c.answer ? OCPP_CALLRESULT : OCPP_CALLERROR, sent->messageID, nullptr, c.answer);
    uint32_t since = log_ring_sequence();
    EXPECT_EQ(sendStopTransactionReply(*sent, *answer), -1);
    EXPECT_NE(ocpp_test::log_since(since).find(c.log), std::string::npos) << c.log;
  }
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(rec_.stopped.empty());
}

TEST_F(CallResultsTest, AuthorizeAnswerIsStoredForTheCardFlowAndCached) {
  set_cache(true);
  auto sent = frame(OCPP_CALL, id_for_gun('0'), "Authorize", R"({"idTag":"04A1"})");
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                      R"({"idTagInfo":{"status":"Accepted","parentIdTag":"P1","expiryDate":"2030-01-01T00:00:00Z"}})");
  EXPECT_EQ(dispatchOcppCallResult(*sent, *answer), 0);
  EXPECT_EQ(rec_.authorized, std::vector<std::string>{"04A1 Accepted P1 2030-01-01T00:00:00Z"});
  EXPECT_EQ(cached(), std::vector<std::string>{"04A1 Accepted P1 2030-01-01T00:00:00Z"});
  EXPECT_TRUE(rec_.remote.empty());

  station_auth_cache().clear();
  auto emptyTag = frame(OCPP_CALL, id_for_gun('0'), "Authorize", R"({"idTag":""})");
  EXPECT_EQ(sendAuthorizeReply(*emptyTag, *answer), 0);
  EXPECT_TRUE(cached().empty());
}

TEST_F(CallResultsTest, AuthorizeAnswerWithoutIdTagInfoStoresNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "[ERR] Missing 'idTagInfo' in the response"},
      {nullptr, "[ERR] Invalid frame or jsonPacket is NULL"},
  };
  for (auto [payload, log] : cases) {
    auto sent = frame(OCPP_CALL, id_for_gun('0'), "Authorize", R"({"idTag":"04A1"})");
    auto answer = frame(payload ? OCPP_CALLRESULT : OCPP_CALLERROR, sent->messageID, nullptr, payload);
    uint32_t since = log_ring_sequence();
    EXPECT_EQ(sendAuthorizeReply(*sent, *answer), -1);
    EXPECT_NE(ocpp_test::log_since(since).find(log), std::string::npos);
  }
  EXPECT_TRUE(rec_.authorized.empty());
  EXPECT_TRUE(cached().empty());
}

TEST_F(CallResultsTest, OtherActionsHaveNoAnswerHandler) {
  for (const char* action : {"Heartbeat", "StatusNotification", "authorize"}) {
    auto sent = frame(OCPP_CALL, id_for_gun('0'), action, R"({"idTag":"04A1"})");
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, R"({"idTagInfo":{"status":"Accepted"}})");
    EXPECT_EQ(dispatchOcppCallResult(*sent, *answer), 0);
  }
  EXPECT_TRUE(rec_.authorized.empty());
}

// A gun's own CALLs are answered by the same handlers: every idTagInfo is
// cached, the order's step is posted, and the gun gets its part.
TEST_F(CallResultsTest, AGunsAnswersGoThroughTheSameHandlersAndCacheEveryIdTagInfo) {
  struct Case {
    const char* action;
    const char* sent;
    const char* answer;
    const char* cached;
    const char* gunPart;
  };
  const Case cases[] = {
      {"Authorize", R"({"idTag":"RS01"})", R"({"idTagInfo":{"status":"Accepted"}})", "RS01 Accepted", "2 RS01 Accepted"},
      {"Authorize", R"({"idTag":"RS01"})", R"({"idTagInfo":{"status":"Blocked"}})", "RS01 Blocked", "2 RS01 Blocked"},
      {"StartTransaction", kStart, R"({"transactionId":5,"idTagInfo":{"status":"Expired"}})", "AA11 Expired",
       "2 AA11 2024-05-01T10:00:00.000Z 5 Expired gun"},
      {"StopTransaction", kStop, R"({"idTagInfo":{"status":"Blocked","expiryDate":"2030-01-01T00:00:00Z"}})",
       "BB22 Blocked 2030-01-01T00:00:00Z", "2 42 BB22 gun"},
  };
  for (const Case& c : cases) {
    rec_ = Recorded{};
    station_auth_cache().clear();
    auto sent = frame(OCPP_CALL, id_for_gun('2'), c.action, c.sent);
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, c.answer);
    EXPECT_EQ(dispatchOcppCallResult(*sent, *answer, AnswerList::Gun), 0) << c.action;
    EXPECT_EQ(cached(), std::vector<std::string>{c.cached}) << c.action;
    std::vector<std::string> gunPart = rec_.remote;
    gunPart.insert(gunPart.end(), rec_.started.begin(), rec_.started.end());
    gunPart.insert(gunPart.end(), rec_.stopped.begin(), rec_.stopped.end());
    EXPECT_EQ(gunPart, std::vector<std::string>{c.gunPart}) << c.action;
    EXPECT_TRUE(rec_.authorized.empty()) << "the card flow waits for the station's Authorize only";
    EXPECT_EQ(steps().size(), std::string(c.action) == "Authorize" ? 0u : 1u) << c.action;
  }
  // Nothing is cached while the cache is off; the gun still gets its part.
  set_cache(false);
  rec_ = Recorded{};
  station_auth_cache().clear();
  auto sent = frame(OCPP_CALL, id_for_gun('2'), "StopTransaction", kStop);
  auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, R"({"idTagInfo":{"status":"Blocked"}})");
  EXPECT_EQ(dispatchOcppCallResult(*sent, *answer, AnswerList::Gun), 0);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(rec_.stopped, std::vector<std::string>{"2 42 BB22 gun"});
}

TEST_F(CallResultsTest, AnIdTagInfoStatusIsCachedWhenTheCacheIsOn) {
  struct Case {
    const char* status;
    const char* idTag;
    bool cache;
    int index;
    bool cached;
  };
  const Case cases[] = {
      {"Accepted", "AA11", true, 1, true},      {"Blocked", "AA11", true, 2, true},
      {"Expired", "AA11", true, 3, true},       {"Invalid", "AA11", true, 4, true},
      {"ConcurrentTx", "AA11", true, 5, false}, {"Bogus", "AA11", true, -1, false},
      {"Accepted", "", true, 1, false},         {"Accepted", nullptr, true, 1, false},
      {"Accepted", "AA11", false, 1, false},    {nullptr, "AA11", true, -1, false},
  };
  for (const Case& c : cases) {
    station_auth_cache().clear();
    EXPECT_EQ(ocpp_handle_authorize_status(c.status, c.idTag, c.cache), c.index) << (c.status ? c.status : "none");
    EXPECT_EQ(cached().size(), c.cached ? 1u : 0u) << (c.status ? c.status : "none");
  }
  station_auth_cache().clear();
  ocpp_handle_authorize_status("Accepted", "AA11", true, "P1", "2030-01-01T00:00:00Z");
  EXPECT_EQ(cached(), std::vector<std::string>{"AA11 Accepted P1 2030-01-01T00:00:00Z"});
  set_cache(false);
  station_auth_cache().clear();
  EXPECT_EQ(ocpp_handle_authorize_status("Blocked", "AA11", true), 2);
  EXPECT_TRUE(cached().empty());
}

// One transactionId per charge, whichever list's answer comes first: the
// first binds it (step 2 and the gun's part), the same id again does
// nothing, any other is closed: kept as an extra id (step 6), left to the
// upload, and named beside the charge's own in one WARN line.
TEST_F(CallResultsTest, AChargeKeepsItsFirstIdAndClosesAnyOther) {
  const char* kOtherCharge =
      R"({"connectorId":1,"idTag":"AA11","meterStart":100,"timestamp":"2024-05-01T11:00:00.000Z"})";
  struct Case {
    AnswerList from;
    const char* sent;
    int32_t id;
    StartAnswer result;
  };
  const Case cases[] = {
      {AnswerList::Gun, kStart, 77, StartAnswer::Bound},
      {AnswerList::Station, kStart, 77, StartAnswer::Again},
      {AnswerList::Station, kStart, 78, StartAnswer::Extra},
      {AnswerList::Gun, kStart, 79, StartAnswer::Extra},
      {AnswerList::Station, kOtherCharge, 78, StartAnswer::Bound},
  };
  order_upload_start();
  const uint32_t since = log_ring_sequence();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    auto sent = frame(OCPP_CALL, id_for_gun('1'), "StartTransaction", c.sent);
    auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                        ("{\"transactionId\":" + std::to_string(c.id) + "}").c_str());
    EXPECT_EQ(take_start_transaction_answer(*sent, *answer, c.from), c.result);
  }
  std::vector<std::string> posted;
  for (const AnsweredOrderStep& s : steps()) {
    posted.push_back(std::to_string(static_cast<int>(s.step)) + " " + std::to_string(s.orderNum) + " " + s.startTime);
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"2 77 2024-05-01T10:00:00.000Z", "6 78 2024-05-01T10:00:00.000Z",
                                              "6 79 2024-05-01T10:00:00.000Z", "2 78 2024-05-01T11:00:00.000Z"}));
  EXPECT_EQ(rec_.started, (std::vector<std::string>{"1 AA11 2024-05-01T10:00:00.000Z 77  gun",
                                                    "1 AA11 2024-05-01T11:00:00.000Z 78  station"}));
  const std::vector<std::string> warned =
      ocpp_test::lines_with(ocpp_test::log_since(since), "closed with a StopTransaction of no energy");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(warned[0].find("gun 1: transactionId 78 for the charge idTag=*** started 2024-05-01T10:00:00.000Z, "
                           "which has transactionId 77 already"),
            std::string::npos)
      << warned[0];
  EXPECT_EQ(orders_left_to_upload(), 2u) << "the two extra ids";
  order_upload_start();
}

// A StartTransaction answer whose idTagInfo is not Accepted is an answer,
// whatever its transactionId: with a usable id (negative ones too) it
// binds the charge as any other and the gun applies the refusal; without
// one the charge has no transaction: its order is settled (step 7), the
// gun gets the refusal with transactionId 0, one WARN line names the
// charge, and a further answer changes nothing. The card's status is
// cached either way (ConcurrentTx never is). Accepted without a usable id
// stays a failed attempt.
TEST_F(CallResultsTest, ARefusalIsAnAnswerWhateverItsTransactionId) {
  struct Id {
    const char* text;
    bool usable;
  };
  const Id ids[] = {{"77", true}, {"-1", true}, {"-2147483648", true}, {"0", false}, {"2147483648", false}};
  for (const char* status : {"Invalid", "Blocked", "Expired", "ConcurrentTx", "Accepted"}) {
    for (const Id& id : ids) {
      for (AnswerList from : {AnswerList::Gun, AnswerList::Station}) {
        SCOPED_TRACE(std::string(status) + " " + id.text + " " + list_name(from));
        forget_charge_ids();
        station_auth_cache().clear();
        steps().clear();
        rec_.started.clear();
        const bool refused = std::string_view(status) != "Accepted";
        auto sent = frame(OCPP_CALL, id_for_gun('1'), "StartTransaction", kStart);
        const std::string payload =
            std::string(R"({"transactionId":)") + id.text + R"(,"idTagInfo":{"status":")" + status + "\"}}";
        auto answer = frame(OCPP_CALLRESULT, sent->messageID, nullptr, payload.c_str());
        EXPECT_EQ(start_answer_kind(answer->jsonPacket.get()),
                  id.usable ? StartAnswerKind::Transaction
                            : (refused ? StartAnswerKind::Refusal : StartAnswerKind::Unusable));
        const uint32_t since = log_ring_sequence();
        const StartAnswer taken = take_start_transaction_answer(*sent, *answer, from);
        const std::string start = "1 AA11 2024-05-01T10:00:00.000Z ";
        if (id.usable) {
          EXPECT_EQ(taken, StartAnswer::Bound);
          ASSERT_EQ(steps().size(), 1u);
          EXPECT_EQ(steps()[0].step, OrderStep::TransactionId);
          EXPECT_EQ(std::to_string(steps()[0].orderNum), id.text);
          EXPECT_EQ(rec_.started, std::vector<std::string>{start + id.text + " " + status + " " + list_name(from)});
        } else if (refused) {
          EXPECT_EQ(taken, StartAnswer::Refused);
          ASSERT_EQ(steps().size(), 1u);
          EXPECT_EQ(steps()[0].step, OrderStep::Refused);
          EXPECT_EQ(steps()[0].orderNum, 0);
          EXPECT_EQ(steps()[0].startTime, "2024-05-01T10:00:00.000Z");
          EXPECT_EQ(rec_.started, std::vector<std::string>{start + "0 " + status + " " + list_name(from)});
          const std::vector<std::string> warned =
              ocpp_test::lines_with(ocpp_test::log_since(since), "refused (" + std::string(status) + ")");
          ASSERT_EQ(warned.size(), 1u);
          EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
          EXPECT_NE(warned[0].find("of the charge idTag=*** started 2024-05-01T10:00:00.000Z refused"),
                    std::string::npos)
              << warned[0];
          EXPECT_TRUE(charge_refused(OrderKey{1, "AA11", "2024-05-01T10:00:00.000Z", 100, 0}));
          // Answered again (a resend): nothing more.
          EXPECT_EQ(take_start_transaction_answer(*sent, *answer, from), StartAnswer::Again);
          EXPECT_EQ(steps().size(), 1u);
          EXPECT_EQ(rec_.started.size(), 1u);
        } else {
          EXPECT_EQ(taken, StartAnswer::Unusable);
          EXPECT_TRUE(steps().empty());
          EXPECT_TRUE(rec_.started.empty());
        }
        const bool cachedStatus = (refused || id.usable) && std::string_view(status) != "ConcurrentTx";
        EXPECT_EQ(cached(), cachedStatus ? std::vector<std::string>{std::string("AA11 ") + status}
                                         : std::vector<std::string>{});
      }
    }
  }
}

// A charge refused without a transaction has none: an id the central
// system hands out for it later is closed as an extra one.
TEST_F(CallResultsTest, AnIdForAChargeRefusedWithoutATransactionIsClosed) {
  order_upload_start();
  auto sent = frame(OCPP_CALL, id_for_gun('1'), "StartTransaction", kStart);
  auto refusal = frame(OCPP_CALLRESULT, sent->messageID, nullptr,
                       R"({"transactionId":0,"idTagInfo":{"status":"Invalid"}})");
  ASSERT_EQ(take_start_transaction_answer(*sent, *refusal, AnswerList::Gun), StartAnswer::Refused);
  auto late = frame(OCPP_CALLRESULT, sent->messageID, nullptr, R"({"transactionId":91,"idTagInfo":{"status":"Accepted"}})");
  EXPECT_EQ(take_start_transaction_answer(*sent, *late, AnswerList::Station), StartAnswer::Extra);
  ASSERT_EQ(steps().size(), 2u);
  EXPECT_EQ(steps()[1].step, OrderStep::ExtraId);
  EXPECT_EQ(steps()[1].orderNum, 91);
  EXPECT_EQ(rec_.started.size(), 1u) << "the gun got the refusal only";
  EXPECT_EQ(orders_left_to_upload(), 1u) << "the extra id's stop";
  order_upload_start();
}
