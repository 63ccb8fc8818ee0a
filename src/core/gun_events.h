// Per-gun event groups: twelve 32-bit flag words per gun that tasks set,
// poll and clear to signal each other. This header is the one place that
// defines every kind and every bit.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint8_t kMaxGuns = 2;

enum GunEventKind : uint8_t {
  GunEventUnused0 = 0,
  GunEventUnused1 = 1,
  GunEventSession = 2,
  GunEventDisplay = 3,
  GunEventCard = 4,
  GunEventBoardUpgrade = 5,
  GunEventChargeCause = 6,
  GunEventDualGun = 7,
  GunEventLogControl = 8,
  GunEventFaultLog = 9,
  GunEventUnused10 = 10,
  GunEventFreeMode = 11,
  GunEventKindCount = 12,
};

// GunEventSession: the charging flow of a gun.
inline constexpr uint32_t SESSION_STARTING = 0x1;
inline constexpr uint32_t SESSION_CONTACTOR_ON = 0x2;
inline constexpr uint32_t SESSION_STOP_REQUEST = 0x4;
inline constexpr uint32_t SESSION_AUTH_TIMEOUT = 0x8;
inline constexpr uint32_t SESSION_FAULT = 0x10;
inline constexpr uint32_t SESSION_CLOSED = 0x20;
inline constexpr uint32_t SESSION_STOPPED = 0x40;
inline constexpr uint32_t SESSION_WAKEUP = 0x100;
inline constexpr uint32_t SESSION_DISPLAY_PASSWORD = 0x800;
inline constexpr uint32_t SESSION_READY = 0x4000;
inline constexpr uint32_t SESSION_UNLOCK_REQUEST = 0x10000;
inline constexpr uint32_t SESSION_PAUSE_TIMER = 0x40000;

// GunEventDisplay: requests to the display; update progress on gun 0.
inline constexpr uint32_t DISPLAY_GUN_SELECTED = 0x4;
inline constexpr uint32_t DISPLAY_FOCUS_GUN = 0x8;
inline constexpr uint32_t DISPLAY_FW_START = 0x10;
inline constexpr uint32_t DISPLAY_FW_RUNNING = 0x20;
inline constexpr uint32_t DISPLAY_FW_OK = 0x40;
inline constexpr uint32_t DISPLAY_FW_FAIL = 0x80;
inline constexpr uint32_t DISPLAY_FAULT_DISMISSED = 0x200;
inline constexpr uint32_t DISPLAY_LED_REFRESH = 0x400;
// The display firmware update's progress, 0..100: written by the update
// (upgrade/disp_ota.h), shown by the display's update page.
extern std::atomic<uint16_t> DispOtaProgress;

// GunEventCard: card-reader feedback; enrolment mode on gun 0.
inline constexpr uint32_t CARD_PRESENTED = 0x1;
inline constexpr uint32_t CARD_REFUSED = 0x2;
inline constexpr uint32_t CARD_ACCEPTED = 0x100;
inline constexpr uint32_t CARD_ENROL_MODE = 0x8000;
inline constexpr uint32_t CARD_FEEDBACK_DONE = 0x10000;
inline constexpr uint32_t CARD_FEEDBACK_BUSY = 0x20000;

// GunEventBoardUpgrade (gun 0): controller upgrade progress.
inline constexpr uint32_t BOARD_FW_START = 0x1;
inline constexpr uint32_t BOARD_FW_OK = 0x20;
inline constexpr uint32_t BOARD_FW_FAIL = 0x40;

// GunEventChargeCause: how a session started, and the fault stop.
inline constexpr uint32_t CAUSE_START_REMOTE = 0x1;
inline constexpr uint32_t CAUSE_START_CARD = 0x2;
inline constexpr uint32_t CAUSE_DISPLAY_PASSWORD = 0x8;
inline constexpr uint32_t CAUSE_FAULT_STOP = 0x80;

// GunEventDualGun.
inline constexpr uint32_t DUALGUN_ACTIVE = 0x1;

// GunEventLogControl (gun 0) and GunEventFaultLog.
inline constexpr uint32_t LOG_ENABLE = 0x2;
inline constexpr uint32_t LOG_RESET = 0x8;
inline constexpr uint32_t FAULTLOG_TRIGGER = 0x1;

// GunEventFreeMode.
inline constexpr uint32_t FREEMODE_AUTHORIZING = 0x1;
inline constexpr uint32_t FREEMODE_STARTED = 0x4;

// Creates both guns' groups (a one-gun unit keeps gun 1's, which nothing
// sets). Safe to call again: the groups are created once.
void GunEventGroupInit();

// Returns the word after setting. A gun or kind out of range does nothing
// and returns 0.
uint32_t GunEventSetBits(uint8_t gun, uint8_t kind, uint32_t bits);
// Waits in wait-for-any mode; returns the word as it stood at the call.
uint32_t GunEventWaitBits(uint8_t gun, uint8_t kind, uint32_t bits, uint32_t timeoutMs,
                          uint8_t clearOnExit);
uint32_t GunEventClearBits(uint8_t gun, uint8_t kind, uint32_t bits);

// Sets or clears DUALGUN_ACTIVE on both guns.
void GunEventDualGunSet();
void GunEventDualGunClear();
