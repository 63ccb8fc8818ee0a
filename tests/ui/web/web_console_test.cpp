// The console's message protocol on the worker's side: each message and
// its answers, in order, with the log-in, roles, stores read from fixture
// files, the OCPP keys on the sandbox's Storage.db and the upgrades and
// reboot played by the test.
#include "support/kept_state.h"
#include "ui/web/web_console.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/logger.h"
#include "core/station_version.h"
#include "host/sandbox.h"
#include "ocpp/config_keys.h"
#include "storage/configuration.h"
#include "support/test_support.h"
#include "ui/display/display_feed.h"
#include "ui/web/web_json.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// Runs SQL texts on a file, failing the test on an error.
void run_sql(const std::string& path, const std::string& text) {
  // sqlite3_open creates the file if it is missing. An ASSERT failure here returns from this void
  // helper without running the SQL.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  // sqlite3_exec runs every statement in the text in turn. On an error it allocates the message,
  // which is freed just after; sqlite3_free accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Member names in document order, so tests can check the order of an answer's members as well as
// which members are there. object must not be null.
std::vector<std::string> keys_of(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) keys.push_back(item->string);
  return keys;
}

// The console is built lazily by console() from setup_. A test can therefore change setup_
// (neighbours, logged_in) before its first message, and resetting console_ makes the next message
// build a new console from the current setup_.
class WebConsoleTest : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  // Each test starts from empty configuration records, not saved to disk. The send callback
  // records every outgoing text.
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });
    setup_.send = [this](web::ConnectionId id, const std::string& text) {
      // sent_ is guarded by mutex_, and handle() also reads it under that lock.
      std::lock_guard lock(mutex_);
      // Every message in these tests comes in as connection 7, so an answer with another id went
      // to the wrong connection.
      EXPECT_EQ(id, 7u);
      sent_.push_back(text);
    };
    setup_.uploads = &uploads_;
    setup_.auth = &auth_;
    setup_.ordersDb = dir_.path() + "/Orders.db";
    setup_.faultsDb = dir_.path() + "/error_record.db";
    // The board version and network status are process-wide. They are kept here and given back in
    // TearDown, and set to known values for the basic-settings checks.
    keptBoardVersion_ = BoardVersionText.get();
    keptNetStatus_ = MonitorProData.net_status.load();
    BoardVersionText.set("v0.0.1.3.97_OCPP");
    MonitorProData.net_status.store(0);
  }
  void TearDown() override {
    // The console is destroyed before the globals are restored, so a pending reboot thread it
    // started is stopped first.
    console_.reset();
    BoardVersionText.set(keptBoardVersion_);
    MonitorProData.net_status.store(keptNetStatus_);
  }
  std::string keptBoardVersion_;
  uint8_t keptNetStatus_ = 0;

  web::WebConsole& console() {
    if (!console_) console_ = std::make_unique<web::WebConsole>(setup_);
    return *console_;
  }

  // Handles one message; returns the answers it sent, parsed.
  std::vector<JsonPtr> handle(const std::string& text) {
    // Records how many answers were sent before this message, so only the ones this message caused
    // are returned.
    size_t from;
    {
      std::lock_guard lock(mutex_);
      from = sent_.size();
    }
    // Standard output is captured for the duration of the call, and printed_ keeps it so tests can
    // check what the console printed.
    testing::internal::CaptureStdout();
    console().handle_frontend_message(web::ConsoleClient{7, "198.51.100.4"}, text);
    printed_ = testing::internal::GetCapturedStdout();
    std::lock_guard lock(mutex_);
    std::vector<JsonPtr> answers;
    for (size_t i = from; i < sent_.size(); ++i) {
      // An answer that does not parse fails the test but is still returned, as a null entry.
      answers.push_back(json_parse(sent_[i].c_str()));
      EXPECT_TRUE(answers.back()) << sent_[i];
    }
    return answers;
  }

  // The single answer to a message, printed.
  std::string answer(const std::string& text) {
    // Exactly one answer is expected; "" is returned when there is none, so the comparison that
    // follows fails.
    auto answers = handle(text);
    EXPECT_EQ(answers.size(), 1u) << text;
    return answers.empty() ? "" : web::print_json(answers[0].get());
  }

  std::string login(const char* user = "admin", const char* password = "wodge572") {
    // user and password are spliced into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    auto answers = handle(std::string("{\"type\":\"login\",\"username\":\"") + user +
                          "\",\"password\":\"" + password + "\"}");
    const cJSON* token = answers.empty() ? nullptr : web::member_exact(answers[0].get(), "token");
    EXPECT_TRUE(cJSON_IsString(token)) << (answers.empty() ? "" : web::print_json(answers[0].get()));
    // Gives "" and fails the test when the answer holds no string token.
    return cJSON_IsString(token) ? token->valuestring : "";
  }

  std::string with_token(const std::string& token, const std::string& body) {
    // body is a list of members without braces; the token member goes first.
    return "{\"token\":\"" + token + "\"," + body + "}";
  }

  // Members are initialised in declaration order, so dir_ is ready before uploads_ uses its path.
  TempDir dir_;
  web::UploadSlots uploads_{dir_.path() + "/uploads"};
  uint64_t nowMs_ = 1000000;
  // The same virtual clock as in the log-in tests; the console reaches this WebAuth through
  // setup_.auth.
  web::WebAuth auth_{WebUserStore("/web_users.db"), [this] { return nowMs_; }};
  web::WebConsoleSetup setup_;
  std::unique_ptr<web::WebConsole> console_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::string printed_;
};

}  // namespace

TEST_F(WebConsoleTest, ParseErrorsAndUnknownTypes) {
  std::string token = login();
  struct Case {
    std::string text;
    std::string expected;
  };
  // Text that is not JSON, including empty text, is "invalid json". A non-object, a missing type,
  // or a type that is not a non-empty string is "missing type". Type values match by exact case,
  // so "Get_Basic_Settings" is unsupported. Without a valid token even an unknown type gets "login
  // required", which shows the token is checked before the type is looked up.
  const std::vector<Case> cases = {
      {"x", R"({"type":"parse_error","success":false,"message":"invalid json"})"},
      {"", R"({"type":"parse_error","success":false,"message":"invalid json"})"},
      {"[1]", R"({"type":"parse_error","success":false,"message":"missing type"})"},
      {"{}", R"({"type":"parse_error","success":false,"message":"missing type"})"},
      {R"({"type":5})", R"({"type":"parse_error","success":false,"message":"missing type"})"},
      {R"({"type":""})", R"({"type":"parse_error","success":false,"message":"missing type"})"},
      {with_token(token, R"("type":"Get_Basic_Settings")"),
       R"({"type":"Get_Basic_Settings","success":false,"message":"unsupported type"})"},
      {R"({"type":"get_basic_settings"})",
       R"({"type":"get_basic_settings","success":false,"message":"login required"})"},
      {R"({"type":"no_such","token":"00"})", R"({"type":"no_such","success":false,"message":"login required"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.text), c.expected) << c.text;
  // The member named "TYPE" is still found as the type, so the member name matches without regard
  // to case, while its value must match exactly.
  auto answers = handle(with_token(token, R"("TYPE":"get_basic_settings")"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_STREQ(web::member_exact(answers[0].get(), "type")->valuestring, "basic_settings_data");
}

TEST_F(WebConsoleTest, DataMessagesCarryTheirMembersInOrder) {
  std::string token = login();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"get_basic_settings",
       {"type", "chargerId", "connectorAId", "connectorBId", "networkingMethod", "cardReaderModel",
        "authentication", "OcppFreeModeEnabled", "rfidMode", "qrCodeMode", "ewvMode", "serialNumber",
        "boardVersion", "displayVersion", "ocppRuntimeStatus"}},
      {"get_network_settings",
       {"type", "DhcpType", "localIpSetting", "subnetMask", "gateway", "dns", "apn", "username", "password",
        "serverDomain", "qrcodeLinkPrefix", "qrcodeId1", "qrcodeId2", "passwordSet", "webHostNames"}},
      {"get_password_settings",
       {"type", "operatorPassword", "chargePassword", "operatorPasswordSet", "chargePasswordSet"}},
      {"get_time_settings", {"type", "timeZone", "deviceTime", "manualTimeEnabled"}},
      {"get_ocpp_settings",
       {"type", "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests",
        "LocalAuthorizeOffline", "LocalPreAuthorize", "OcppFreeModeEnabled", "PredefinedCardID",
        "MeterValueSampleInterval", "MeterValuesAlignedData", "MeterValuesSampledData",
        "MaxEnergyOnInvalidId", "TransactionMessageAttempts", "TransactionMessageRetryInterval",
        "BlinkRepeat", "LightIntensity", "StopTransactionOnEVSideDisconnect", "StopTransactionOnInvalidId",
        "AuthenticationFirst", "WebSocketPingInterval", "ClockAlignedDataInterval", "MinimumStatusDuration",
        "ResetRetries", "ConnectionTimeOut", "UnlockConnectorOnEVSideDisconnect", "StopTxnAlignedData",
        "StopTxnSampledData"}},
      {"get_power_management",
       {"type", "LimitCurrentForCharger", "LimitCurrentForConnectorA", "LimitCurrentForConnectorB",
        "ConnectorPhaseRotation"}},
  };
  // keys_of compares the whole list, so a member added, dropped or moved in an answer fails the
  // case.
  for (const auto& [type, keys] : cases) {
    auto answers = handle(with_token(token, "\"type\":\"" + type + "\""));
    ASSERT_EQ(answers.size(), 1u) << type;
    EXPECT_EQ(keys_of(answers[0].get()), keys) << type;
  }
}

TEST_F(WebConsoleTest, ValuesAreReportedAsTheRecordsHoldThem) {
  std::string token = login();
  change_configuration_unsaved([](ConfigRecords& c) {
    // ChargeId holds a valid two-byte UTF-8 character followed by a stray 0xff byte. The expected
    // text keeps the character and turns the stray byte into "?".
    std::snprintf(c.ParameterConf.ChargeId, sizeof c.ParameterConf.ChargeId, "CP-\xc3\xa9\xff");
    // Sn has no terminator inside its 16 bytes, yet the answer holds exactly those 16 characters.
    std::memcpy(c.ParameterConf.Sn, "0123456789ABCDEF", 16);  // all 16 bytes, no NUL inside
    c.ParameterConf.AuthenticationType = 1;
    c.Ocpp_Client.DEFAULT_CONFIG.MeterValueSampleInterval = 0xFFFFFFFF;
  });
  auto basic = handle(with_token(token, R"("type":"get_basic_settings")"));
  ASSERT_EQ(basic.size(), 1u);
  std::string text = web::print_json(basic[0].get());
  EXPECT_NE(text.find(R"("chargerId":"CP-é?")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("serialNumber":"0123456789ABCDEF")"), std::string::npos) << text;
  // With AuthenticationType 1, OcppFreeModeEnabled reads false.
  EXPECT_NE(text.find(R"("OcppFreeModeEnabled":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("boardVersion":"v0.0.1.3.97_OCPP")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ocppRuntimeStatus":0)"), std::string::npos) << text;
  // 0xFFFFFFFF comes out as -1, which is that 32-bit pattern read as a signed value.
  EXPECT_NE(answer(with_token(token, R"("type":"get_ocpp_settings")")).find(R"("MeterValueSampleInterval":-1)"),
            std::string::npos);
  // Manual time only outside the OCPP modes.
  EXPECT_NE(answer(with_token(token, R"("type":"get_time_settings")")).find(R"("manualTimeEnabled":false)"),
            std::string::npos);
}

TEST_F(WebConsoleTest, SecretsAreNeverSentNorPrinted) {
  // A modem password and an operator password are set; the charge password is left empty.
  change_configuration_unsaved([](ConfigRecords& c) {
    std::snprintf(c.ParameterConf.passwd, sizeof c.ParameterConf.passwd, "modem-pass");
    std::snprintf(c.ParameterConf.OpeartorPwd, sizeof c.ParameterConf.OpeartorPwd, "op-secret");
    c.ParameterConf.ChargePwd[0] = '\0';
  });
  std::string token = login();
  std::string all;
  for (const char* type : {"get_network_settings", "get_password_settings"}) {
    all += answer(with_token(token, std::string("\"type\":\"") + type + "\""));
    // printed_ is added as well, so the secrets must be missing from both what was sent and what
    // was printed.
    all += printed_;
  }
  EXPECT_EQ(all.find("modem-pass"), std::string::npos);
  EXPECT_EQ(all.find("op-secret"), std::string::npos);
  // Secrets are sent back as an empty value plus a flag that says whether one is set.
  EXPECT_NE(all.find(R"("password":"")"), std::string::npos);
  EXPECT_NE(all.find(R"("passwordSet":true)"), std::string::npos);
  EXPECT_NE(all.find(R"("operatorPasswordSet":true,"chargePasswordSet":false)"), std::string::npos);
  // The log-in answer is printed without its token.
  handle(R"({"type":"login","username":"member","password":"plinth384"})");
  // The printed log-in exchange holds neither the password sent nor the real token; the token is
  // shown as "***".
  EXPECT_EQ(printed_.find("plinth384"), std::string::npos);
  EXPECT_NE(printed_.find(R"("token":"***")"), std::string::npos) << printed_;
}

TEST_F(WebConsoleTest, SecretMembersAreMaskedBeforePrinting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"login","username":"admin","password":"pw"})",
       R"({"type":"login","username":"admin","password":"***"})"},
      {R"({"type":"network_settings","PASSWORD":"x","nested":{"token":7,"operatorPassword":"y"}})",
       R"({"type":"network_settings","PASSWORD":"***","nested":{"token":"***","operatorPassword":"***"}})"},
      {R"({"type":"x","items":[{"chargePwd":"1"},{"passwd":"2","apn":"ok"}]})",
       R"({"type":"x","items":[{"chargePwd":"***"},{"passwd":"***","apn":"ok"}]})"},
      {"not json with password=1", "(24 bytes, not JSON)"},
  };
  // Secret members are found by name without regard to case, at any depth including inside arrays,
  // and any value, even the number 7, becomes the string "***". Other members stay as they are.
  // Text that is not JSON is printed only as its length: "not json with password=1" is 24 bytes.
  for (const auto& [text, expected] : cases) EXPECT_EQ(web::redact_secrets(text), expected);
}

TEST_F(WebConsoleTest, TheRuntimeLogIsForAdministratorsAndFollowsTheGeneration) {
  std::string member = login("member", "plinth384");
  EXPECT_EQ(answer(with_token(member, R"("type":"get_runtime_logs","generation":0)")),
            R"({"type":"get_runtime_logs","success":false,"message":"administrators only"})");
  std::string admin = login();
  // From the generation before the line (earlier tests may have filled the ring).
  uint32_t since = log_ring_sequence();
  // The line holds a control byte and a two-byte UTF-8 character. The expected log text shows each
  // of those three bytes as "?".
  LOGI("a line for the console \x01\xc3\xa9");
  uint32_t newest = log_ring_sequence();
  // Asking from the sequence before the line returns the lines after it with changed true. The
  // generation in the answer is the newest sequence, which is the one to send next time.
  auto first = handle(with_token(admin, "\"type\":\"get_runtime_logs\",\"generation\":" + std::to_string(since)));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(keys_of(first[0].get()), (std::vector<std::string>{"type", "generation", "changed", "logs"}));
  EXPECT_TRUE(cJSON_IsTrue(web::member_exact(first[0].get(), "changed")));
  std::string logs = web::member_exact(first[0].get(), "logs")->valuestring;
  EXPECT_NE(logs.find("a line for the console ???"), std::string::npos);
  EXPECT_EQ(web::member_exact(first[0].get(), "generation")->valuedouble, newest);

  // Asking with the newest generation returns changed false and no text.
  std::string same = answer(with_token(admin, "\"type\":\"get_runtime_logs\",\"generation\":" + std::to_string(newest)));
  EXPECT_NE(same.find(R"("changed":false,"logs":"")"), std::string::npos) << same;
  // A generation above the newest, whether inside 32 bits, beyond 32 bits or very large, is
  // treated as nothing new.
  for (const char* generation : {"4000000000", "1e30", "4294967296"}) {
    std::string ahead = answer(with_token(admin, std::string(R"("type":"get_runtime_logs","generation":)") + generation));
    EXPECT_NE(ahead.find(R"("changed":false,"logs":"")"), std::string::npos) << generation;
  }
  // A negative number, a string or null is read as "from the start", so changed comes back true.
  for (const char* generation : {"-5", "\"3\"", "null"}) {
    std::string fromStart = answer(with_token(admin, std::string(R"("type":"get_runtime_logs","generation":)") + generation));
    EXPECT_NE(fromStart.find(R"("changed":true)"), std::string::npos) << generation;
  }
}

TEST_F(WebConsoleTest, OrdersAreTheTwentyNewestOfTheStore) {
  std::string token = login();
  EXPECT_EQ(answer(with_token(token, R"("type":"get_orders")")), R"({"type":"orders_data","orders":[]})");
  EXPECT_FALSE(fs::exists(setup_.ordersDb));  // reading creates no file
  std::string sql =
      "CREATE TABLE IF NOT EXISTS Order_Table  (gunNum INTEGER, orderNum INTEGER, cardId TEXT COLLATE "
      "NOCASE, startTime TEXT, endTime TEXT, startSoc INTEGER, stopSoc INTEGER, chargeTime INTEGER, vin "
      "TEXT, meterStartValue INTEGER, meterEndValue INTEGER, chargeWatt INTEGER, chargeCost INTEGER, "
      "balance INTEGER, payFlag INTEGER, stopReason INTEGER,ack INTEGER);";
  // A second read of the still-absent store is also empty and still creates nothing.
  EXPECT_EQ(answer(with_token(token, R"("type":"get_orders")")), R"({"type":"orders_data","orders":[]})");
  // This inserts orders 1 to 24 with every reported column filled, then order 25 with only
  // orderNum, payFlag and chargeWatt set.
  for (int i = 1; i <= 24; ++i) {
    sql += "INSERT INTO Order_Table (gunNum, orderNum, cardId, startTime, endTime, chargeTime, chargeWatt, "
           "chargeCost, payFlag, stopReason) VALUES (1, " + std::to_string(i) +
           ", 'CARD', '2026-01-01T10:00:00', '2026-01-01T11:00:00', 60, 12.7, 3, 0, 1);";
  }
  sql += "INSERT INTO Order_Table (orderNum, payFlag, chargeWatt) VALUES (25, 1, 1234.9);";
  run_sql(setup_.ordersDb, sql);
  change_configuration_unsaved([](ConfigRecords& c) {
    std::snprintf(c.ParameterConf.ChargeId, sizeof c.ParameterConf.ChargeId, "CP7");
  });
  auto answers = handle(with_token(token, R"("type":"get_orders")"));
  ASSERT_EQ(answers.size(), 1u);
  const cJSON* orders = web::member_exact(answers[0].get(), "orders");
  // Twenty newest by order number, from 25 down to 6: index 0 is 25 and index 19 is 6.
  ASSERT_EQ(cJSON_GetArraySize(orders), 20);
  // Columns left NULL come out as -1 for gun and stopReason, "" for text and 0 for numbers.
  // chargeWatt is truncated, so 1234.9 gives 1234 and 12.7 gives 12. payFlag 1 reads "Paid" and 0
  // reads "Unpaid", and stationId is the ChargeId set just above.
  EXPECT_EQ(web::print_json(cJSON_GetArrayItem(orders, 0)),
            R"({"orderNo":25,"stationId":"CP7","gun":-1,"cardId":"","startTime":"","endTime":"","duration":0,)"
            R"("energy":1234,"chargeCost":0,"status":"Paid","payFlag":1,"stopReason":-1})");
  EXPECT_EQ(web::print_json(cJSON_GetArrayItem(orders, 1)),
            R"({"orderNo":24,"stationId":"CP7","gun":1,"cardId":"CARD","startTime":"2026-01-01T10:00:00",)"
            R"("endTime":"2026-01-01T11:00:00","duration":60,"energy":12,"chargeCost":3,"status":"Unpaid",)"
            R"("payFlag":0,"stopReason":1})");
  EXPECT_EQ(web::member_exact(cJSON_GetArrayItem(orders, 19), "orderNo")->valueint, 6);
}

TEST_F(WebConsoleTest, FaultsAreTheTwentyNewestOfTheStore) {
  std::string token = login();
  EXPECT_EQ(answer(with_token(token, R"("type":"get_faults")")), R"({"type":"faults_data","faults":[]})");
  std::string sql =
      "CREATE TABLE IF NOT EXISTS Error_Record_Table  (gunNum INTEGER, startTime TEXT, errorCode INTEGER, "
      "errorDescription TEXT);";
  // This inserts codes 1 to 21 on days i % 10, each with an apostrophe escaped by doubling, and
  // then a row with every column NULL.
  for (int i = 1; i <= 21; ++i) {
    sql += "INSERT INTO Error_Record_Table VALUES (2, '2026-02-0" + std::to_string(i % 10) + "T00:00:00', " +
           std::to_string(i) + ", 'Coupure d''alim.');";
  }
  sql += "INSERT INTO Error_Record_Table (errorDescription) VALUES (NULL);";
  run_sql(setup_.faultsDb, sql);
  auto answers = handle(with_token(token, R"("type":"get_faults")"));
  ASSERT_EQ(answers.size(), 1u);
  const cJSON* faults = web::member_exact(answers[0].get(), "faults");
  ASSERT_EQ(cJSON_GetArraySize(faults), 20);
  // The all-NULL row was inserted last and comes first, ahead of code 21, so the order follows
  // insertion, not time or code. Its NULL columns give code 0, empty text and gun 0.
  EXPECT_EQ(web::print_json(cJSON_GetArrayItem(faults, 0)),
            R"({"code":0,"stationId":"ACTSRU-VANTIS","description":"","time":"","level":"Fault","gun":0})");
  EXPECT_EQ(web::print_json(cJSON_GetArrayItem(faults, 1)),
            R"({"code":21,"stationId":"ACTSRU-VANTIS","description":"Coupure d'alim.",)"
            R"("time":"2026-02-01T00:00:00","level":"Fault","gun":2})");
}

TEST_F(WebConsoleTest, ConfigurationKeysGoThroughTheirModuleItemByItem) {
  // The OCPP data folder must exist in the sandbox before the configuration is loaded; the load's
  // printing is captured.
  fs::create_directories(dir_.path() + "/var/ocpp_data");
  {
    testing_support::CapturedStdout capturedOut;
    ASSERT_EQ(load_configuration_at_power_on(), 0);
  }
  // The keys the cases write, each given a value of its own per case: an
  // item was applied when its key holds the value it sent.
  const std::vector<std::string> keys = {"HeartbeatInterval", "MeterValueSampleInterval", "ClockAlignedDataInterval"};
  // An item counts as applied when its key now holds exactly the value sent. Each case sends
  // values no other case uses, so earlier cases do not add to the count.
  auto applied_count = [&](const std::string& items) {
    JsonPtr parsed = json_parse(items.c_str());
    size_t count = 0;
    for (const cJSON* item = cJSON_IsArray(parsed.get()) ? parsed->child : nullptr; item != nullptr; item = item->next) {
      auto key = web::string_member(item, "key");
      auto value = web::string_member(item, "value");
      if (key && value && ocpp_config_get(*key) == *value) ++count;
    }
    return count;
  };
  std::string token = login();
  auto all = handle(with_token(token, R"("type":"get_all_ocpp_configuration")"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(keys_of(all[0].get()), (std::vector<std::string>{"configurationKey", "unknownKey", "type"}));
  // The full listing holds more than 50 keys, with configurationKey first and type last.
  EXPECT_GT(cJSON_GetArraySize(web::member_exact(all[0].get(), "configurationKey")), 50);

  struct Case {
    std::string items;
    std::string field;  // the refused item's; "" : applied
    std::string reason;
    size_t appliedCount;
  };
  // Items are applied in order, and the first refused item stops the rest while the ones before it
  // stay applied. In the third case 201 is applied but 203 is not. A non-object item is named
  // "items" with wrong_type. A bare object instead of an array applies nothing.
  const std::vector<Case> cases = {
      {R"([])", "", "", 0},
      {R"([{"key":"HeartbeatInterval","value":"101"},{"key":"MeterValueSampleInterval","value":"102"}])", "", "", 2},
      {R"([{"key":"HeartbeatInterval","value":"201"},{"key":"Bad","value":"2"},)"
       R"({"key":"ClockAlignedDataInterval","value":"203"}])",
       "Bad", "unknown_key", 1},
      {R"([{"key":"HeartbeatInterval","value":"301"},7,{"key":"ClockAlignedDataInterval","value":"303"}])", "items",
       "wrong_type", 1},
      {R"({"key":"HeartbeatInterval","value":"401"})", "items", "wrong_type", 0},
  };
  for (const auto& c : cases) {
    auto answers = handle(with_token(token, R"("type":"set_all_ocpp_configuration","items":)" + c.items));
    // Every write brings two answers: the result, then a fresh ocpp_configuration_data listing.
    ASSERT_EQ(answers.size(), 2u) << c.items;
    const cJSON* result = answers[0].get();
    EXPECT_EQ(cJSON_IsTrue(web::member_exact(result, "success")), c.field.empty()) << c.items;
    EXPECT_EQ(web::string_member(result, "message").value_or(""),
              c.field.empty() ? "applied" : "one or more values rejected");
    EXPECT_EQ(web::string_member(result, "field").value_or(""), c.field) << c.items;
    EXPECT_EQ(web::string_member(result, "reason").value_or(""), c.reason) << c.items;
    EXPECT_STREQ(web::member_exact(answers[1].get(), "type")->valuestring, "ocpp_configuration_data");
    EXPECT_EQ(applied_count(c.items), c.appliedCount) << c.items;
  }
  // The last applied values: 301 from the fourth case, 102 from the second.
  EXPECT_EQ(ocpp_config_get("HeartbeatInterval"), "301");
  EXPECT_EQ(ocpp_config_get("MeterValueSampleInterval"), "102");
  // The central system's address is the administrators': a member's write
  // that holds it applies nothing.
  std::string member = login("member", "plinth384");
  const std::string memberItems = R"([{"key":"HeartbeatInterval","value":"501"},)"
                                  R"({"key":"Cst_BackendUrl","value":"ws://cs.example/"}])";
  // The admin-only key comes after an ordinary one, yet nothing is applied, not even
  // HeartbeatInterval. The roles are checked over the whole list before any item is written.
  auto refused = handle(with_token(member, R"("type":"set_all_ocpp_configuration","items":)" + memberItems));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(web::string_member(refused[0].get(), "reason").value_or(""), "admin_only");
  EXPECT_EQ(applied_count(memberItems), 0u);
  const std::string adminItems = R"([{"key":"Cst_BackendUrl","value":"wss://c/"}])";
  handle(with_token(token, R"("type":"set_all_ocpp_configuration","items":)" + adminItems));
  // The same key is accepted from the administrator.
  EXPECT_EQ(applied_count(adminItems), 1u);
}

TEST_F(WebConsoleTest, UploadedUpgradeTakesTheChosenFilesAndDropsTheOthers) {
  std::vector<std::pair<std::string, std::string>> scheduled;
  // The stub records each path, with "-" standing for null, and reports failure only when neither
  // file is chosen.
  setup_.neighbours.schedule_uploaded_upgrade = [&](const char* display, const char* board) {
    scheduled.emplace_back(display ? display : "-", board ? board : "-");
    return display != nullptr || board != nullptr ? 0 : -1;
  };
  uploads_.handle_upgrade_upload(std::string("display"), std::string("d.bin"), web::body_from("d"));
  uploads_.handle_upgrade_upload(std::string("board"), std::string("b.bin"), web::body_from("b"));
  std::string token = login();
  EXPECT_EQ(answer(with_token(token, R"("type":"start_uploaded_upgrade","displayUploaded":1,"boardUploaded":true)")),
            R"({"type":"start_uploaded_upgrade","success":true,"message":"uploaded upgrade scheduled"})");
  ASSERT_EQ(scheduled.size(), 1u);
  // The board path handed over is the upload slot's file, under uploads/board.
  EXPECT_EQ(scheduled[0].first, "-");  // 1 is not JSON true: the display file goes
  EXPECT_EQ(scheduled[0].second, dir_.path() + "/uploads/board/b.bin");
  EXPECT_FALSE(fs::exists(dir_.path() + "/uploads/display/d.bin"));
  // Neither flag is given, so both paths are null and the stub fails. The board file is gone
  // afterwards as well.
  EXPECT_EQ(answer(with_token(token, R"("type":"start_uploaded_upgrade")")),
            R"({"type":"start_uploaded_upgrade","success":false,"message":"failed to schedule uploaded upgrade"})");
  EXPECT_FALSE(fs::exists(dir_.path() + "/uploads/board/b.bin"));
}

// The open transactions' stop before it (reason Reboot, the contactor
// open, the order on disk) is the gun control's: tests/e2e
// transactions_offline.test.js drives it through the console on a station.
TEST_F(WebConsoleTest, RebootStopsTransactionsThenRebootsASecondLater) {
  std::atomic<int> reboots{0};
  // requested is set again just before the first reboot message, so the time measured leaves out
  // the log-in.
  auto requested = std::chrono::steady_clock::now();
  std::atomic<long long> rebootAfterMs{0};
  setup_.neighbours.reboot = [&] {
    rebootAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requested)
                        .count();
    ++reboots;
  };
  std::string token = login("member", "plinth384");
  requested = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(with_token(token, R"("type":"reboot_device")")),
            R"({"type":"reboot_device","success":true,"message":"device reboot scheduled"})");
  EXPECT_EQ(answer(with_token(token, R"("type":"reboot_device")")),
            R"({"type":"reboot_device","success":true,"message":"device reboot scheduled"})");
  // Waits up to 20 s; the reboot must come at least 1000 ms after it was asked for.
  ASSERT_TRUE(wait_until([&] { return reboots.load() > 0; }, std::chrono::seconds(20)));
  EXPECT_GE(rebootAfterMs.load(), 1000);
  console_.reset();
  EXPECT_EQ(reboots.load(), 1);
}

TEST_F(WebConsoleTest, ARebootAskedForIsDroppedWhenTheConsoleStops) {
  std::atomic<int> reboots{0};
  setup_.neighbours.reboot = [&] { ++reboots; };
  std::string token = login();
  handle(with_token(token, R"("type":"reboot_device")"));
  // Destroying the console within that second drops the pending reboot.
  console_.reset();  // stops within the reboot thread's second
  EXPECT_EQ(reboots.load(), 0);
}

TEST_F(WebConsoleTest, ModulesNotBuiltAnswerFailure) {
  std::string token = login();
  // With no request_sd_upgrade neighbour set, the console answers failure.
  EXPECT_EQ(answer(with_token(token, R"("type":"start_sd_upgrade")")),
            R"({"type":"start_sd_upgrade","success":false,"message":"failed to schedule sd upgrade"})");
  setup_.neighbours.request_sd_upgrade = [] { return 0; };
  // console_ is reset so the next message builds a console from the updated setup_.
  console_.reset();
  EXPECT_EQ(answer(with_token(token, R"("type":"start_sd_upgrade")")),
            R"({"type":"start_sd_upgrade","success":true,"message":"sd upgrade scheduled"})");
}

// What a member may do: read everything but the runtime log, change the
// operating settings; the rest is the administrators'.
TEST_F(WebConsoleTest, MessagesOfTheAdministratorsAreRefusedToMembers) {
  std::string member = login("member", "plinth384");
  for (const char* type : {"get_runtime_logs", "password_settings", "restore_factory_defaults",
                           "restore_ocpp_factory_defaults", "start_uploaded_upgrade", "start_sd_upgrade"}) {
    EXPECT_EQ(answer(with_token(member, std::string("\"type\":\"") + type + "\"")),
              std::string(R"({"type":")") + type + R"(","success":false,"message":"administrators only"})");
  }
  for (const char* type : {"get_basic_settings", "get_network_settings", "get_password_settings", "get_time_settings",
                           "get_ocpp_settings", "get_power_management", "get_orders", "get_faults"}) {
    auto answers = handle(with_token(member, std::string("\"type\":\"") + type + "\""));
    ASSERT_EQ(answers.size(), 1u) << type;
    // A data answer carries no success member, so its absence shows the request was served, not
    // refused.
    EXPECT_EQ(web::member_exact(answers[0].get(), "success"), nullptr) << type << ": a data message";
  }
}

// The server learns which connections have logged in: a "login" that
// succeeds and every message with a valid token say so; others do not.
TEST_F(WebConsoleTest, AValidLogInIsReportedForItsConnection) {
  std::vector<web::ConnectionId> reported;
  // Records each connection the console reports as logged in.
  setup_.logged_in = [&](web::ConnectionId id) { reported.push_back(id); };
  handle(R"({"type":"get_orders","token":"00"})");
  handle(R"({"type":"login","username":"admin","password":"bad"})");
  EXPECT_TRUE(reported.empty());
  nowMs_ += 2000;
  std::string token = login();
  handle(with_token(token, R"("type":"get_orders")"));
  // One report for the log-in and one for the message that carried its token, both for connection
  // 7.
  EXPECT_EQ(reported, (std::vector<web::ConnectionId>{7, 7}));
  // A message the server could not read is refused as such.
  EXPECT_EQ(answer("") , R"({"type":"parse_error","success":false,"message":"invalid json"})");
  size_t before = sent_.size();
  // refuse_message answers a text the server itself turned away with one parse_error carrying the
  // given reason.
  console().refuse_message(web::ConsoleClient{7, "198.51.100.4"}, "message too long");
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(sent_.back(), R"({"type":"parse_error","success":false,"message":"message too long"})");
}

TEST_F(WebConsoleTest, LogInLogOutAndPasswordChangeMessages) {
  EXPECT_EQ(answer(R"({"type":"login","username":"admin","password":"nope"})"),
            R"({"type":"login","success":false,"message":"Invalid username or password"})");
  // The failure just before paused the address for 1 s, so even member's right password is refused
  // with the time left.
  EXPECT_EQ(answer(R"({"type":"login","username":"member","password":"plinth384"})"),
            R"({"type":"login","success":false,"message":"too many failed logins, try again in 1 s"})");
  nowMs_ += 1000;
  auto ok = handle(R"({"type":"login","username":"member","password":"plinth384"})");
  ASSERT_EQ(ok.size(), 1u);
  // A successful log-in answers these members in this order.
  EXPECT_EQ(keys_of(ok[0].get()), (std::vector<std::string>{"type", "success", "message", "token", "role", "username"}));
  std::string token = web::member_exact(ok[0].get(), "token")->valuestring;
  EXPECT_EQ(answer(with_token(token, R"("type":"change_login_password","username":"admin","newPassword":"xxxxxxxx1")")),
            R"({"type":"change_login_password","success":false,"message":"administrators only"})");
  EXPECT_EQ(answer(with_token(token, R"("type":"logout")")), R"({"type":"logout","success":true,"message":"logged out"})");
  EXPECT_EQ(answer(with_token(token, R"("type":"get_orders")")),
            R"({"type":"get_orders","success":false,"message":"login required"})");
}
