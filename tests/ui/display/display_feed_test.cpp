// The display data feed and the texts the bindings produce.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "board/fault_scan.h"
#include "board/meter.h"
#include "charging/meter_values.h"
#include "charging/transactions.h"
#include "support/kept_state.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_runtime.h"
#include "ui/display/display_vars.h"

namespace {

// Each row gives network type, network state, session state and the code shown before, and expects
// the new code; network type 0 yields 2 even with a running session, and the last two rows expect
// `previous` back unchanged.
TEST(DisplayFeed, NetworkStatusCode) {
  struct {
    uint8_t netType;
    uint32_t netState;
    uint32_t session;
    uint8_t previous;
    uint8_t code;
    const char* what;
  } cases[] = {
      {0, 4, 6, 5, 2, "OCPP off"},
      {1, 2, 0, 5, 0, "Ethernet without cable"},
      {2, 1, 0, 5, 1, "4G without link"},
      {1, 4, 0, 5, 3, "connected network, no session"},
      {1, 4, 2, 0, 4, "booting"},
      {1, 4, 3, 0, 4, "uploading"},
      {1, 4, 6, 0, 5, "running"},
      {1, 4, 1, 4, 4, "connecting keeps the code"},
      {1, 7, 6, 3, 3, "unknown network state keeps the code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_net_status_code(c.netType, c.netState, c.session, c.previous), c.code) << c.what;
  }
}

TEST(DisplayFeed, SessionEnergyMinutesAndPhaseValues) {
  // Process-wide state, given back after the test.
  testing_support::KeptGunRecords keptGuns;
  PARAMETER_STRUCT conf;
  conf.GunNum = 2;
  meter_reset();
  struct {
    uint32_t start;
    bool meterFault;
    uint32_t seconds;
    uint32_t energy;
    uint32_t minutes;
  } cases[] = {{12000, false, 119, 3000, 1}, {12000, true, 120, 0, 2}, {16000, false, 0, 0, 0}};
  for (const auto& c : cases) {
    // The session began at `start` on the gun's sample of its meter.
    OcppMeterSample sample;
    sample.energyActiveImport = c.start;
    // The sample and the session start take gun 1, while the meter record and the monitor arrays
    // are indexed from 0 for that gun.
    set_meter_sample(1, sample);
    record_session_start_energy(1);
    MeterValues& meter = MeterRecord[0];
    meter.word[kMeterEnergyActiveImport].store(15000);
    meter.word[kMeterOffline].store(c.meterFault ? 1 : 0);
    // Voltage word kMeterVoltageL1 + 2 must arrive as voltage[0][2], the third phase of the first
    // gun.
    meter.word[kMeterVoltageL1 + 2].store(23012);
    meter.word[kMeterCurrentL1].store(16000);
    ChargeSeconds[0].store(c.seconds);
    GunErrorCode[0].store(6);
    UpdateMonitorData(conf);
    EXPECT_EQ(MonitorProData.session_energy[0].load(), c.energy) << c.start << " " << c.meterFault;
    EXPECT_EQ(MonitorProData.charge_minutes[0].load(), c.minutes);
    EXPECT_EQ(MonitorProData.voltage[0][2].load(), 23012u);
    EXPECT_EQ(MonitorProData.current[0][0].load(), 16000u);
    EXPECT_EQ(MonitorProData.gun_error_code[0].load(), 6);
  }
}

TEST(DisplayFeed, TextsThatChangeOnTheirOwn) {
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone;
  // Values are shown with two decimals and end in a space.
  EXPECT_EQ(display_temperature_text(25), std::string("T:25.00\xA1\xE6 "));
  EXPECT_EQ(display_humidity_text(40), "H:40.00% ");
  // With TZ fixed to UTC, the text depends only on the hour offset passed as the second argument;
  // the format is DD-MM-YYYY HH:MM:SS.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-02-29 23:30:05 UTC, one hour east: the next day.
  EXPECT_EQ(display_time_text(1709249405, 1), "01-03-2024 00:30:05");
  // Twelve hours west of 23:30 stays on 29 February at 11:30.
  EXPECT_EQ(display_time_text(1709249405, -12), "29-02-2024 11:30:05");
  // 4102444800 is beyond the signed 32-bit range, so the conversion must not truncate the
  // timestamp.
  EXPECT_EQ(display_time_text(4102444800, 0), "01-01-2100 00:00:00") << "after 2038";
}

TEST(DisplayFeed, BindingsSetTheirSlots) {
  PARAMETER_STRUCT conf;
  OCPP_CONFIG_STRUCT ocpp;
  TextSlots slots;
  struct {
    uint8_t guns;
    const char* text;
  } gunCounts[] = {{1, "Mono"}, {2, "Duo"}, {3, ""}};
  for (const auto& c : gunCounts) {
    conf.GunNum = c.guns;
    RenderContext ctx(conf, ocpp);
    MonitorRenderBindings(basisset, slots, ctx);
    EXPECT_EQ(slots.get(10), c.text) << int(c.guns);
  }
  conf.AuthenticationType = 9;  // outside the table: empty
  RenderContext ctx(conf, ocpp);
  MonitorRenderBindings(basisset, slots, ctx);
  EXPECT_EQ(slots.get(102), "");
  // The default OCPP configuration shows as disabled in slot 11.
  EXPECT_EQ(slots.get(11), "OCPP Disabled");

  // Secrets are masked: the operator password, the 4G user and password.
  MonitorRenderBindings(pwdchange, slots, ctx);
  EXPECT_EQ(slots.get(14), "******");
  MonitorRenderBindings(networkSet, slots, ctx);
  EXPECT_EQ(slots.get(15), "******");
  EXPECT_EQ(slots.get(32), "******");
  EXPECT_EQ(slots.get(70), "m2m.internet");
  // Clearing conf.passwd empties slot 15 instead of showing stars, so an empty secret is not
  // masked.
  conf.passwd[0] = '\0';
  MonitorRenderBindings(networkSet, slots, RenderContext(conf, ocpp));
  EXPECT_EQ(slots.get(15), "");

  // Texts are cut to their variable's length.
  MonitorRenderBindings(page1_bindings, slots, ctx);
  EXPECT_EQ(slots.get(79).size(), 20u);
  EXPECT_EQ(slots.get(101), "actsru");
}

// The QR text is the prefix followed by the ID of the given gun: gun index 1 takes QRqodeID2 and
// index 0 takes QRqodeID1.
TEST(DisplayFeed, QrTextOfEachGun) {
  monitor_runtime_reset(2, 3);
  PARAMETER_STRUCT& conf = MonitorDisData.conf;
  std::snprintf(conf.QRqodePrefix, sizeof conf.QRqodePrefix, "https://x/?id=");
  std::snprintf(conf.QRqodeID2, sizeof conf.QRqodeID2, "B7");
  MonitorBuildQrText(1);
  EXPECT_EQ(MonitorDisData.slots.get(kVarQrCode), "https://x/?id=B7");
  // A 250-byte prefix plus the nine-digit ID keeps only "1234", so the joined text stops at 254
  // characters.
  std::string longPrefix(250, 'p');
  std::snprintf(conf.QRqodePrefix, sizeof conf.QRqodePrefix, "%s", longPrefix.c_str());
  std::snprintf(conf.QRqodeID1, sizeof conf.QRqodeID1, "123456789");
  MonitorBuildQrText(0);
  EXPECT_EQ(MonitorDisData.qrText, longPrefix + "1234");
}

}  // namespace
