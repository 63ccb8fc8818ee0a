// The admin menu and the settings writer on the test's thread, with
// Storage.db in a temporary sandbox and the restart recorded instead of run;
// the charge password reaches a real gun whose requests a stand-in thread
// takes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/gun_control_fixture.h"
#include "core/gun_events.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/test_support.h"
#include "ui/display/display_admin.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_runtime.h"

namespace {

// One column of the single row of a Storage.db table, as text.
std::string stored_value(const std::string& db, const std::string& column,
                         const std::string& table = "STORAGE_File_Url_Table") {
  sqlite3* handle = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::string sql = "SELECT " + column + " FROM " + table;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

int g_reboots = 0;

// Gun 1 of the charging control on a board of the test's own, its requests
// taken by a stand-in gun thread while it runs; the charging control as
// the test found it once it ends.
class ChargingGun {
 public:
  ChargingGun() {
    clear_gun_requests();
    init_gun_states();
    board.cp = 9;  // a car plugged in, ready for a start
    set_gun_board(1, &board);
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 2; });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    wire_charging({.admin_session_active = display_admin_session_active});
  }
  ~ChargingGun() {
    stop();
    wire_charging({});
    init_gun_channels(0, nullptr, false);
    set_gun_board(1, nullptr);
    clear_gun_requests();
    init_gun_states();
  }
  ChargingGun(const ChargingGun&) = delete;
  ChargingGun& operator=(const ChargingGun&) = delete;

  void start() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        taken += apply_gun_requests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Gun 1 published with `status` as its thread would, between two of its turns.
  void publish_status(uint32_t status) {
    const bool running = thread_.joinable();
    stop();
    gun_state(1)->status = status;
    publish_gun_state(1);
    if (running) start();
  }
  // Between stop() and start() the test's thread may touch the gun's state.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    stopping_ = false;
  }

  charging_test::RecordingBoard board;
  std::atomic<uint32_t> taken{0};  // requests the gun took

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class DisplayAdmin : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  testing_support::KeptGunRecords keptGuns_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    change_configuration_unsaved([](ConfigRecords& r) { r = ConfigRecords{}; });
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    init_gun_states();  // both guns Available
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      for (uint8_t kind = 0; kind < GunEventKindCount; ++kind) GunEventClearBits(gun, kind, 0xFFFFFFFF);
    }
    g_reboots = 0;
    DisplayLinks links;
    links.reboot = [] { ++g_reboots; };
    Display_Wire(links);
    ConfigRecords records = configuration_snapshot();
    MonitorDisData.conf = records.ParameterConf;
    MonitorDisData.ocpp = records.Ocpp_Client.DEFAULT_CONFIG;
    monitor_runtime_reset(2, 3);
    admin_reset();
    MonitorDisData.now = 1000000;
    MonitorDisData.spoken = true;
    cycles(1);
  }
  void TearDown() override {
    admin_reset();
    Display_Wire(DisplayLinks{});
  }

  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      MonitorDisData.now += 100;
      admin_cycle();
      MonitorDisplayRefresh();
    }
  }
  // A text typed at a VP as the display reports it (type 3: +0x1000).
  void type(uint16_t vp, const std::string& text) {
    MonitorStringDispatch(static_cast<uint16_t>(vp + 0x1000), text);
    MonitorDisData.refreshFlag = true;
    cycles(1);
  }
  void key(uint16_t value) {
    MonitorButtonDispatch(value);
    MonitorDisData.refreshFlag = true;
    cycles(1);
  }
  uint32_t page() const { return MonitorDisData.currentPicId; }
  std::string prompt() const { return MonitorDisData.slots.get(kVarPrompt); }
  std::string stored(const std::string& column) {
    return stored_value(root_.path() + "/var/ocpp_data/Storage.db", column);
  }

  testing_support::TempDir root_;
};

TEST_F(DisplayAdmin, EntryNeedsTheWholePasswordAndSlowsDownAfterFailures) {
  struct {
    const char* typed;
    bool opens;
  } cases[] = {{"0000", false}, {"5903181", false}, {"59031", false}, {"", false},
               {"QUILLBRACKENS", false}, {"590318", true}};
  for (const auto& c : cases) {
    SetUp();
    type(kVpAdminPassword, c.typed);
    EXPECT_EQ(display_admin_session_active(), c.opens) << c.typed;
    EXPECT_EQ(page(), c.opens ? kPageAdmin : kPageNotice) << c.typed;
    if (!c.opens) {
      EXPECT_EQ(prompt(), "Saisissez le mot de passe admin") << c.typed;
    }
    TearDown();
  }
  // After a failure the right password is refused for a second, then works.
  SetUp();
  type(kVpAdminPassword, "111111");
  type(kVpAdminPassword, "590318");
  EXPECT_FALSE(display_admin_session_active()) << "too soon after a failed try";
  cycles(11);
  type(kVpAdminPassword, "590318");
  EXPECT_TRUE(display_admin_session_active());
}

// A station whose operator password was emptied (an older factory
// restore) opens with the factory password, and only with it.
TEST_F(DisplayAdmin, AnEmptyOperatorPasswordLeavesTheFactoryOneInForce) {
  change_configuration_unsaved([](ConfigRecords& r) { r.ParameterConf.OpeartorPwd[0] = '\0'; });
  MonitorDisData.conf.OpeartorPwd[0] = '\0';
  type(kVpAdminPassword, "");
  type(kVpAdminPassword, "x");
  EXPECT_FALSE(display_admin_session_active());
  cycles(31);
  type(kVpAdminPassword, "590318");
  EXPECT_TRUE(display_admin_session_active());
  // Nor can the menu empty it.
  type(0x1310, "\xff");
  EXPECT_EQ(prompt(), "Format incorrect");
  EXPECT_STREQ(MonitorDisData.conf.OpeartorPwd, "");
}

TEST_F(DisplayAdmin, EntryIsIgnoredWhileAGunCharges) {
  GunEventSetBits(1, GunEventSession, SESSION_CONTACTOR_ON);
  type(kVpAdminPassword, "590318");
  EXPECT_FALSE(display_admin_session_active());
  EXPECT_NE(page(), kPageNotice) << "no notice either";
}

TEST_F(DisplayAdmin, LeavingUnchangedGoesHomeWithoutSavingOrRestarting) {
  type(kVpAdminPassword, "590318");
  key(0x0E);
  key(0x0E);  // DHCP on and off again
  key(5);
  EXPECT_FALSE(display_admin_session_active());
  EXPECT_EQ(page(), kPageHome);
  cycles(10);
  EXPECT_EQ(g_reboots, 0);
}

TEST_F(DisplayAdmin, AChangeIsSavedAfterItsNoticeThenTheStationRestarts) {
  type(kVpAdminPassword, "590318");
  key(0x0E);
  key(5);
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(prompt(), "Enregistrement, patientez");
  EXPECT_EQ(stored("DhcpType"), "0") << "not saved before the notice went out";
  cycles(5);
  EXPECT_EQ(stored("DhcpType"), "1");
  EXPECT_EQ(g_reboots, 1);
  EXPECT_FALSE(display_admin_session_active());
}

TEST_F(DisplayAdmin, ChangesMadeElsewhereMeanwhileAreNeitherAChangeNorLost) {
  type(kVpAdminPassword, "590318");
  ASSERT_EQ(change_configuration([](ConfigRecords& r) {
              r.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 77;
              return true;
            }),
            ConfigChange::Saved);
  key(5);
  EXPECT_EQ(page(), kPageHome) << "the menu itself changed nothing";
  EXPECT_EQ(g_reboots, 0);

  type(kVpAdminPassword, "590318");
  key(0x0E);
  ASSERT_EQ(change_configuration([](ConfigRecords& r) {
              r.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 88;
              return true;
            }),
            ConfigChange::Saved);
  key(5);
  cycles(5);
  ASSERT_EQ(g_reboots, 1);
  EXPECT_EQ(stored("DhcpType"), "1");
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 88u) << "kept, not undone by the menu";
}

TEST_F(DisplayAdmin, SettingsWriterRules) {
  type(kVpAdminPassword, "590318");
  type(0x15E0, "0.29");
  type(0x15F0, "1.5");
  type(0x2100, "13");
  type(0x1280, "192.168.1.57");
  type(0x1545, "16");
  type(0x1270, "0");  // 0 leaves the field
  type(0x1238, "-5");  // a negative number is refused
  EXPECT_EQ(prompt(), "Format incorrect");
  key(5);  // from the notice back to the menu
  ASSERT_EQ(page(), kPageAdmin);
  type(0x1250, "ws://cs.example/ocpp");
  EXPECT_EQ(page(), kPageAdmin);
  key(5);
  cycles(5);
  ASSERT_EQ(g_reboots, 1);
  EXPECT_EQ(stored("OfflineChargePrice"), "28");
  EXPECT_EQ(stored("OfflineServicePrice"), "150");
  EXPECT_EQ(stored("TimeZone"), "0");
  EXPECT_EQ(stored("IpAddr"), "192.168.1.57");
  EXPECT_EQ(stored("GwAddr"), "192.168.1.1");
  EXPECT_EQ(stored("NetMask"), "255.255.255.0");
  EXPECT_EQ(stored("DhcpType"), "0");
  EXPECT_EQ(stored("MaxCurrent"), "160");
  EXPECT_EQ(stored("ServerPort"), "0");
  EXPECT_EQ(stored("StopSoc"), "0");
  EXPECT_EQ(stored("OcppURL"), "ws://cs.example/ocpp/");
}

TEST_F(DisplayAdmin, AddressesAreCheckedWhole) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"192.168.1.57", true}, {"10.0.0.1", true},    {"192.168.1", false},
               {"1.2.3.4.5", false},   {"256.1.1.1", false},  {"1.2.3.4 ", false},
               {"1.2.3.4x", false},    {"a.b.c.d", false},    {"1.2.3.04", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(MonitorCheckIpFormat(c.text), c.valid) << c.text;

  type(kVpAdminPassword, "590318");
  type(0x1280, "192.168.1");
  EXPECT_EQ(MonitorDisData.conf.DhcpType, 1) << "a bad static address turns DHCP on";
  EXPECT_STREQ(MonitorDisData.conf.IpAddr, "169.254.0.46");
  key(5);  // back to the menu from the notice-less page
  type(0x1850, "1.2.3.4.5");
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(prompt(), "Format incorrect");
  EXPECT_STREQ(MonitorDisData.conf.GwAddr, "169.254.0.1");
  type(0x1840, "9.9.9.9");
  EXPECT_STREQ(MonitorDisData.conf.DNSAddr, "9.9.9.9");
}

TEST_F(DisplayAdmin, OcppKeysGoThroughTheirOwnChecks) {
  type(kVpAdminPassword, "590318");
  struct Case {
    uint16_t vp;
    const char* typed;
    bool accepted;
    const char* column;
    const char* stored;  // in OCPP_Configuration afterwards
  };
  const Case cases[] = {
      {0x19D0, "120", true, "ConnectionTimeOut", "120"},
      {0x19D0, "5", false, "ConnectionTimeOut", "120"},     // below its range
      {0x19D0, "abc", false, "ConnectionTimeOut", "120"},   // not a number
      {0x1970, "900", true, "ClockAlignedDataInterval", "900"},
      {0x1970, "0", true, "ClockAlignedDataInterval", "0"},  // 0 is a value here
      {0x1920, "9", false, "TransactionMessageAttempts", "2"},
      {0x1920, "-1", false, "TransactionMessageAttempts", "2"},
      // read-write for the station's operator, not for the central system
      {0x1940, "3", true, "BlinkRepeat", "3"},
      {0x1940, "101", false, "BlinkRepeat", "3"},
      {0x1980, "10", true, "MinimumStatusDuration", "10"},
  };
  const std::string db = root_.path() + "/var/ocpp_data/Storage.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " <- " + c.typed);
    if (page() == kPageNotice) key(5);  // a notice stays in the menu until the back key
    type(c.vp, c.typed);
    if (c.accepted) {
      EXPECT_EQ(page(), kPageAdmin);
    } else {
      EXPECT_EQ(page(), kPageNotice);
      EXPECT_EQ(prompt(), "Format incorrect");
    }
    if (c.stored != nullptr) {
      EXPECT_EQ(stored_value(db, c.column, "OCPP_Configuration"), c.stored);
    }
  }
  // A key acts at once and the menu's pages show it.
  EXPECT_EQ(configuration_snapshot().Ocpp_Client.DEFAULT_CONFIG.ConnectionTimeOut, 120u);
  EXPECT_EQ(MonitorDisData.ocpp.ConnectionTimeOut, 120u);
  if (page() == kPageNotice) key(5);
  ASSERT_EQ(page(), kPageAdmin);
  key(0x75);
  EXPECT_EQ(MonitorDisData.ocpp.AllowOfflineTxForUnknownId, 1);
  EXPECT_EQ(stored_value(db, "AllowOfflineTxForUnknownId", "OCPP_Configuration"), "1");
  // The two toggles the central system may not change.
  key(0x79);
  key(0x81);
  EXPECT_EQ(page(), kPageAdmin);
  EXPECT_EQ(MonitorDisData.ocpp.StopTransactionOnEVSideDisconnect, 0);
  EXPECT_EQ(MonitorDisData.ocpp.UnlockConnectorOnEVSideDisconnect, 0);
  EXPECT_EQ(stored_value(db, "StopTransactionOnEVSideDisconnect", "OCPP_Configuration"), "0");
  EXPECT_EQ(stored_value(db, "UnlockConnectorOnEVSideDisconnect", "OCPP_Configuration"), "0");
  // The power limits are no keys: numbers of the working copy within what
  // the station carries (two guns of 32 A), saved on leaving.
  type(0x2220, "9999");
  EXPECT_EQ(prompt(), "Format incorrect");
  key(5);
  type(0x2230, "33");
  EXPECT_EQ(prompt(), "Format incorrect");
  key(5);
  type(0x2220, "40");
  EXPECT_EQ(page(), kPageAdmin);
  EXPECT_EQ(MonitorDisData.ocpp.LimitCurrentForCharger, 40u);
  EXPECT_EQ(configuration_snapshot().Ocpp_Client.DEFAULT_CONFIG.LimitCurrentForCharger, 64u);
  key(5);
  cycles(25);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(stored_value(db, "LimitCurrentForCharger", "OCPP_Configuration"), "40");
  EXPECT_EQ(stored_value(db, "ConnectionTimeOut", "OCPP_Configuration"), "120");
}

// The central system's URL and the charge-box id follow their OCPP keys'
// rules, so the station never restarts onto a URL or an id it cannot use.
TEST_F(DisplayAdmin, TheUrlAndTheChargeBoxIdGoThroughTheirKeysChecks) {
  type(kVpAdminPassword, "590318");
  const std::string db = root_.path() + "/var/ocpp_data/Storage.db";
  struct Case {
    uint16_t vp;
    const char* typed;
    bool accepted;
    const char* column;
    const char* stored;
  };
  const Case cases[] = {
      {0x1250, "http://cs.example/ocpp", false, "OcppURL", kDefaultOcppUrl},
      {0x1250, "ws://", false, "OcppURL", kDefaultOcppUrl},
      {0x1250, "ws://cs.example/ocpp\xff", true, "OcppURL", "ws://cs.example/ocpp/"},
      {0x16B0, "bad id/with?space", false, "ChargeId", "ACTSRU-VANTIS"},
      {0x16B0, "CP-DISPLAY-1", true, "ChargeId", "CP-DISPLAY-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " <- " + c.typed);
    if (page() == kPageNotice) key(5);
    type(c.vp, c.typed);
    EXPECT_EQ(page(), c.accepted ? kPageAdmin : kPageNotice);
    if (!c.accepted) {
      EXPECT_EQ(prompt(), "Format incorrect");
    }
    EXPECT_EQ(stored_value(db, c.column), c.stored);
  }
}

TEST_F(DisplayAdmin, AFailedSaveKeepsTheMenuOpenWithoutRestarting) {
  type(kVpAdminPassword, "590318");
  key(0x0E);
  // Storage.db cannot be written: its folder is gone.
  std::filesystem::remove_all(root_.path() + "/var/ocpp_data");
  std::filesystem::create_directories(root_.path() + "/var/ocpp_data/Storage.db");
  key(5);
  cycles(5);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_TRUE(display_admin_session_active());
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(prompt(), "Echec de l'enregistrement");
  EXPECT_EQ(parameter_conf_snapshot().DhcpType, 0) << "the live value is unchanged";
  key(5);
  EXPECT_EQ(page(), kPageAdmin);
}

TEST_F(DisplayAdmin, KeysAndCycles) {
  key(6);
  EXPECT_NE(page(), kPageBasicSettings) << "admin pages only inside the menu";
  type(kVpAdminPassword, "590318");
  struct {
    uint16_t key;
    uint32_t page;
  } pages[] = {{6, kPageBasicSettings}, {0x87, kPageAuthMethod}, {5, kPageBasicSettings}, {5, kPageAdmin},
               {10, kPageNetwork},      {12, kPagePower},      {13, kPagePasswords},    {0x33, kPageTimeZone},
               {0x74, kPageOcppKeys1},  {0x71, kPageOcppKeys2}, {5, kPageAdmin},        {0x82, kPageCardBinding}};
  for (const auto& p : pages) {
    key(p.key);
    EXPECT_EQ(page(), p.page) << "key " << p.key;
  }
  EXPECT_NE(GunEventWaitBits(0, GunEventCard, CARD_ENROL_MODE, 0, 0), 0u);
  key(5);
  EXPECT_EQ(GunEventWaitBits(0, GunEventCard, CARD_ENROL_MODE, 0, 0), 0u);

  PARAMETER_STRUCT& c = MonitorDisData.conf;
  c.AuthenticationType = 0;
  key(0x86);
  EXPECT_EQ(c.AuthenticationType, 0) << "0x86 from 0 stays 0";
  c.AuthenticationType = 4;
  key(0x85);
  EXPECT_EQ(c.AuthenticationType, 0) << "0x85 from 4 wraps to 0";
  key(0x85);
  EXPECT_EQ(c.AuthenticationType, 1);
  EXPECT_EQ(MonitorDisData.ocpp.OcppFreeModeEnabled, 1);
  key(0x0F);
  EXPECT_EQ(c.NetType, 1);
  EXPECT_EQ(c.AuthenticationType, 0) << "OCPP networking needs OCPP authorization";
  c.AuthenticationType = 2;
  key(0x88);
  EXPECT_EQ(c.Authentication_Method.Rfid_Mode_Enable, 1);
  EXPECT_EQ(c.AuthenticationType, 0);
}

TEST_F(DisplayAdmin, ChargePasswordStartsOnAReadyGunOnly) {
  ChargingGun gun;
  gun.start();
  type(kVpChargePassword, "246071");
  EXPECT_EQ(gun.taken, 0u) << "no gun selected";
  MonitorProData.gun.store(0);
  type(kVpChargePassword, "1234");
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(prompt(), "Mot de passe incorrect");
  MonitorProData.gun.store(0);
  gun.publish_status(2);  // Charging
  type(kVpChargePassword, "246071");
  EXPECT_EQ(gun.taken, 0u);
  EXPECT_EQ(prompt(), "Charge impossible sur cette fiche");
  MonitorProData.gun.store(0);
  gun.publish_status(1);  // Preparing
  MonitorDisData.slots.set(kVarPrompt, "");
  type(kVpChargePassword, "246071");
  ASSERT_TRUE(testing_support::wait_until([&] { return gun.taken == 1; }));
  EXPECT_NE(GunEventWaitBits(0, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD, 0, 0), 0u);
  cycles(2);
  EXPECT_EQ(prompt(), "") << "accepted: no notice";
  admin_reset();  // the start's task joined: the next password finds none running
  gun.stop();
  EXPECT_EQ(gun_state(1)->authorized, 1) << "the gun recorded the authorization";
  // A start that the authorization refuses (the connector made
  // Inoperative) takes its marks back.
  init_gun_states();
  gun_state(1)->availability = 0;
  gun.start();
  ASSERT_EQ(gun_state_snapshot(1).status, 0u) << "init_gun_states published the gun Available";
  GunEventClearBits(0, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD);
  MonitorProData.gun.store(0);
  type(kVpChargePassword, "246071");
  ASSERT_TRUE(testing_support::wait_until([&] { return gun.taken == 2; }));
  ASSERT_TRUE(testing_support::wait_until([&] {
    cycles(1);
    return prompt() == "Charge impossible sur cette fiche";
  }));
  EXPECT_EQ(GunEventWaitBits(0, GunEventChargeCause, CAUSE_DISPLAY_PASSWORD, 0, 0), 0u);
  gun.stop();
  EXPECT_EQ(gun_state(1)->authorized, 0);
}

}  // namespace
