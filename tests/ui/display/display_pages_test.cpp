// The page logic cycle by cycle, on the test's thread with its own clock:
// the gun's sub-states, the idle page by the start modes, the keys, the
// notices, the faults and the upgrades.
#include <gtest/gtest.h>

#include <string>

#include "board/adc_measure.h"
#include "board/fault_flags.h"
#include "board/fault_scan.h"
#include "board/meter.h"
#include "charging/gun_control.h"
#include "charging/gun_state.h"
#include "core/gun_events.h"
#include "support/kept_state.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_runtime.h"

namespace {

// Gun `gun` (0, 1) changed and published as its thread would.
template <class Change>
void publish_gun(uint8_t gun, Change change) {
  // gun_state and publish_gun_state take 1-based gun numbers, while this helper takes 0-based
  // ones: gun 0 becomes gun_state(1).
  change(*gun_state(gun + 1));
  publish_gun_state(gun + 1);
}

class DisplayPages : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptGunRecords keptGuns_;
  // Also called again at the top of each table case (see the loops below) to restore this baseline
  // between cases: all event bits clear, CP at 12, meters zero, no charge start, no gun fault.
  void SetUp() override {
    init_gun_states();
    for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
      for (uint8_t kind = 0; kind < GunEventKindCount; ++kind) GunEventClearBits(gun, kind, 0xFFFFFFFF);
      // 12 is the CP value the idle cases below use for "nothing plugged"; 9 means plugged.
      Adcdata.CpValue[gun].store(12);
      // An Available gun without values.
      for (auto& word : MeterRecord[gun].word) word.store(0);
      gun_process(gun + 1)->chargeStartTime.store(0);
      ChargeSeconds[gun].store(0);
      GunErrorCode[gun].store(kNoFaultCode);
    }
    // Station fault and pile code are process-wide, so their current values are kept here for
    // TearDown to put back.
    keptFault_ = StationFaultActive.load();
    keptPileCode_ = PileErrorCode.load();
    StationFaultActive.store(0);
    PileErrorCode.store(3);
    MonitorDisData.conf = PARAMETER_STRUCT{};
    MonitorDisData.ocpp = OCPP_CONFIG_STRUCT{};
    // The first argument is the number of guns: a reset with 1 makes gun key 2 ignored and gives
    // the one-gun QR page.
    monitor_runtime_reset(2, 3);
    // Set after the reset. A test that resets again sets now again too, as
    // KeyForAGunTheStationDoesNotHaveIsIgnored does.
    MonitorDisData.now = 1000000;
    MonitorDisData.spoken = true;
  }
  void TearDown() override {
    StationFaultActive.store(keptFault_);
    PileErrorCode.store(keptPileCode_);
  }
  uint8_t keptFault_ = 0;
  uint16_t keptPileCode_ = 0;

  // n display cycles of 100 ms, with the data feed first as on the station.
  void cycles(int n) {
    // Each cycle advances the clock by 100 ms, runs the feed, then the refresh, so the refresh
    // always sees fresh data. For example, cycles(400) is 40 s.
    for (int i = 0; i < n; ++i) {
      MonitorDisData.now += 100;
      UpdateMonitorData(MonitorDisData.conf);
      MonitorDisplayRefresh();
    }
  }
  uint32_t page() const { return MonitorDisData.currentPicId; }
  std::string slot(size_t var) const { return MonitorDisData.slots.get(var); }
  // refreshFlag is raised so the one cycle that follows redraws the page the key chose.
  void key(uint16_t value) {
    MonitorButtonDispatch(value);
    MonitorDisData.refreshFlag = true;
    cycles(1);
  }
};

TEST_F(DisplayPages, HomeAtTheFirstTickAndNoGunSelectedThere) {
  cycles(1);
  EXPECT_EQ(page(), kPageHome);
  MonitorProData.gun.store(0);
  // A gun set directly while the home page shows is reset to kDisplayNoGun on the next cycle.
  cycles(1);
  EXPECT_EQ(MonitorProData.gun.load(), kDisplayNoGun);
}

TEST_F(DisplayPages, Key25WithoutAGunShowsPage4AndStaysThere) {
  cycles(1);
  key(25);
  EXPECT_EQ(page(), kPageAllModes);
  EXPECT_EQ(MonitorProData.charge_mode[0].load(), 1);
  EXPECT_EQ(MonitorProData.charge_mode[1].load(), 1);
  // 400 cycles of 100 ms, well past any page timeout seen in these tests, and the page stays.
  cycles(400);  // 40 s: no return home without a gun
  EXPECT_EQ(page(), kPageAllModes);
}

TEST_F(DisplayPages, ChargeModeKeysSetTheSelectedGunsModeAndPage) {
  struct {
    uint16_t key;
    uint32_t page;
    uint8_t mode;
  } cases[] = {{25, kPageAllModes, 1}, {26, kPageQr, 0}, {27, kPageMode3, 3}, {28, kPageMode2, 2}};
  for (const auto& c : cases) {
    MonitorProData.gun.store(1);
    ChargeModeFunction(c.key);
    EXPECT_EQ(page(), c.page) << "key " << c.key;
    EXPECT_EQ(MonitorProData.charge_mode[1].load(), c.mode) << "key " << c.key;
  }
  // Reset to a one-gun unit: key 26 then picks the one-gun QR page instead of kPageQr.
  monitor_runtime_reset(1, 3);
  ChargeModeFunction(26);
  EXPECT_EQ(page(), kPageQrOneGun) << "one-gun unit";
}

TEST_F(DisplayPages, KeyForAGunTheStationDoesNotHaveIsIgnored) {
  monitor_runtime_reset(1, 3);
  MonitorDisData.now = 1000000;
  // Gun keys are 1-based, so 2 names a second gun this one-gun unit lacks. No gun is selected and
  // no DISPLAY_GUN_SELECTED bit is raised; GunEventWaitBits with a zero wait serves as a read
  // here.
  SelectGunFunction(2);
  EXPECT_EQ(MonitorProData.gun.load(), kDisplayNoGun);
  EXPECT_EQ(GunEventWaitBits(1, GunEventDisplay, DISPLAY_GUN_SELECTED, 0, 0), 0u);
  SelectGunFunction(1);
  EXPECT_EQ(MonitorProData.gun.load(), 0);
}

struct IdleCase {
  const char* what;
  bool authFirst;
  uint8_t authType;
  uint8_t freeFlag;
  uint8_t netType;
  // Three enables packed as bit 2 = E (Evm), bit 1 = R (Rfid), bit 0 = Q (Qr). For example, 3 is
  // R+Q, 4 is E only and 7 is all three.
  uint8_t erq;  // E R Q bits
  uint32_t status;
  uint32_t cp;
  uint32_t expected;  // page after selecting gun A
};

TEST_F(DisplayPages, IdlePageFollowsTheStartModes) {
  const IdleCase cases[] = {
      {"plug first, nothing plugged: notice", false, 0, 0, 1, 7, 0, 12, kPageNotice},
      {"plug first, plugged, offline, free", false, 2, 0, 0, 7, 1, 9, kPageFault},
      {"plug first, plugged, offline, card", false, 0, 0, 0, 7, 1, 9, kPageIdleCard},
      {"plug first, plugged, online, free", false, 1, 1, 1, 7, 1, 9, kPageFault},
      {"plug first, plugged, online, R+Q", false, 0, 0, 1, 3, 1, 9, kPageIdleCardQr},
      {"auth first, offline", true, 0, 0, 0, 7, 0, 12, kPageIdleCard},
      {"auth first, online, all modes", true, 0, 0, 1, 7, 0, 12, kPageAllModes},
      {"auth first, online, no mode", true, 0, 0, 1, 0, 0, 12, kPageIdleNone},
      {"auth first, online, E only", true, 0, 0, 1, 4, 0, 12, kPageIdleCard},
      {"auth first, free, not plugged", true, 2, 0, 0, 7, 0, 12, kPageFault},
  };
  for (const auto& c : cases) {
    // A fresh baseline per case, so no event bit or config field set by one case carries into the
    // next.
    SetUp();
    MonitorDisData.ocpp.AuthenticationFirst = c.authFirst;
    MonitorDisData.conf.AuthenticationType = c.authType;
    MonitorDisData.ocpp.OcppFreeModeEnabled = c.freeFlag;
    MonitorDisData.conf.NetType = c.netType;
    MonitorDisData.conf.Authentication_Method.Evm_Mode_Enable = (c.erq >> 2) & 1;
    MonitorDisData.conf.Authentication_Method.Rfid_Mode_Enable = (c.erq >> 1) & 1;
    MonitorDisData.conf.Authentication_Method.Qr_Code_Mode_Enable = c.erq & 1;
    publish_gun(0, [&](OCPP_CONNECTOR_STATE& cs) {
      cs.status = c.status;
      cs.ppCurrent = 320;
    });
    Adcdata.CpValue[0].store(c.cp);
    cycles(1);
    // Gun key 1 selects gun A after one settling cycle; the page it lands on is the one under
    // test.
    key(1);
    EXPECT_EQ(page(), c.expected) << c.what;
  }
}

TEST_F(DisplayPages, PlugFirstNoticeDeselectsTheGunAndReturnsAfterThreeSeconds) {
  MonitorDisData.ocpp.AuthenticationFirst = 0;
  cycles(1);
  // Plug first with CP 12 (nothing plugged): the notice shows, and the gun is deselected at once.
  key(1);
  ASSERT_EQ(page(), kPageNotice);
  EXPECT_EQ(slot(kVarPrompt), "Verifiez le branchement de la fiche");
  EXPECT_EQ(MonitorProData.gun.load(), kDisplayNoGun);
  // Counting the key's own cycle, the notice still shows after 30 cycles (3.0 s) and is gone two
  // cycles later. It returns to the home page it replaced.
  cycles(29);
  EXPECT_EQ(page(), kPageNotice);
  cycles(2);
  EXPECT_EQ(page(), kPageHome) << "back where the notice interrupted";
}

struct GunCase {
  const char* what;
  uint32_t status;
  uint32_t wakeUpStep;
  uint32_t sessionBits;
  uint32_t causeBits;
  // A non-zero start time marks a session that has already charged. The same status then gives the
  // charging page instead of the starting page, as the suspended and no-offer pairs show.
  int64_t chargeStart;
  uint32_t expected;
};

TEST_F(DisplayPages, TheSelectedGunsStateChoosesItsPage) {
  const GunCase cases[] = {
      {"starting", 1, 0, SESSION_STARTING, 0, 0, kPageAuthentication},
      {"EV waking", 1, 2, 0, 0, 0, kPageStarting},
      {"suspended before the contactor closed", 4, 3, 0, 0, 0, kPageStarting},
      {"suspended after charging", 4, 3, 0, 0, 1234, kPageCharging1},
      {"held at no offer before charging", 3, 2, 0, 0, 0, kPageStarting},
      {"held at no offer after charging", 3, 2, 0, 0, 1234, kPageCharging1},
      {"charging, started on the display", 2, 3, SESSION_CONTACTOR_ON, 0, 1234, kPageCharging1},
      {"charging, started remotely", 2, 3, SESSION_CONTACTOR_ON, CAUSE_START_REMOTE, 1234, kPageCharging0},
      {"finishing", 5, 0, 0, 0, 0, kPageSessionEnd},
      {"faulted", 8, 0, 0, 0, 0, kPageFault},
  };
  for (const auto& c : cases) {
    SetUp();
    cycles(1);
    // Gun 1 is B; it is authorized in every case, so the page depends only on status, step, bits
    // and start time.
    publish_gun(1, [&](OCPP_CONNECTOR_STATE& cs) {
      cs.status = c.status;
      cs.authorized = 1;
    });
    // gun_process takes 1-based numbers: 2 is gun B.
    gun_process(2)->chargeStartTime.store(c.chargeStart);
    GunEventSetBits(1, GunEventSession, c.sessionBits);
    GunEventSetBits(1, GunEventChargeCause, c.causeBits);
    // The focus request is consumed by the cycle: afterwards gun B is selected and the bit reads
    // back as zero.
    GunEventSetBits(1, GunEventDisplay, DISPLAY_FOCUS_GUN);
    if (c.wakeUpStep != 2) {
      cycles(1);  // the page does not depend on a later step
    } else {
      // The gun thread keeps its flow step to itself: the display's cycle
      // with the gun's view as that thread would give it.
      MonitorDisData.now += 100;
      UpdateMonitorData(MonitorDisData.conf);
      uint8_t gun = MonitorFocusGun();
      DisplayGunView view = display_gun_view(gun);
      view.wakeUpStep = c.wakeUpStep;
      if (uint32_t chosen = MonitorGunPage(gun, view)) MonitorDisData.currentPicId = chosen;
    }
    EXPECT_EQ(page(), c.expected) << c.what;
    EXPECT_EQ(MonitorProData.gun.load(), 1) << c.what;
    EXPECT_EQ(GunEventWaitBits(1, GunEventDisplay, DISPLAY_FOCUS_GUN, 0, 0), 0u) << c.what;
  }
}

TEST_F(DisplayPages, ChargingPageGoesHomeAfterAbout32sAndStaysHomeUntilTheStateChanges) {
  cycles(1);
  publish_gun(0, [](OCPP_CONNECTOR_STATE& cs) { cs.status = 2; });
  // Gun A's process; any non-zero start marks charging begun.
  gun_process(1)->chargeStartTime.store(1);
  GunEventSetBits(0, GunEventSession, SESSION_CONTACTOR_ON);
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FOCUS_GUN);
  cycles(1);
  ASSERT_EQ(page(), kPageCharging1);
  EXPECT_EQ(slot(kVarGunLetter), "A");
  // One cycle plus 300 more is 30.1 s and the page holds. Another 25 (32.6 s in all) and it has
  // gone home.
  cycles(300);
  EXPECT_EQ(page(), kPageCharging1);
  cycles(25);
  EXPECT_EQ(page(), kPageHome);
  cycles(50);
  EXPECT_EQ(page(), kPageHome) << "the same sub-state imposes nothing";
  // A new status (Finishing), with a new focus request, does impose its page.
  publish_gun(0, [](OCPP_CONNECTOR_STATE& cs) { cs.status = 5; });  // Finishing
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FOCUS_GUN);
  cycles(1);
  EXPECT_EQ(page(), kPageSessionEnd);
}

TEST_F(DisplayPages, CardRefusedAndCardAuthorizedPages) {
  // Card start, online: after gun key 1, a presented card shows the authentication page without
  // asking to bind the card.
  MonitorDisData.conf.AuthenticationType = 0;
  MonitorDisData.conf.NetType = 1;
  cycles(1);
  key(1);
  GunEventSetBits(0, GunEventCard, CARD_PRESENTED);
  cycles(1);
  EXPECT_EQ(page(), kPageAuthentication) << "card being read";
  EXPECT_EQ(MonitorProData.bind_card_write_data.load(), 0);
  GunEventSetBits(0, GunEventCard, CARD_REFUSED);
  cycles(1);
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(slot(kVarPrompt), "RFID non reconnu, reessayez");
  // The refusal clears both the refused and the presented bits, so the notice does not come back
  // on the next cycle.
  EXPECT_EQ(GunEventWaitBits(0, GunEventCard, CARD_REFUSED | CARD_PRESENTED, 0, 0), 0u);
  publish_gun(0, [](OCPP_CONNECTOR_STATE& cs) { cs.authorized = 1; });
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FOCUS_GUN);
  cycles(1);
  EXPECT_EQ(page(), kPageAuthentication);
  EXPECT_EQ(slot(kVarCardText), "Authentification reussie, branchez la fiche avant 60s\n");
}

TEST_F(DisplayPages, AFaultStopShowsTheGunsFaultText) {
  cycles(1);
  // The code is set both in the display's copy and in the gun's own GunErrorCode, and the fault
  // text is built from it: code 3 on gun A gives "[E3][Fiche A]".
  MonitorProData.gun_error_code[0].store(3);
  GunErrorCode[0].store(3);
  GunEventSetBits(0, GunEventSession, SESSION_FAULT);
  GunEventSetBits(0, GunEventChargeCause, CAUSE_FAULT_STOP);
  // Two cycles: the session end page and the selection of gun A (index 0) both follow the fault
  // stop.
  cycles(2);
  EXPECT_EQ(page(), kPageSessionEnd);
  EXPECT_EQ(MonitorProData.gun.load(), 0);
  EXPECT_EQ(slot(kVarFault), "[E3][Fiche A]:DDR declenche!\r\n");
  // On a two-gun unit the back key dismisses it; home stays until a gun is chosen.
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FAULT_DISMISSED);
  cycles(3);
  EXPECT_EQ(page(), kPageHome);
}

TEST_F(DisplayPages, StationFaultAndFreeModePlugHintOnTheFaultPage) {
  cycles(1);
  // A station-wide fault uses PileErrorCode and names no gun, so the text has no "[Fiche ...]"
  // part.
  StationFaultActive.store(1);
  PileErrorCode.store(1);
  cycles(2);
  EXPECT_EQ(page(), kPageFault);
  EXPECT_EQ(slot(kVarFault), "[E1]:Erreur comm. lecteur RFID\r\n");
  StationFaultActive.store(0);
  // Free mode offline, nothing plugged: the plug hint.
  MonitorDisData.conf.AuthenticationType = 2;
  MonitorDisData.conf.NetType = 0;
  key(1);
  EXPECT_EQ(page(), kPageFault);
  EXPECT_EQ(slot(kVarFault), ":Branchez le vehicule pour charger\r\n");
  PileErrorCode.store(9);
  StationFaultActive.store(1);
  cycles(1);
  // Code 9 has no entry, and the slot is emptied rather than left with the earlier text.
  EXPECT_EQ(slot(kVarFault), "") << "a code outside its table composes nothing";
}

TEST_F(DisplayPages, ParameterPagesTurnWithinTheTable) {
  MonitorDisData.currentPicId = kPageOcppKeys1;
  // Next stops at the last page of the table, where a third press stays on kPageOcppKeys3; Prev
  // steps back one.
  NextParamPageFunction(0x71);
  EXPECT_EQ(page(), kPageOcppKeys2);
  NextParamPageFunction(0x71);
  EXPECT_EQ(page(), kPageOcppKeys3);
  NextParamPageFunction(0x71);
  EXPECT_EQ(page(), kPageOcppKeys3);
  PrevParamPageFunction(0x70);
  EXPECT_EQ(page(), kPageOcppKeys2);
}

TEST_F(DisplayPages, UpgradePagesAndTheirTexts) {
  cycles(1);
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_START);
  cycles(1);
  EXPECT_EQ(page(), kPageDisplayUpgrade);
  EXPECT_EQ(slot(kVarProgress), "0%");
  // Opening the upgrade page raises DISPLAY_FW_RUNNING, read here with a zero wait.
  EXPECT_NE(GunEventWaitBits(0, GunEventDisplay, DISPLAY_FW_RUNNING, 0, 0), 0u);
  DispOtaProgress.store(40);
  cycles(1);
  // Each cycle copies DispOtaProgress into the progress text.
  EXPECT_EQ(slot(kVarProgress), "40%");
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_OK);
  cycles(1);
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(slot(kVarPrompt), "MAJ reussie");
  // After success, no bit in the 0xF0 mask is left set on the display event group.
  EXPECT_EQ(GunEventWaitBits(0, GunEventDisplay, 0xF0, 0, 0), 0u);

  // The prompt is emptied so the next text is known to come from the board upgrade.
  MonitorDisData.slots.set(kVarPrompt, "");
  GunEventSetBits(0, GunEventBoardUpgrade, BOARD_FW_START);
  cycles(1);
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(slot(kVarPrompt), "Mise a jour, patientez");
  // Five more seconds, beyond the 3 s a notice lasts: the notice is held while the board upgrade
  // runs.
  cycles(50);
  EXPECT_EQ(page(), kPageNotice) << "held while the upgrade runs";
  GunEventSetBits(0, GunEventBoardUpgrade, BOARD_FW_FAIL);
  cycles(1);
  EXPECT_EQ(slot(kVarPrompt), "Echec MAJ");
  // After the failure, no bit in the 0x61 mask is left set on the board upgrade group.
  EXPECT_EQ(GunEventWaitBits(0, GunEventBoardUpgrade, 0x61, 0, 0), 0u);
}

TEST_F(DisplayPages, AfterAFailedDisplayUpdateItsNoticeGoesHomeEvenWhenANoticeCameMeanwhile) {
  cycles(1);
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_START);
  cycles(1);
  // The page to return to is set by hand to the upgrade page, as a notice shown meanwhile would
  // leave it.
  MonitorDisData.lastPicId = kPageDisplayUpgrade;  // as a notice taken while the update page shows leaves it
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_FAIL);
  cycles(1);
  EXPECT_EQ(page(), kPageNotice);
  EXPECT_EQ(slot(kVarPrompt), "Echec MAJ");
  // 35 cycles is past the 3 s notice. The display returns home, not to the stored upgrade page.
  cycles(35);  // the notice lasts 3 s
  EXPECT_EQ(page(), kPageHome) << "not back to the update page";
}

}  // namespace
