/*
 * Exercises the OCPP configuration keys through the calls the central system and the station use:
 * GetConfiguration listings, ChangeConfiguration checks for each kind of key, station-only
 * changes, and the rules for the backend URL and ChargeBoxId. It also checks that accepted values
 * reach the storage tables, that a busy database or a failed factory restore leaves every value as
 * it was, that values survive a reload, and that readers never see half-written values. The
 * fixture empties the in-memory records, reloads them from the sandbox storage and wires in a
 * phase-rotation check. The derived fixture adds gun channels and station handlers so requests can
 * be sent as OCPP frames and their answers read back from the send queue.
 */
#include "ocpp/config_keys.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/wiring.h"
#include "core/logger.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"
#include "ocpp_test_support.h"
#include "storage/configuration.h"
#include "storage/parameter_conf.h"
#include "storage/storage_fixture.h"
#include "support/kept_state.h"

using namespace std::chrono;

namespace {

// The keys in the order GetConfiguration lists them, and those read-only.
const std::vector<std::string> kKeys = {
    "Cst_BackendUrl", "Cst_ChargeBoxId", "QRqodePrefix", "QRcodeID1", "QRcodeID2",
    "AllowOfflineTxForUnknownId", "AuthorizationCacheEnabled", "AuthorizeRemoteTxRequests", "BlinkRepeat",
    "ChargeProfileMaxStackLevel", "ChargingScheduleAllowedChargingRateUnit", "ChargingScheduleMaxPeriods",
    "ClockAlignedDataInterval", "ConnectionTimeOut", "ConnectorPhaseRotation", "ConnectorPhaseRotationMaxLength",
    "GetConfigurationMaxKeys", "HeartbeatInterval", "LightIntensity", "LocalAuthListEnabled",
    "LocalAuthListMaxLength", "LocalAuthorizeOffline", "LocalPreAuthorize", "MaxChargingProfilesInstalled",
    "MaxEnergyOnInvalidId", "MeterValueSampleInterval", "MeterValuesAlignedData",
    "MeterValuesAlignedDataMaxLength", "MeterValuesSampledData", "MeterValuesSampledDataMaxLength",
    "MinimumStatusDuration", "DelayedRemoteStopTransaction", "ResumeAfterPowerLoss", "NumberOfConnectors",
    "ReserveConnectorZeroSupported", "ResetRetries", "SendLocalListMaxLength", "StopTransactionOnEVSideDisconnect",
    "StopTransactionOnInvalidId", "StopTxnAlignedData", "StopTxnAlignedDataMaxLength", "StopTxnSampledData",
    "StopTxnSampledDataMaxLength", "SupportedFeatureProfiles", "SupportedFeatureProfilesMaxLength",
    "SupportedFileTransferProtocols", "TransactionMessageAttempts", "TransactionMessageRetryInterval",
    "UnlockConnectorOnEVSideDisconnect", "WebSocketPingInterval", "AuthenticationFirst", "PredefinedCardID",
    "OcppFreeModeEnabled",
};
// As OCPP 1.6 has them.
const std::set<std::string> kReadOnly = {
    "ChargeProfileMaxStackLevel", "ChargingScheduleAllowedChargingRateUnit",
    "ChargingScheduleMaxPeriods", "ConnectorPhaseRotationMaxLength", "GetConfigurationMaxKeys",
    "LocalAuthListMaxLength", "MeterValuesAlignedDataMaxLength", "MeterValuesSampledDataMaxLength",
    "NumberOfConnectors", "ReserveConnectorZeroSupported", "SendLocalListMaxLength",
    "StopTxnAlignedDataMaxLength", "StopTxnSampledDataMaxLength", "SupportedFeatureProfiles",
    "SupportedFeatureProfilesMaxLength", "SupportedFileTransferProtocols",
};

// Each test runs against its own storage sandbox; configuration state that lives for the whole
// process is put back when the test ends.
class ConfigKeysTest : public storage_test::StorageSandbox {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  // The sandbox comes first so storage exists before the records are loaded from it.
  void SetUp() override {
    StorageSandbox::SetUp();
    // Emptying the records without saving, then loading as at power on, makes every test start
    // from what storage holds rather than from an earlier test's changes.
    change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    // The modules are wired before the phase-rotation check, so the check set here is the one in
    // force for the test.
    wire_modules();
    // The charging control's check, as far as these tests need it.
    wire_config_keys({.phase_rotation_valid = [this](const char* rotation) {
      return phaseRotationOk_ && std::string(rotation).starts_with("0.");
    }});
  }
  // The check captures this, so the modules are wired again before the fixture goes away.
  void TearDown() override { wire_modules(); }

  // Sends a {"key","value"} object down the same path as a ChangeConfiguration payload from the
  // central system and returns its status text: "Accepted", "Rejected" or "NotSupported".
  static std::string change(const std::string& key, const std::string& value) {
    JsonPtr item(cJSON_CreateObject());
    cJSON_AddStringToObject(item.get(), "key", key.c_str());
    cJSON_AddStringToObject(item.get(), "value", value.c_str());
    return processConfigItem(item.get());
  }
  static std::string get(const std::string& key) { return ocpp_config_get(key).value_or("<none>"); }

  // Reads one column of a storage table, to confirm that an accepted value was written to storage
  // and not only to memory.
  std::string column(const char* table, const std::string& name) const {
    return sql("SELECT " + name + " FROM " + table);
  }

  // Set to false by the factory-restore test so that the restore's phase-rotation check fails.
  bool phaseRotationOk_ = true;
};

// Both an empty key array and a single key given as a string rather than an array get the full
// listing of all keys.
TEST_F(ConfigKeysTest, GetConfigurationListsEveryKeyInTableOrderWithItsValueAndAccess) {
  for (const char* payload : {"{}", R"({"key":[]})", R"({"key":"HeartbeatInterval"})"}) {
    JsonPtr request = json_parse(payload);
    JsonPtr answer = processConfigRequest(request.get());
    ASSERT_TRUE(answer) << payload;
    const cJSON* entries = cJSON_GetObjectItemCaseSensitive(answer.get(), "configurationKey");
    // 53 is the size of kKeys. Every listed key must appear at its index in kKeys.
    ASSERT_EQ(cJSON_GetArraySize(entries), 53) << payload;
    size_t i = 0;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, entries) {
      const std::string key = cJSON_GetObjectItemCaseSensitive(entry, "key")->valuestring;
      EXPECT_EQ(key, kKeys[i++]);
      // Only the keys in kReadOnly may carry readonly true.
      EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(entry, "readonly")), kReadOnly.count(key) == 1) << key;
      // The value in the listing must match a single lookup of the same key.
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(entry, "value")->valuestring, get(key)) << key;
    }
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(answer.get(), "unknownKey")), 0);
  }
  // A missing request also gets the full listing. rfind(..., 0) checks that the printed answer
  // begins with the backend URL entry holding the default URL.
  JsonPtr all = processConfigRequest(nullptr);
  JsonText printed(cJSON_PrintUnformatted(all.get()));
  EXPECT_EQ(std::string(printed.get()).rfind(std::string(R"({"configurationKey":[{"key":"Cst_BackendUrl","value":")") +
                                                 kDefaultOcppUrl + R"(","readonly":false},)",
                                             0),
            0u);
  // Values as loaded at power on. The prefix keeps its leading blank here, unlike after a factory
  // restore.
  const std::pair<const char*, const char*> values[] = {
      {"Cst_ChargeBoxId", "ACTSRU-VANTIS"}, {"QRqodePrefix", " https://www.example.com"},
      {"AuthorizationCacheEnabled", "true"}, {"AllowOfflineTxForUnknownId", "false"}, {"HeartbeatInterval", "1800"},
      {"ConnectorPhaseRotation", "0.RST,1.STR,2.RST"}, {"ReserveConnectorZeroSupported", "true"},
      {"MinimumStatusDuration", "0"}, {"SupportedFileTransferProtocols", "FTP, SFTP,HTTPS"},
      {"PredefinedCardID", "actsru"}, {"NumberOfConnectors", "2"},
      {"MeterValuesSampledData", "Energy.Active.Import.Register"},
  };
  for (const auto& [key, value] : values) EXPECT_EQ(get(key), value) << key;
}

// A duplicate key is listed twice and a non-text entry (5) is dropped without a trace. Lookup is
// case-sensitive, so "heartbeatinterval" ends up in unknownKey.
TEST_F(ConfigKeysTest, GetConfigurationOfNamedKeysNamesTheUnknownOnes) {
  JsonPtr request = json_parse(R"({"key":["HeartbeatInterval","Foo",5,"HeartbeatInterval","heartbeatinterval"]})");
  JsonPtr answer = processConfigRequest(request.get());
  JsonText printed(cJSON_PrintUnformatted(answer.get()));
  EXPECT_STREQ(printed.get(),
               R"({"configurationKey":[{"key":"HeartbeatInterval","value":"1800","readonly":false},)"
               R"({"key":"HeartbeatInterval","value":"1800","readonly":false}],)"
               R"("unknownKey":["Foo","heartbeatinterval"]})");
}

// Covers integers, booleans, read-only and station-only keys, unknown keys, measurand lists,
// texts, idTags and the phase rotation.
TEST_F(ConfigKeysTest, ChangeConfigurationOfEveryKindOfKey) {
  struct Case {
    const char* key;
    std::string value;
    const char* answer;
    // readBack is checked only when it is non-empty or the change was accepted.
    std::string readBack;  // "" : not checked
  };
  // The cases run in order on one configuration, so each readBack is whatever the last accepted
  // case left. For example, 86400 is accepted and then 86401, -1, "10 ", "0x10" and 4294967296 are
  // all refused, so the value stays 86400. An empty integer counts as 0, which HeartbeatInterval
  // accepts and TransactionMessageRetryInterval refuses.
  const Case cases[] = {
      // integers
      {"HeartbeatInterval", "86400", "Accepted", "86400"},
      {"HeartbeatInterval", "86401", "Rejected", "86400"},
      {"HeartbeatInterval", "-1", "Rejected", "86400"},
      {"HeartbeatInterval", "10 ", "Rejected", "86400"},
      {"HeartbeatInterval", "0x10", "Rejected", "86400"},
      {"HeartbeatInterval", "4294967296", "Rejected", "86400"},
      {"HeartbeatInterval", "", "Accepted", "0"},
      {"HeartbeatInterval", " 10", "Accepted", "10"},
      {"ConnectionTimeOut", "9", "Rejected", "60"},
      {"ConnectionTimeOut", "300", "Accepted", "300"},
      {"MaxChargingProfilesInstalled", "0", "Rejected", "2"},
      {"TransactionMessageRetryInterval", "", "Rejected", "30"},  // 0 is outside 1..60
      {"MaxEnergyOnInvalidId", "100000", "Accepted", "100000"},
      // booleans
      {"LocalPreAuthorize", " TRUE ", "Accepted", "true"},
      {"LocalPreAuthorize", "yes", "Rejected", "true"},
      {"LocalPreAuthorize", "0", "Accepted", "false"},
      {"OcppFreeModeEnabled", "1", "Accepted", "true"},
      // read-only, set at the station only, unknown
      {"NumberOfConnectors", "2", "Rejected", "2"},
      {"SupportedFeatureProfiles", "Core", "Rejected", ""},
      {"ReserveConnectorZeroSupported", "false", "Rejected", "true"},
      {"MinimumStatusDuration", "10", "Rejected", "0"},
      {"BlinkRepeat", "3", "Rejected", "0"},
      {"StopTransactionOnEVSideDisconnect", "false", "Rejected", "true"},
      {"UnlockConnectorOnEVSideDisconnect", "false", "Rejected", "true"},
      {"NoSuchKey", "1", "NotSupported", "<none>"},
      {"heartbeatinterval", "60", "NotSupported", "<none>"},
      // measurand lists
      {"MeterValuesAlignedData", "Voltage, Temperature", "Accepted", "Voltage, Temperature"},
      {"MeterValuesAlignedData", "", "Rejected", "Voltage, Temperature"},
      {"MeterValuesAlignedData", "Voltage,,Temperature", "Rejected", "Voltage, Temperature"},
      {"MeterValuesAlignedData", "Voltage,", "Rejected", "Voltage, Temperature"},
      {"MeterValuesAlignedData", ",Voltage", "Rejected", "Voltage, Temperature"},
      {"MeterValuesAlignedData", "Voltage,Voltage", "Rejected", "Voltage, Temperature"},
      {"MeterValuesAlignedData", "voltage", "Rejected", "Voltage, Temperature"},
      {"MeterValuesSampledData", "   ", "Accepted", ""},
      {"StopTxnSampledData", " Voltage ", "Accepted", " Voltage "},
      {"StopTxnAlignedData", "  ", "Rejected", "Energy.Active.Import.Register"},
      // texts
      {"QRcodeID1", "A1", "Accepted", "A1"},
      {"QRcodeID1", "", "Accepted", ""},
      {"QRqodePrefix", std::string(254, 'p'), "Accepted", std::string(254, 'p')},
      {"QRqodePrefix", std::string(255, 'p'), "Rejected", std::string(254, 'p')},
      {"QRcodeID2", "a&amp;b&amp;lt;", "Accepted", "a&b&lt;"},
      // an idTag of at most 20 characters, never cut
      {"PredefinedCardID", std::string(20, 'c'), "Accepted", std::string(20, 'c')},
      {"PredefinedCardID", std::string(21, 'd'), "Rejected", std::string(20, 'c')},
      {"PredefinedCardID", std::string(10000, 'd'), "Rejected", std::string(20, 'c')},
      {"PredefinedCardID", "", "Accepted", ""},
      // the phase rotation: white space out, upper case, then the charging control's check
      {"ConnectorPhaseRotation", "0.rst, 1.str, 2.rst", "Accepted", "0.RST,1.STR,2.RST"},
      {"ConnectorPhaseRotation", "1.RST,2.RST", "Rejected", "0.RST,1.STR,2.RST"},
      {"ConnectorPhaseRotation", "  ", "Rejected", "0.RST,1.STR,2.RST"},
      {"ConnectorPhaseRotation", "0.RST," + std::string(30, 'R'), "Rejected", "0.RST,1.STR,2.RST"},
  };
  // A rejected case leaves the earlier value in place, so its readBack repeats that value.
  for (const Case& c : cases) {
    EXPECT_EQ(change(c.key, c.value), c.answer) << c.key << " = '" << c.value << "'";
    // An accepted case with an empty readBack, such as an all-blank MeterValuesSampledData, still
    // checks that the stored value is now empty.
    if (!c.readBack.empty() || std::string(c.answer) == "Accepted") {
      EXPECT_EQ(get(c.key), c.readBack) << c.key << " = '" << c.value << "'";
    }
  }
  // A value is never cut: its key takes it whole (after unescaping) or
  // refuses it.
  EXPECT_EQ(change("QRcodeID1", std::string(300, 'x')), "Rejected");
  // 255 characters as sent but 251 once "&amp;" becomes "&", so the limit is applied to the
  // unescaped text.
  EXPECT_EQ(change("QRcodeID2", std::string(250, 'y') + "&amp;"), "Accepted");
  EXPECT_EQ(get("QRcodeID2"), std::string(250, 'y') + "&");
  // 260 characters as sent, 252 after unescaping: still accepted, with both ampersands kept.
  EXPECT_EQ(change("QRcodeID2", std::string(250, 'y') + "&amp;&amp;"), "Accepted");
  EXPECT_EQ(get("QRcodeID2"), std::string(250, 'y') + "&&");
  // 607 characters, mostly blanks, are refused rather than trimmed to "Voltage", and the earlier
  // list stays.
  EXPECT_EQ(change("MeterValuesAlignedData", std::string(600, ' ') + "Voltage"), "Rejected");
  EXPECT_EQ(get("MeterValuesAlignedData"), "Voltage, Temperature");

  // Accepted values are in Storage.db.
  EXPECT_EQ(column("OCPP_Configuration", "HeartbeatInterval"), "10");
  // Booleans are stored as 0 or 1; "0" was the last accepted LocalPreAuthorize.
  EXPECT_EQ(column("OCPP_Configuration", "LocalPreAuthorize"), "0");
  EXPECT_EQ(column("OCPP_Configuration", "MeterValuesAlignedData"), "Voltage, Temperature");
  // The column is named QRqodeID1 for the key QRcodeID1. It holds "" because the 300-character
  // value after the cases was refused.
  EXPECT_EQ(column("STORAGE_File_Url_Table", "QRqodeID1"), "");
}

// The operator's keys: the central system may not change them, the
// station's own sources may, within their ranges.
TEST_F(ConfigKeysTest, TheOperatorsKeysAreSetAtTheStationOnly) {
  // Every row here checks its readBack, even when rejected.
  struct Case {
    const char* key;
    const char* value;
    const char* answer;
    const char* readBack;
  };
  const Case cases[] = {
      {"StopTransactionOnEVSideDisconnect", "false", "Accepted", "false"},
      {"UnlockConnectorOnEVSideDisconnect", "0", "Accepted", "false"},
      {"UnlockConnectorOnEVSideDisconnect", "maybe", "Rejected", "false"},
      {"BlinkRepeat", "3", "Accepted", "3"},
      {"BlinkRepeat", "101", "Rejected", "3"},
      {"MinimumStatusDuration", "3600", "Accepted", "3600"},
      {"MinimumStatusDuration", "3601", "Rejected", "3600"},
  };
  // With ConfigSource::Station the keys the central system is refused are accepted, within their
  // ranges: BlinkRepeat up to 100 and MinimumStatusDuration up to 3600.
  for (const Case& c : cases) {
    EXPECT_EQ(ocpp_config_set(c.key, c.value, ConfigSource::Station), c.answer) << c.key << " = " << c.value;
    EXPECT_EQ(get(c.key), c.readBack) << c.key;
  }
  EXPECT_EQ(column("OCPP_Configuration", "StopTransactionOnEVSideDisconnect"), "0");
  EXPECT_EQ(column("OCPP_Configuration", "MinimumStatusDuration"), "3600");
  // A station change does not open the key to the central system.
  EXPECT_EQ(change("BlinkRepeat", "5"), "Rejected");
  EXPECT_EQ(get("BlinkRepeat"), "3");
  // Station-only keys are not reported read-only. Only the OCPP read-only keys are.
  EXPECT_FALSE(ocpp_config_read_only("BlinkRepeat"));
  EXPECT_TRUE(ocpp_config_read_only("ReserveConnectorZeroSupported"));
}

TEST_F(ConfigKeysTest, ChangeConfigurationTakesOnlyTextKeysAndValues) {
  // Rejected: a missing value, a missing key, a number as the value, a key field spelt "Key", and
  // a key given as an array.
  for (const char* payload : {R"({"key":"HeartbeatInterval"})", R"({"value":"60"})",
                              R"({"key":"HeartbeatInterval","value":60})", R"({"Key":"HeartbeatInterval","value":"60"})",
                              R"({"key":["HeartbeatInterval"],"value":"60"})"}) {
    JsonPtr item = json_parse(payload);
    EXPECT_EQ(processConfigItem(item.get()), "Rejected") << payload;
  }
  EXPECT_EQ(processConfigItem(nullptr), "Rejected");
  // None of the rejected payloads changed HeartbeatInterval from its 1800 default.
  EXPECT_EQ(get("HeartbeatInterval"), "1800");
}

TEST_F(ConfigKeysTest, TheCentralSystemUrlIsAWebSocketUrlWithAHostAndNeverLosesItsTls) {
  // base is 20 characters long, so the cases below build URLs of exact total lengths.
  const std::string base = "ws://127.0.0.1:9000/";
  struct Case {
    std::string value;
    const char* answer;
    std::string stored;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/ocpp", "Accepted", "ws://127.0.0.1:9000/ocpp/"},
      {base + std::string(98 - base.size(), 'p'), "Accepted", base + std::string(98 - base.size(), 'p') + "/"},
      {base + std::string(99 - base.size(), 'p'), "Rejected", ""},  // no room for the "/"
      {base + std::string(98 - base.size(), 'p') + "/", "Accepted", base + std::string(98 - base.size(), 'p') + "/"},
      {base + std::string(100 - base.size(), 'p'), "Rejected", ""},
      {"", "Rejected", ""},
      {"http://h/ocpp/", "Rejected", ""},
      {"ws:///ocpp/", "Rejected", ""},
      {"ws://h:0/", "Rejected", ""},
      {"ws://h ost/", "Rejected", ""},
      {"ws://h/a\nb", "Rejected", ""},
      {"wss://cs.example.com/ocpp/", "Accepted", "wss://cs.example.com/ocpp/"},
      {"ws://cs.example.com/ocpp/", "Rejected", ""},  // the central system may not drop TLS
      {"wss://other.example.com:8443/x", "Accepted", "wss://other.example.com:8443/x/"},
  };
  // current follows the last accepted stored value. A rejected case must leave it unchanged.
  std::string current = kDefaultOcppUrl;
  for (const Case& c : cases) {
    EXPECT_EQ(change("Cst_BackendUrl", c.value), c.answer) << c.value;
    if (std::string(c.answer) == "Accepted") current = c.stored;
    EXPECT_EQ(get("Cst_BackendUrl"), current) << c.value;
  }
  EXPECT_EQ(column("STORAGE_File_Url_Table", "OcppURL"), current);
  // At the station, TLS may be turned off.
  const uint32_t since = log_ring_sequence();
  EXPECT_EQ(ocpp_config_set("Cst_BackendUrl", "ws://cs.example.com/ocpp/", ConfigSource::Station), "Accepted");
  const std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("[NOTICE]"), std::string::npos);
  EXPECT_NE(log.find("Cst_BackendUrl changed from wss://other.example.com:8443/x/ to ws://cs.example.com/ocpp/ "
                     "by the station"),
            std::string::npos)
      << log;
}

TEST_F(ConfigKeysTest, TheChargeBoxIdNeedsNoEscapingInAUrl) {
  // Only characters that need no escaping in a URL are allowed, up to 29 of them. Blanks, "/",
  // "?", "#", "%", control bytes and bytes outside ASCII are refused.
  const std::pair<std::string, const char*> cases[] = {
      {"CP-1_a.b~c", "Accepted"}, {std::string(29, 'C'), "Accepted"}, {std::string(30, 'C'), "Rejected"},
      {"CP 1", "Rejected"},       {"CP/1", "Rejected"},               {"CP?1", "Rejected"},
      {"CP#1", "Rejected"},       {"CP%41", "Rejected"},              {"CP\x01", "Rejected"},
      {"\xC3\xA9", "Rejected"},
  };
  for (const auto& [value, answer] : cases) EXPECT_EQ(change("Cst_ChargeBoxId", value), answer) << value;
  // The 29-character value was the last accepted, so every later refusal left it in place.
  EXPECT_EQ(get("Cst_ChargeBoxId"), std::string(29, 'C'));
  const uint32_t since = log_ring_sequence();
  // A change by the central system is logged with both values and its source.
  EXPECT_EQ(change("Cst_ChargeBoxId", "CP7"), "Accepted");
  EXPECT_NE(ocpp_test::log_since(since).find("Cst_ChargeBoxId changed from " + std::string(29, 'C') +
                                             " to CP7 by the central system"),
            std::string::npos);
  EXPECT_EQ(column("STORAGE_File_Url_Table", "ChargeId"), "CP7");
}

// A second connection holds an exclusive transaction, so the change cannot be written to storage.
TEST_F(ConfigKeysTest, AChangeMeetingABusyDatabaseIsRejectedAndTheOldValueStays) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = steady_clock::now();
  // The change waits out the busy time-out of at least 1.5 s before it is refused. The in-memory
  // value stays 1800, so a value that storage refused is not kept.
  EXPECT_EQ(change("HeartbeatInterval", "60"), "Rejected");
  EXPECT_GE(steady_clock::now() - start, milliseconds(1500)) << "waited for the busy time-out";
  EXPECT_EQ(get("HeartbeatInterval"), "1800");
  // Once the lock is released, storage still holds the old value and the same change is now
  // accepted.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(column("OCPP_Configuration", "HeartbeatInterval"), "1800");
  EXPECT_EQ(change("HeartbeatInterval", "60"), "Accepted");
}

// Emptying the records without saving stands for a power cut. The reload must then bring back the
// accepted values from storage.
TEST_F(ConfigKeysTest, AnAcceptedValueSurvivesARestart) {
  EXPECT_EQ(change("HeartbeatInterval", "60"), "Accepted");
  EXPECT_EQ(change("MeterValuesSampledData", "Voltage"), "Accepted");
  change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });  // power off
  ASSERT_EQ(load_configuration_at_power_on(), 0);
  EXPECT_EQ(get("HeartbeatInterval"), "60");
  EXPECT_EQ(get("MeterValuesSampledData"), "Voltage");
}

// The four values set first show whether the restore changed anything.
TEST_F(ConfigKeysTest, TheFactoryRestoreAppliesItsValuesAtOnceOrNotAtAll) {
  ASSERT_EQ(change("HeartbeatInterval", "60"), "Accepted");
  ASSERT_EQ(change("QRcodeID1", "X"), "Accepted");
  ASSERT_EQ(change("PredefinedCardID", "MYCARD"), "Accepted");
  ASSERT_EQ(change("Cst_ChargeBoxId", "CP9"), "Accepted");

  // With the phase-rotation check failing, the restore returns -1, names the key in its log, and
  // leaves every value as it was, including keys restored before it.
  phaseRotationOk_ = false;
  uint32_t since = log_ring_sequence();
  EXPECT_EQ(restoreOcppConfigurationFactoryDefaults(), -1);
  EXPECT_NE(ocpp_test::log_since(since).find("Restore factory OCPP config failed: ConnectorPhaseRotation"),
            std::string::npos);
  EXPECT_EQ(get("HeartbeatInterval"), "60") << "nothing changed";
  EXPECT_EQ(get("QRcodeID1"), "X");

  // With the check passing, 32 items are restored and written to storage. Cst_ChargeBoxId has no
  // factory value, so CP9 stays.
  phaseRotationOk_ = true;
  since = log_ring_sequence();
  EXPECT_EQ(restoreOcppConfigurationFactoryDefaults(), 0);
  EXPECT_NE(ocpp_test::log_since(since).find("Restored 32 OCPP configuration items to factory defaults"),
            std::string::npos);
  EXPECT_EQ(get("HeartbeatInterval"), "1800");
  EXPECT_EQ(get("QRcodeID1"), "1");
  EXPECT_EQ(get("QRqodePrefix"), kDefaultQrLink);  // without the leading blank of the compiled-in record
  EXPECT_EQ(get("PredefinedCardID"), "actsru");
  EXPECT_EQ(get("Cst_ChargeBoxId"), "CP9") << "not a factory value";
  EXPECT_EQ(column("OCPP_Configuration", "HeartbeatInterval"), "1800");
  EXPECT_EQ(column("STORAGE_File_Url_Table", "QRqodeID1"), "1");
}

// Two readers poll the list while the main thread writes it 20 times. Any value other than a, b or
// the starting one counts as torn.
TEST_F(ConfigKeysTest, ReadersGetWholeValuesWhileAWriterChangesThem) {
  const std::string a = "Voltage, Temperature";
  const std::string b = "Energy.Active.Import.Register, Power.Offered, Current.Import";
  // Needed because a reader may read before the first write. The first write (i = 0) writes b.
  const std::string initial = get("MeterValuesAlignedData");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string value = get("MeterValuesAlignedData");
        if (value != a && value != b && value != initial) ++torn;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(change("MeterValuesAlignedData", i % 2 ? a : b), "Accepted");
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

// Sends requests as OCPP call frames through the station handlers and reads the answers from the
// send queue.
class ChangeConfigurationRequestTest : public ConfigKeysTest {
 protected:
  // Two gun channels on connectors 1 and 2, an empty send queue and a running session, so the call
  // is dispatched. The reboot seam only counts reboots.
  void SetUp() override {
    ConfigKeysTest::SetUp();
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    ocpp_session_state = OCPP_RUNNING;
    StationHandlerSeams seams = station_handler_seams();
    seams.reboot = [this] { ++reboots_; };
    wire_station_handlers(seams);
  }
  // Any reset flow started by a URL change is stopped before the session is marked disconnected
  // and the base teardown runs.
  void TearDown() override {
    stop_reset_flow();
    ocpp_session_state = OCPP_DISCONNECTED;
    ConfigKeysTest::TearDown();
  }
  // Dispatches one frame and returns the first queued outgoing message, or "" if none was queued.
  static std::string request(const std::string& text) {
    ReceivedMessage message = ocpp_test::received_message(text);
    dispatchOcppCall(*message.frame);
    OcppText answer = webSocketDequeueSend();
    return answer ? *answer : "";
  }
  // Atomic because the test polls it while waiting, rather than the reboot being counted during
  // the call.
  std::atomic<int> reboots_{0};
};

// Neither a change to another key, nor the same URL, nor a rejected URL reboots the station.
TEST_F(ChangeConfigurationRequestTest, ANewCentralSystemUrlIsAnsweredThenRebootsTheStation) {
  EXPECT_EQ(request(R"([2,"c1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])"),
            R"([3,"c1",{"status":"Accepted"}])");
  EXPECT_EQ(request(R"([2,"c2","ChangeConfiguration",{"key":"Cst_BackendUrl","value":")" + std::string(kDefaultOcppUrl) +
                    R"("}])"),
            R"([3,"c2",{"status":"Accepted"}])");  // the same URL
  EXPECT_EQ(request(R"([2,"c3","ChangeConfiguration",{"key":"Cst_BackendUrl","value":"http://x/"}])"),
            R"([3,"c3",{"status":"Rejected"}])");
  EXPECT_EQ(reboots_, 0);

  const uint32_t since = log_ring_sequence();
  // A new URL is answered Accepted first, and the reboot follows within 5 s. It is stored ending
  // in "/", and the absence of "already under way" shows that only this reboot was started.
  EXPECT_EQ(request(R"([2,"c4","ChangeConfiguration",{"key":"Cst_BackendUrl","value":"ws://127.0.0.1:9000/ocpp"}])"),
            R"([3,"c4",{"status":"Accepted"}])");
  ASSERT_TRUE(testing_support::wait_until([&] { return reboots_ == 1; }, seconds(5)));
  const std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("OcppURL changed, rebooting system!"), std::string::npos);
  EXPECT_EQ(log.find("already under way"), std::string::npos) << "no reboot was started before";
  EXPECT_STREQ(parameter_conf_snapshot().OcppURL, "ws://127.0.0.1:9000/ocpp/");
}

// Through the dispatcher, GetConfiguration lists the known key with its default value and names
// the unknown one.
TEST_F(ChangeConfigurationRequestTest, GetConfigurationIsAnsweredWithTheKeys) {
  const std::string answer = request(R"([2,"g1","GetConfiguration",{"key":["LightIntensity","X"]}])");
  EXPECT_EQ(answer, R"([3,"g1",{"configurationKey":[{"key":"LightIntensity","value":"100","readonly":false}],)"
                    R"("unknownKey":["X"]}])");
}

}  // namespace
