// Page choice, the per-cycle page rules and the keys of the page logic.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "board/adc_measure.h"
#include "board/led_buzzer.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_runtime.h"

namespace {

// A status that matches none of MonitorGunPage's branches, such as kUnavailable, leaves sub at 0.
enum Status : uint32_t {
  kAvailable = 0,
  kPreparing = 1,
  kCharging = 2,
  kSuspendedEVSE = 3,
  kSuspendedEV = 4,
  kFinishing = 5,
  kReserved = 6,
  kUnavailable = 7,
  kFaulted = 8,
};

// Indexed by charge_mode & 3, so every stored mode picks one of the four; mode 2 gives
// kPageCharging2.
constexpr uint32_t kChargingPages[4] = {kPageCharging0, kPageCharging1, kPageCharging2, kPageCharging3};
// The idle page by the start modes E, R, Q (EVM, card, QR code).
constexpr uint32_t kModePages[8] = {18, 18, 15, 16, 15, 15, 15, 4};

// is_set and take differ only in the last argument passed to GunEventWaitBits; each tests the bit
// in the returned mask.
bool is_set(uint8_t gun, uint8_t kind, uint32_t bit) {
  return (GunEventWaitBits(gun, kind, bit, 0, 0) & bit) != 0;
}
bool take(uint8_t gun, uint8_t kind, uint32_t bit) {
  return (GunEventWaitBits(gun, kind, bit, 0, 1) & bit) != 0;
}

MonitorDisState& d() { return MonitorDisData; }

// Free mode means authentication type 2 or OCPP free mode enabled; online means any nonzero
// NetType.
bool free_mode() { return d().conf.AuthenticationType == 2 || d().ocpp.OcppFreeModeEnabled != 0; }
bool online() { return d().conf.NetType != 0; }
uint32_t cp_level(uint8_t gun) { return Adcdata.CpValue[gun].load(); }

// A stored gun at or above gunCount reads as kDisplayNoGun.
uint8_t selected_gun() {
  uint8_t gun = MonitorProData.gun.load();
  return gun < d().gunCount ? gun : kDisplayNoGun;
}

// The page being left goes into lastPicId so that the notice can go back to it.
void show_notice_here(const char* text) {
  d().lastPicId = d().currentPicId;
  d().slots.set(kVarPrompt, text);
  d().currentPicId = kPageNotice;
}

// The fault text of a gun whose session a fault ended: "[E%d][%s]:%s\r\n".
void compose_gun_fault(uint8_t gun) {
  uint16_t code = MonitorProData.gun_error_code[gun].load();
  // Nothing is written without a session fault or a known code, so a faultText cleared before the
  // call stays empty. snprintf cuts the text at 199 characters.
  if (!is_set(gun, GunEventSession, SESSION_FAULT) || code >= GunErrorTexts.count()) return;
  char text[200];
  std::snprintf(text, sizeof text, "[E%u][%s]:%s\r\n", code, GunLetterTexts.at(gun), GunErrorTexts.at(code));
  d().faultText = text;
}

// One cycle of the count that takes a page home after about 32 s.
// Returns whether a second was counted.
bool return_count(uint8_t gun) {
  // secondTicks counts ten calls per counted second for each gun, while returnCounter is shared by
  // all guns. Once it has reached kReturnSeconds, the next counted second sets the home page.
  if (++d().secondTicks[gun] <= 9) return false;
  d().secondTicks[gun] = 0;
  if (d().returnCounter < kReturnSeconds) {
    ++d().returnCounter;
  } else {
    d().currentPicId = kPageHome;
    d().returnCounter = 0;
  }
  return true;
}

// Sub-state and page of a gun that is idle (Available, Preparing, Reserved
// before the EV wakes up).
void idle_gun_page(uint8_t gun, const DisplayGunView& view, uint32_t& sub, uint32_t& page) {
  // The checks run in priority order, and a starting session wins outright.
  if (is_set(gun, GunEventSession, SESSION_STARTING)) {
    GunEventClearBits(gun, GunEventCard, CARD_ACCEPTED);
    MonitorProData.bind_card_write_data.store(1);
    sub = 1;
    page = kPageAuthentication;
    return;
  }
  // This branch does not return, so the page and sub 2 set here hold only if no later check
  // overwrites them.
  if (is_set(gun, GunEventDisplay, DISPLAY_GUN_SELECTED) && view.authorized != 1) {
    MonitorIdlePageChoice(view.status, gun);
    page = d().currentPicId;
    sub = 2;
  }
  if (take(gun, GunEventSession, SESSION_AUTH_TIMEOUT)) {
    page = kPageHome;
    sub = 3;
    return;
  }
  // In free mode the function always returns here, and the card checks never run. With neither
  // flag set, page and sub keep their earlier values.
  if (free_mode()) {
    if (is_set(gun, GunEventFreeMode, FREEMODE_STARTED)) {
      GunEventClearBits(gun, GunEventFreeMode, FREEMODE_AUTHORIZING);
      MonitorProData.bind_card_write_data.store(1);
      MonitorProData.charge_mode[gun].store(1);
      page = kPageAuthentication;
      sub = 4;
    } else if (is_set(gun, GunEventFreeMode, FREEMODE_AUTHORIZING)) {
      d().slots.set(kVarCardText, FreeModeCardTexts.at(0));
      MonitorProData.charge_mode[gun].store(1);
      page = kPageAuthentication;
      sub = 6;
    }
    return;
  }
  // A refused card's notice returns to the page shown before the card was read.
  if (take(gun, GunEventCard, CARD_REFUSED)) {
    GunEventClearBits(gun, GunEventCard, CARD_PRESENTED);
    if (d().currentPicId != kPageAuthentication) d().lastPicId = d().currentPicId;
    d().slots.set(kVarPrompt, notice::kCardRefused);
    page = kPageNotice;
    sub = 7;
  } else if (view.authorized != 1) {
    if (is_set(gun, GunEventCard, CARD_PRESENTED)) {
      // As with a refused card, lastPicId is not overwritten while the authentication page is
      // current.
      if (d().currentPicId != kPageAuthentication) d().lastPicId = d().currentPicId;
      MonitorProData.bind_card_write_data.store(0);
      MonitorProData.charge_mode[gun].store(1);
      page = kPageAuthentication;
      sub = 10;
    }
  } else {
    // CP level 12 gives bind_card_write_data 2, otherwise 1. MonitorPageTick keeps the
    // authentication page from timing out while it is 2.
    bool noVehicle = cp_level(gun) == 12;
    MonitorProData.bind_card_write_data.store(noVehicle ? 2 : 1);
    GunEventClearBits(gun, GunEventCard, CARD_PRESENTED);
    page = kPageAuthentication;
    sub = noVehicle ? 8 : 9;
  }
}

}  // namespace

uint8_t MonitorFocusGun() {
  // Every gun with the focus bit is stored in turn, so the highest index wins; MonitorGunPage
  // clears the bit.
  for (uint8_t gun = 0; gun < d().gunCount; ++gun) {
    if (is_set(gun, GunEventDisplay, DISPLAY_FOCUS_GUN)) MonitorProData.gun.store(gun);
  }
  return selected_gun();
}

uint32_t MonitorChooseGunPage() {
  uint8_t gun = MonitorFocusGun();
  return gun == kDisplayNoGun ? 0 : MonitorGunPage(gun, display_gun_view(gun));
}

uint32_t MonitorGunPage(uint8_t gun, const DisplayGunView& view) {
  uint32_t sub = 0;
  uint32_t page = 0;
  // Idle statuses split on the wake-up step: Preparing with wakeUpStep 2 gives kPageStarting and
  // sub 11.
  bool idle = view.status == kAvailable || view.status == kPreparing || view.status == kReserved;
  bool waking = view.wakeUpStep >= 2;
  bool contactor = is_set(gun, GunEventSession, SESSION_CONTACTOR_ON);
  if (idle && !waking) {
    idle_gun_page(gun, view, sub, page);
  } else if (idle || ((view.status == kSuspendedEV || view.status == kSuspendedEVSE) && !contactor &&
                       view.chargeStartTime == 0)) {
    // Not charged yet in this session: the EV not taking the offer, or the
    // gun held at no offer (the station limit, a profile).
    page = kPageStarting;
    sub = 11;
  } else if (view.status == kCharging || view.status == kSuspendedEVSE || view.status == kSuspendedEV) {
    sub = 12;
    // A remote start with the contactor closed forces charge mode 0, which shows kPageCharging0.
    if (contactor && is_set(gun, GunEventChargeCause, CAUSE_START_REMOTE)) {
      MonitorProData.charge_mode[gun].store(0);
    }
    page = kChargingPages[MonitorProData.charge_mode[gun].load() & 3];
  } else if (view.status == kFinishing) {
    page = kPageSessionEnd;
    sub = 13;
  } else if (view.status == kFaulted) {
    sub = 14;
    // The fault page is set directly while page stays 0, so MonitorUpdatePage leaves it in place.
    d().currentPicId = kPageFault;
  }
  d().tempPic[gun] = sub;

  bool selected = is_set(gun, GunEventDisplay, DISPLAY_GUN_SELECTED);
  bool focus = is_set(gun, GunEventDisplay, DISPLAY_FOCUS_GUN);
  // A page is returned only when sub has changed or a selected or focus bit asks for one; both
  // bits are cleared here, so the next cycle returns 0 again.
  if (sub == d().lastTempPic[gun] && !selected && !focus) return 0;
  if (selected) GunEventClearBits(gun, GunEventDisplay, DISPLAY_GUN_SELECTED);
  if (focus) GunEventClearBits(gun, GunEventDisplay, DISPLAY_FOCUS_GUN);
  d().refreshFlag = true;
  d().lastTempPic[gun] = sub;
  LOGD("tempPic[%u]:%u", gun, page);
  return page;
}

void MonitorUpdatePage() {
  uint32_t page = MonitorChooseGunPage();
  if (page != 0) d().currentPicId = page;
}

void MonitorIdlePageChoice(uint32_t status, uint8_t gun) {
  const auto& mode = d().conf.Authentication_Method;
  // Bits are EVM 4, card 2 and QR 1. Card only gives index 2 and page 15; all three give index 7
  // and page 4.
  uint32_t modePage = kModePages[(mode.Evm_Mode_Enable ? 4 : 0) | (mode.Rfid_Mode_Enable ? 2 : 0) |
                                 (mode.Qr_Code_Mode_Enable ? 1 : 0)];
  // Available shows the check-plug notice and clears the selected gun. Preparing or Reserved
  // changes the page only at CP level 9 with ppCurrent above 10.
  if (d().ocpp.AuthenticationFirst == 0) {
    if (status == kAvailable) {
      MonitorProData.gun.store(kDisplayNoGun);
      show_notice_here(notice::kCheckPlug);
    } else if ((status == kPreparing || status == kReserved) && cp_level(gun) == 9 &&
               display_gun_view(gun).ppCurrent > 10) {
      if (!online()) {
        d().currentPicId = d().conf.AuthenticationType == 2 ? kPageFault : kPageIdleCard;
      } else {
        d().currentPicId = free_mode() ? kPageFault : modePage;
      }
    }
  } else if (!free_mode()) {
    d().currentPicId = online() ? modePage : kPageIdleCard;
  } else if (cp_level(gun) == 12) {
    d().currentPicId = kPageFault;
  }
  uint32_t page = d().currentPicId;
  // The LED pattern is set whenever one of these idle pages is current, even one already shown
  // before this call.
  if (page == kPageIdleCard || page == kPageIdleCardQr || page == kPageAllModes || page == kPageIdleNone) {
    SetLedPattern(gun, 0, 0, 15, 0);
  }
}

void MonitorPageTick() {
  MonitorDisState& s = d();
  // The dismissal is read from gun 0's bits only; SelectGunFunction clears it there.
  bool dismissed = is_set(0, GunEventDisplay, DISPLAY_FAULT_DISMISSED);
  // A fault stop shows the session end and selects its gun (the last one wins), a station fault
  // then overrides that, and a dismissal sends either page home.
  for (uint8_t gun = 0; gun < s.gunCount; ++gun) {
    if (is_set(gun, GunEventSession, SESSION_FAULT) && is_set(gun, GunEventChargeCause, CAUSE_FAULT_STOP)) {
      s.currentPicId = kPageSessionEnd;
      MonitorProData.gun.store(gun);
    }
  }
  bool stationFault = display_station_fault_active();
  if (stationFault) s.currentPicId = kPageFault;
  if (dismissed && (s.currentPicId == kPageSessionEnd || s.currentPicId == kPageFault)) {
    s.currentPicId = kPageHome;
  }

  // This is read after the loop above, so a gun stored there is the one used.
  uint8_t gun = selected_gun();
  switch (s.currentPicId) {
    case kPageStart:
      s.currentPicId = kPageHome;
      break;
    case kPageHome:
      MonitorProData.gun.store(kDisplayNoGun);
      s.returnCounter = 0;
      break;
    case kPageQr:
    case kPageAllModes:
    case kPageAuthentication: {
      if (s.currentPicId == kPageQr && gun != kDisplayNoGun &&
          s.qrPrefixCopy != std::string_view(s.conf.QRqodePrefix, strnlen(s.conf.QRqodePrefix, 254))) {
        MonitorBuildQrText(gun);
        s.refreshFlag = true;
      }
      // While this holds, the authentication page does no return count and never times out home.
      bool staysForCharge = s.currentPicId == kPageAuthentication &&
                            MonitorProData.bind_card_write_data.load() == 2 && s.ocpp.OcppFreeModeEnabled != 1;
      if (gun != kDisplayNoGun && !staysForCharge) return_count(gun);
      break;
    }
    case kPageCharging0:
    case kPageCharging1:
    case kPageCharging2:
    case kPageCharging3:
      // Each counted second rewrites the letter, "A" for gun 0 and "B" for any other.
      if (gun != kDisplayNoGun && return_count(gun)) s.slots.set(kVarGunLetter, gun == 0 ? "A" : "B");
      break;
    case kPageSessionEnd:
      // The end text is built once per gun while stopTextBuilt stays set.
      if (gun != kDisplayNoGun && !s.stopTextBuilt[gun]) {
        s.stopTextBuilt[gun] = true;
        s.faultText.clear();
        compose_gun_fault(gun);
        s.slots.set(kVarFault, s.faultText);
      }
      break;
    case kPageNotice:
      // The deadline is set once on entering the notice page and is kept while set.
      if (!s.remainDeadline) s.remainDeadline = s.now + kNoticeMs;
      break;
    case kPageFault: {
      // The text is rebuilt every tick. A station fault with a known code comes first, then a
      // faulted session, then the CP-level-12 free-mode case; otherwise the slot is written empty.
      s.faultText.clear();
      uint16_t code = MonitorProData.pile_error_code.load();
      char text[200];
      if (stationFault) {
        if (code < PileErrorTexts.count()) {
          std::snprintf(text, sizeof text, "[E%u]:%s\r\n", code, PileErrorTexts.at(code));
          s.faultText = text;
        }
      } else if (gun != kDisplayNoGun) {
        if (is_set(gun, GunEventSession, SESSION_FAULT)) {
          compose_gun_fault(gun);
        } else if (((s.ocpp.OcppFreeModeEnabled != 0 && online()) ||
                    (s.conf.AuthenticationType == 2 && !online())) &&
                   cp_level(gun) == 12) {
          std::snprintf(text, sizeof text, ":%s\r\n", GunErrorTexts.at(10));
          s.faultText = text;
        }
      }
      s.slots.set(kVarFault, s.faultText);
      break;
    }
    default:
      break;
  }
}

void SelectGunFunction(uint16_t key) {
  // Keys 1 and 2 pick guns 0 and 1.
  if (key != 1 && key != 2) return;
  uint8_t gun = static_cast<uint8_t>(key - 1);
  if (gun >= d().gunCount) return;  // no such gun on this station
  GunEventSetBits(gun, GunEventDisplay, DISPLAY_GUN_SELECTED);
  // Choosing a gun clears the dismissal, so fault and session-end pages can show again.
  GunEventClearBits(0, GunEventDisplay, DISPLAY_FAULT_DISMISSED);
  MonitorProData.gun.store(gun);
  MonitorBuildQrText(gun);
}

void AdminTimerFunction(uint16_t key) {
  MonitorDisState& s = d();
  if (key == 3) {
    // Key 4 before the kAdminGestureMs deadline simulates key 9. Every key 4 clears the deadline,
    // so a repeated key 4 does nothing, and a key 4 with no key 3 before it is ignored.
    s.adminDeadline = s.now + kAdminGestureMs;
  } else if (key == 4 && s.adminDeadline) {
    bool inTime = s.now < *s.adminDeadline;
    s.adminDeadline.reset();
    if (inTime) MonitorSimulateKey(9);
  }
}

void ChargeModeFunction(uint16_t key) {
  uint32_t page;
  uint8_t mode;
  // The mode is stored only for a selected gun, and key 28 also simulates key 10.
  switch (key) {
    case 25: page = kPageAllModes; mode = 1; break;
    case 26: page = d().gunCount == 1 ? kPageQrOneGun : kPageQr; mode = 0; break;
    case 27: page = kPageMode3; mode = 3; break;
    case 28: page = kPageMode2; mode = 2; break;
    default: return;
  }
  d().currentPicId = page;
  uint8_t gun = selected_gun();
  if (gun != kDisplayNoGun) MonitorProData.charge_mode[gun].store(mode);
  if (key == 28) MonitorSimulateKey(10);
}

namespace {
struct PicTurn {
  uint32_t from;
  uint32_t to;
  uint16_t key;
};
// The first row that matches both page and key wins. 0x71 steps forward and 0x70 back; where no
// row matches, such as at either end, the page stays.
constexpr PicTurn kPicTurnTable[] = {
    {kPageOcppKeys1, kPageOcppKeys2, 0x71},
    {kPageOcppKeys2, kPageOcppKeys3, 0x71},
    {kPageOcppKeys2, kPageOcppKeys1, 0x70},
    {kPageOcppKeys3, kPageOcppKeys2, 0x70},
};
}  // namespace

void MonitorParamPageTurn(uint16_t key) {
  LOGD("currentPicId = %u,buttonValue = %x", d().currentPicId, key);
  for (const PicTurn& row : kPicTurnTable) {
    if (row.from == d().currentPicId && row.key == key) {
      d().currentPicId = row.to;
      return;
    }
  }
}

void NextParamPageFunction(uint16_t key) {
  // Only 0x71 is passed on, so this function turns forward only.
  if (key == 0x71) MonitorParamPageTurn(key);
}

void PrevParamPageFunction(uint16_t key) {
  if (key == 0x70) MonitorParamPageTurn(key);
}
