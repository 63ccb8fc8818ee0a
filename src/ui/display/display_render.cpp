// Which lists a page writes, and the values they read.
#include <cstdio>
#include <cstring>

#include "board/at32_link.h"
#include "board/card_reader.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "net/network_manager.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_records.h"
#include "ui/display/display_runtime.h"

namespace {

MonitorDisState& d() { return MonitorDisData; }

// Reads a fixed char array as text up to its first NUL, or all N characters when there is none, so
// an unterminated field is never read past its end.
template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

// Either setting alone selects free mode.
bool free_mode() { return d().conf.AuthenticationType == 2 || d().ocpp.OcppFreeModeEnabled != 0; }

// Status texts are filled for at most two guns, and only when the status lies within
// GunStatusTexts. Energy, cost, minutes, voltages and currents are filled only when the selected
// gun exists; otherwise they stay as RenderContext starts them.
RenderContext make_context() {
  MonitorDisState& s = d();
  RenderContext c(s.conf, s.ocpp);
  c.netStatus = MonitorProData.net_status.load();
  c.bindCardWriteData = MonitorProData.bind_card_write_data.load();
  c.gunCount = s.gunCount;
  for (uint8_t gun = 0; gun < s.gunCount && gun < 2; ++gun) {
    uint32_t status = display_gun_view(gun).status;
    if (status < GunStatusTexts.count()) c.gunStatus[gun] = GunStatusTexts.at(status);
  }
  c.timeText = display_time_text(s.wallNow, static_cast<int32_t>(s.conf.TimeZone));
  c.temperatureText = display_temperature_text(AT32_GetTemperature());
  c.humidityText = display_humidity_text(AT32_GetHumidity());
  c.enrolUid = M1CardEnrolUid.get();
  uint8_t gun = MonitorProData.gun.load();
  if (gun < s.gunCount) {
    c.energy = MonitorProData.session_energy[gun].load();
    c.stopCost = MonitorProData.stop_cost[gun].load();
    c.minutes = MonitorProData.charge_minutes[gun].load();
    for (int phase = 0; phase < 3; ++phase) {
      c.voltage[phase] = MonitorProData.voltage[gun][phase].load();
      c.current[phase] = MonitorProData.current[gun][phase].load();
    }
  }
  return c;
}

void render(BindingList list, const RenderContext& c) { MonitorRenderBindings(list, d().slots, c); }

}  // namespace

void MonitorBuildQrText(uint8_t gun) {
  MonitorDisState& s = d();
  // The prefix copy and the full text are each capped at 254 characters: a 250-character prefix
  // with a 10-character id keeps 254.
  std::string_view prefix = field(s.conf.QRqodePrefix);
  s.qrPrefixCopy.assign(prefix.substr(0, std::min<size_t>(prefix.size(), 254)));
  std::string text(prefix);
  // Gun 0 uses the first id, and any other gun the second.
  text += gun == 0 ? field(s.conf.QRqodeID1) : field(s.conf.QRqodeID2);
  if (text.size() > 254) text.resize(254);
  s.qrText = text;
  LOGD("TempQrcode=%s", s.qrText.c_str());
  s.slots.set(kVarQrCode, s.qrText);
}

void MonitorSelectIpTexts() {
  MonitorDisState& s = d();
  // DhcpType 1 shows the address texts the network side provides; any other value shows the
  // configured addresses.
  if (s.conf.DhcpType == 1) {
    s.slots.set(9, NetIpText.get());
    s.slots.set(72, NetGatewayText.get());
    s.slots.set(73, NetMaskText.get());
  } else {
    s.slots.set(9, field(s.conf.IpAddr));
    s.slots.set(72, field(s.conf.GwAddr));
    s.slots.set(73, field(s.conf.NetMask));
  }
}

void MonitorPageRender(uint32_t page, bool refresh) {
  MonitorDisState& s = d();
  // One snapshot serves every list written in this call, so all of them show the same values.
  RenderContext c = make_context();
  uint8_t gun = MonitorProData.gun.load();
  bool gunSelected = gun < s.gunCount;
  // Page lists are written only on refresh; the charging lists and timcallback below are written
  // on every call.
  if (refresh) {
    switch (page) {
      case kPageQr:
        LOGD("MonitorDisData.QRqodeStr:%s", s.slots.get(kVarQrCode).c_str());
        render(ScanCode, c);
        break;
      case kPageSessionEnd:
        // Written only when the selected gun exists.
        if (gunSelected) render(stop_charge, c);
        break;
      case kPageNotice: render(informationprompt, c); break;
      case kPageFault: render(faultprompt, c); break;
      case kPageAuthentication:
        if (free_mode()) {
          render(free_mode_card, c);
        } else {
          uint8_t row = c.bindCardWriteData;
          // Row 2 is built from the configured connection timeout; the other rows come from
          // CardAuthTexts.
          if (row == 2) {
            char text[96];
            std::snprintf(text, sizeof text, "Authentification reussie, branchez la fiche avant %ds\n",
                          static_cast<int>(s.ocpp.ConnectionTimeOut));
            s.cardAuthRow2 = text;
          }
          s.slots.set(kVarCardText, row == 2 ? std::string_view(s.cardAuthRow2) : CardAuthTexts.at(row));
          MonitorWriteVar(s.slots, kVarCardText);
        }
        break;
      case kPageOrders:
      case kPageFaultRecords:
      case kPageBoundCards: MonitorRecordPageRender(page); break;
      case kPageDisplayUpgrade:
        MonitorWriteWord(0x2200, DispOtaProgress.load());
        // The flag is cleared before writing, so the progress prompt is written once per change
        // and only when there is text.
        if (!s.progressText.empty() && s.progressChanged) {
          s.progressChanged = false;
          render(monitor_ota_progress_prompt, c);
        }
        break;
      case kPageBasicSettings:
        s.slots.set(kVarSerial, field(s.conf.Sn));
        MonitorWriteVar(s.slots, kVarSerial);
        render(basisset, c);
        break;
      case kPageNetwork:
        s.slots.set(110, field(s.conf.QRqodeID1));
        s.slots.set(111, field(s.conf.QRqodeID2));
        MonitorSelectIpTexts();
        render(networkSet, c);
        break;
      case kPagePasswords: render(pwdchange, c); break;
      case kPageAuthMethod: render(authentication_method, c); break;
      case kPagePower: render(powerManagement_bindings, c); break;
      case kPageTimeZone: render(tmie_set, c); break;
      case kPageCardBinding:
        LOGD("MonitorProData.bind_card_write_data=%d", c.bindCardWriteData);
        // A value of 2 replaces the binding list with the completion text.
        if (c.bindCardWriteData == 2) {
          s.slots.set(kVarCardText, "association terminee, retirez le badge\n");
          LOGD("MonitorDisData.BIND_CARD_data:%s", s.slots.get(kVarCardText).c_str());
          MonitorWriteVar(s.slots, kVarCardText);
        } else {
          render(bind_card, c);
        }
        break;
      case kPageOcppKeys1: render(page1_bindings, c); break;
      case kPageOcppKeys2: render(page2_bindings, c); break;
      case kPageOcppKeys3: render(page3_bindings, c); break;
      default: break;
    }
    // Written after whichever page list the refresh chose, including for pages with no list of
    // their own.
    render(render_papg, c);
  }
  if ((page == kPageCharging0 || page == kPageCharging1 || page == kPageCharging2 ||
       page == kPageCharging3) &&
      gunSelected) {
    // Gun 0 is shown as A, and any other selected gun as B.
    s.slots.set(kVarGunLetter, gun == 0 ? "A" : "B");
    render(charging_render, c);
  }
  render(timcallback, c);
}
