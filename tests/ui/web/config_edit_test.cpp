// The settings edit as the console drives it: staged writes, the commits
// of "power_management" and "reboot_device", the time settings, the
// factory restore and saves that fail, over a real Storage.db.
#include "support/kept_state.h"
#include "ui/web/config_edit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "host/sandbox.h"
#include "ocpp/config_keys.h"
#include "storage/configuration.h"
#include "support/test_support.h"
#include "ui/web/web_console.h"
#include "ui/web/web_json.h"

using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// A second connection that holds Storage.db locked while it lives.
class DatabaseLock {
 public:
  // A second connection that begins an exclusive transaction. Until the destructor rolls it back,
  // the fixture's saves to Storage.db fail.
  explicit DatabaseLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~DatabaseLock() {
    // Nothing was written on this connection, so the rollback only releases the lock.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class ConfigEditTest : public ::testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  // The order matters. The sandbox root comes first, then the data directory that Storage.db lives
  // in, then default records, and only then the power-on load. Its output is captured and dropped.
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/var/ocpp_data");
    change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });
    testing_support::CapturedStdout capturedOut;
    testing_support::CapturedStderr capturedErr;
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    capturedOut.take();
    capturedErr.take();
    // The OCPP keys' rules: ConnectorPhaseRotation asks the charging control.
    wire_config_keys({.phase_rotation_valid = [this](const char*) { return rotationsValid_.load(); }});
    // The clock is not really set: the requested time is kept in clockSetTo_ and success (0) is
    // returned. The RTC copy also reports success.
    services_.set_time = [this](std::time_t when) {
      clockSetTo_ = when;
      return 0;
    };
    services_.sync_rtc = [] { return 0; };
    // ConfigEdit gets the services filled in above. The console holds only a raw pointer to it,
    // while the fixture owns it.
    edit_ = std::make_unique<web::ConfigEdit>(services_);
    web::WebConsoleSetup setup;
    // Every text the console sends is appended to sent_, whatever the connection, so handle() can
    // pick out the answers to one message.
    setup.send = [this](web::ConnectionId, const std::string& text) { sent_.push_back(text); };
    setup.auth = &auth_;
    setup.edit = edit_.get();
    // The reboot hook records the ChargeId that Storage.db holds at that moment. This shows
    // whether the save came before the reboot. reboots_ counts the calls.
    setup.neighbours.reboot = [this] {
      storedAtReboot_ = stored("STORAGE_File_Url_Table", "ChargeId");
      ++reboots_;
    };
    console_ = std::make_unique<web::WebConsole>(setup);
    // Every send() uses this administrator token unless it is given another.
    token_ = login("admin", "wodge572");
  }

  std::string login(const char* user, const char* password) {
    auto answers = handle(std::string(R"({"type":"login","username":")") + user + R"(","password":")" + password + "\"}");
    // An empty string means the login got no answer.
    return answers.empty() ? "" : web::member_exact(answers[0].get(), "token")->valuestring;
  }

  std::vector<JsonPtr> handle(const std::string& text) {
    // Only the texts sent after this point count as answers to this message. The console's stdout
    // is captured and thrown away.
    size_t from = sent_.size();
    testing::internal::CaptureStdout();
    console_->handle_frontend_message(web::ConsoleClient{1, "192.0.2.1"}, text);
    testing::internal::GetCapturedStdout();
    std::vector<JsonPtr> answers;
    for (size_t i = from; i < sent_.size(); ++i) answers.push_back(json_parse(sent_[i].c_str()));
    return answers;
  }

  // Sends {"type":type, body...} with the session's token; the answers.
  std::vector<JsonPtr> send(const std::string& type, const std::string& body = "", const std::string& token = "") {
    return handle("{\"type\":\"" + type + "\",\"token\":\"" + (token.empty() ? token_ : token) + "\"" +
                  (body.empty() ? "" : "," + body) + "}");
  }

  // The result of a write (its first answer), printed.
  std::string result(const std::string& type, const std::string& body = "") {
    auto answers = send(type, body);
    // Gives an empty string when nothing was answered.
    return answers.empty() ? "" : web::print_json(answers[0].get());
  }

  // A member of the data message of `dataType` that `type` answers, printed.
  std::string shown(const std::string& readType, const std::string& name) {
    auto answers = send(readType);
    const cJSON* value = answers.empty() ? nullptr : web::member_exact(answers[0].get(), name.c_str());
    if (cJSON_IsString(value)) return value->valuestring;
    return value != nullptr ? web::print_json(value) : "(none)";
  }

  // Reads the column from the table's first row, straight from the file, behind the fixture's own
  // connection. It gives "(none)" when the statement fails or there is no row, and "NULL" for an
  // SQL NULL.
  std::string stored(const char* table, const char* column) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_.path() + "/var/ocpp_data/Storage.db").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("SELECT ") + column + " FROM " + table;
    std::string value = "(none)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  std::string db_path() const { return dir_.path() + "/var/ocpp_data/Storage.db"; }

  // Answers are compared as printed text, so the member order here (type, success, message) must
  // match the console's.
  static std::string ok(const std::string& type, const char* message) {
    return R"({"type":")" + type + R"(","success":true,"message":")" + message + "\"}";
  }
  static std::string failed(const std::string& type, const char* message) {
    return R"({"type":")" + type + R"(","success":false,"message":")" + message + "\"}";
  }

  TempDir dir_;
  web::EditServices services_;
  // The rule callback reads this flag while a test may change it, so it is atomic.
  std::atomic<bool> rotationsValid_{true};
  std::time_t clockSetTo_ = 0;
  // wait_until polls this counter while the reboot hook raises it, so it is atomic.
  std::atomic<int> reboots_{0};
  std::string storedAtReboot_;
  web::WebAuth auth_{WebUserStore("/var/ocpp_data/web_users.db")};
  // Members are destroyed in reverse order, so console_ goes before the edit_ it points to.
  std::unique_ptr<web::ConfigEdit> edit_;
  std::unique_ptr<web::WebConsole> console_;
  std::vector<std::string> sent_;
  std::string token_;
};

}  // namespace

// The first two writes only stage and stored ChargeId stays at its loaded value. The first
// power_management write commits everything staged, so ChargeId becomes CP-NEW. Writing the same
// values again answers "no changes". An empty power_management still commits the staged password.
// The last write is left staged to check what is shown against the live record.
TEST_F(ConfigEditTest, WritesAreStagedUntilACommit) {
  struct Step {
    std::string type;
    std::string body;
    std::string expected;       // the result
    std::string storedChargeId;  // Storage.db afterwards
  };
  const std::vector<Step> steps = {
      {"basic_settings", R"("chargerId":"CP-NEW")", ok("basic_settings", "pending reboot"), "ACTSRU-VANTIS"},
      {"basic_settings", R"("chargerId":"CP-NEW")", ok("basic_settings", "pending reboot"), "ACTSRU-VANTIS"},
      {"network_settings", R"("apn":"")", ok("network_settings", "pending reboot"), "ACTSRU-VANTIS"},
      {"power_management", R"("LimitCurrentForCharger":64)", ok("power_management", "applied"), "CP-NEW"},
      {"basic_settings", R"("chargerId":"CP-NEW")", ok("basic_settings", "no changes"), "CP-NEW"},
      {"power_management", R"("LimitCurrentForCharger":64)", ok("power_management", "no changes"), "CP-NEW"},
      {"password_settings", R"("operatorPassword":"4321")", ok("password_settings", "pending reboot"), "CP-NEW"},
      {"power_management", "", ok("power_management", "applied"), "CP-NEW"},
      {"ocpp_settings", R"("MeterValueSampleInterval":60)", ok("ocpp_settings", "pending reboot"), "CP-NEW"},
  };
  // Each step checks both its answer and what Storage.db holds just after it.
  for (const auto& step : steps) {
    EXPECT_EQ(result(step.type, step.body), step.expected) << step.type << " " << step.body;
    EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargeId"), step.storedChargeId) << step.type << " " << step.body;
  }
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "OpeartorPwd"), "4321");
  // While the edit is open the console sees the staged value; the live record keeps its own.
  EXPECT_EQ(shown("get_ocpp_settings", "MeterValueSampleInterval"), "60");
  EXPECT_EQ(web::read_live_configuration().ocpp.MeterValueSampleInterval, 900u);
}

// Each case checks only that the write succeeds and what the matching read then shows. All cases
// run in order on one open edit, so a case sees what the earlier ones staged. The cases cover
// these rules: authentication 1 forces free mode on and qrCodeMode off; member names match in any
// case; an empty apn keeps the old one; serverDomain gets its "/" appended; phase rotations are
// upper-cased and their blanks dropped.
TEST_F(ConfigEditTest, FieldRulesOfTheGroups) {
  struct Case {
    std::string type;
    std::string body;
    std::string readType;
    std::string member;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"basic_settings", R"("authentication":1,"rfidMode":1,"qrCodeMode":1)", "get_basic_settings", "OcppFreeModeEnabled", "true"},
      {"basic_settings", R"("authentication":1,"rfidMode":1,"qrCodeMode":1)", "get_basic_settings", "qrCodeMode", "0"},
      {"basic_settings", R"("authentication":3,"qrCodeMode":1,"ewvMode":1)", "get_basic_settings", "rfidMode", "1"},
      {"basic_settings", R"("authentication":3,"qrCodeMode":1,"ewvMode":1)", "get_basic_settings", "ewvMode", "0"},
      {"basic_settings", R"("authentication":0,"rfidMode":0,"qrCodeMode":1)", "get_basic_settings", "qrCodeMode", "1"},
      {"basic_settings", R"("CHARGERID":"CP-case")", "get_basic_settings", "chargerId", "CP-case"},
      {"basic_settings", R"("chargerId":"CP~1")", "get_basic_settings", "chargerId", "CP~1"},
      {"basic_settings", R"("connectorAId":"12","connectorBId":"13")", "get_basic_settings", "connectorBId", "13"},
      {"network_settings", R"("apn":"")", "get_network_settings", "apn", "m2m.internet"},
      {"network_settings", R"("dns":"1.1.1.1","subnetMask":"255.255.255.0")", "get_network_settings", "dns", "1.1.1.1"},
      // The central system's address follows the rule of its OCPP key: a ws:// or wss:// URL, ending in "/".
      {"network_settings", R"("serverDomain":"ws://cs.example.net/ocpp")", "get_network_settings", "serverDomain",
       "ws://cs.example.net/ocpp/"},
      {"network_settings", R"("qrcodeId1":"A-1")", "get_network_settings", "qrcodeId1", "A-1"},
      {"network_settings", R"("webHostNames":"station.example.lan, ev-1")", "get_network_settings", "webHostNames",
       "station.example.lan, ev-1"},
      {"network_settings", R"("webHostNames":"")", "get_network_settings", "webHostNames", ""},
      {"ocpp_settings", R"("OcppFreeModeEnabled":true,"LocalPreAuthorize":1,"ConnectionTimeOut":90)",
       "get_ocpp_settings", "LocalPreAuthorize", "true"},
      {"ocpp_settings", R"("OcppFreeModeEnabled":true)", "get_ocpp_settings", "OcppFreeModeEnabled", "false"},
      {"ocpp_settings", R"("WebSocketPingInterval":120)", "get_ocpp_settings", "WebSocketPingInterval", "120"},
      {"ocpp_settings", R"("MeterValuesSampledData":"Voltage,Current.Import")", "get_ocpp_settings",
       "MeterValuesSampledData", "Voltage,Current.Import"},
      {"power_management", R"("ConnectorPhaseRotation":"0.rst, 1.tsr")", "get_power_management",
       "ConnectorPhaseRotation", "0.RST,1.TSR"},
      {"power_management", R"("LimitCurrentForCharger":6,"LimitCurrentForConnectorA":32)", "get_power_management",
       "LimitCurrentForCharger", "6"},
  };
  for (const auto& c : cases) {
    std::string written = result(c.type, c.body);
    EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << c.type << " " << c.body << ": " << written;
    EXPECT_EQ(shown(c.readType, c.member), c.expected) << c.type << " " << c.body;
  }
}

// A refused member refuses the whole write: the answer names the member and
// the reason, the values shown afterwards are those in force, and nothing
// of the write is staged or stored.
TEST_F(ConfigEditTest, ARefusedWriteNamesTheFieldAndChangesNothing) {
  struct Case {
    std::string type;
    std::string body;
    std::string field;
    std::string reason;
  };
  // Some cases pair a valid member with a bad one, as apn with dns or ResetRetries with
  // LightIntensity. The valid member must not be staged either; apn is checked afterwards.
  const std::vector<Case> cases = {
      {"network_settings", R"("apn":"m2m.other","dns":"999.1.1.1")", "dns", "ipv4"},
      {"network_settings", R"("dns":"8.8.4.4\nnameserver 10.0.0.1")", "dns", "ipv4"},
      {"network_settings", R"("gateway":"1.2.3")", "gateway", "ipv4"},
      {"network_settings", R"("subnetMask":"255.0.255.0")", "subnetMask", "netmask"},
      {"network_settings", R"("serverDomain":"http://cs.example.net/")", "serverDomain", "url"},
      {"network_settings", R"("serverDomain":"wss://cs .example.net/")", "serverDomain", "url"},
      {"network_settings", R"("DhcpType":1.9)", "DhcpType", "not_whole"},
      {"network_settings", R"("DhcpType":2)", "DhcpType", "out_of_range"},
      {"network_settings", R"("apn":"0123456789012345678901")", "apn", "too_long"},
      {"network_settings", R"("webHostNames":"bad name!")", "webHostNames", "host_names"},
      {"basic_settings", R"("authentication":260)", "authentication", "out_of_range"},
      {"basic_settings", R"("chargerId":"a b;reboot")", "chargerId", "charge_box_id"},
      {"basic_settings", R"("chargerId":"0123456789012345678901234567890123")", "chargerId", "charge_box_id"},
      {"basic_settings", R"("chargerId":7)", "chargerId", "wrong_type"},
      {"basic_settings", R"("connectorAId":"A")", "connectorAId", "connector_id"},
      {"basic_settings", R"("serialNumber":"SN 1")", "serialNumber", "characters"},
      {"ocpp_settings", R"("WebSocketPingInterval":1e12)", "WebSocketPingInterval", "out_of_range"},
      {"ocpp_settings", R"("MeterValueSampleInterval":-1)", "MeterValueSampleInterval", "key_rule"},
      {"ocpp_settings", R"("ResetRetries":5,"LightIntensity":101)", "LightIntensity", "key_rule"},
      {"ocpp_settings", R"("MeterValuesSampledData":"Voltage,Bogus")", "MeterValuesSampledData", "key_rule"},
      {"ocpp_settings", R"("LocalPreAuthorize":2)", "LocalPreAuthorize", "wrong_type"},
      {"power_management", R"("LimitCurrentForConnectorA":16,"LimitCurrentForCharger":9999)", "LimitCurrentForCharger",
       "out_of_range"},
      {"power_management", R"("LimitCurrentForConnectorB":33)", "LimitCurrentForConnectorB", "out_of_range"},
      {"power_management", R"("LimitCurrentForConnectorB":5)", "LimitCurrentForConnectorB", "out_of_range"},
      {"power_management", R"("ConnectorPhaseRotation":"0.RST,1.RST,2.RST,3.RST,4.RST,5.RST")",
       "ConnectorPhaseRotation", "key_rule"},
      {"password_settings", R"("operatorPassword":"0123456789abcdefghijk")", "operatorPassword", "too_long"},
  };
  // This snapshot is kept to compare the OCPP keys byte for byte once the reboot has committed.
  const ConfigRecords before = configuration_snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    auto answers = send(c.type, c.body);
    // Every refusal brings two answers; only the first, the result, is checked here.
    ASSERT_EQ(answers.size(), 2u);
    const cJSON* answer = answers[0].get();
    EXPECT_TRUE(cJSON_IsFalse(web::member_exact(answer, "success")));
    EXPECT_EQ(web::string_member(answer, "field").value_or(""), c.field);
    EXPECT_EQ(web::string_member(answer, "reason").value_or(""), c.reason);
    // rfind(..., 0) == 0 checks that the message starts with the field name and ": ".
    EXPECT_EQ(web::string_member(answer, "message").value_or("").rfind(c.field + ": ", 0), 0u);
    // Nothing is staged after any refusal.
    EXPECT_FALSE(edit_->changed());
  }
  // The range of a refused current is the station's: 6 A up to what its guns carry.
  auto limit = send("power_management", R"("LimitCurrentForCharger":9999)");
  EXPECT_EQ(web::print_json(limit[0].get()),
            R"({"type":"power_management","success":false,"message":"LimitCurrentForCharger: outside 6..64",)"
            R"("field":"LimitCurrentForCharger","reason":"out_of_range","min":6,"max":64})");
  EXPECT_EQ(shown("get_power_management", "LimitCurrentForCharger"), "64");
  EXPECT_EQ(shown("get_network_settings", "dns"), "8.8.8.8");
  EXPECT_EQ(shown("get_network_settings", "apn"), "m2m.internet");
  // The reboot commits whatever the edit holds. The stored DNS and limit are still the old ones
  // afterwards, which shows none of the refused writes was staged.
  EXPECT_EQ(result("reboot_device"), ok("reboot_device", "device reboot scheduled"));
  ASSERT_TRUE(wait_until([&] { return reboots_.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "DNSAddr"), "8.8.8.8");
  EXPECT_EQ(stored("OCPP_Configuration", "LimitCurrentForCharger"), "64");
  const ConfigRecords after = configuration_snapshot();
  EXPECT_EQ(std::memcmp(&before.Ocpp_Client.DEFAULT_CONFIG, &after.Ocpp_Client.DEFAULT_CONFIG,
                        sizeof before.Ocpp_Client.DEFAULT_CONFIG),
            0);
}

// A member changes the operating settings, never the security-relevant ones.
TEST_F(ConfigEditTest, AMemberChangesOperatingSettingsOnly) {
  std::string member = login("member", "plinth384");
  struct Case {
    std::string type;
    std::string body;
    std::string refusal;  // the answer's message; "" : staged
  };
  // An empty refusal means the write is accepted and staged. The last case, power_management,
  // commits what the member staged.
  const std::vector<Case> cases = {
      {"network_settings", R"("serverDomain":"ws://cs.example.net/other")", "serverDomain: only administrators may change it"},
      {"network_settings", R"("serverDomain":"ws://ocpp.example.com:27002/steve/websocket/CentralSystemService")", ""},
      {"network_settings", R"("password":"new-modem")", "password: only administrators may change it"},
      {"network_settings", R"("webHostNames":"evil.example")", "webHostNames: only administrators may change it"},
      {"network_settings", R"("dns":"9.9.9.9")", ""},
      {"basic_settings", R"("serialNumber":"SN-OTHER","chargerId":"CP-M")", "serialNumber: only administrators may change it"},
      {"basic_settings", R"("chargerId":"CP-M")", ""},
      {"password_settings", R"("operatorPassword":"1111")", "administrators only"},
      {"restore_factory_defaults", "", "administrators only"},
      {"restore_ocpp_factory_defaults", "", "administrators only"},
      {"power_management", R"("LimitCurrentForCharger":40)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    auto answers = send(c.type, c.body, member);
    ASSERT_FALSE(answers.empty());
    const cJSON* answer = answers[0].get();
    EXPECT_EQ(cJSON_IsTrue(web::member_exact(answer, "success")), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(web::string_member(answer, "message").value_or(""), c.refusal);
    }
  }
  // After that commit the live record has the member's DNS and ChargeId, but not the OCPP URL or
  // the operator password.
  EXPECT_STREQ(web::read_live_configuration().params.OcppURL, kDefaultOcppUrl);
  EXPECT_STREQ(web::read_live_configuration().params.DNSAddr, "9.9.9.9");
  EXPECT_STREQ(web::read_live_configuration().params.ChargeId, "CP-M");
  EXPECT_STREQ(web::read_live_configuration().params.OpeartorPwd, "590318");
  // An administrator may.
  EXPECT_EQ(result("network_settings", R"("serverDomain":"wss://cs.example.net/","password":"new-modem")"),
            ok("network_settings", "pending reboot"));
  EXPECT_EQ(result("password_settings", R"("operatorPassword":"1111")"), ok("password_settings", "pending reboot"));
  EXPECT_EQ(result("power_management"), ok("power_management", "applied"));
  EXPECT_STREQ(web::read_live_configuration().params.OcppURL, "wss://cs.example.net/");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "OpeartorPwd"), "1111");
}

TEST_F(ConfigEditTest, TimeSettings) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The cases run in order on one edit. The refused deviceTime with timeZone 3 stages no zone
  // either; timeZone ends at 5, from the last case that set one. An empty body answers "no
  // changes" even while a zone is staged.
  const std::vector<Case> cases = {
      {R"("deviceTime":"2023-02-29T10:00")", failed("time_settings", "invalid deviceTime")},
      {R"("deviceTime":"2100-01-01T00:00","timeZone":3)", failed("time_settings", "invalid deviceTime")},
      {R"("deviceTime":"2024-05-01 08:30")", failed("time_settings", "invalid deviceTime")},
      {R"("deviceTime":"2024-04-31T08:30")", failed("time_settings", "invalid deviceTime")},
      {R"("deviceTime":20240501)", failed("time_settings", "invalid deviceTime")},
      {R"("timeZone":30)", ok("time_settings", "timezone pending reboot")},
      {R"("timeZone":-3)", ok("time_settings", "timezone pending reboot")},
      {R"("deviceTime":"2024-05-01T08:30")", ok("time_settings", "time applied")},
      {R"("deviceTime":"2024-05-01T08:30:15","timeZone":5)", ok("time_settings", "time applied; timezone pending reboot")},
      {"", ok("time_settings", "no changes")},
  };
  for (const auto& c : cases) EXPECT_EQ(result("time_settings", c.body), c.expected) << c.body;
  EXPECT_EQ(shown("get_time_settings", "timeZone"), "5");
  std::tm local{};
  // The time given to set_time is read back in the process's zone: 08:30:15 on a 2024 date, from
  // the last deviceTime that was applied.
  localtime_r(&clockSetTo_, &local);
  EXPECT_EQ(local.tm_year + 1900, 2024);
  EXPECT_EQ(local.tm_hour, 8);
  EXPECT_EQ(local.tm_sec, 15);

  // In the OCPP modes the clock is the central system's, even when an
  // uncommitted edit changes the mode.
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.AuthenticationType = 1; });
  // Only the staged authentication changes here; the answer is not checked.
  send("basic_settings", R"("authentication":2)");
  EXPECT_EQ(result("time_settings", R"("deviceTime":"2024-05-01T08:30")"),
            failed("time_settings", "manual time disabled in OCPP mode"));
  EXPECT_EQ(shown("get_time_settings", "manualTimeEnabled"), "false");
}

// There is no fixture here. The two lambdas fill the services in order (set_time, then sync_rtc).
// Both failures make the outcome not ok, and the zone sent with the time is not staged: the view
// keeps the live TimeZone.
TEST(TimeSettings, AClockThatCannotBeSetOrCopiedIsReported) {
  struct Case {
    int setResult;
    int rtcResult;
    const char* message;
  };
  for (const Case& c : {Case{-1, 0, "setting system time failed"}, Case{0, 1, "system time set but RTC sync failed"}}) {
    // The lambdas capture c by reference; it lives for this loop pass, as long as edit does.
    web::ConfigEdit edit({[&](std::time_t) { return c.setResult; }, [&] { return c.rtcResult; }});
    JsonPtr request = json_parse(R"({"deviceTime":"2024-05-01T08:30","timeZone":3})");
    web::TimeOutcome outcome = edit.apply_time_settings(request.get());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(edit.view().params.TimeZone, web::read_live_configuration().params.TimeZone);
  }
}

TEST(DeviceTime, AcceptsOnlyWholeLocalTimesThatExist) {
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone;
  // A central European rule with summer time, so 02:30 on the last Sunday of March 2024 does not
  // exist locally.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The cases cover: leap day only in a leap year; seconds optional but two digits and below 60;
  // hours below 24; two-digit month; no zone suffix. 1999-12-31T23:59 is refused while
  // 2099-12-31T23:59:59 is accepted.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2024-02-29T10:00", true},     {"2023-02-29T10:00", false}, {"2024-05-01T08:30:59", true},
      {"2024-05-01T08:30:60", false}, {"2024-05-01T24:00", false}, {"1999-12-31T23:59", false},
      {"2099-12-31T23:59:59", true},  {"2024-5-01T08:30", false},  {"2024-05-01T08:30:1", false},
      {"2024-03-31T02:30", false},  // inside the spring-forward gap
      {"2024-05-01T08:30Z", false},   {"", false},
  };
  for (const auto& [text, expected] : cases) {
    std::time_t when = 0;
    EXPECT_EQ(web::parse_device_time(text, when), expected) << text;
  }
  tzset();
}

TEST_F(ConfigEditTest, ACommitKeepsWhatAnotherPathChangedMeanwhile) {
  // The commit must keep a change saved by another path while the edit was open. The
  // HeartbeatInterval of 60 survives next to the edit's own chargerId and connector B limit.
  EXPECT_EQ(result("basic_settings", R"("chargerId":"CP-EDIT")"), ok("basic_settings", "pending reboot"));
  // A ChangeConfiguration while the edit is open.
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
              return true;
            }),
            ConfigChange::Saved);
  EXPECT_EQ(result("power_management", R"("LimitCurrentForConnectorB":16)"), ok("power_management", "applied"));
  EXPECT_EQ(stored("OCPP_Configuration", "HeartbeatInterval"), "60");
  EXPECT_EQ(stored("OCPP_Configuration", "LimitCurrentForConnectorB"), "16");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargeId"), "CP-EDIT");
  EXPECT_EQ(web::read_live_configuration().ocpp.HeartbeatInterval, 60u);
}

TEST_F(ConfigEditTest, ASaveThatFailsIsReportedAndLosesNothing) {
  // While the lock is held, both commits fail. The reboot is cancelled, and the live record and
  // reboot count stay unchanged.
  EXPECT_EQ(result("basic_settings", R"("chargerId":"CP-LOCKED")"), ok("basic_settings", "pending reboot"));
  {
    DatabaseLock lock(db_path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(result("power_management", R"("LimitCurrentForCharger":50)"), failed("power_management", "settings not saved"));
    EXPECT_EQ(result("reboot_device"), failed("reboot_device", "settings not saved; reboot cancelled"));
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(web::read_live_configuration().ocpp.LimitCurrentForCharger, 64u);
  EXPECT_STREQ(web::read_live_configuration().params.ChargeId, "ACTSRU-VANTIS");
  EXPECT_EQ(reboots_.load(), 0);
  // Still staged: the next commit saves it all.
  EXPECT_EQ(shown("get_basic_settings", "chargerId"), "CP-LOCKED");
  EXPECT_EQ(result("reboot_device"), ok("reboot_device", "device reboot scheduled"));
  ASSERT_TRUE(wait_until([&] { return reboots_.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(storedAtReboot_, "CP-LOCKED");
  EXPECT_EQ(stored("OCPP_Configuration", "LimitCurrentForCharger"), "50");
}

TEST_F(ConfigEditTest, FactoryRestoreKeepsTheSerialNumberAndDropsTheEdit) {
  // The saved values decide what the restore keeps (serial number, time zone) and what it replaces
  // (passwords, network type, limits, heartbeat). The empty ChargePwd tests that the display
  // passwords come back with values.
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              std::snprintf(c.ParameterConf.Sn, sizeof c.ParameterConf.Sn, "SN12345678");
              std::snprintf(c.ParameterConf.OpeartorPwd, sizeof c.ParameterConf.OpeartorPwd, "4444");
              c.ParameterConf.ChargePwd[0] = '\0';
              c.ParameterConf.TimeZone = 7;
              c.ParameterConf.NetType = 1;
              c.Ocpp_Client.DEFAULT_CONFIG.LimitCurrentForCharger = 40;
              c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
              return true;
            }),
            ConfigChange::Saved);
  // A staged chargerId that the restore must drop.
  send("basic_settings", R"("chargerId":"STAGED")");
  auto answers = send("restore_factory_defaults");
  std::vector<std::string> types;
  // The restore answers with the four data messages first and its result last.
  for (const auto& a : answers) types.push_back(web::member_exact(a.get(), "type")->valuestring);
  EXPECT_EQ(types, (std::vector<std::string>{"basic_settings_data", "network_settings_data", "ocpp_configuration_data",
                                             "power_management_data", "restore_factory_defaults"}));
  EXPECT_EQ(web::print_json(answers.back().get()), ok("restore_factory_defaults", "factory defaults restored"));
  // The chargerId shown afterwards is the serial number.
  EXPECT_EQ(shown("get_basic_settings", "chargerId"), "SN12345678");
  EXPECT_EQ(shown("get_basic_settings", "networkingMethod"), "0");
  EXPECT_EQ(shown("get_basic_settings", "authentication"), "2");
  EXPECT_EQ(shown("get_basic_settings", "cardReaderModel"), "1");
  EXPECT_EQ(shown("get_network_settings", "localIpSetting"), "169.254.0.46");
  EXPECT_EQ(shown("get_network_settings", "username"), "vuzuza");
  EXPECT_EQ(shown("get_power_management", "LimitCurrentForCharger"), "64");
  // The display passwords get their factory values, never empty ones.
  EXPECT_EQ(shown("get_password_settings", "operatorPasswordSet"), "true");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "OpeartorPwd"), "590318");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargePwd"), "246071");
  EXPECT_EQ(shown("get_time_settings", "timeZone"), "7");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargeId"), "SN12345678");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "QRqodePrefix"), kDefaultQrLink);
  // The OCPP keys' factory values come with the rest, in the same save.
  EXPECT_EQ(stored("OCPP_Configuration", "HeartbeatInterval"), "1800");
  EXPECT_FALSE(edit_->active());
  // The OCPP-only restore also answers five times, its result last.
  auto again = send("restore_ocpp_factory_defaults");
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(web::print_json(again.back().get()), ok("restore_ocpp_factory_defaults", "factory defaults restored"));
}

TEST_F(ConfigEditTest, AFactoryRestoreThatFailsChangesNothing) {
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
              return true;
            }),
            ConfigChange::Saved);
  // An edit left open, which a failed restore must keep.
  send("basic_settings", R"("chargerId":"STAGED")");
  // An OCPP key that refuses its factory value: nothing is restored, the OCPP keys neither.
  rotationsValid_ = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(result("restore_factory_defaults"), failed("restore_factory_defaults", "factory restore failed"));
  rotationsValid_ = true;
  {
    DatabaseLock lock(db_path());
    EXPECT_EQ(result("restore_ocpp_factory_defaults"), failed("restore_ocpp_factory_defaults", "factory restore failed"));
  }
  testing::internal::GetCapturedStderr();
  // The live values, the stored heartbeat and the open edit with STAGED are all as before both
  // failures.
  EXPECT_STREQ(web::read_live_configuration().params.ChargeId, "ACTSRU-VANTIS");
  EXPECT_STREQ(web::read_live_configuration().params.OpeartorPwd, "590318");
  EXPECT_EQ(web::read_live_configuration().ocpp.HeartbeatInterval, 60u);
  EXPECT_EQ(stored("OCPP_Configuration", "HeartbeatInterval"), "60");
  EXPECT_TRUE(edit_->active());
  EXPECT_EQ(shown("get_basic_settings", "chargerId"), "STAGED");
}

TEST_F(ConfigEditTest, OnlyAnAdministratorChangesTheSerialNumber) {
  std::string member = login("member", "plinth384");
  // A member's serialNumber refuses the whole write, with reason admin_only, and nothing is
  // staged, not even the valid chargerId.
  auto refused = send("basic_settings", R"("serialNumber":"SN-OTHER","chargerId":"CP-M")", member);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(web::print_json(refused[0].get()),
            R"({"type":"basic_settings","success":false,"message":"serialNumber: only administrators may change it",)"
            R"("field":"serialNumber","reason":"admin_only"})");
  EXPECT_FALSE(edit_->changed());
  // The same serial number (as the page sends it back) is no change.
  auto same = send("basic_settings", R"("serialNumber":"","chargerId":"CP-M")", member);
  EXPECT_EQ(web::print_json(same[0].get()), ok("basic_settings", "pending reboot"));
  EXPECT_EQ(result("basic_settings", R"("serialNumber":"SN-ADMIN")"), ok("basic_settings", "pending reboot"));
  EXPECT_EQ(shown("get_basic_settings", "serialNumber"), "SN-ADMIN");
}
