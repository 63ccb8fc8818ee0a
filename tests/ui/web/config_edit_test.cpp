// The settings edit as the console drives it: staged writes, the commits
// of "power_management" and "reboot_device", the time settings, the
// factory restore and saves that fail, over a real Storage.db.
#include "ui/web/config_edit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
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
  explicit DatabaseLock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~DatabaseLock() {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class ConfigEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    std::filesystem::create_directories(dir_.path() + "/var/ocpp_data");
    change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The OCPP keys' rules: ConnectorPhaseRotation asks the charging control.
    wire_config_keys({.phase_rotation_valid = [this](const char*) { return rotationsValid_.load(); }});
    services_.set_time = [this](std::time_t when) {
      clockSetTo_ = when;
      return 0;
    };
    services_.sync_rtc = [] { return 0; };
    edit_ = std::make_unique<web::ConfigEdit>(services_);
    web::WebConsoleSetup setup;
    setup.send = [this](web::ConnectionId, const std::string& text) { sent_.push_back(text); };
    setup.auth = &auth_;
    setup.edit = edit_.get();
    setup.neighbours.reboot = [this] {
      storedAtReboot_ = stored("STORAGE_File_Url_Table", "ChargeId");
      ++reboots_;
    };
    setup.neighbours.get_all_configuration = [] { return json_parse(R"({"configurationKey":[],"unknownKey":[]})"); };
    console_ = std::make_unique<web::WebConsole>(setup);
    token_ = login("admin", "wodge572");
  }

  std::string login(const char* user, const char* password) {
    auto answers = handle(std::string(R"({"type":"login","username":")") + user + R"(","password":")" + password + "\"}");
    return answers.empty() ? "" : web::member_exact(answers[0].get(), "token")->valuestring;
  }

  std::vector<JsonPtr> handle(const std::string& text) {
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
    return answers.empty() ? "" : web::print_json(answers[0].get());
  }

  // A member of the data message of `dataType` that `type` answers, printed.
  std::string shown(const std::string& readType, const std::string& name) {
    auto answers = send(readType);
    const cJSON* value = answers.empty() ? nullptr : web::member_exact(answers[0].get(), name.c_str());
    if (cJSON_IsString(value)) return value->valuestring;
    return value != nullptr ? web::print_json(value) : "(none)";
  }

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

  static std::string ok(const std::string& type, const char* message) {
    return R"({"type":")" + type + R"(","success":true,"message":")" + message + "\"}";
  }
  static std::string failed(const std::string& type, const char* message) {
    return R"({"type":")" + type + R"(","success":false,"message":")" + message + "\"}";
  }

  TempDir dir_;
  web::EditServices services_;
  std::atomic<bool> rotationsValid_{true};
  std::time_t clockSetTo_ = 0;
  std::atomic<int> reboots_{0};
  std::string storedAtReboot_;
  web::WebAuth auth_{WebUserStore("/var/ocpp_data/web_users.db")};
  std::unique_ptr<web::ConfigEdit> edit_;
  std::unique_ptr<web::WebConsole> console_;
  std::vector<std::string> sent_;
  std::string token_;
};

}  // namespace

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
  for (const auto& step : steps) {
    EXPECT_EQ(result(step.type, step.body), step.expected) << step.type << " " << step.body;
    EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargeId"), step.storedChargeId) << step.type << " " << step.body;
  }
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "OpeartorPwd"), "4321");
  // While the edit is open the console sees the staged value; the live record keeps its own.
  EXPECT_EQ(shown("get_ocpp_settings", "MeterValueSampleInterval"), "60");
  EXPECT_EQ(web::read_live_configuration().ocpp.MeterValueSampleInterval, 900u);
}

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
      {"basic_settings", R"("authentication":260)", "get_basic_settings", "authentication", "4"},
      {"basic_settings", R"("CHARGERID":"CP-case")", "get_basic_settings", "chargerId", "CP-case"},
      {"basic_settings", R"("chargerId":"a b;reboot")", "get_basic_settings", "chargerId", "CP-case"},
      {"basic_settings", R"("chargerId":"0123456789012345678901234567890123")", "get_basic_settings", "chargerId",
       "01234567890123456789012345678"},
      {"basic_settings", R"("chargerId":7)", "get_basic_settings", "chargerId", "01234567890123456789012345678"},
      {"basic_settings", R"("chargerId":"CP~1")", "get_basic_settings", "chargerId", "CP~1"},
      {"basic_settings", R"("chargerId":"CP/1")", "get_basic_settings", "chargerId", "CP~1"},
      {"network_settings", R"("apn":"")", "get_network_settings", "apn", "m2m.internet"},
      {"network_settings", R"("dns":"8.8.4.4\nnameserver 10.0.0.1")", "get_network_settings", "dns", "8.8.8.8"},
      {"network_settings", R"("dns":"1.1.1.1","gateway":"not-an-address")", "get_network_settings", "dns", "1.1.1.1"},
      {"network_settings", R"("gateway":"not-an-address")", "get_network_settings", "gateway", "169.254.0.1"},
      // The central system's address follows the rule of its OCPP key: a ws:// or wss:// URL, ending in "/".
      {"network_settings", R"("serverDomain":"ws://cs.example.net/ocpp")", "get_network_settings", "serverDomain",
       "ws://cs.example.net/ocpp/"},
      {"network_settings", R"("serverDomain":"http://cs.example.net/")", "get_network_settings", "serverDomain",
       "ws://cs.example.net/ocpp/"},
      {"network_settings", R"("serverDomain":"wss://cs .example.net/")", "get_network_settings", "serverDomain",
       "ws://cs.example.net/ocpp/"},
      {"network_settings", R"("qrcodeId1":"A-1")", "get_network_settings", "qrcodeId1", "A-1"},
      {"network_settings", R"("DhcpType":1.9)", "get_network_settings", "DhcpType", "1"},
      {"ocpp_settings", R"("OcppFreeModeEnabled":true,"LocalPreAuthorize":2,"ConnectionTimeOut":90.7)",
       "get_ocpp_settings", "LocalPreAuthorize", "true"},
      {"ocpp_settings", R"("ConnectionTimeOut":90.7)", "get_ocpp_settings", "ConnectionTimeOut", "90"},
      {"ocpp_settings", R"("OcppFreeModeEnabled":true)", "get_ocpp_settings", "OcppFreeModeEnabled", "false"},
      // Each member follows the rule of its OCPP key; a value it refuses is skipped.
      {"ocpp_settings", R"("WebSocketPingInterval":120)", "get_ocpp_settings", "WebSocketPingInterval", "120"},
      {"ocpp_settings", R"("WebSocketPingInterval":1e12)", "get_ocpp_settings", "WebSocketPingInterval", "120"},
      {"ocpp_settings", R"("MeterValueSampleInterval":-1)", "get_ocpp_settings", "MeterValueSampleInterval", "900"},
      {"ocpp_settings", R"("LightIntensity":101,"ResetRetries":5)", "get_ocpp_settings", "ResetRetries", "5"},
      {"ocpp_settings", R"("LightIntensity":101)", "get_ocpp_settings", "LightIntensity", "100"},
      {"ocpp_settings", R"("MeterValuesSampledData":"Voltage,Current.Import")", "get_ocpp_settings",
       "MeterValuesSampledData", "Voltage,Current.Import"},
      {"ocpp_settings", R"("MeterValuesSampledData":"Voltage,Bogus")", "get_ocpp_settings", "MeterValuesSampledData",
       "Voltage,Current.Import"},
      {"power_management", R"("ConnectorPhaseRotation":"0.RST,1.RST,2.RST,3.RST,4.RST,5.RST")",
       "get_power_management", "ConnectorPhaseRotation", "0.RST,1.RST,2.RST,3.RST,4.RST"},
      {"power_management", R"("ConnectorPhaseRotation":"0.rst, 1.tsr")", "get_power_management",
       "ConnectorPhaseRotation", "0.RST,1.TSR"},
  };
  for (const auto& c : cases) {
    send(c.type, c.body);
    EXPECT_EQ(shown(c.readType, c.member), c.expected) << c.type << " " << c.body;
  }
}

TEST_F(ConfigEditTest, TimeSettings) {
  struct Case {
    std::string body;
    std::string expected;
  };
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
  localtime_r(&clockSetTo_, &local);
  EXPECT_EQ(local.tm_year + 1900, 2024);
  EXPECT_EQ(local.tm_hour, 8);
  EXPECT_EQ(local.tm_sec, 15);

  // In the OCPP modes the clock is the central system's, even when an
  // uncommitted edit changes the mode.
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.AuthenticationType = 1; });
  send("basic_settings", R"("authentication":2)");
  EXPECT_EQ(result("time_settings", R"("deviceTime":"2024-05-01T08:30")"),
            failed("time_settings", "manual time disabled in OCPP mode"));
  EXPECT_EQ(shown("get_time_settings", "manualTimeEnabled"), "false");
}

TEST(TimeSettings, AClockThatCannotBeSetOrCopiedIsReported) {
  struct Case {
    int setResult;
    int rtcResult;
    const char* message;
  };
  for (const Case& c : {Case{-1, 0, "setting system time failed"}, Case{0, 1, "system time set but RTC sync failed"}}) {
    web::ConfigEdit edit({[&](std::time_t) { return c.setResult; }, [&] { return c.rtcResult; }});
    JsonPtr request = json_parse(R"({"deviceTime":"2024-05-01T08:30","timeZone":3})");
    web::TimeOutcome outcome = edit.apply_time_settings(request.get());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(edit.view().params.TimeZone, web::read_live_configuration().params.TimeZone);
  }
}

TEST(DeviceTime, AcceptsOnlyWholeLocalTimesThatExist) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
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
  unsetenv("TZ");
  tzset();
}

TEST_F(ConfigEditTest, ACommitKeepsWhatAnotherPathChangedMeanwhile) {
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
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              std::snprintf(c.ParameterConf.Sn, sizeof c.ParameterConf.Sn, "SN12345678");
              c.ParameterConf.TimeZone = 7;
              c.ParameterConf.NetType = 1;
              c.Ocpp_Client.DEFAULT_CONFIG.LimitCurrentForCharger = 40;
              c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
              return true;
            }),
            ConfigChange::Saved);
  send("basic_settings", R"("chargerId":"STAGED")");
  auto answers = send("restore_factory_defaults");
  std::vector<std::string> types;
  for (const auto& a : answers) types.push_back(web::member_exact(a.get(), "type")->valuestring);
  EXPECT_EQ(types, (std::vector<std::string>{"basic_settings_data", "network_settings_data", "ocpp_configuration_data",
                                             "power_management_data", "restore_factory_defaults"}));
  EXPECT_EQ(web::print_json(answers.back().get()), ok("restore_factory_defaults", "factory defaults restored"));
  EXPECT_EQ(shown("get_basic_settings", "chargerId"), "SN12345678");
  EXPECT_EQ(shown("get_basic_settings", "networkingMethod"), "0");
  EXPECT_EQ(shown("get_basic_settings", "authentication"), "2");
  EXPECT_EQ(shown("get_basic_settings", "cardReaderModel"), "1");
  EXPECT_EQ(shown("get_network_settings", "localIpSetting"), "169.254.0.46");
  EXPECT_EQ(shown("get_network_settings", "username"), "vuzuza");
  EXPECT_EQ(shown("get_power_management", "LimitCurrentForCharger"), "64");
  EXPECT_EQ(shown("get_password_settings", "operatorPasswordSet"), "false");
  EXPECT_EQ(shown("get_time_settings", "timeZone"), "7");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "ChargeId"), "SN12345678");
  EXPECT_EQ(stored("STORAGE_File_Url_Table", "QRqodePrefix"), kDefaultQrLink);
  // The OCPP keys' factory values come with the rest, in the same save.
  EXPECT_EQ(stored("OCPP_Configuration", "HeartbeatInterval"), "1800");
  EXPECT_FALSE(edit_->active());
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
  EXPECT_STREQ(web::read_live_configuration().params.ChargeId, "ACTSRU-VANTIS");
  EXPECT_STREQ(web::read_live_configuration().params.OpeartorPwd, "590318");
  EXPECT_EQ(web::read_live_configuration().ocpp.HeartbeatInterval, 60u);
  EXPECT_EQ(stored("OCPP_Configuration", "HeartbeatInterval"), "60");
  EXPECT_TRUE(edit_->active());
  EXPECT_EQ(shown("get_basic_settings", "chargerId"), "STAGED");
}

TEST_F(ConfigEditTest, OnlyAnAdministratorChangesTheSerialNumber) {
  std::string member = login("member", "plinth384");
  auto refused = send("basic_settings", R"("serialNumber":"SN-OTHER","chargerId":"CP-M")", member);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(web::print_json(refused[0].get()),
            failed("basic_settings", "only administrators may change the serial number"));
  EXPECT_FALSE(edit_->active());
  // The same serial number (as the page sends it back) is no change.
  auto same = send("basic_settings", R"("serialNumber":"","chargerId":"CP-M")", member);
  EXPECT_EQ(web::print_json(same[0].get()), ok("basic_settings", "pending reboot"));
  EXPECT_EQ(result("basic_settings", R"("serialNumber":"SN-ADMIN")"), ok("basic_settings", "pending reboot"));
  EXPECT_EQ(shown("get_basic_settings", "serialNumber"), "SN-ADMIN");
}
