// The controller side of the touch display: MonitorTask and its state.
//
// Every 100 ms MonitorTask refreshes the data feed, polls the display's
// page, reads and dispatches what the display sent (keys to the key table,
// texts to the text table), chooses the page from the selected gun's
// state, the faults, the upgrades and the keys, and writes the page and its
// variables. Nothing is written before the display has spoken.
//
// MonitorDisData belongs to MonitorTask's thread. Other threads reach it
// only through the calls at the end of this header (a notice, the upgrade
// progress, the admin session flag), which are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"
#include "ui/display/display_feed.h"
#include "ui/display/display_frame.h"
#include "ui/display/display_vars.h"

// Pages the station names.
enum MonitorPage : uint32_t {
  kPageStart = 0,
  kPageHome = 1,
  kPageQr = 3,
  kPageAllModes = 4,
  kPageStarting = 5,
  kPageCharging0 = 6,
  kPageCharging1 = 7,
  kPageSessionEnd = 8,
  kPageNotice = 9,
  kPageFault = 10,
  kPageAdmin = 11,
  kPageOrders = 12,
  kPageFaultRecords = 13,
  kPageMode2 = 14,
  kPageIdleCard = 15,
  kPageIdleCardQr = 16,
  kPageIdleNone = 18,
  kPageAuthentication = 19,
  kPageDisplayUpgrade = 20,
  kPageBasicSettings = 21,
  kPageBoundCards = 23,
  kPageNetwork = 24,
  kPagePasswords = 26,
  kPageAuthMethod = 27,
  kPageCharging2 = 28,
  kPagePower = 32,
  kPageMode3 = 35,
  kPageCharging3 = 37,
  kPageTimeZone = 40,
  kPageQrOneGun = 44,
  kPageCardBinding = 46,
  kPageOcppKeys1 = 55,
  kPageOcppKeys2 = 56,
  kPageOcppKeys3 = 57,
};

inline constexpr int64_t kAdminGestureMs = 1000;
inline constexpr int64_t kNoticeMs = 3000;
inline constexpr uint8_t kRefreshCycles = 12;  // the page and its lists every 1.2 s
inline constexpr uint8_t kReturnSeconds = 31;
// The most frames one refresh queues (the order page: the page switch, its
// two page numbers, eight rows of seven variables and the lists written
// with every page). A refresh waits until the send queue has room for it.
inline constexpr uint32_t kMaxRefreshFrames = 75;

struct MonitorDisState {
  // Settings as read at the start of the cycle (while the admin menu is
  // open, its working copy).
  PARAMETER_STRUCT conf;
  OCPP_CONFIG_STRUCT ocpp;
  int64_t now = 0;      // monotonic ms of the cycle
  int64_t wallNow = 0;  // wall seconds of the cycle

  uint8_t gunCount = 2;
  uint8_t monitorType = 3;
  bool spoken = false;  // the display has sent bytes at least once

  uint32_t currentPicId = kPageStart;
  uint32_t sentPicId = kPageStart;
  uint32_t lastPicId = kPageStart;
  bool refreshFlag = false;
  uint8_t cycleCounter = 0;
  uint32_t tempPic[2] = {};
  uint32_t lastTempPic[2] = {};
  uint8_t returnCounter = 0;
  uint8_t secondTicks[2] = {10, 10};
  bool stopTextBuilt[2] = {};
  uint8_t enrolRefreshCounter = 0;

  // The two one-shot timers, as deadlines this thread owns: the admin
  // gesture (key 3, then key 4 within a second) and the notice's return.
  std::optional<int64_t> adminDeadline;
  std::optional<int64_t> remainDeadline;

  std::string faultText;
  std::string qrText;
  std::string qrPrefixCopy;
  std::string progressText;
  uint16_t progressShown = 0;
  bool progressChanged = false;
  std::string cardAuthRow2 = CardAuthTexts.at(2);
  uint16_t cardListPage = 0;  // the bound-card page shown (display_records.h)

  TextSlots slots;
};
extern MonitorDisState MonitorDisData;

// Back to the start state (tests, and each start of MonitorTask).
void monitor_runtime_reset(uint8_t gunCount, uint8_t monitorType);

// Task body: reads GunNum and MonitorType once, MonitorInit, then one
// cycle every 100 ms until asked to stop; MonitorStop on the way out.
void MonitorTask(void* argument);

// One received frame: a key value runs the key table, a text input the
// text table; either rewrites the page in the same cycle.
void MonitorFrameHandler(const DisplayFrame& frame);
void MonitorButtonDispatch(uint16_t key);
void MonitorStringDispatch(uint16_t vp, const std::string& text);

// One display cycle (once the display has spoken).
void MonitorDisplayRefresh();
void MonitorUpdatePage();
// The selected gun's page: 0 when nothing changes.
uint32_t MonitorChooseGunPage();
// A gun the display was told to focus becomes the selected one; the
// selected gun (kDisplayNoGun: none).
uint8_t MonitorFocusGun();
// The page of `gun` (selected) as `view` shows it: 0 when nothing changes.
uint32_t MonitorGunPage(uint8_t gun, const DisplayGunView& view);
void MonitorIdlePageChoice(uint32_t status, uint8_t gun);
void MonitorPageTick();
void MonitorParamPageTurn(uint16_t key);
void MonitorPageRender(uint32_t page, bool refresh);
void MonitorBuildQrText(uint8_t gun);
void MonitorSelectIpTexts();

// A key handler of the key table; each acts only on the keys it knows.
using MonitorKeyHandler = void (*)(uint16_t key);
void SelectGunFunction(uint16_t key);
void AdminTimerFunction(uint16_t key);
void ChargeModeFunction(uint16_t key);
void NextParamPageFunction(uint16_t key);
void PrevParamPageFunction(uint16_t key);

// Shows a notice on page 9 (at most 79 characters); it returns to the page
// it interrupted after 3 s (inside the admin menu it stays until the back
// key). Any thread; MonitorTask takes it up at its next cycle.
void display_show_notice(const char* text);

// True while the admin menu is open (charges do not start meanwhile). Any thread.
bool display_admin_session_active();
// Opens or closes the session (the admin menu only).
void display_set_admin_session(bool open);
