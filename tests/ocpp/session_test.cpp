#include "ocpp/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wiring.h"
#include "charging/connector_status.h"
#include "charging/gun_cycle.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/trigger_message.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/wall_clock.h"
#include "ocpp/charge_ids.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/order_upload.h"
#include "ocpp/session_state.h"
#include "ocpp/station_work.h"
#include "ocpp/websocket_queue.h"
#include "ocpp_test_support.h"
#include "session_test_support.h"
#include "storage/auth_cache_store.h"
#include "storage/configuration.h"
#include "storage/transfer_store.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono;
using namespace session_test;
using ocpp_test::count_of;

namespace {

ResendClock::time_point g_now = ResendClock::time_point{} + hours(1000);
ResendClock::time_point fake_now() { return g_now; }

// What a test's central system answers to one sent text (nullopt: nothing).
using Answerer = std::function<std::optional<std::string>(const Sent&)>;

class SessionTest : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptStationTime keptTime_;
  testing_support::KeptTimeZone keptZone_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    ocpp_test::set_time_zone("UTC");
    host::set_sandbox_root(dir_.path());
    set_message_id_generator(&ids_);
    set_session_clock(fake_now);
    wire_modules();
    init_gun_states();
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    orders_.emplace();
    connect();
    ocpp_session_start();
  }

  void TearDown() override {
    clear_gun_requests();  // what the answers handed to the guns
    websocket_queues_clear();  // answers a test's last pass left unread
    orders_.reset();
    wire_modules();
    set_session_clock(nullptr);
    set_message_id_generator(nullptr);
  }

  // The connection lost for a second, then established again.
  void reconnect() {
    websocket_connection_ends(OCPP_DISCONNECTED);
    run_until([] { return false; }, seconds(1));
    ocpp_session_state = OCPP_CONNECTING;
    pass();
    connect();
  }

  // What the transport does when the WebSocket is established: the
  // connection's number.
  static uint64_t connect() {
    ocpp_session_state_seen = OCPP_CONNECTING;
    return websocket_connection_begins();
  }

  static void set_config(const std::function<void(OCPP_CONFIG_STRUCT&)>& change) {
    change_configuration_unsaved([&](ConfigRecords& c) {
      change(c.Ocpp_Client.DEFAULT_CONFIG);
    });
  }

  // The storage writer stores what the answers hand it.
  void use_store() { orders_->start_writer(); }

  static void receive(const std::string& text) { ASSERT_EQ(webSocketEnqueueRecv(text.data(), text.size()), 0); }

  // One pass, then `step` of virtual time. Sent texts are collected with the
  // virtual time of their pass.
  void pass(milliseconds step = milliseconds(100)) {
    ocpp_session_pass(0);
    orders_->settle();
    while (OcppText text = webSocketDequeueSend()) {
      sent_.push_back(parse_sent(*text));
      sent_at_.push_back(g_now);
    }
    g_now += step;
  }

  // Passes until pred holds (true) or `limit` of virtual time has gone by;
  // each new sent text is offered to the answerer first.
  bool run_until(const std::function<bool()>& pred, seconds limit, const Answerer& answer = nullptr,
                 milliseconds step = milliseconds(100)) {
    auto end = g_now + limit;
    while (g_now < end) {
      size_t before = sent_.size();
      pass(step);
      for (size_t i = before; answer && i < sent_.size(); ++i) {
        if (auto reply = answer(sent_[i])) receive(*reply);
      }
      if (pred()) return true;
    }
    return pred();
  }

  size_t count(const std::string& action) const {
    size_t n = 0;
    for (const auto& s : sent_) n += s.action == action ? 1 : 0;
    return n;
  }

  std::vector<std::string> actions() const {
    std::vector<std::string> list;
    for (const auto& s : sent_) list.push_back(s.code == 2 ? s.action : std::to_string(s.code));
    return list;
  }

  static bool running() { return ocpp_session_state == OCPP_RUNNING; }

  // A central system that accepts the log-in and answers the order upload.
  static std::optional<std::string> accept(const Sent& s) {
    if (s.action == "BootNotification")
      return call_result(s.id, R"({"status":"Accepted","currentTime":"2030-01-02T03:04:05.000Z","interval":10})");
    if (s.action == "StartTransaction")
      return call_result(s.id, R"({"transactionId":77,"idTagInfo":{"status":"Accepted"}})");
    if (s.action == "StopTransaction") return call_result(s.id, R"({"idTagInfo":{"status":"Accepted"}})");
    if (s.action == "FirmwareStatusNotification" || s.action == "DiagnosticsStatusNotification") {
      return call_result(s.id, "{}");
    }
    return std::nullopt;
  }

  testing_support::TempDir dir_;
  bool held_pending_ = false;  // the central system answers the log-in Pending
  ocpp_test::CountingIds ids_;
  std::optional<OrderFile> orders_;
  std::vector<Sent> sent_;
  std::vector<ResendClock::time_point> sent_at_;
};

// The logger's level, given back after the test.
class KeptLogLevel {
 public:
  KeptLogLevel() : kept_(log_level()) {}
  ~KeptLogLevel() { log_set_level(kept_); }
  KeptLogLevel(const KeptLogLevel&) = delete;
  KeptLogLevel& operator=(const KeptLogLevel&) = delete;

 private:
  int kept_;
};

double gap_seconds(ResendClock::time_point a, ResendClock::time_point b) {
  return duration<double>(b - a).count();
}

}  // namespace

TEST_F(SessionTest, AcceptedBootSetsTheClockThenReportsStatusAndHeartbeats) {
  testing_support::CapturedStderr capturedErr;
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 2; }, seconds(30), accept));
  std::string out = capturedErr.take();

  ASSERT_EQ(actions(), (std::vector<std::string>{"BootNotification", "StatusNotification",
                                                 "StatusNotification", "Heartbeat", "Heartbeat"}));
  const Sent& boot = sent_[0];
  EXPECT_EQ(boot.id.back(), '0');
  EXPECT_EQ(member(boot, "chargePointVendor"), "ACTSRU");
  EXPECT_EQ(member(boot, "iccid"), "");  // not a 4G station
  EXPECT_EQ(member(sent_[1], "connectorId"), "1");
  EXPECT_EQ(member(sent_[2], "connectorId"), "2");
  EXPECT_EQ(member(sent_[1], "status"), "Available");
  EXPECT_EQ(member(sent_[1], "timestamp").rfind("2030-01-02T03:04:", 0), 0u) << sent_[1].text;
  EXPECT_NEAR(gap_seconds(sent_at_[3], sent_at_[4]), 10.0, 0.15);

  EXPECT_NE(out.find("OCPP_Client.DEFAULT_CONFIG.HeartbeatInterval10"), std::string::npos);
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 10u);
  EXPECT_NE(testing_support::read_file(host::command_log_path()).find("hwclock --systohc"), std::string::npos);
  year_month_day today(floor<days>(host::station_now()));
  EXPECT_EQ(today.year(), std::chrono::year(2030));
}

TEST_F(SessionTest, UnansweredBootIsSentAgainAfterTheRetryIntervalWithANewId) {
  const std::pair<uint32_t, double> cases[] = {{30, 30.0}, {12, 12.0}, {0, 30.0}};
  for (auto [retry, expected] : cases) {
    set_config([&](OCPP_CONFIG_STRUCT& c) { c.TransactionMessageRetryInterval = retry; });
    sent_.clear();
    sent_at_.clear();
    host_resend_list()->clear();
    connect();
    testing_support::CapturedStderr capturedErr;
    ASSERT_TRUE(run_until([&] { return count("BootNotification") == 2; }, seconds(60))) << retry;
    const std::string err = capturedErr.take();
    EXPECT_EQ(err.find("Login successful"), std::string::npos) << err;
    EXPECT_NE(err.find("BootNotification unanswered: the next one now"), std::string::npos) << err;
    EXPECT_NE(sent_[0].id, sent_[1].id);
    EXPECT_NEAR(gap_seconds(sent_at_[0], sent_at_[1]), expected, 0.35) << retry;
    EXPECT_EQ(ocpp_session_state, OCPP_BOOTING);
  }
}

TEST_F(SessionTest, RefusedBootWaitsForTheAnswersIntervalBeforeTheNext) {
  struct Case {
    const char* answer;  // the payload, or "error" for a CALLERROR
    double expected;
    const char* why;     // as the log line gives it
  };
  const Case cases[] = {
      {R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":10})", 10.0, "status Pending"},
      {R"({"status":"Rejected","currentTime":"2030-01-02T03:04:05Z","interval":0})", 30.0, "status Rejected"},
      {R"({"status":"Rejected","currentTime":"2030-01-02T03:04:05Z"})", 30.0, "status Rejected"},
      {R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":90000})", 30.0, "status Pending"},
      {R"({"status":"Accepted","interval":10})", 30.0, "no currentTime"},
      {"error", 30.0, "no payload"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    sent_at_.clear();
    host_resend_list()->clear();
    connect();
    ResendClock::time_point answered{};
    auto refuse = [&](const Sent& s) -> std::optional<std::string> {
      if (s.action != "BootNotification" || count("BootNotification") > 1) return std::nullopt;
      answered = g_now;
      if (std::string(c.answer) == "error") return "[4,\"" + s.id + "\",\"InternalError\",\"\",{}]";
      return call_result(s.id, c.answer);
    };
    testing_support::CapturedStderr capturedErr;
    ASSERT_TRUE(run_until([&] { return count("BootNotification") == 2; }, seconds(60), refuse)) << c.answer;
    const std::string err = capturedErr.take();
    EXPECT_NEAR(gap_seconds(answered, sent_at_[1]), c.expected, 0.35) << c.answer;
    EXPECT_EQ(count("StatusNotification"), 0u);
    EXPECT_EQ(ocpp_session_state, OCPP_BOOTING);
    // The log says what happened, not a log-in.
    EXPECT_EQ(err.find("Login successful"), std::string::npos) << err;
    const std::string line = std::string("BootNotification not accepted (") + c.why + "): the next one in " +
                             std::to_string(static_cast<int>(c.expected)) + " s";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
}

// Refused with interval 10 for a minute: one log line per refusal, and
// between two BootNotifications the session thread sleeps up to the next
// one (at most kSessionIdleMs a wait), not every cycle. The virtual clock
// moves on by each wait; an answer ends the wait at once, as a received
// text does.
TEST_F(SessionTest, RefusedBootIsOneLineAndTheSessionSleepsUntilTheNext) {
  KeptLogLevel keptLevel;
  log_set_level(LOG_INFO);
  testing_support::CapturedStdout capturedOut;
  testing_support::CapturedStderr capturedErr;
  const ResendClock::time_point end = g_now + minutes(1);
  auto refuse = [](const Sent& s) -> std::optional<std::string> {
    if (s.action != "BootNotification") return std::nullopt;
    return call_result(s.id, R"({"status":"Rejected","currentTime":"2030-01-02T03:04:05Z","interval":10})");
  };
  int wakeups = 0;
  bool answerWaits = false;
  uint32_t longest = 0;
  while (g_now < end) {
    const uint32_t wait = answerWaits ? 0 : session_wait_ms();
    longest = std::max(longest, wait);
    g_now += milliseconds(wait);
    const size_t before = sent_.size();
    pass(milliseconds(0));
    ++wakeups;
    answerWaits = false;
    for (size_t i = before; i < sent_.size(); ++i) {
      if (std::optional<std::string> answer = refuse(sent_[i])) {
        receive(*answer);
        answerWaits = true;
      }
    }
  }
  const std::string out = capturedOut.take();
  const std::string err = capturedErr.take();
  const size_t boots = count("BootNotification");
  EXPECT_GE(boots, 6u);
  EXPECT_LE(boots, 7u);
  EXPECT_EQ(actions(), std::vector<std::string>(boots, "BootNotification"));
  EXPECT_EQ(out, "") << "nothing printed outside the log";
  EXPECT_EQ(count_of(err, "\n"), count_of(err, "BootNotification not accepted (status Rejected): the next one in 10 s"))
      << err;
  EXPECT_LE(count_of(err, "\n"), boots) << err;
  // About one wake-up a second, as while disconnected (the 100 ms cycle
  // would make 600), and each BootNotification when it is due.
  EXPECT_LE(wakeups, 60 + 3 * static_cast<int>(boots)) << wakeups;
  EXPECT_LE(longest, kSessionIdleMs);
  for (size_t i = 1; i < sent_at_.size(); ++i) EXPECT_NEAR(gap_seconds(sent_at_[i - 1], sent_at_[i]), 10.0, 0.01);
  EXPECT_EQ(ocpp_session_state, OCPP_BOOTING);

  // The wait ends when the next BootNotification is due.
  ASSERT_TRUE(run_until([&] { return count("BootNotification") == boots + 1; }, seconds(15), refuse));
  pass(milliseconds(0));  // takes the refusal
  g_now += milliseconds(9600);
  EXPECT_EQ(session_wait_ms(), 401u);
}

// Before the central system answers the log-in, and after it refused it,
// the station serves no CALL: it answers a CALLERROR "SecurityError". Once
// the log-in is pending or accepted, CALLs are served also while the
// station still uploads its orders. Each is logged as answered outside the
// running session.
TEST_F(SessionTest, CallsAreAnsweredOnceTheLogInIsPendingOrAccepted) {
  const auto answer_to = [&](const std::string& id) {
    std::vector<std::string> texts;
    for (const Sent& s : sent_) {
      if (s.id == id) texts.push_back(s.text);
    }
    return texts;
  };
  ASSERT_TRUE(run_until([&] { return count("BootNotification") == 1; }, seconds(1)));
  uint32_t since = log_ring_sequence();
  receive(R"([2,"c1","ClearCache",{}])");
  run_until([] { return false; }, seconds(2));
  EXPECT_EQ(answer_to("c1"), std::vector<std::string>{R"([4,"c1","SecurityError","",{}])"})
      << "before the log-in is answered";
  EXPECT_NE(ocpp_test::log_since(since).find(
                "ClearCache c1 answered SecurityError in session state 2 (log-in): the log-in is not accepted"),
            std::string::npos);

  struct Case {
    const char* status;
    const char* answer;
  };
  for (const Case c : {Case{"Rejected", R"([4,"c2","SecurityError","",{}])"},
                       Case{"Pending", R"([3,"c2",{"status":"Accepted"}])"}}) {
    sent_.clear();
    host_resend_list()->clear();
    connect();
    auto central = [&](const Sent& s) -> std::optional<std::string> {
      if (s.action != "BootNotification") return std::nullopt;
      return call_result(s.id, std::string(R"({"status":")") + c.status +
                                   R"(","currentTime":"2030-01-02T03:04:05Z","interval":60})");
    };
    ASSERT_TRUE(run_until([&] { return count("BootNotification") == 1; }, seconds(2), central)) << c.status;
    run_until([] { return false; }, seconds(1), central);
    receive(R"([2,"c2","ClearCache",{}])");
    run_until([] { return false; }, seconds(2), central);
    EXPECT_EQ(answer_to("c2"), std::vector<std::string>{c.answer}) << c.status;
    EXPECT_EQ(ocpp_session_state, OCPP_BOOTING) << c.status;
  }

  // Accepted, with an order whose StartTransaction is not answered yet.
  sent_.clear();
  host_resend_list()->clear();
  OrderFile::add_unstarted(1, "AA11", "2024-05-01T10:00:00.000Z", 100);
  use_store();
  connect();
  auto bootOnly = [](const Sent& s) -> std::optional<std::string> {
    return s.action == "BootNotification" ? accept(s) : std::nullopt;
  };
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 1; }, seconds(5), bootOnly));
  since = log_ring_sequence();
  receive(R"([2,"c3","ClearCache",{}])");
  ASSERT_TRUE(run_until([&] { return !answer_to("c3").empty(); }, seconds(2), bootOnly))
      << "answered during the order upload";
  EXPECT_EQ(answer_to("c3"), std::vector<std::string>{R"([3,"c3",{"status":"Accepted"}])"});
  EXPECT_NE(ocpp_test::log_since(since).find(
                "ClearCache c3 answered in session state 3 (upload of the orders' starts)"),
            std::string::npos);
  EXPECT_EQ(ocpp_session_state, OCPP_UPLOAD_STARTS);
}

// Each received text is read once: a CALL that cannot be handled is
// answered with the CALLERROR that names what is wrong, the rest is logged
// and dropped, and nothing is logged twice.
TEST_F(SessionTest, MalformedTextsAreAnsweredByWhatIsWrongOrDropped) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1));
  struct Case {
    const char* text;
    const char* answer;  // nullptr: none
    const char* log;
  };
  const Case cases[] = {
      {R"([2,"m1","GetLog",{}])", R"([4,"m1","NotImplemented","",{}])", "Received payload: code=2"},
      {R"([2,"m2","NoSuchAction",{}])", R"([4,"m2","NotImplemented","",{}])", "Received payload: code=2"},
      {R"([2,"m3",7,{}])", R"([4,"m3","FormationViolation","",{}])",
       "CALL m3 answered FormationViolation: CALL action is not a string"},
      {R"([2,"m4","ClearCache"])", R"([4,"m4","FormationViolation","",{}])", "CALL without payload"},
      {R"([2,"m5","ClearCache",[]])", R"([4,"m5","FormationViolation","",{}])",
       "CALL payload is not an object"},
      {R"([2,"m6","ClearCache",{},"x"])", R"([4,"m6","FormationViolation","",{}])",
       "CALL with elements after its payload"},
      {R"([2,"m7"])", R"([4,"m7","ProtocolError","",{}])", "CALL m7 answered ProtocolError"},
      {R"(["2","m8","ClearCache",{}])", nullptr, "Received message m8 dropped: unknown message type"},
      {R"([9,"m9",{}])", nullptr, "Received message m9 dropped: unknown message type"},
      {R"([2,9,"ClearCache",{}])", nullptr, "Received text dropped: messageID is not a string"},
      {"[2,\"m10\",", R"([4,"m10","FormationViolation","",{}])",
       "CALL m10 answered FormationViolation: Failed to parse JSON"},
      {R"([2,"m12","SetChargingProfile",{"limit":NaN}])", R"([4,"m12","FormationViolation","",{}])",
       "CALL m12 answered FormationViolation: Failed to parse JSON"},
      {"[2,", nullptr, "Received text dropped: Failed to parse JSON"},
      {R"([3,"m11"])", nullptr, "Received message m11 dropped: CALLRESULT is not [3, id, payload object]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sent_.clear();
    const uint32_t since = log_ring_sequence();
    receive(c.text);
    pass();
    std::vector<std::string> expected;
    if (c.answer != nullptr) expected.push_back(c.answer);
    std::vector<std::string> texts;
    for (const Sent& s : sent_) texts.push_back(s.text);
    EXPECT_EQ(texts, expected);
    const std::string log = ocpp_test::log_since(since);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to parse JSON", log.find("Failed to parse JSON") + 1), std::string::npos)
        << "logged once: " << log;
  }
}

TEST_F(SessionTest, RunningSessionRoutesByKindAndMessageIdDigit) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1));
  sent_.clear();

  uint32_t since = log_ring_sequence();
  receive(R"([2,"c1","GetLog",{}])");
  pass();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].text, R"([4,"c1","NotImplemented","",{}])");

  receive(R"([3,"00000000-0000-0000-0000-000000000000",{}])");
  pass();
  EXPECT_NE(ocpp_test::log_since(since).find(
                "[remove] Duplicate messageID not found in list: 00000000-0000-0000-0000-000000000000"),
            std::string::npos);

  // An answer ending in a gun digit reaches that gun only when the gun's
  // list holds its CALL; the station's lists have none of the others.
  auto waiting = std::make_unique<ocpp_frame>();
  waiting->messageCode = OCPP_CALL;
  waiting->messageID = "00000000-0000-0000-0000-000000000002";
  waiting->action = "StartTransaction";
  gun_channel(2)->resend_list.append(make_resend_node(std::move(waiting), 30, 3));
  since = log_ring_sequence();
  receive(R"([3,"00000000-0000-0000-0000-000000000002",{"status":"Accepted"}])");
  receive(R"([3,"00000000-0000-0000-0000-000000000001",{}])");
  receive(R"([3,"00000000-0000-0000-0000-000000000009",{}])");
  pass();
  pass();
  pass();
  OcppFramePtr routed = gun_channel(2)->recv_queue.pop();
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->messageID, "00000000-0000-0000-0000-000000000002");
  EXPECT_TRUE(gun_channel(1)->recv_queue.is_empty());
  EXPECT_TRUE(gun_channel(2)->recv_queue.is_empty());
  EXPECT_NE(ocpp_test::log_since(since).find(
                "Answer 00000000-0000-0000-0000-000000000001 dropped: no CALL waits for it"),
            std::string::npos);
  gun_channel(2)->resend_list.clear();

  // An answer ending in 0 reaches the host list and its CALL's handler.
  ASSERT_EQ(add_ocpp_resend_msg(generateOCPPAuthorizeMessage(0, "04A1"), kHostAuthorizeRetrySeconds, 1), 0);
  pass();
  ASSERT_EQ(count("Authorize"), 1u);
  since = log_ring_sequence();
  receive(call_result(sent_.back().id, R"({"idTagInfo":{"status":"Accepted"}})"));
  pass();
  std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("[remove] Found duplicate messageID, removing node: " + sent_.back().id), std::string::npos);
  EXPECT_NE(log.find("sendAuthorizeReply end"), std::string::npos);
  EXPECT_EQ(host_resend_list()->size(), 0u);
}

TEST_F(SessionTest, GunTextsAreForwardedOnePerGunPerPass) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1));
  sent_.clear();
  for (int i = 0; i < 2; ++i) {
    gun_channel(1)->send_queue.push(
        GunText{std::make_unique<std::string>("[2,\"g1-" + std::to_string(i) + "\",\"MeterValues\",{}]")});
    gun_channel(2)->send_queue.push(
        GunText{std::make_unique<std::string>("[2,\"g2-" + std::to_string(i) + "\",\"MeterValues\",{}]")});
  }
  pass();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].id, "g1-0");
  EXPECT_EQ(sent_[1].id, "g2-0");
  pass();
  EXPECT_EQ(sent_.size(), 4u);
}

// While the send queue is full of the station's own texts, a received CALL
// waits (its answer would not fit) and no gun text is forwarded; the first
// text written makes room, which the answer takes first.
TEST_F(SessionTest, ACallWaitsUntilItsAnswerHasRoom) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1));
  sent_.clear();
  for (uint32_t i = 0; i < kOcppSendQueueSlots; ++i) {
    ASSERT_EQ(sendOcppMessage("[2,\"own-" + std::to_string(i) + "\",\"Heartbeat\",{}]"), OCPP_SEND_QUEUED);
  }
  EXPECT_EQ(sendOcppMessage("[2,\"one-more\",\"Heartbeat\",{}]"), OCPP_SEND_REFUSED);
  gun_channel(1)->send_queue.push(GunText{std::make_unique<std::string>(R"([2,"g1","MeterValues",{}])")});
  receive(R"([2,"p1","DataTransfer",{"vendorId":"price","data":"1"}])");
  EXPECT_GT(session_wait_ms(), 0u) << "no busy loop while the send queue is full";
  ocpp_session_pass(0);
  ocpp_session_pass(0);
  EXPECT_EQ(webSocketReceiveWaiting(), 1u) << "the CALL waits";
  EXPECT_FALSE(gun_channel(1)->send_queue.is_empty());

  OcppText first = webSocketDequeueSend();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(parse_sent(*first).id, "own-0");
  ocpp_session_pass(0);
  EXPECT_EQ(webSocketReceiveWaiting(), 0u);
  EXPECT_FALSE(gun_channel(1)->send_queue.is_empty()) << "the answer took the room";
  pass();  // collects what is queued
  ASSERT_EQ(sent_.size(), kOcppSendQueueSlots);
  EXPECT_EQ(sent_.back().id, "p1");
  pass();
  EXPECT_EQ(sent_.back().id, "g1");
}

TEST_F(SessionTest, HeartbeatIntervalZeroFallsBackInsteadOfFlooding) {
  auto zero = [](const Sent& s) -> std::optional<std::string> {
    if (s.action == "BootNotification")
      return call_result(s.id, R"({"status":"Accepted","currentTime":"2030-01-02T03:04:05.000Z","interval":0})");
    return std::nullopt;
  };
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 1; }, seconds(10), zero));
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 0u);  // kept as the central system gave it
  run_until([&] { return count("Heartbeat") == 2; }, seconds(kHeartbeatFallbackSeconds - 1), nullptr,
            milliseconds(500));
  EXPECT_EQ(count("Heartbeat"), 1u);
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 2; }, seconds(2), nullptr, milliseconds(500)));
}

TEST_F(SessionTest, TheLogInSendsEachStoredStartThenEachStopOnceBeforeStatus) {
  OrderFile::add_unstarted(1, "AA11", "2024-05-01T10:00:00.000Z", 100);
  OrderFile::add_finished(2, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, 7);
  OrderFile::add_unstarted(1, "CC33", "2024-05-01T11:00:00.000Z", 300);
  use_store();
  int nextTransaction = 77;
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "StartTransaction")
      return call_result(s.id, R"({"transactionId":)" + std::to_string(nextTransaction++) +
                                   R"(,"idTagInfo":{"status":"Accepted"}})");
    return accept(s);
  };
  const uint32_t since = log_ring_sequence();
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 1; }, seconds(30), central));

  EXPECT_EQ(actions(), (std::vector<std::string>{"BootNotification", "StartTransaction", "StartTransaction",
                                                 "StopTransaction", "StatusNotification", "StatusNotification",
                                                 "Heartbeat"}));
  EXPECT_EQ(sent_[1].payload,
            R"({"connectorId":1,"idTag":"AA11","meterStart":100,"timestamp":"2024-05-01T10:00:00.000Z"})");
  EXPECT_EQ(sent_[1].id.back(), '1');
  EXPECT_EQ(member(sent_[2], "idTag"), "CC33");
  EXPECT_EQ(sent_[2].id.back(), '1');
  EXPECT_EQ(member(sent_[3], "transactionId"), "42");
  EXPECT_EQ(sent_[3].id.back(), '2');
  EXPECT_EQ(member(sent_[3], "reason"), "Remote");
  EXPECT_EQ(member(sent_[3], "timestamp"), "2024-05-01T09:00:00.000Z");
  const std::vector<OrderRow> rows = OrderFile::rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].orderNum, 77u);
  EXPECT_TRUE(rows[1].settled);
  EXPECT_EQ(rows[2].orderNum, 78u);
  const std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(log.find("[Missing order number] Gun: 1 | Meter Start: 100 | ID Tag: *** | Start Time: "
                     "2024-05-01T10:00:00.000Z"),
            std::string::npos);
  EXPECT_NE(log.find("[Unsettled order] Gun: 2 | Order Number: 42 | Card ID: *** | Meter End Value: 250 | "
                     "End Time: 2024-05-01T09:00:00.000Z | Stop Reason: 7"),
            std::string::npos);
  EXPECT_NE(log.find("every order left to the upload is reported"), std::string::npos);
}

// An answer's step is handed to the writer and the upload goes on from
// what it holds in memory: the answered order is never sent again. The
// next log-in reads Orders.db only once the steps posted before are
// written, kOrderStepsWaitSeconds at most (logged); even a step never
// written does not start its charge again.
TEST_F(SessionTest, AnAnsweredOrderIsNotSentAgainWhateverTheWriterDoes) {
  for (bool writerComes : {true, false}) {
    SCOPED_TRACE(writerComes);
    sent_.clear();
    orders_.emplace();  // no writer
    const std::string startTime = writerComes ? "2024-05-01T10:00:00.000Z" : "2024-05-01T11:00:00.000Z";
    reconnect();
    OrderFile::add_unstarted(1, "AA11", startTime, 100);
    ASSERT_TRUE(run_until([&] { return OrderFile::unwritten() != 0; }, seconds(10), accept));
    ASSERT_TRUE(run_until(running, seconds(10), accept));
    EXPECT_EQ(count("StartTransaction"), 1u);

    reconnect();
    const uint32_t since = log_ring_sequence();
    ASSERT_TRUE(run_until([] { return ocpp_session_state == OCPP_UPLOAD_STARTS; }, seconds(10), accept));
    const auto acceptedAt = g_now;
    if (writerComes) {
      run_until([] { return false; }, seconds(3), accept);
      EXPECT_EQ(ocpp_session_state.load(), OCPP_UPLOAD_STARTS) << "the read waits for the step";
      use_store();
    }
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    const std::string log = ocpp_test::log_since(since);
    if (!writerComes) {
      EXPECT_GE(g_now - acceptedAt, seconds(kOrderStepsWaitSeconds));
      EXPECT_NE(log.find("order steps not yet in Orders.db after 10 s: the upload goes on"), std::string::npos);
    }
    run_until([] { return false; }, seconds(60), accept);
    EXPECT_EQ(count("StartTransaction"), 1u);
    EXPECT_EQ(count("StopTransaction"), 0u);
    const std::vector<OrderRow> rows = station_order_store().all_rows();  // as written so far
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().startTime, startTime);
    EXPECT_EQ(rows.back().orderNum, writerComes ? 77u : 0u);
  }
}

// A stop answered is never sent again, also when the next log-in's read
// finds its order unsettled because the writer has not written the step:
// the station keeps the stops answered since its start.
TEST_F(SessionTest, AnAnsweredStopIsNotSentAgainWhenItsStepIsNotWrittenYet) {
  orders_.emplace();  // no writer
  OrderFile::add_finished(1, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, 7);
  reconnect();
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  ASSERT_EQ(count("StopTransaction"), 1u);
  ASSERT_NE(OrderFile::unwritten(), 0u) << "the settling step waits for the writer";
  reconnect();
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  run_until([] { return false; }, seconds(60), accept, seconds(1));
  EXPECT_EQ(count("StopTransaction"), 1u) << "answered once, sent once";
  use_store();
  EXPECT_TRUE(OrderFile::rows()[0].settled);
}

// The upload's order and times over several stored charges, one of which
// the central system refuses for ever: the log-in sends each once, oldest
// first, every start before the stops; the refused one comes again after
// the retry interval, and once its attempts are spent after twice the last
// wait, up to an hour, while the others go on and the session runs.
TEST_F(SessionTest, ARefusedChargeHoldsBackNoOtherAndComesBackAtItsOwnTimes) {
  set_config([](OCPP_CONFIG_STRUCT& c) {
    c.TransactionMessageAttempts = 2;
    c.TransactionMessageRetryInterval = 10;
    c.HeartbeatInterval = 86400;
  });
  OrderFile::add_stopped(1, "REFUSED", "2024-05-01T08:00:00.000Z", "2024-05-01T08:30:00.000Z");
  OrderFile::add_stopped(2, "SECOND", "2024-05-01T09:00:00.000Z", "2024-05-01T09:30:00.000Z");
  OrderFile::add_finished(1, 42, "THIRD", "2024-05-01T10:30:00.000Z", 250, 7);
  use_store();
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "BootNotification")
      return call_result(s.id, R"({"status":"Accepted","currentTime":"2030-01-02T03:04:05.000Z","interval":86400})");
    if (s.action == "StartTransaction" && member(s, "idTag") == "REFUSED")
      return "[4,\"" + s.id + "\",\"InternalError\",\"\",{}]";
    if (s.action == "StartTransaction")
      return call_result(s.id, R"({"transactionId":501,"idTagInfo":{"status":"Accepted"}})");
    return accept(s);
  };
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 9; }, seconds(2000), central,
                        milliseconds(250)));
  struct Expected {
    double from, to;  // seconds after the first StartTransaction
    const char* action;
    const char* what;  // idTag, or the transactionId of a stop
  };
  const Expected expected[] = {
      {0, 0, "StartTransaction", "REFUSED"},      {0, 1, "StartTransaction", "SECOND"},
      {1, 3, "StopTransaction", "501"},           {1, 3, "StopTransaction", "42"},
      {2, 5, "StatusNotification", ""},           {2, 5, "StatusNotification", ""},
      {2, 5, "Heartbeat", ""},                    {10, 11, "StartTransaction", "REFUSED"},
      {30, 31, "StartTransaction", "REFUSED"},    {70, 71, "StartTransaction", "REFUSED"},
      {150, 151, "StartTransaction", "REFUSED"},  {310, 311, "StartTransaction", "REFUSED"},
      {630, 631, "StartTransaction", "REFUSED"},  {1270, 1271, "StartTransaction", "REFUSED"},
  };
  ASSERT_GE(sent_.size(), std::size(expected) + 1);
  const ResendClock::time_point first = sent_at_[1];
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const Sent& s = sent_[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.action, e.action);
    if (s.action == "StartTransaction") {
      EXPECT_EQ(member(s, "idTag"), e.what);
    } else if (s.action == "StopTransaction") {
      EXPECT_EQ(member(s, "transactionId"), e.what);
    }
    EXPECT_GE(gap_seconds(first, sent_at_[i + 1]), e.from);
    EXPECT_LE(gap_seconds(first, sent_at_[i + 1]), e.to);
  }
  EXPECT_EQ(count("StopTransaction"), 2u) << "the refused charge's stop waits for its start";
  const std::vector<OrderRow> rows = OrderFile::rows();
  EXPECT_EQ(rows[0].orderNum, 0u);
  EXPECT_TRUE(rows[1].settled);
  EXPECT_TRUE(rows[2].settled);
}

// A charge that begins while the station logs in cannot go on its gun's
// list: its gun leaves it to the upload, which sends it at once, in the
// log-in's round or right after it.
TEST_F(SessionTest, AChargeBegunDuringTheLogInIsReportedAtOnce) {
  for (uint32_t appearsIn : {OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS, OCPP_REPORTING_STATUS}) {
    SCOPED_TRACE(appearsIn);
    sent_.clear();
    sent_at_.clear();
    const std::string startTime = "2024-05-01T1" + std::to_string(appearsIn) + ":00:00.000Z";
    connect();
    use_store();
    OrderFile::add_finished(2, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, 7);
    ASSERT_TRUE(run_until([&] { return ocpp_session_state == appearsIn; }, seconds(30), accept));
    OrderFile::add_unstarted(1, "AA11", startTime, 100);
    OrderRecord open;
    open.gunNum = 1;
    set_order_text(open.cardId, "AA11");
    set_order_text(open.startTime, startTime);
    open.meterStartValue = 100;
    leave_order_to_upload(open, false);
    const auto leftAt = g_now;
    ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 1; }, seconds(30), accept));
    EXPECT_LE(gap_seconds(leftAt, sent_at_.back()), 3.0);
    ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 1; }, seconds(30), accept));
    const std::vector<OrderRow> rows = OrderFile::rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().startTime, startTime);
    EXPECT_EQ(rows.back().orderNum, 77u);
    EXPECT_EQ(orders_left_to_upload(), 0u);
  }
}

TEST_F(SessionTest, TheRunningTransactionOfAChargingGunIsNotReported) {
  // As gun 1's thread publishes its record.
  gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Charging);
  gun_state(1)->transactionId = 42;
  publish_gun_state(1);
  OrderFile::add_finished(1, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, 7);
  use_store();
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(30), accept));
  EXPECT_EQ(count("StopTransaction"), 0u);
  EXPECT_EQ(member(sent_[1], "status"), "Charging");
}

TEST_F(SessionTest, OrdersStoppedByARebootResumeOncePerRun) {
  set_config([](OCPP_CONFIG_STRUCT& c) { c.ResumeAfterPowerLoss = 1; });
  OrderFile::add_finished(2, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, static_cast<int>(StopReason::Reboot));
  use_store();
  std::vector<std::pair<int, std::string>> resumed;
  SessionSeams n = session_seams();
  n.request_resume_after_power_loss = [&](int gun, const char* idTag) {
    resumed.emplace_back(gun, idTag);
    return 0;
  };
  wire_session(n);
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], (std::pair<int, std::string>{2, "actsru"}));

  connect();
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  EXPECT_EQ(resumed.size(), 1u);
}

// The gun's own messages queued before the status report are stale: the
// report drops them. Its answers to the central system's CALLs still go.
TEST_F(SessionTest, StatusReportDiscardsWhatTheGunsQueuedBeforeIt) {
  for (int i = 0; i < 3; ++i) {
    gun_channel(1)->send_queue.push(GunText{std::make_unique<std::string>("[2,\"old\",\"MeterValues\",{}]")});
  }
  ASSERT_TRUE(queue_gun_text(1, R"([3,"answer",{"status":"Accepted"}])", "test", OcppSendKind::Answer,
                             ocpp_connection_number()));
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 1; }, seconds(30), accept));
  size_t answers = 0;
  for (const Sent& s : sent_) {
    EXPECT_NE(s.id, "old");
    answers += s.id == "answer" ? 1 : 0;
  }
  EXPECT_EQ(answers, 1u);
  EXPECT_EQ(count("StatusNotification"), 2u);
}

// A CALL handed to a gun is answered once, by the gun, whatever state the
// session is in when it takes the CALL and when the gun answers: the gun's
// answer is forwarded at once, and the status report does not drop it.
// The gun's own messages still wait for the running session.
TEST_F(SessionTest, AGunsAnswerGoesOnceInEveryStateOfTheConnection) {
  enum class Hold { Pending, Starts, Stops, Running };
  struct Case {
    const char* what;
    Hold taken;             // the session state that takes the CALL
    uint32_t answeredIn;    // the state when the gun answers
  };
  const Case cases[] = {
      {"log-in pending", Hold::Pending, OCPP_BOOTING},
      {"upload of starts", Hold::Starts, OCPP_UPLOAD_STARTS},
      {"upload of stops", Hold::Stops, OCPP_UPLOAD_STOPS},
      {"upload of stops, answered in the pause before the status report", Hold::Stops, OCPP_REPORTING_STATUS},
      {"upload of starts, answered once the session runs", Hold::Starts, OCPP_RUNNING},
      {"running", Hold::Running, OCPP_RUNNING},
  };
  struct Request {
    int gun;
    std::string text;
    std::string answer;
  };
  const Request requests[] = {
      {1, R"([2,"q1","ChangeAvailability",{"connectorId":1,"type":"Operative"}])",
       R"([3,"q1",{"status":"Accepted"}])"},
      {2, R"([2,"q2","ReserveNow",{"connectorId":2,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"T1",)"
          R"("reservationId":5}])",
       R"([3,"q2",{"status":"Accepted"}])"},
  };
  use_store();
  bool uploads = false;  // the central system answers the order upload
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "BootNotification" && held_pending_) {
      return call_result(s.id, R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":60})");
    }
    if (s.action == "BootNotification" || uploads) return accept(s);
    return std::nullopt;
  };
  // The central system answers the upload from now on, the message held
  // first.
  const auto release = [&] {
    if (uploads) return;
    uploads = true;
    for (const Sent& s : sent_) {
      if (s.action == "StartTransaction" || s.action == "StopTransaction") receive(*accept(s));
    }
  };
  int order = 0;
  for (const Case& c : cases) {
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(c.what) + ": " + r.text);
      // A fresh connection and idle guns.
      ocpp_session_state = OCPP_DISCONNECTED;
      run_until([] { return false; }, seconds(1));
      init_gun_states();
      sent_.clear();
      host_resend_list()->clear();
      uploads = false;
      held_pending_ = c.taken == Hold::Pending;
      // Each case's order is its own (card, times, number).
      ++order;
      const std::string card = "AA" + std::to_string(order);
      const std::string when = "2024-05-01T10:" + std::to_string(10 + order) + ":00.000Z";
      if (c.taken == Hold::Starts) OrderFile::add_unstarted(1, card, when, 100);
      if (c.taken == Hold::Stops) OrderFile::add_finished(1, 500 + order, card, when, 200, 1);
      if (c.taken == Hold::Running) uploads = true;
      connect();
      const std::map<Hold, std::function<bool()>> held = {
          {Hold::Pending, [&] { return count("BootNotification") == 1 && host_resend_list()->size() == 0; }},
          {Hold::Starts, [&] { return count("StartTransaction") == 1; }},
          {Hold::Stops, [&] { return count("StopTransaction") == 1; }},
          {Hold::Running, [&] { return running() && count("Heartbeat") == 1; }},
      };
      ASSERT_TRUE(run_until(held.at(c.taken), seconds(10), central));
      const uint32_t takenIn = ocpp_session_state;
      receive(r.text);
      pass();
      ASSERT_EQ(gun_channel(r.gun)->recv_queue.size(), 1u) << "handed to the gun";
      // A message of the gun's own waits for the running session.
      ASSERT_TRUE(queue_gun_text(r.gun, R"([2,"own",")" + std::string("MeterValues") + R"(",{}])", "test"));

      if (c.answeredIn != takenIn) {
        release();
        ASSERT_TRUE(run_until([&] { return ocpp_session_state == c.answeredIn; }, seconds(10), central));
      }
      handle_single_gun_recv_message(r.gun);
      const auto answers = [&] {
        std::vector<std::string> texts;
        for (const Sent& s : sent_) {
          if (s.id == "q1" || s.id == "q2") texts.push_back(s.text);
        }
        return texts;
      };
      // Running, the gun's texts go in order, one a pass (the status
      // report's first); before that its answer goes at once.
      const int passes = c.answeredIn == OCPP_RUNNING ? 3 : 1;
      for (int i = 0; i < passes && answers().empty(); ++i) pass();
      EXPECT_EQ(answers(), std::vector<std::string>{r.answer}) << "sent in state " << c.answeredIn;
      EXPECT_EQ(ocpp_session_state, c.answeredIn);

      // On to the running session (after a Pending log-in, with the next
      // BootNotification), and a while in it: still once.
      release();
      held_pending_ = false;
      ASSERT_TRUE(run_until(running, seconds(90), central));
      run_until([] { return false; }, seconds(2), central);
      EXPECT_EQ(answers(), std::vector<std::string>{r.answer});
      // The gun's own message went only if the session ran when the gun
      // queued it; the status report dropped it otherwise.
      const bool ownSent = std::any_of(sent_.begin(), sent_.end(), [](const Sent& s) { return s.id == "own"; });
      EXPECT_EQ(ownSent, c.taken == Hold::Running);
      EXPECT_TRUE(gun_channel(r.gun)->send_queue.is_empty());
    }
  }
}

TEST_F(SessionTest, AcceptedBootReportsAnInstalledUpgradeAtOnce) {
  ASSERT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  testing_support::CapturedStderr capturedErr;
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(30), accept));
  std::string err = capturedErr.take();
  ASSERT_EQ(actions()[1], "FirmwareStatusNotification");
  EXPECT_EQ(sent_[1].payload, R"({"status":"Installed"})");
  EXPECT_NE(err.find("Login successful: 3"), std::string::npos);
}

// An image staged while the station runs (an SD card, a web upload) is not
// running after a reconnect: only the first log-in of a start reports it.
TEST_F(SessionTest, OnlyTheFirstLogInOfAStartReportsAnInstalledUpgrade) {
  ASSERT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(30), accept));
  EXPECT_EQ(count("FirmwareStatusNotification"), 1u);
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));
  // A marker staged meanwhile is there again.
  ASSERT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  ocpp_session_state = OCPP_DISCONNECTED;
  run_until([] { return false; }, seconds(1));
  sent_.clear();
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  connect();
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(30), accept));
  EXPECT_EQ(count("BootNotification"), 1u);
  EXPECT_EQ(count("FirmwareStatusNotification"), 0u);
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog)) << "dropped at the first log-in only";
}

// The transfers' statuses of one kind, as sent: "<action> <status>".
std::vector<std::string> transfer_statuses(const std::vector<Sent>& sent) {
  std::vector<std::string> statuses;
  for (const Sent& s : sent) {
    if (s.action == "FirmwareStatusNotification" || s.action == "DiagnosticsStatusNotification") {
      statuses.push_back(s.action + " " + member(s, "status"));
    }
  }
  return statuses;
}

// A transfer's status raised while the station is offline, or while it
// logs in (before the BootNotification is answered, or while the central
// system keeps the log-in pending), is kept, the latest of each kind, and
// goes once after the accepted BootNotification.
TEST_F(SessionTest, TransferStatusesRaisedOfflineGoAfterTheNextAcceptedLogIn) {
  enum class When { Offline, BootUnanswered, Pending };
  const std::pair<When, const char*> cases[] = {
      {When::Offline, "offline"}, {When::BootUnanswered, "boot unanswered"}, {When::Pending, "log-in pending"}};
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  for (auto [when, what] : cases) {
    SCOPED_TRACE(what);
    websocket_connection_ends(OCPP_DISCONNECTED);
    run_until([] { return false; }, seconds(1));
    sent_.clear();
    const auto raise = [] {
      report_transfer_status(generateFirmwareStatusNotification(0, FirmwareStatus::Downloading));
      report_transfer_status(generateDiagnosticsStatusNotification(0, DiagnosticsStatus::Uploading));
      report_transfer_status(generateFirmwareStatusNotification(0, FirmwareStatus::Downloaded));
      report_transfer_status(generateDiagnosticsStatusNotification(0, DiagnosticsStatus::Uploaded));
    };
    if (when == When::Offline) raise();
    connect();
    bool pendingOnce = when == When::Pending;
    size_t acceptedAt = 0;  // texts sent before the accepting answer
    auto central = [&](const Sent& s) -> std::optional<std::string> {
      if (s.action != "BootNotification") return accept(s);
      if (std::exchange(pendingOnce, false)) {
        return call_result(s.id, R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":2})");
      }
      if (when == When::BootUnanswered) raise();
      acceptedAt = sent_.size();
      return accept(s);
    };
    if (when == When::Pending) {
      ASSERT_TRUE(run_until([&] { return !pendingOnce; }, seconds(10), central));
      raise();
    }
    ASSERT_TRUE(run_until(running, seconds(30), central));
    run_until([] { return false; }, seconds(5), central);
    EXPECT_EQ(transfer_statuses(sent_), (std::vector<std::string>{"FirmwareStatusNotification Downloaded",
                                                                   "DiagnosticsStatusNotification Uploaded"}));
    const auto first = std::find_if(sent_.begin(), sent_.end(), [](const Sent& s) {
      return s.action == "FirmwareStatusNotification";
    });
    EXPECT_GE(static_cast<size_t>(first - sent_.begin()), acceptedAt) << "after the accepted BootNotification";
    EXPECT_EQ(host_resend_list()->size(), 0u) << "answered: nothing kept";
  }
}

// A status sent while logged in is kept until the central system answers
// it, whatever it does: answered at once or late, or with a CALLERROR, it
// is settled; unanswered, or lost with the link, it goes once more after
// the next accepted log-in, never again in its own. A later status of its
// kind takes its place.
TEST_F(SessionTest, ATransferStatusIsKeptUntilTheCentralSystemAnswersIt) {
  enum class Peer { AtOnce, Late, Never, CallError, DropsTheLink };
  struct Case {
    const char* what;
    Peer peer;
    bool sentAgain;  // after the next accepted log-in
  };
  const Case cases[] = {
      {"answered at once", Peer::AtOnce, false},    {"answered late", Peer::Late, false},
      {"never answered", Peer::Never, true},        {"answered with a CALLERROR", Peer::CallError, false},
      {"the link dropped", Peer::DropsTheLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reconnect();
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    sent_.clear();
    report_transfer_status(generateDiagnosticsStatusNotification(0, DiagnosticsStatus::Uploading));
    pass();
    ASSERT_EQ(transfer_statuses(sent_), std::vector<std::string>{"DiagnosticsStatusNotification Uploading"})
        << "sent at once";
    const std::string id = std::find_if(sent_.begin(), sent_.end(), [](const Sent& s) {
                             return s.action == "DiagnosticsStatusNotification";
                           })->id;
    if (c.peer == Peer::AtOnce) receive(call_result(id, "{}"));
    if (c.peer == Peer::CallError) receive(R"([4,")" + id + R"(","InternalError","",{}])");
    if (c.peer == Peer::DropsTheLink) websocket_connection_ends(OCPP_DISCONNECTED);
    run_until([] { return false; }, seconds(300));
    if (c.peer == Peer::Late) receive(call_result(id, "{}"));
    pass();
    EXPECT_EQ(transfer_statuses(sent_).size(), 1u) << "not again in its own log-in";
    EXPECT_GT(session_wait_ms(), 0u) << "a kept status wakes the session for nothing";

    sent_.clear();
    reconnect();
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    run_until([] { return false; }, seconds(5), accept);
    EXPECT_EQ(transfer_statuses(sent_).size(), c.sentAgain ? 1u : 0u);
    EXPECT_EQ(host_resend_list()->size(), 0u);
  }
  // The latest of its kind only, whatever came before it.
  websocket_connection_ends(OCPP_DISCONNECTED);
  for (DiagnosticsStatus status : {DiagnosticsStatus::Uploading, DiagnosticsStatus::UploadFailed}) {
    report_transfer_status(generateDiagnosticsStatusNotification(0, status));
  }
  EXPECT_EQ(host_resend_list()->size(), 1u);
}

// The "Installed" of an image a restart took into use stays due until the
// central system answers it: lost with a link that ends right after the
// accepted log-in (the text still queued), or left unanswered, it goes
// again after the next accepted log-in; only its answer drops the marker,
// and the log-ins after that report nothing.
TEST_F(SessionTest, AnInstalledUpgradeStaysDueUntilTheCentralSystemAnswersIt) {
  ASSERT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  const auto installed = [&] {
    const std::vector<std::string> statuses = transfer_statuses(sent_);
    return std::count(statuses.begin(), statuses.end(), "FirmwareStatusNotification Installed");
  };
  ASSERT_TRUE(run_until([&] { return count("BootNotification") == 1; }, seconds(10)));
  receive(*accept(sent_.back()));
  ocpp_session_pass(0);  // the accepting answer: the Installed is queued at once
  ASSERT_EQ(ocpp_session_state, OCPP_UPLOAD_STARTS);
  EXPECT_GE(websocket_connection_ends(OCPP_DISCONNECTED), 1u) << "the link ends before it is written";
  EXPECT_EQ(installed(), 0);
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog));

  const auto unanswered = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "FirmwareStatusNotification") return std::nullopt;
    return accept(s);
  };
  reconnect();
  ASSERT_TRUE(run_until(running, seconds(30), unanswered));
  run_until([] { return false; }, seconds(60), unanswered);
  EXPECT_EQ(installed(), 1);
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog)) << "not answered";

  for (int answered : {2, 2}) {
    reconnect();
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    run_until([] { return false; }, seconds(5), accept);
    EXPECT_EQ(installed(), answered) << "sent again until answered, then no more";
    EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));
  }
}

// A newer status of a firmware transfer takes the place of a restart's
// "Installed" not yet answered, and the marker goes with it: only the
// newer one is reported after the next log-in.
TEST_F(SessionTest, ANewerFirmwareStatusReplacesAnUnansweredInstalled) {
  ASSERT_TRUE(create_marker_table(TransferMarker::UpdateLog));
  const auto unanswered = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "FirmwareStatusNotification") return std::nullopt;
    return accept(s);
  };
  ASSERT_TRUE(run_until(running, seconds(30), unanswered));
  ASSERT_EQ(transfer_statuses(sent_), std::vector<std::string>{"FirmwareStatusNotification Installed"});
  websocket_connection_ends(OCPP_DISCONNECTED);
  report_transfer_status(generateFirmwareStatusNotification(0, FirmwareStatus::DownloadFailed));
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));
  sent_.clear();
  run_until([] { return false; }, seconds(1));
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  connect();
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  run_until([] { return false; }, seconds(5), accept);
  EXPECT_EQ(transfer_statuses(sent_), std::vector<std::string>{"FirmwareStatusNotification DownloadFailed"});
}

TEST_F(SessionTest, AfterADropTheSessionBootsAgainAndLosesOrRepeatsNothing) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1));
  ocpp_session_state = OCPP_DISCONNECTED;
  run_until([] { return false; }, seconds(1));
  // The card flow asks while the connection is down.
  ASSERT_EQ(add_ocpp_resend_msg(generateOCPPAuthorizeMessage(0, "04A1"), kHostAuthorizeRetrySeconds, 1), 0);
  run_until([] { return false; }, seconds(3));
  sent_.clear();
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  connect();
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "Authorize") return call_result(s.id, R"({"idTagInfo":{"status":"Accepted"}})");
    return accept(s);
  };
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(30), central));
  run_until([] { return false; }, seconds(20), central);
  EXPECT_EQ(count("BootNotification"), 1u);
  EXPECT_EQ(count("Authorize"), 1u);
  EXPECT_EQ(host_resend_list()->size(), 0u);
  // The Heartbeat interval runs on from the previous connection.
  EXPECT_GE(count("Heartbeat"), 1u);
}

// What a lost connection left: a gun's answer to one of its CALLs, and a
// CALL it delivered that the session had not taken yet, are dropped: the
// central system of the next connection never sent them. An answer it
// delivered is still taken.
TEST_F(SessionTest, WhatALostConnectionLeftIsNotAnsweredOnTheNext) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  ASSERT_EQ(add_ocpp_resend_msg(generateOCPPAuthorizeMessage(0, "04A1"), kHostAuthorizeRetrySeconds, 1), 0);
  pass();
  ASSERT_EQ(count("Authorize"), 1u);
  const std::string authorizeId =
      std::find_if(sent_.begin(), sent_.end(), [](const Sent& s) { return s.action == "Authorize"; })->id;
  receive(R"([2,"left","ClearCache",{}])");
  receive(call_result(authorizeId, R"({"idTagInfo":{"status":"Accepted"}})"));
  const uint64_t lost = ocpp_connection_number();
  ocpp_session_state = OCPP_DISCONNECTED;
  ASSERT_TRUE(queue_gun_text(2, R"([3,"lost",{"status":"Accepted"}])", "test", OcppSendKind::Answer, lost));
  const uint32_t since = log_ring_sequence();
  run_until([] { return webSocketReceiveWaiting() == 0; }, seconds(3));
  const std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("Answer lost dropped: the connection its CALL came on has ended"), std::string::npos) << log;
  EXPECT_NE(log.find("ClearCache left of a lost connection dropped"), std::string::npos) << log;
  EXPECT_EQ(host_resend_list()->size(), 0u) << "the Authorize answer taken";
  sent_.clear();
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  connect();
  ASSERT_TRUE(run_until([&] { return count("Heartbeat") == 1; }, seconds(30), accept));
  for (const Sent& s : sent_) {
    EXPECT_NE(s.id, "lost");
    EXPECT_NE(s.id, "left");
  }
}

// An answer goes only on the connection its CALL came on. Whoever writes
// it once that connection has ended and the next one logs in (the session,
// taking a CALL the lost connection left unread; the OCPP writer, once its
// file is written; a gun, answering the CALL handed to it), it is dropped
// with one line and never goes on the next connection. The same writers
// answer the next connection's CALLs while its log-in is pending.
TEST_F(SessionTest, AnAnswerWrittenAfterItsConnectionEndedNeverGoesOnTheNext) {
  // The OCPP writer, held: a job handed over waits behind one that holds it
  // until write() lets it go and the writer stops.
  struct Writer {
    ~Writer() { write(); }
    void hold() {
      station_work_start();
      held.emplace();
      ASSERT_TRUE(station_work_post([wait = held->get_future().share()] { wait.wait(); }));
    }
    void write() {
      if (held) held->set_value();
      held.reset();
      EXPECT_TRUE(station_work_wait_idle(seconds(10)));
      station_work_stop();
    }
    std::optional<std::promise<void>> held;
  } writer;
  const std::string kEnded = "Answer lost dropped: the connection its CALL came on has ended";
  struct Case {
    const char* what;
    std::string call;  // its action and payload
    std::function<void()> handOver;  // once received: where the CALL waits
    std::function<void()> write;     // the answer is written
    std::string dropped;             // the line that tells the lost connection's answer dropped
  };
  const Case cases[] = {
      {"the session's handler", R"("GetConfiguration",{"key":["HeartbeatInterval"]})", [] {}, [] {},
       "GetConfiguration lost of a lost connection dropped"},
      {"the OCPP writer, after the file", R"("SendLocalList",{"listVersion":3,"updateType":"Full",)"
                                          R"("localAuthorizationList":[]})",
       [&] {
         writer.hold();
         pass();
       },
       [&] { writer.write(); }, kEnded},
      {"a gun", R"("ChangeAvailability",{"connectorId":1,"type":"Operative"})", [&] { pass(); },
       [] { handle_single_gun_recv_message(1); }, kEnded},
  };
  const auto pending = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action != "BootNotification") return accept(s);
    return call_result(s.id, R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":60})");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ocpp_session_state = OCPP_DISCONNECTED;
    pass();
    connect();
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    receive(R"([2,"lost",)" + c.call + "]");
    c.handOver();

    // The connection ends; the next one begins before the answer is written.
    websocket_connection_ends(OCPP_DISCONNECTED);
    connect();
    sent_.clear();
    const uint32_t since = log_ring_sequence();
    ASSERT_TRUE(run_until([&] { return count("BootNotification") == 1 && host_resend_list()->size() == 0; },
                          seconds(10), pending));
    c.write();
    run_until([] { return false; }, seconds(1), pending);
    EXPECT_EQ(ocpp_test::count_of(ocpp_test::log_since(since), c.dropped), 1u) << ocpp_test::log_since(since);

    // The pending connection's own CALL is answered, the same way.
    receive(R"([2,"now",)" + c.call + "]");
    c.handOver();
    pass();
    c.write();
    run_until([] { return false; }, seconds(1), pending);
    EXPECT_EQ(ocpp_session_state, OCPP_BOOTING) << "the log-in still pending";
    std::vector<std::string> answers;
    for (const Sent& s : sent_) {
      if (s.code != 2) answers.push_back(s.id + " " + s.payload);
    }
    ASSERT_EQ(answers.size(), 1u) << testing::PrintToString(answers);
    EXPECT_EQ(answers[0].rfind("now ", 0), 0u) << answers[0];
  }
}

// After a drop, the next connection sends none of the station's own CALLs
// but BootNotification and what the central system triggers until it
// accepts the log-in, also while it keeps the log-in pending: an Authorize
// the card flow queued, a gun's own message, a Heartbeat and a
// StatusNotification triggered on the lost connection and a transfer's
// status wait or are dropped, while the Heartbeat and the
// StatusNotification triggered on the pending connection go at once, after
// the trigger's answer. Once accepted the Authorize and the status go,
// once.
TEST_F(SessionTest, OnlyBootNotificationAndTriggeredMessagesGoUntilTheLogInIsAccepted) {
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  run_until([] { return false; }, seconds(1), accept);
  websocket_connection_ends(OCPP_DISCONNECTED);
  run_until([] { return false; }, seconds(1));
  ASSERT_EQ(add_ocpp_resend_msg(generateOCPPAuthorizeMessage(0, "04A1"), kHostAuthorizeRetrySeconds, 1), 0);
  ASSERT_TRUE(queue_gun_text(1, R"([2,"gun-own","StatusNotification",{}])", "test"));
  trigger_heartbeat();
  report_transfer_status(generateFirmwareStatusNotification(0, FirmwareStatus::Downloading));
  sent_.clear();
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  send_triggered_status_notification(1);  // after the last pass without a connection
  connect();
  size_t sentBeforeAcceptance = 0;  // what went before the accepting answer arrived
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action != "BootNotification") return accept(s);
    if (count("BootNotification") < 3) {
      return call_result(s.id, R"({"status":"Pending","currentTime":"2030-01-02T03:04:05Z","interval":5})");
    }
    sentBeforeAcceptance = sent_.size();
    return accept(s);
  };
  ASSERT_TRUE(run_until([&] { return count("BootNotification") == 2; }, seconds(30), central));
  pass();
  EXPECT_EQ(session_wait_ms(), kSessionIdleMs) << "what waits wakes the session for nothing";
  // Pending: the central system asks, the station answers and sends what
  // it asked for.
  receive(R"([2,"t1","TriggerMessage",{"requestedMessage":"Heartbeat"}])");
  pass();
  ASSERT_EQ(count("Heartbeat"), 1u) << "the triggered one, in the trigger's pass";
  ASSERT_GE(sent_.size(), 2u);
  EXPECT_EQ(sent_[sent_.size() - 2].id, "t1") << "after the trigger's answer";
  EXPECT_EQ(sent_.back().action, "Heartbeat");
  receive(R"([2,"t2","TriggerMessage",{"requestedMessage":"StatusNotification","connectorId":2}])");
  pass();
  ASSERT_EQ(apply_gun_requests(2), 1u);  // gun 2's next cycle
  pass();
  EXPECT_EQ(sent_[sent_.size() - 2].id, "t2") << "after the trigger's answer";
  EXPECT_EQ(sent_.back().action, "StatusNotification");
  EXPECT_EQ(member(sent_.back(), "connectorId"), "2");
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 3; }, seconds(30), central));
  run_until([] { return false; }, seconds(10), central);
  ASSERT_NE(sentBeforeAcceptance, 0u);
  for (size_t i = 0; i < sentBeforeAcceptance; ++i) {
    EXPECT_TRUE(sent_[i].code != 2 || sent_[i].action == "BootNotification" || sent_[i].action == "Heartbeat" ||
                sent_[i].action == "StatusNotification")
        << sent_[i].text;
  }
  const auto beforeAcceptance = [&](const char* action) {
    return std::count_if(sent_.begin(), sent_.begin() + sentBeforeAcceptance,
                         [action](const Sent& s) { return s.action == action; });
  };
  EXPECT_EQ(beforeAcceptance("Heartbeat"), 1) << "the Heartbeat triggered on the lost connection is not this one's";
  EXPECT_EQ(beforeAcceptance("StatusNotification"), 1)
      << "the StatusNotification triggered on the lost connection is not this one's";
  EXPECT_EQ(count("Authorize"), 1u);
  EXPECT_EQ(count("FirmwareStatusNotification"), 1u);
  for (const Sent& s : sent_) EXPECT_NE(s.id, "gun-own");
  EXPECT_EQ(host_resend_list()->size(), 0u) << "everything answered";
}

// A StatusNotification a TriggerMessage asked for takes its place among
// its gun's own: triggered while gun 1 charges, then the gun reports
// Finishing before the session's next pass; the central system hears the
// answer, Charging, then Finishing, so its last word is the connector's
// status now. One per connector asked, every gun's when no connector (or
// 0) is named.
TEST_F(SessionTest, ATriggeredStatusNotificationNeverFollowsANewerStatusOfItsConnector) {
  struct Case {
    const char* payload;
    std::vector<std::string> connector1;  // the statuses sent after the answer
    std::vector<std::string> connector2;
  };
  const Case cases[] = {
      {R"({"requestedMessage":"StatusNotification","connectorId":1})", {"Charging", "Finishing"}, {}},
      {R"({"requestedMessage":"StatusNotification"})", {"Charging", "Finishing"}, {"Available"}},
      {R"({"requestedMessage":"StatusNotification","connectorId":0})", {"Charging", "Finishing"}, {"Available"}},
  };
  ASSERT_TRUE(run_until(running, seconds(10), accept));
  OCPP_CONNECTOR_STATE& gun1 = *gun_state(1);
  for (const Case& c : cases) {
    gun1.status = static_cast<uint32_t>(ChargePointStatus::Charging);
    report_status_if_changed(1, gun1, 1);
    run_until([] { return false; }, seconds(1), accept);
    sent_.clear();
    receive(std::string(R"([2,"t1","TriggerMessage",)") + c.payload + "]");
    pass();
    // The guns' next cycle: the requests first, then gun 1's own status.
    apply_gun_requests(1);
    apply_gun_requests(2);
    gun1.status = static_cast<uint32_t>(ChargePointStatus::Finishing);
    ASSERT_TRUE(report_status_if_changed(1, gun1, 1));
    run_until([] { return false; }, seconds(2), accept);

    ASSERT_FALSE(sent_.empty()) << c.payload;
    EXPECT_EQ(sent_[0].id, "t1") << "the answer first: " << c.payload;
    EXPECT_EQ(member(sent_[0], "status"), "Accepted") << c.payload;
    std::map<std::string, std::vector<std::string>> statuses;
    for (const Sent& s : sent_) {
      if (s.action == "StatusNotification") statuses[member(s, "connectorId")].push_back(member(s, "status"));
    }
    EXPECT_EQ(statuses["1"], c.connector1) << c.payload;
    EXPECT_EQ(statuses["2"], c.connector2) << c.payload;
  }
}

TEST_F(SessionTest, StartUpClosesTheOrdersARestartLeftOpen) {
  const std::pair<int, const char*> cases[] = {
      {3, "[resume_after_power_loss] finalized 3 reboot orders on startup"},
      {-2, "[resume_after_power_loss] finalize incomplete orders failed: -2"},
  };
  for (auto [result, line] : cases) {
    int reason = -1;
    std::string endTime;
    SessionSeams n = session_seams();
    n.finalizeRebootOrders = [&, result = result](const char* end, int stopReason) {
      endTime = end;
      reason = stopReason;
      return result;
    };
    wire_session(n);
    uint32_t since = log_ring_sequence();
    ocpp_session_start();
    EXPECT_NE(ocpp_test::log_since(since).find(line), std::string::npos);
    EXPECT_EQ(reason, static_cast<int>(StopReason::Reboot));
    EXPECT_EQ(endTime.size(), 24u);
  }
}

// --- orders left to the upload while the connection stays up ---------------

namespace {

constexpr const char* kStartA = "2024-05-01T10:00:00.000Z";
constexpr const char* kStartB = "2024-05-01T11:00:00.000Z";

std::string call_error(const std::string& id) { return "[4,\"" + id + "\",\"InternalError\",\"\",{}]"; }

std::string start_answer(const std::string& id, int transactionId) {
  return call_result(id, R"({"transactionId":)" + std::to_string(transactionId) + R"(,"idTagInfo":{"status":"Accepted"}})");
}

// A charge's StartTransaction that its gun dropped after its attempts, as
// the gun leaves it: its order in Orders.db, unstarted; its last send
// `sinceLastSend` ago (by default left unanswered for the fixture's retry
// interval). The dropped CALL's id.
std::string drop_start(int gun, const char* cardId, const char* startTime, int meterStart,
                       ResendClock::duration sinceLastSend = seconds(30)) {
  OrderFile::add_unstarted(gun, cardId, startTime, meterStart);
  OcppFramePtr call = generateOCPPStartTransaction(static_cast<uint8_t>(gun), gun, cardId, meterStart, 0, startTime);
  std::string id = call->messageID;
  leave_dropped_call_to_upload(gun, std::move(call), {}, nullptr, sinceLastSend);
  return id;
}

// The session's running upload with the gun's part of the answers recorded.
class ConnectedUploadTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_config([](OCPP_CONFIG_STRUCT& c) {
      c.TransactionMessageAttempts = 2;
      c.TransactionMessageRetryInterval = 30;
    });
    CallResultSeams n = call_result_seams();
    n.transaction_started = [this](const StartTransactionAnswer& a, AnswerList from) {
      started_.push_back({a.gun, a.transactionId, from});
      return 0;
    };
    wire_call_results(n);
    use_store();
    ASSERT_TRUE(run_until(running, seconds(10), accept));
    run_until([] { return false; }, seconds(1));
    // Few Heartbeats: the log ring keeps the last 128 lines only.
    set_config([](OCPP_CONFIG_STRUCT& c) { c.HeartbeatInterval = 86400; });
    sent_.clear();
    sent_at_.clear();
  }

  // The sent CALLs of an action with their virtual times.
  std::vector<std::pair<Sent, ResendClock::time_point>> sent_of(const std::string& action) const {
    std::vector<std::pair<Sent, ResendClock::time_point>> found;
    for (size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i].action == action) found.emplace_back(sent_[i], sent_at_[i]);
    }
    return found;
  }

  struct Started {
    int gun;
    int32_t transactionId;
    AnswerList from;
  };
  std::vector<Started> started_;
};

}  // namespace

// A charge whose gun spent its attempts goes again after the retry
// interval, then twice the last wait each time, at most an hour, while the
// central system refuses; two such charges each at their own times. Once
// accepted, the charges are bound and nothing more is sent.
TEST_F(ConnectedUploadTest, ADroppedChargeComesBackAtDoublingTimesWhileRefused) {
  drop_start(1, "AA11", kStartA, 100);
  drop_start(2, "CC33", kStartB, 300);
  const ResendClock::time_point dropped = g_now;
  bool refusing = true;
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action != "StartTransaction") return accept(s);
    if (refusing) return call_error(s.id);
    return start_answer(s.id, member(s, "connectorId") == "1" ? 501 : 502);
  };
  ResendClock::time_point last = dropped;
  for (int wait : {30, 120, 240, 480, 960, 1920, 3600, 3600}) {
    SCOPED_TRACE(wait);
    const uint32_t since = log_ring_sequence();
    const size_t before = count("StartTransaction");
    ASSERT_TRUE(run_until([&] { return count("StartTransaction") == before + 2; }, seconds(wait + 10), central,
                          seconds(1)));
    const auto starts = sent_of("StartTransaction");
    const auto& first = starts[before];
    const auto& second = starts[before + 1];
    EXPECT_GE(gap_seconds(last, first.second), wait - 1);
    EXPECT_LE(gap_seconds(last, first.second), wait + 3);
    EXPECT_EQ(member(first.first, "idTag"), "AA11");
    EXPECT_EQ(member(second.first, "idTag"), "CC33");
    EXPECT_LE(gap_seconds(first.second, second.second), 2.0) << "one after the other";
    last = first.second;
    run_until([] { return false; }, seconds(1), central);
    const std::string log = ocpp_test::log_since(since);
    EXPECT_EQ(ocpp_test::lines_with(log, "refused by the central system; sent again in").size(), 2u) << log;
    for (const std::string& line : ocpp_test::lines_with(log, "refused by the central system")) {
      EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  }

  const uint32_t since = log_ring_sequence();
  refusing = false;
  ASSERT_TRUE(run_until([&] { return started_.size() == 2; }, seconds(3700), central, seconds(1)));
  EXPECT_EQ(started_[0].gun, 1);
  EXPECT_EQ(started_[0].transactionId, 501);
  EXPECT_EQ(started_[1].transactionId, 502);
  EXPECT_EQ(started_[0].from, AnswerList::Station);
  const size_t sends = count("StartTransaction");
  run_until([] { return false; }, seconds(7200), central, seconds(1));
  EXPECT_EQ(count("StartTransaction"), sends) << "nothing left, nothing sent";
  const std::vector<OrderRow> rows = OrderFile::rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].orderNum, 501u);
  EXPECT_EQ(rows[1].orderNum, 502u);
  EXPECT_EQ(orders_left_to_upload(), 0u);
  EXPECT_NE(ocpp_test::log_since(since).find("every order left to the upload is reported"), std::string::npos);
}

// An order left with its stop: its StartTransaction at once, then its
// StopTransaction with the answer's transactionId; a StopTransaction
// dropped after its attempts goes as it is.
TEST_F(ConnectedUploadTest, AStopLeftGoesOnceItsStartIsAnswered) {
  leave_order_to_upload(OrderFile::add_stopped(1, "AA11", kStartA, "2024-05-01T10:30:00.000Z"), true);
  OrderFile::add_finished(2, 42, "BB22", "2024-05-01T09:00:00.000Z", 250, 7);
  leave_dropped_call_to_upload(2, generateOCPPStopTransaction(2, 42, 250, "BB22", StopReason::Remote,
                                                              "2024-05-01T09:00:00.000Z", nullptr),
                               {}, nullptr, seconds(30));
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "StartTransaction") return start_answer(s.id, 501);
    return accept(s);
  };
  ASSERT_TRUE(run_until([&] { return OrderFile::rows().size() == 2 && OrderFile::rows()[0].settled &&
                                     OrderFile::rows()[1].settled; },
                        seconds(120), central));
  const auto starts = sent_of("StartTransaction");
  const auto stops = sent_of("StopTransaction");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_LE(gap_seconds(sent_at_.front(), starts[0].second), 1.0) << "at once";
  EXPECT_EQ(member(stops[0].first, "transactionId"), "501");
  EXPECT_EQ(member(stops[0].first, "meterStop"), "900");
  EXPECT_EQ(member(stops[0].first, "reason"), "EVDisconnected");
  EXPECT_EQ(member(stops[1].first, "transactionId"), "42");
  EXPECT_EQ(member(stops[1].first, "reason"), "Remote");
  EXPECT_GE(gap_seconds(starts[0].second, stops[1].second), 29.0) << "the dropped stop after the retry interval";
  run_until([] { return false; }, seconds(600), central, seconds(1));
  EXPECT_EQ(count("StartTransaction"), 1u);
  EXPECT_EQ(count("StopTransaction"), 2u);
}

// An upload message left unanswered for the retry interval is a failed
// attempt like a refused one: the session lives on and sends it again,
// for a StartTransaction and for a StopTransaction alike; an answer that
// comes late is still taken, once.
TEST_F(ConnectedUploadTest, AnUnansweredUploadMessageIsSentAgainAndTheSessionLivesOn) {
  struct Case {
    const char* action;  // the one left unanswered once
    bool lateAnswer;     // its first send answered after the retry interval
  };
  const Case cases[] = {{"StartTransaction", false}, {"StopTransaction", false}, {"StartTransaction", true},
                        {"StopTransaction", true}};
  int32_t nextId = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.lateAnswer ? " answered late" : " never answered"));
    sent_.clear();
    sent_at_.clear();
    const std::string start = "2024-05-0" + std::to_string(2 + nextId - 600) + "T10:00:00.000Z";
    leave_order_to_upload(OrderFile::add_stopped(1, "AA11", start, "2024-05-09T10:30:00.000Z"), true);
    const int32_t id = nextId++;
    std::optional<std::string> held;  // the answer held back past the interval
    bool heldOnce = false;
    auto central = [&](const Sent& s) -> std::optional<std::string> {
      std::optional<std::string> answer =
          s.action == "StartTransaction" ? std::optional(start_answer(s.id, id)) : accept(s);
      if (s.action == c.action && !heldOnce) {
        heldOnce = true;
        if (c.lateAnswer) held = answer;
        return std::nullopt;
      }
      return answer;
    };
    const uint32_t since = log_ring_sequence();
    ASSERT_TRUE(run_until([&] { return count(c.action) == 2; }, seconds(120), central, milliseconds(500)));
    const auto sends = sent_of(c.action);
    EXPECT_GE(gap_seconds(sends[0].second, sends[1].second), 29.0);
    EXPECT_LE(gap_seconds(sends[0].second, sends[1].second), 32.0);
    if (held) receive(*held);
    ASSERT_TRUE(run_until([&] { return OrderFile::rows().back().settled; }, seconds(120), central,
                          milliseconds(500)));
    run_until([] { return false; }, seconds(600), central, seconds(1));
    EXPECT_EQ(count("StartTransaction"), std::string(c.action) == "StartTransaction" ? 2u : 1u);
    EXPECT_EQ(count("StopTransaction"), std::string(c.action) == "StopTransaction" ? 2u : 1u);
    for (const auto& [stop, at] : sent_of("StopTransaction")) EXPECT_EQ(member(stop, "transactionId"), std::to_string(id));
    EXPECT_EQ(OrderFile::rows().back().orderNum, static_cast<uint32_t>(id));
    EXPECT_EQ(orders_left_to_upload(), 0u);
    const std::string log = ocpp_test::log_since(since);
    EXPECT_EQ(ocpp_test::lines_with(log, "unanswered; sent again in 0 s").size(), 1u) << log;
  }
}

// A dropped StartTransaction answered late, in every ordering with the
// upload's own: the first id binds the charge; the upload does not start
// a charge bound already; any other id is closed at once with a
// StopTransaction of no energy (meterStop the meterStart, the charge's
// start time, reason Other), kept in Orders.db until it is answered, and
// named beside the bound one in one WARN line.
TEST_F(ConnectedUploadTest, EveryIdTheCentralSystemHandsOutIsBoundOrClosed) {
  enum class Late { BeforeTheUploadSends, BeforeTheUploadsAnswer, AfterTheUploadsAnswer };
  struct Case {
    Late late;
    int32_t bound;
    size_t starts;  // StartTransactions the upload sent
    int32_t closed;  // 0: none
  };
  const Case cases[] = {
      {Late::BeforeTheUploadSends, 5555, 0, 0},
      {Late::BeforeTheUploadsAnswer, 5555, 1, 1001},
      {Late::AfterTheUploadsAnswer, 1001, 1, 5555},
  };
  int gun = 0;
  for (const Case& c : cases) {
    ++gun;  // a charge of its own: gun 1, 2, then gun 1 again at another time
    SCOPED_TRACE(static_cast<int>(c.late));
    sent_.clear();
    sent_at_.clear();
    started_.clear();
    const char* startTime = gun == 3 ? kStartB : kStartA;
    const int g = gun == 3 ? 1 : gun;
    const uint32_t since = log_ring_sequence();
    const std::string dropped = drop_start(g, "AA11", startTime, 100);
    std::string uploaded;
    auto central = [&](const Sent& s) -> std::optional<std::string> {
      if (s.action == "StartTransaction") {
        uploaded = s.id;
        return std::nullopt;  // answered below
      }
      return accept(s);
    };
    if (c.late == Late::BeforeTheUploadSends) {
      run_until([] { return false; }, seconds(3), central);
      receive(start_answer(dropped, 5555));
      run_until([] { return false; }, seconds(300), central, seconds(1));
    } else {
      ASSERT_TRUE(run_until([&] { return !uploaded.empty(); }, seconds(100), central));
      const std::string first = c.late == Late::BeforeTheUploadsAnswer ? dropped : uploaded;
      const std::string second = c.late == Late::BeforeTheUploadsAnswer ? uploaded : dropped;
      receive(start_answer(first, first == dropped ? 5555 : 1001));
      pass();
      receive(start_answer(second, second == dropped ? 5555 : 1001));
      run_until([] { return false; }, seconds(600), central, seconds(1));
    }
    EXPECT_EQ(count("StartTransaction"), c.starts);
    ASSERT_EQ(started_.size(), 1u) << "the gun is handed one transactionId";
    EXPECT_EQ(started_[0].transactionId, c.bound);
    EXPECT_EQ(started_[0].gun, g);
    const auto stops = sent_of("StopTransaction");
    const std::string log = ocpp_test::log_since(since);
    const std::vector<std::string> warned = ocpp_test::lines_with(log, "closed with a StopTransaction of no energy");
    if (c.closed == 0) {
      EXPECT_TRUE(stops.empty());
      EXPECT_TRUE(warned.empty()) << log;
    } else {
      ASSERT_EQ(stops.size(), 1u) << "the extra id closed once";
      EXPECT_EQ(member(stops[0].first, "transactionId"), std::to_string(c.closed));
      EXPECT_EQ(member(stops[0].first, "meterStop"), "100");
      EXPECT_EQ(member(stops[0].first, "timestamp"), startTime);
      EXPECT_EQ(member(stops[0].first, "reason"), "Other");
      EXPECT_EQ(member(stops[0].first, "idTag"), "AA11");
      EXPECT_EQ(stops[0].first.id.back(), static_cast<char>('0' + g));
      ASSERT_EQ(warned.size(), 1u) << log;
      EXPECT_NE(warned[0].find("[WARN]"), std::string::npos);
      EXPECT_NE(warned[0].find("transactionId " + std::to_string(c.closed) + " for the charge"), std::string::npos);
      EXPECT_NE(warned[0].find("which has transactionId " + std::to_string(c.bound) + " already"), std::string::npos);
    }
    const std::vector<OrderRow> rows = OrderFile::rows();
    bool found = false;
    for (const OrderRow& row : rows) {
      if (row.gunNum == g && row.startTime == startTime) {
        found = true;
        EXPECT_EQ(row.orderNum, static_cast<uint32_t>(c.bound));
      }
    }
    EXPECT_TRUE(found);
    int rc = 0;
    EXPECT_TRUE(station_order_store().unreported(rc)->extraIds.empty()) << "the extra id's stop was answered";
    EXPECT_EQ(orders_left_to_upload(), 0u);
  }
}

// The central system answers a StartTransaction twice (a resend of the
// same CALL): the same id changes nothing; another is closed.
// After a gun gives up on a message the upload goes on at the times it
// would have given it: twice the retry interval after the gun's last send,
// then twice the last wait; whenever the gun dropped it (at once after a
// refusal, one interval after an unanswered send, or later).
TEST_F(ConnectedUploadTest, AfterAGunGivesUpTheWaitsGoOnDoubling) {
  struct Case {
    int sinceLastSend;   // s between the gun's last send and its drop
    double firstAfterDrop;  // s from the drop to the upload's first send
  };
  const Case cases[] = {{0, 60}, {30, 30}, {45, 15}, {90, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceLastSend);
    sent_.clear();
    sent_at_.clear();
    const std::string start = "2024-05-0" + std::to_string(2 + n++) + "T10:00:00.000Z";
    drop_start(1, "AA11", start.c_str(), 100, seconds(c.sinceLastSend));
    const ResendClock::time_point dropped = g_now;
    auto refuse = [&](const Sent& s) -> std::optional<std::string> {
      return s.action == "StartTransaction" ? std::optional(call_error(s.id)) : accept(s);
    };
    ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 2; }, seconds(300), refuse, seconds(1)));
    const auto starts = sent_of("StartTransaction");
    EXPECT_NEAR(gap_seconds(dropped, starts[0].second), c.firstAfterDrop, 1.5);
    EXPECT_NEAR(gap_seconds(starts[0].second, starts[1].second), 120, 1.5) << "twice the last wait";
    // Taken: nothing more of it.
    auto accepting = [&](const Sent& s) -> std::optional<std::string> {
      return s.action == "StartTransaction" ? std::optional(start_answer(s.id, 900 + n)) : accept(s);
    };
    ASSERT_TRUE(run_until([&] { return orders_left_to_upload() == 0; }, seconds(300), accepting, seconds(1)));
  }
}

// One connector's transaction messages go in the order they arose: a
// charge's StartTransaction waits while an earlier charge of its connector
// has anything left to report, at the log-in (the power cut's old charge:
// start, its Reboot stop, then the new charge) and while the session runs;
// the other connector goes its own way. A gun's list asks the upload
// (upload_holds_charge_before) before it sends a start.
TEST_F(SessionTest, OneConnectorsChargesGoInTheOrderTheyArose) {
  // Cut by a power loss, and the charge its EV started again at the restart.
  OrderFile::add_stopped(1, "OLD", "2024-05-01T08:00:00.000Z", "2024-05-01T08:30:00.000Z", StopReason::Reboot);
  OrderFile::add_unstarted(1, "NEW", "2024-05-01T08:31:00.000Z", 900);
  OrderFile::add_unstarted(2, "OTHER", "2024-05-01T09:00:00.000Z", 50);
  use_store();
  int next = 500;
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "StartTransaction")
      return call_result(s.id, R"({"transactionId":)" + std::to_string(++next) + R"(,"idTagInfo":{"status":"Accepted"}})");
    return accept(s);
  };
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 3 && orders_left_to_upload() == 0; }, seconds(60),
                        central));
  std::vector<std::string> gun1;
  for (const Sent& sent : sent_) {
    if (sent.action != "StartTransaction" && sent.action != "StopTransaction") continue;
    if (sent.id.back() == '1') gun1.push_back(sent.action + " " + (sent.action == "StopTransaction"
                                                                      ? member(sent, "transactionId") + " " + member(sent, "reason")
                                                                      : member(sent, "idTag")));
  }
  EXPECT_EQ(gun1, (std::vector<std::string>{"StartTransaction OLD", "StopTransaction 501 Reboot", "StartTransaction NEW"}));
  EXPECT_EQ(member(sent_[2], "idTag"), "OTHER") << "the other connector is not held back";

  // While running: the upload holds an earlier charge of gun 1, left
  // before it was ever sent; it holds back the later ones while its
  // attempts last, refused or not.
  sent_.clear();
  set_config([](OCPP_CONFIG_STRUCT& c) {
    c.TransactionMessageAttempts = 2;
    c.TransactionMessageRetryInterval = 30;
  });
  OrderFile::add_unstarted(1, "HELD", "2024-05-02T08:00:00.000Z", 100);
  leave_order_to_upload(OrderFile::open_step(1, "HELD", "2024-05-02T08:00:00.000Z", 100), false);
  EXPECT_EQ(orders_left_to_upload(), 1u);
  struct Ask {
    int gun;
    const char* startTime;
    bool held;
  };
  const Ask asks[] = {
      {1, "2024-05-02T09:00:00.000Z", true},   // a later charge of its connector waits
      {1, "2024-05-02T07:00:00.000Z", false},  // an earlier one does not
      {2, "2024-05-02T09:00:00.000Z", false},  // nor the other connector's
  };
  for (const Ask& a : asks) {
    EXPECT_EQ(upload_holds_charge_before(a.gun, a.startTime), a.held) << a.gun << " " << a.startTime;
  }
  auto refuse = [&](const Sent& s) -> std::optional<std::string> {
    return s.action == "StartTransaction" ? std::optional("[4,\"" + s.id + "\",\"InternalError\",\"\",{}]")
                                          : accept(s);
  };
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 1; }, seconds(120), refuse));
  run_until([] { return false; }, seconds(1), refuse);
  EXPECT_TRUE(upload_holds_charge_before(1, "2024-05-02T09:00:00.000Z")) << "refused once: its attempts last";
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 2; }, seconds(120), refuse));
  run_until([] { return false; }, seconds(1), refuse);
  EXPECT_FALSE(upload_holds_charge_before(1, "2024-05-02T09:00:00.000Z")) << "its attempts spent: nothing held";
  EXPECT_EQ(orders_left_to_upload(), 1u) << "and still kept";
  ASSERT_TRUE(run_until([&] { return orders_left_to_upload() == 0; }, seconds(300), central));
  EXPECT_FALSE(upload_holds_charge_before(1, "2024-05-02T09:00:00.000Z")) << "taken: nothing held";
}

// The upload never forgets an order because a read or a record is late.
// A stop left before the log-in, whose steps the writer has not written
// within the read's wait, goes in the log-in's round; a stop whose gun
// still shows it running (its record a cycle old) waits until the record
// moves on. Each is sent once, never erased.
TEST_F(SessionTest, AStopIsKeptWhenTheReadOrTheGunsRecordIsLate) {
  enum class Late { Writer, GunRecord };
  for (Late late : {Late::Writer, Late::GunRecord}) {
    SCOPED_TRACE(late == Late::Writer ? "the writer" : "the gun's record");
    sent_.clear();
    orders_.emplace();  // no writer until the test starts it
    ocpp_session_state = OCPP_DISCONNECTED;
    run_until([] { return false; }, seconds(1));
    // The gun's stop of transaction 42, left to the upload.
    const OrderRecord stopped = OrderFile::stop_step(1, "AA11", "2024-05-01T10:00:00.000Z", "2024-05-01T10:30:00.000Z",
                                                     StopReason::EVDisconnected, 42);
    if (late == Late::GunRecord) {
      gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Charging);
      gun_state(1)->transactionId = 42;
      publish_gun_state(1);
      use_store();
    } else {
      order_queue_send(stopped);  // its step, not written within the read's wait
    }
    leave_order_to_upload(stopped, true);
    ocpp_session_state = OCPP_CONNECTING;
    pass();
    connect();
    ASSERT_TRUE(run_until(running, seconds(30), accept));
    if (late == Late::Writer) {
      EXPECT_EQ(count("StopTransaction"), 1u) << "in the log-in's round, after the read's wait";
      use_store();
    } else {
      run_until([] { return false; }, seconds(5), accept);
      EXPECT_EQ(count("StopTransaction"), 0u) << "while its gun shows it running";
      EXPECT_EQ(orders_left_to_upload(), 1u) << "kept";
      gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Finishing);
      gun_state(1)->transactionId = 0;
      publish_gun_state(1);
      ASSERT_TRUE(run_until([&] { return count("StopTransaction") == 1; }, seconds(3), accept));
    }
    for (const Sent& sent : sent_) {
      if (sent.action == "StopTransaction") {
        EXPECT_EQ(member(sent, "transactionId"), "42");
      }
    }
    ASSERT_TRUE(run_until([&] { return orders_left_to_upload() == 0; }, seconds(10), accept));
    run_until([] { return false; }, seconds(120), accept, seconds(1));
    EXPECT_EQ(count("StopTransaction"), 1u);
    gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Available);
    publish_gun_state(1);
  }
}

// A charge the central system keeps refusing holds back the later charges
// of its connector while its attempts last (TransactionMessageAttempts, 2
// here): then they go at once (the gun's list asks the same), while the
// refused one comes back at its doubling times. A new connection, as a
// restart, gives it its attempts again, and no more.
TEST_F(ConnectedUploadTest, ARefusedChargeHoldsBackItsConnectorOnlyWhileItsAttemptsLast) {
  OrderFile::add_unstarted(1, "REFUSED", kStartA, 100);
  leave_order_to_upload(OrderFile::open_step(1, "REFUSED", kStartA, 100), false);
  OrderFile::add_unstarted(1, "LATER", kStartB, 900);
  leave_order_to_upload(OrderFile::open_step(1, "LATER", kStartB, 900), false);
  int next = 800;
  auto central = [&](const Sent& s) -> std::optional<std::string> {
    if (s.action == "StartTransaction" && member(s, "idTag") == "REFUSED") return call_error(s.id);
    if (s.action == "StartTransaction") return start_answer(s.id, ++next);
    return accept(s);
  };
  auto sends = [&](const char* idTag) {
    std::vector<ResendClock::time_point> at;
    for (const auto& [sent, when] : sent_of("StartTransaction")) {
      if (member(sent, "idTag") == idTag) at.push_back(when);
    }
    return at;
  };
  ASSERT_TRUE(run_until([&] { return sends("REFUSED").size() == 2; }, seconds(60), central));
  EXPECT_TRUE(sends("LATER").empty()) << "held while the refused charge's attempts last";
  ASSERT_TRUE(run_until([&] { return !sends("LATER").empty(); }, seconds(5), central))
      << "goes once the attempts are spent";
  EXPECT_LE(gap_seconds(sends("REFUSED")[1], sends("LATER")[0]), 1.0);
  EXPECT_NEAR(gap_seconds(sends("REFUSED")[0], sends("REFUSED")[1]), 30.0, 0.15);
  EXPECT_FALSE(upload_holds_charge_before(1, "2024-05-01T10:30:00.000Z")) << "a live charge goes at once too";
  // Still sent again: twice the last wait each time.
  ASSERT_TRUE(run_until([&] { return sends("REFUSED").size() == 4; }, seconds(200), central));
  const std::vector<ResendClock::time_point> refused = sends("REFUSED");
  EXPECT_NEAR(gap_seconds(refused[1], refused[2]), 60.0, 0.15);
  EXPECT_NEAR(gap_seconds(refused[2], refused[3]), 120.0, 0.15);
  EXPECT_EQ(sends("LATER").size(), 1u);

  // The next connection reads it again: it holds a new later charge back
  // for its attempts again, then lets it go.
  OrderFile::add_unstarted(1, "AFTER", "2024-05-01T12:00:00.000Z", 950);
  reconnect();
  ASSERT_TRUE(run_until(running, seconds(30), central));
  ASSERT_TRUE(run_until([&] { return !sends("AFTER").empty(); }, seconds(120), central));
  const std::vector<ResendClock::time_point> again = sends("REFUSED");
  ASSERT_GE(again.size(), 6u);
  EXPECT_LT(again[5], sends("AFTER")[0]) << "after two failed attempts on the new connection";
  EXPECT_LE(gap_seconds(again[5], sends("AFTER")[0]), 1.0);
  EXPECT_EQ(OrderFile::rows()[1].orderNum, 801);
}

TEST_F(ConnectedUploadTest, ASecondAnswerToAnAnsweredStartIsTakenToo) {
  OrderFile::add_unstarted(1, "AA11", kStartA, 100);
  OcppFramePtr call = generateOCPPStartTransaction(1, 1, "AA11", 100, 0, kStartA);
  const std::string id = call->messageID;
  ASSERT_EQ(bind_charge_id(*order_key_of(*call), 700).binding, ChargeIdBinding::First);
  keep_answered_start(1, std::move(call));
  const uint32_t since = log_ring_sequence();
  receive(start_answer(id, 700));
  run_until([] { return false; }, seconds(5), accept);
  EXPECT_EQ(count("StopTransaction"), 0u);
  receive(start_answer(id, 701));
  ASSERT_TRUE(run_until([&] { return count("StopTransaction") == 1; }, seconds(5), accept));
  EXPECT_EQ(member(sent_of("StopTransaction")[0].first, "transactionId"), "701");
  const std::string log = ocpp_test::log_since(since);
  EXPECT_EQ(ocpp_test::lines_with(log, "which has transactionId 700 already").size(), 1u) << log;
  EXPECT_EQ(log.find("Answer " + id + " dropped"), std::string::npos);
}

// A reconnect in the middle of a round: the log-in's upload reports the
// order from Orders.db, once, and the running session sends nothing more
// of it.
TEST_F(ConnectedUploadTest, AReconnectInTheMiddleOfARoundReportsTheOrderOnce) {
  drop_start(1, "AA11", kStartA, 100);
  ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 1; }, seconds(100)));
  ocpp_session_state = OCPP_DISCONNECTED;
  run_until([] { return false; }, seconds(2));
  ocpp_session_state = OCPP_CONNECTING;
  pass();
  connect();
  ASSERT_TRUE(run_until([&] { return count("StatusNotification") == 2; }, seconds(60), accept));
  run_until([] { return false; }, seconds(600), accept, seconds(1));
  EXPECT_EQ(count("StartTransaction"), 2u) << "the lost round's and the log-in's";
  EXPECT_EQ(OrderFile::rows()[0].orderNum, 77u);
  EXPECT_EQ(orders_left_to_upload(), 0u);
  EXPECT_EQ(host_resend_list()->size(), 0u);
}

TEST(SessionResume, RebootReasonsAndGunFlags) {
  for (int reason = 0; reason <= 10; ++reason) {
    EXPECT_EQ(is_reboot_stop_reason(reason), reason == 2 || reason == 6 || reason == 8 ? 1 : 0) << reason;
  }
  clear_reboot_resume_pending();
  EXPECT_EQ(has_reboot_resume_pending(), 0);
  uint32_t since = log_ring_sequence();
  mark_reboot_resume_pending(9);
  mark_reboot_resume_pending(0);
  EXPECT_NE(ocpp_test::log_since(since).find("[resume_after_power_loss] ignore invalid gun id: 9"),
            std::string::npos);
  EXPECT_EQ(has_reboot_resume_pending(), 0);
  mark_reboot_resume_pending(8);
  EXPECT_EQ(has_reboot_resume_pending(), 1);
  clear_reboot_resume_pending();
  EXPECT_EQ(has_reboot_resume_pending(), 0);
}

TEST(SessionResendList, SettingTheClockBackDoesNotStallResends) {
  // Process-wide state, given back after the test.
  testing_support::KeptStationTime keptTime;
  testing_support::TempDir dir;
  wire_modules();
  host::set_sandbox_root(dir.path());
  ocpp_session_state = OCPP_RUNNING;
  ocpp_session_start();
  ASSERT_EQ(add_ocpp_resend_msg(generateOCPPAuthorizeMessage(0, "04A1"), 1, 2), 0);
  process_ocpp_resend_list_by_host(host_resend_list());
  ASSERT_NE(webSocketDequeueSend(), nullptr);
  host::set_station_time(host::station_now() - hours(24 * 365 * 20));
  EXPECT_TRUE(testing_support::wait_until([] {
    process_ocpp_resend_list_by_host(host_resend_list());
    return webSocketDequeueSend() != nullptr;
  }));
}

TEST(SessionResendList, NoListNoFrameAndUnknownAnswers) {
  uint32_t since = log_ring_sequence();
  process_ocpp_resend_list_by_host(nullptr);
  EXPECT_EQ(remove_ocpp_resend_msg(nullptr, nullptr), -1);
  std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("[host-resend] Resend list is not initialized"), std::string::npos);
  EXPECT_NE(log.find("[remove] Invalid arguments: list, frame, or frame->messageID is NULL"), std::string::npos);
  EXPECT_EQ(add_ocpp_resend_msg(nullptr, 5, 1), -1);
}

TEST(SessionThread, HandlerLogsInAndStopsWhenAsked) {
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration;
  testing_support::KeptStationTime keptTime;
  testing_support::TempDir dir;
  wire_modules();
  host::set_sandbox_root(dir.path());
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, true);
  websocket_queues_clear();
  ocpp_session_state_seen = OCPP_DISCONNECTED;
  ocpp_session_state = OCPP_DISCONNECTED;
  ocpp_session_start();  // as the start-up does: the thread then runs on what it made
  TaskHandle handle;
  ASSERT_EQ(xTaskCreate(ocpp_handler, "ocpp_handler", nullptr, 1, &handle), 0);
  ocpp_session_state_seen = OCPP_CONNECTING;
  ocpp_session_state = OCPP_BOOTING;

  std::vector<Sent> sent;
  auto take = [&] {
    while (OcppText text = webSocketDequeueSend()) sent.push_back(parse_sent(*text));
    return !sent.empty();
  };
  ASSERT_TRUE(testing_support::wait_until(take));
  ASSERT_EQ(sent[0].action, "BootNotification");
  // A clock set years back must not stall the Heartbeat or the resends.
  std::string answer =
      call_result(sent[0].id, R"({"status":"Accepted","currentTime":"2001-01-02T03:04:05.000Z","interval":60})");
  webSocketEnqueueRecv(answer.data(), answer.size());
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        take();
        return !sent.empty() && sent.back().action == "Heartbeat";
      }));
  EXPECT_EQ(ocpp_session_state, OCPP_RUNNING);

  // The stop does not wait for the next Heartbeat, a minute away (a
  // deadline that holds on a loaded machine).
  auto asked = steady_clock::now();
  vTaskDelete(&handle);
  EXPECT_LT(steady_clock::now() - asked, seconds(10));
  take();
  size_t heartbeats = 0;
  for (const Sent& s : sent) heartbeats += s.action == "Heartbeat" ? 1 : 0;
  EXPECT_EQ(heartbeats, 1u);
}

// An uploaded charge's StartTransaction answered with a refusal of its
// card is answered: it is never sent again, whatever the transactionId.
// With a usable id (negative ones too) the charge is bound and its stop
// goes once with that id; with none it has no transaction: no stop goes,
// its order is settled in Orders.db, and it holds back no later charge of
// its connector. Accepted without a usable id is a failed attempt.
TEST_F(ConnectedUploadTest, AnUploadedChargeRefusedIsAnsweredWhateverItsTransactionId) {
  set_config([](OCPP_CONFIG_STRUCT& c) { c.AuthorizationCacheEnabled = 1; });
  struct Case {
    const char* status;
    const char* id;
    bool usable;
  };
  const Case cases[] = {
      {"Invalid", "0", false},       {"Blocked", "2147483648", false},   {"Expired", "-2147483649", false},
      {"ConcurrentTx", "0", false},  {"Invalid", "77", true},           {"Blocked", "-1", true},
      {"Expired", "-2147483648", true}, {"Accepted", "0", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.id);
    sent_.clear();
    station_auth_cache().clear();
    const std::string card = "CARD" + std::to_string(n);
    const std::string start = "2024-05-0" + std::to_string(1 + n) + "T10:00:00.000Z";
    const std::string end = "2024-05-0" + std::to_string(1 + n) + "T10:30:00.000Z";
    ++n;
    leave_order_to_upload(OrderFile::add_stopped(1, card, start, end), true);
    const bool refused = std::string_view(c.status) != "Accepted";
    auto central = [&](const Sent& s) -> std::optional<std::string> {
      if (s.action == "StartTransaction" && count("StartTransaction") == 1) {
        return call_result(s.id, std::string(R"({"transactionId":)") + c.id + R"(,"idTagInfo":{"status":")" +
                                     c.status + "\"}}");
      }
      if (s.action == "StopTransaction") return call_result(s.id, "{}");  // leaves the cache as it is
      return accept(s);
    };
    ASSERT_TRUE(run_until([&] { return count("StartTransaction") == 1; }, seconds(10), central));
    run_until([] { return false; }, seconds(300), central, seconds(1));
    if (!refused) {
      EXPECT_EQ(count("StartTransaction"), 2u) << "a failed attempt: sent again, then bound to 77";
      EXPECT_EQ(count("StopTransaction"), 1u);
      continue;
    }
    EXPECT_EQ(count("StartTransaction"), 1u) << "sent once";
    EXPECT_EQ(orders_left_to_upload(), 0u);
    EXPECT_FALSE(upload_holds_charge_before(1, "2024-12-31T00:00:00.000Z"));
    const std::vector<OrderRow> rows = OrderFile::rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().settled);
    if (c.usable) {
      ASSERT_EQ(count("StopTransaction"), 1u);
      for (const Sent& s : sent_) {
        if (s.action == "StopTransaction") {
          EXPECT_EQ(member(s, "transactionId"), c.id);
        }
      }
      EXPECT_EQ(std::to_string(rows.back().orderNum), c.id);
    } else {
      EXPECT_EQ(count("StopTransaction"), 0u) << "no transaction to stop";
      EXPECT_EQ(rows.back().orderNum, 0);
    }
    const std::vector<CachedAuth> cached = station_auth_cache().entries();
    if (std::string_view(c.status) == "ConcurrentTx") {
      EXPECT_TRUE(cached.empty());
    } else {
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[0].entry.idTag, card);
      EXPECT_EQ(cached[0].entry.status, c.status);
    }
  }
}

// A stop answered is not sent again when the next log-in's read finds its
// order unsettled and without its transactionId: neither answer's step is
// written yet (a writer that lags past the read's wait). It is remembered
// by its charge, not by the file's transactionId.
TEST_F(SessionTest, AnAnsweredStopIsNotSentAgainWhileItsTransactionIdIsUnwritten) {
  OrderFile::add_stopped(1, "AA11", "2024-05-01T10:00:00.000Z", "2024-05-01T10:30:00.000Z");
  ASSERT_TRUE(run_until(running, seconds(30), accept));
  ASSERT_TRUE(run_until([&] { return count("StopTransaction") == 1; }, seconds(10), accept));
  ASSERT_TRUE(run_until([&] { return orders_left_to_upload() == 0; }, seconds(10), accept));
  EXPECT_EQ(count("StartTransaction"), 1u);
  reconnect();
  ASSERT_TRUE(run_until(running, seconds(60), accept)) << "after the read's wait for the steps";
  run_until([] { return false; }, seconds(120), accept, seconds(1));
  EXPECT_EQ(count("StopTransaction"), 1u) << "answered once: not sent again";
  EXPECT_EQ(count("StartTransaction"), 1u);
  EXPECT_EQ(orders_left_to_upload(), 0u);
  use_store();
  const std::vector<OrderRow> rows = OrderFile::rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].settled);
  EXPECT_EQ(rows[0].orderNum, 77);
}

// A central system that hands out an id again (it numbers from 1 after its
// own restart): the stop of an earlier charge with that id does not wait
// for the charge its gun runs now under the same id, nor is it forgotten
// when that charge's own stop is answered. Each goes once.
TEST_F(ConnectedUploadTest, AnIdHandedOutAgainLosesNoStopOfAnEarlierCharge) {
  // The charge gun 1 runs now, bound to id 1.
  gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Charging);
  gun_state(1)->transactionId = 1;
  std::snprintf(gun_state(1)->startTime, sizeof gun_state(1)->startTime, "%s", kStartB);
  publish_gun_state(1);
  // An earlier charge, also given id 1, its stop waiting.
  OrderFile::add_finished(1, 1, "OLD", "2024-05-01T08:30:00.000Z", 250, 1);
  OrderRecord old = OrderFile::stop_step(1, "OLD", "2024-05-01T08:00:00.000Z", "2024-05-01T08:30:00.000Z",
                                         StopReason::Local, 1);
  old.meterStartValue = 0;
  leave_order_to_upload(old, true);
  ASSERT_TRUE(run_until([&] { return count("StopTransaction") == 1; }, seconds(5), accept))
      << "not held as the running charge's";
  EXPECT_EQ(member(sent_[0], "timestamp"), "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(member(sent_[0], "transactionId"), "1");
  // The running charge's own stop, answered from its gun's list, settles
  // nothing of the earlier charge's.
  note_stop_answered(OrderKey{1, "NEW", kStartB, 900, 1}, "2024-05-01T11:30:00.000Z");
  ASSERT_TRUE(run_until([&] { return orders_left_to_upload() == 0; }, seconds(10), accept));
  EXPECT_TRUE(OrderFile::rows()[0].settled);
  EXPECT_EQ(count("StopTransaction"), 1u);
  gun_state(1)->status = static_cast<uint32_t>(ChargePointStatus::Available);
  gun_state(1)->transactionId = 0;
  gun_state(1)->startTime[0] = '\0';
  publish_gun_state(1);
}

// The charge a StopTransaction names: its transactionId read as the signed
// 32-bit integer it is; none for 0 or an id outside that range.
TEST(OrderKeyOf, AStopsTransactionIdIsASigned32BitInteger) {
  struct Case {
    int64_t id;
    std::optional<int32_t> key;
  };
  const Case cases[] = {{77, 77}, {-1, -1}, {-2147483648LL, -2147483647 - 1}, {2147483647, 2147483647},
                        {0, std::nullopt}, {2147483648LL, std::nullopt}, {-2147483649LL, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    OcppFramePtr stop = generateOCPPStopTransaction(1, 0, 250, "BB22", StopReason::Local, "2024-05-01T09:00:00.000Z",
                                                    nullptr);
    cJSON_SetNumberValue(cJSON_GetObjectItemCaseSensitive(stop->jsonPacket.get(), "transactionId"),
                         static_cast<double>(c.id));
    const std::optional<OrderKey> key = order_key_of(*stop);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (key) {
      EXPECT_EQ(key->orderNum, *c.key);
      EXPECT_EQ(key->gunNum, 1);
    }
  }
}

// The answered stops kept are the last kChargeIdsKept distinct ones: a stop
// answered again (a late answer to an earlier send) pushes none out.
TEST(ChargeIds, AStopAnsweredAgainPushesNoOtherOut) {
  forget_charge_ids();
  const AnsweredStop first{1, "2024-05-01T10:00:00.000Z", 41, "2024-05-01T10:30:00.000Z"};
  const AnsweredStop again{2, "2024-05-01T11:00:00.000Z", 42, "2024-05-01T11:30:00.000Z"};
  remember_answered_stop(first);
  for (size_t i = 0; i < kChargeIdsKept; ++i) remember_answered_stop(again);
  EXPECT_TRUE(stop_answered(1, first.startTime, 41, first.endTime));
  EXPECT_TRUE(stop_answered(2, again.startTime, 42, again.endTime));
  for (size_t i = 0; i < kChargeIdsKept; ++i) {
    remember_answered_stop({1, "", static_cast<int32_t>(100 + i), "2024-05-01T12:00:00.000Z"});
  }
  EXPECT_FALSE(stop_answered(1, first.startTime, 41, first.endTime)) << "the oldest goes once others fill the memory";
  forget_charge_ids();
}
