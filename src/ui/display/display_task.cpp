// MonitorTask: the display cycle, the frame handler and the key and text tables.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>

#include "core/gun_events.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/wall_clock.h"
#include "storage/configuration.h"
#include "ui/display/display_admin.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_link.h"
#include "ui/display/display_records.h"
#include "ui/display/display_runtime.h"

// The single instance, used only on MonitorTask's thread. monitor_runtime_reset rebuilds it at
// each task start but keeps the settings just read.
MonitorDisState MonitorDisData;

namespace {

// Twelve cycles (kRefreshCycles) make the 1.2 s periodic rewrite; ten cycles make the 1 s
// enrolment refresh.
constexpr uint32_t kCycleMs = 100;
constexpr size_t kMaxTextInput = 254;

// Any thread may set this through display_set_admin_session. While it is true, monitor_cycle skips
// read_settings, so the admin menu's working copy in MonitorDisData.conf survives from one cycle
// to the next.
std::atomic<bool> g_adminSession{false};

// A notice handed over by another thread, taken up at the next cycle.
struct PendingNotice {
  // Guards pending and text: display_show_notice writes them from any thread, and take_notice
  // clears them on MonitorTask's thread.
  std::mutex mutex;
  bool pending = false;
  std::string text;
};
PendingNotice g_notice;

MonitorDisState& d() { return MonitorDisData; }

// One key-table range, inclusive at both ends. Ranges overlap: key 25 runs SetPapgFunction,
// ChargeModeFunction, ToggleParamFunction and CycleParamFunction, in table order.
struct KeyRow {
  uint16_t first;
  uint16_t last;
  MonitorKeyHandler handler;
};
// A key runs every row whose range holds it, in this order.
constexpr KeyRow kButtonTable[] = {
    {1, 2, SelectGunFunction},
    {3, 4, AdminTimerFunction},
    {5, 5, BackKeyFunction},
    {0x06, 0x87, SetPapgFunction},
    {25, 28, ChargeModeFunction},
    {0x0E, 0x90, ToggleParamFunction},
    {0x0F, 0x86, CycleParamFunction},
    {0x70, 0x70, PrevParamPageFunction},
    {0x71, 0x71, NextParamPageFunction},
    {kKeyFaultRecords, kKeyUnbindConfirm, RecordPageFunction},
};

void read_settings(MonitorDisState& s) {
  ConfigRecords records = configuration_snapshot();
  s.conf = records.ParameterConf;
  s.ocpp = records.Ocpp_Client.DEFAULT_CONFIG;
}

void take_notice(MonitorDisState& s) {
  std::lock_guard lock(g_notice.mutex);
  if (!g_notice.pending) return;
  g_notice.pending = false;
  // Only a page other than the notice becomes the return page. A second notice that arrives while
  // one is shown therefore still returns to the page before the first.
  if (s.currentPicId != kPageNotice) s.lastPicId = s.currentPicId;
  s.slots.set(kVarPrompt, g_notice.text);
  s.currentPicId = kPageNotice;
  s.refreshFlag = true;
}

// The notice's return, as its one-shot timer would: page 9 still wanted
// after 3 s goes back to the page it interrupted.
void notice_timer(MonitorDisState& s) {
  // Nothing happens without an armed deadline or before it passes. The page returns only if page 9
  // is still current; a page that took over in the meantime stays.
  if (!s.remainDeadline || s.now < *s.remainDeadline) return;
  s.remainDeadline.reset();
  if (s.currentPicId == kPageNotice) s.currentPicId = s.lastPicId;
}

void upgrade_pages(MonitorDisState& s, uint32_t displayBits) {
  s.currentPicId = kPageDisplayUpgrade;
  if (displayBits & DISPLAY_FW_START) {
    // The start bit is handed over to the running bit, so this reset of the progress to 0 runs
    // once per upgrade.
    DispOtaProgress.store(0);
    s.progressText = "0%";
    s.slots.set(kVarProgress, s.progressText);
    GunEventClearBits(0, GunEventDisplay, DISPLAY_FW_START);
    GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_RUNNING);
    s.progressChanged = true;
  }
  uint16_t progress = DispOtaProgress.load();
  // Text and refresh follow only a changed percentage: 40 followed by 40 rebuilds nothing, while
  // 40 followed by 45 writes "45%".
  if (progress != s.progressShown) {
    s.progressShown = progress;
    s.progressText = std::to_string(progress) + "%";
    s.slots.set(kVarProgress, s.progressText);
    s.progressChanged = true;
    s.refreshFlag = true;
  }
  // The outcome's notice, then home (never back to the update page).
  if (displayBits & (DISPLAY_FW_OK | DISPLAY_FW_FAIL)) s.lastPicId = kPageHome;
  // OK wins when both outcome bits are set. Each outcome clears its own bit together with the
  // running bit.
  if (displayBits & DISPLAY_FW_OK) {
    s.currentPicId = kPageNotice;
    s.slots.set(kVarPrompt, notice::kUpgradeDone);
    GunEventClearBits(0, GunEventDisplay, DISPLAY_FW_RUNNING | DISPLAY_FW_OK);
  } else if (displayBits & DISPLAY_FW_FAIL) {
    s.currentPicId = kPageNotice;
    s.slots.set(kVarPrompt, notice::kUpgradeFailed);
    GunEventClearBits(0, GunEventDisplay, DISPLAY_FW_RUNNING | DISPLAY_FW_FAIL);
  }
}

void board_upgrade_page(MonitorDisState& s, uint32_t boardBits) {
  s.currentPicId = kPageNotice;
  // The upgrading prompt goes only into an empty slot, so a notice already shown stays until the
  // outcome replaces it.
  if (s.slots.get(kVarPrompt).empty()) s.slots.set(kVarPrompt, notice::kUpgrading);
  if (boardBits & BOARD_FW_OK) {
    s.slots.set(kVarPrompt, notice::kUpgradeDone);
    GunEventClearBits(0, GunEventBoardUpgrade, BOARD_FW_START | BOARD_FW_OK);
  } else if (boardBits & BOARD_FW_FAIL) {
    s.slots.set(kVarPrompt, notice::kUpgradeFailed);
    GunEventClearBits(0, GunEventBoardUpgrade, BOARD_FW_START | BOARD_FW_FAIL);
  }
}

void monitor_cycle() {
  MonitorDisState& s = d();
  // A steady clock is used for the deadlines, so changes to the wall clock neither fire nor delay
  // the timers.
  s.now = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count();
  s.wallNow = host::station_time();
  // Settings and any pending notice are taken up before the admin step, the data feed and the
  // frame handler run, and the page is chosen last.
  if (!display_admin_session_active()) read_settings(s);
  take_notice(s);
  admin_cycle();
  UpdateMonitorData(s.conf);
  MonitorPollPage(s.monitorType);
  bool valid = display_type_valid(s.monitorType);
  // Frames are received even for an invalid display type but are dispatched only for a valid one.
  // Any received bytes still count as the display having spoken.
  if (MonitorReceive(valid ? MonitorFrameHandler : nullptr)) s.spoken = true;
  if (s.spoken) MonitorDisplayRefresh();
}

}  // namespace

void monitor_runtime_reset(uint8_t gunCount, uint8_t monitorType) {
  MonitorDisState& s = d();
  // MonitorTask reads the settings just before this call, so they are saved across the wholesale
  // reset and put back.
  PARAMETER_STRUCT conf = s.conf;
  OCPP_CONFIG_STRUCT ocpp = s.ocpp;
  s = MonitorDisState{};
  s.conf = conf;
  s.ocpp = ocpp;
  s.gunCount = gunCount;
  s.monitorType = monitorType;
  // No gun is selected, each charge mode goes back to 1, the admin session closes, and any notice
  // not yet taken is dropped.
  MonitorProData.gun.store(kDisplayNoGun);
  for (auto& mode : MonitorProData.charge_mode) mode.store(1);
  g_adminSession.store(false);
  monitor_records_reset();
  std::lock_guard lock(g_notice.mutex);
  g_notice.pending = false;
}

void MonitorTask(void*) {
  uint8_t gunCount;
  uint8_t type;
  read_settings(d());
  gunCount = d().conf.GunNum == 1 ? 1 : 2;
  type = d().conf.MonitorType;
  monitor_runtime_reset(gunCount, type);
  admin_reset();
  MonitorInit(gunCount, type);
  std::chrono::steady_clock::time_point next{};
  while (!xTaskStopRequested()) {
    monitor_cycle();
    vTaskDelayUntil(next, kCycleMs);
  }
  MonitorStop();
}

void MonitorFrameHandler(const DisplayFrame& frame) {
  MonitorDisState& s = d();
  uint16_t keyVp = s.monitorType == 3 ? kType3VpShift : kKeyVp;
  if (auto key = frame_key_value(frame, keyVp)) {
    LOGD("ButtonValue %.4x", *key);
    MonitorButtonDispatch(*key);
    // The page is rewritten in full in this same cycle, because MonitorDisplayRefresh runs after
    // the receive.
    s.refreshFlag = true;
    return;
  }
  auto input = frame_text_input(frame, kMaxTextInput);
  // An empty text input is ignored and does not force a refresh.
  if (input && !input->text.empty()) {
    LOGD("String input:");
    MonitorStringDispatch(input->vp, input->text);
    s.refreshFlag = true;
  }
}

void MonitorButtonDispatch(uint16_t key) {
  for (const KeyRow& row : kButtonTable) {
    if (key >= row.first && key <= row.last) row.handler(key);
  }
}

void MonitorStringDispatch(uint16_t vp, const std::string& text) {
  if (d().monitorType == 3) {
    // Type 3 text VPs carry the same shift as its keys; the shift is removed before the table
    // lookup.
    vp = static_cast<uint16_t>(vp - kType3VpShift);
    LOGD("strAddr = %x", vp);
  }
  // The record page number goes to the record pages and then also through the general text table.
  if (vp == kVpRecordPageNumber) MonitorRecordPageInput(text);
  monitor_string_table_run(vp, text);
}

void MonitorDisplayRefresh() {
  MonitorDisState& s = d();
  notice_timer(s);
  // The event groups are read without waiting (timeout 0), and each result is masked to the bits
  // this function uses.
  uint32_t boardBits = GunEventWaitBits(0, GunEventBoardUpgrade, 0x61, 0, 0) & 0x61;
  uint32_t displayBits = GunEventWaitBits(0, GunEventDisplay, 0xF0, 0, 0) & 0xF0;
  bool enrol = (GunEventWaitBits(0, GunEventCard, CARD_ENROL_MODE, 0, 0) & CARD_ENROL_MODE) != 0;
  // Order of priority: display upgrade, then board upgrade, then the admin session, then the
  // normal page choice. The admin session chooses no page here; during card enrolment it only
  // refreshes every 10 cycles.
  if (displayBits != 0) {
    upgrade_pages(s, displayBits);
  } else if (boardBits & BOARD_FW_START) {
    board_upgrade_page(s, boardBits);
  } else if (display_admin_session_active()) {
    if (enrol && ++s.enrolRefreshCounter >= 10) {
      s.enrolRefreshCounter = 0;
      s.refreshFlag = true;
    }
  } else {
    MonitorUpdatePage();
    MonitorPageTick();
  }
  // A page change forces a full rewrite, and the stop texts are built again for the new page.
  if (s.currentPicId != s.sentPicId) {
    s.sentPicId = s.currentPicId;
    s.refreshFlag = true;
    s.stopTextBuilt[0] = s.stopTextBuilt[1] = false;
  }
  // Without a forced refresh the counter runs from 0 to 10 and only counts. At 11 the page is
  // written and the counter goes back to 0.
  if (s.cycleCounter < kRefreshCycles - 1 && !s.refreshFlag) {
    ++s.cycleCounter;
    return;
  }
  // A refresh that would not fit the send queue waits for it to drain.
  if (s.refreshFlag && monitor_queued_frames() > kMonitorSendQueueSlots - kMaxRefreshFrames) return;
  MonitorSetPage(static_cast<uint16_t>(s.sentPicId));
  MonitorPageRender(s.sentPicId, s.refreshFlag);
  s.refreshFlag = false;
  s.cycleCounter = 0;
}

void display_show_notice(const char* text) {
  if (text == nullptr) return;
  std::lock_guard lock(g_notice.mutex);
  // The text is cut at 79 characters. A second call before the next cycle replaces the first text.
  g_notice.text.assign(text, strnlen(text, 79));
  g_notice.pending = true;
}

bool display_admin_session_active() { return g_adminSession.load(); }

void display_set_admin_session(bool open) { g_adminSession.store(open); }
