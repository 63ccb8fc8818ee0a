// gun_process: the control block of a gun thread (flow step, tick
// counters, charging mode, the offered current and the current limits).
//
// Owned by the gun's thread: only it writes the plain members. The members
// that the other gun's thread or the profile handlers read or write (the
// offer, the charging start time, the limits, what the sharing of the
// station limit reads) are atomics, read and written whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/lasting_state.h"

// Flow steps (wakeUpStep).
inline constexpr uint32_t kStepWaitPlug = 0;
inline constexpr uint32_t kStepLock = 1;
inline constexpr uint32_t kStepWakeUp = 2;
inline constexpr uint32_t kStepContactor = 3;

// Charging modes (chargeMode).
inline constexpr uint32_t kChargeModeUnknown = 0;
inline constexpr uint32_t kChargeModePlc = 1;
inline constexpr uint32_t kChargeModeBasic = 2;

// Power-loss resume (powerLossResume).
inline constexpr uint32_t kResumeNone = 0;
inline constexpr uint32_t kResumeRequested = 1;
inline constexpr uint32_t kResumeAuthorized = 2;

// Currents in 0.1 A: an offer of 6.0 A or less is no offer.
inline constexpr uint32_t kNoOfferCurrent = 60;
// The largest offer the control pilot can signal (80 A).
inline constexpr uint32_t kMaxOfferCurrent = 800;

inline constexpr double kNoLimit = -1.0;

// What an Authorize the gun sent is for.
enum class AuthorizeFor : uint8_t { FreeMode, Resume };

// What keeps free mode from starting a session by itself on the gun's
// current plug-in. The EV leaving (the gun Available again) and a session
// that starts (a card, a remote start, a resume) lift either.
enum class FreeModeHold : uint8_t {
  None,
  UntilEvAsks,  // the last session's EV never asked for energy: its asking (CP 6) lifts it too
  UntilReplug,  // the idTag was refused, or the central system ended the charge
};

// The stored lists read for a power-loss resume off the gun thread
// (authorization.cpp).
struct LocalAuthorizeCheck;

// An Authorize the gun sent and whose answer it has not taken yet: the gun
// cycle goes on meanwhile and looks for the answer once per cycle
// (authorization.h, poll_gun_authorize). A resume first reads the stored
// lists elsewhere (localCheck) and sends the Authorize only when they
// decide nothing.
struct AuthorizeInFlight {
  AuthorizeFor purpose = AuthorizeFor::FreeMode;
  std::string idTag;
  uint64_t since = 0;  // answers stored after this mark count
  uint32_t ticks = 0;  // cycles waited so far
  std::shared_ptr<LocalAuthorizeCheck> localCheck;  // while the lists are read
};

struct GunProcess {
  uint32_t wakeUpStep = kStepWaitPlug;
  uint32_t lockTicks = 0;     // lock attempts (step 1) and the unlock pulse
  uint32_t wakeUpTicks = 0;   // wake-up sequence: switch on < 40, off 40-74, done at 75
  std::atomic<uint32_t> unlockPending{0};  // read by the reset thread
  uint32_t suspendTicks = 0;  // SuspendedEVSE timer (50 = 5 s)
  uint32_t restartRequest = 0;
  uint32_t powerLossResume = kResumeNone;
  uint32_t plcWaitTicks = 0;
  uint32_t chargeMode = kChargeModeUnknown;
  uint32_t lockSettleTicks = 0;  // ticks of step 1 before the lock is driven
  uint32_t askWaitTicks = 0;      // ticks the offer has waited for an EV that never charged in the session
  FreeModeHold freeModeHold = FreeModeHold::None;
  std::optional<AuthorizeInFlight> authorizeInFlight;  // none while no Authorize waits
  // Cycles of Preparing before the gun sends an Authorize of its own again,
  // after one that got no answer or could not be queued.
  uint32_t authorizeRetryTicks = 0;
  LastingState authorizeWait;  // such an Authorize waits for the central system (logged when it begins)
  LastingState freeModeRefusal;  // free mode blocked by an admin session (logged when it begins)
  // Finishing saw the pilot at 12 V since it began: the EV left, and a
  // plug-in from then on is a new one.
  bool evUnplugged = false;
  LastingState pilotWait;  // Finishing waits on the pilot, the EV still plugged in (logged when it begins)

  // Read by the other gun's thread.
  std::atomic<uint32_t> WorkMaxCurent{0};     // offer, 0.1 A
  std::atomic<int64_t> chargeStartTime{0};    // wall seconds of the first Charging entry; 0 none
  // Preparing at the wake-up step or later, as the gun's current control
  // found at the start of its last cycle (wakeUpStep is the gun thread's).
  std::atomic<bool> awaitingOffer{false};
  // What the gun's current control found in its last cycle, for the
  // sharing of the station limit (load_balance.h), 0.1 A: the most its own
  // limits let it offer, and the offer its EV's draw settled at (0 none).
  std::atomic<uint32_t> ownCeiling{0};
  std::atomic<uint32_t> settledOffer{0};
  // Written by the profile handlers too.
  std::atomic<double> smart_limit{kNoLimit};  // profile limit, A
};

// 1 when the gun charges by the PLC handshake.
inline bool IsPlcChargingMode(const GunProcess& gp) { return gp.chargeMode == kChargeModePlc; }
inline bool IsChargingModeUnknown(const GunProcess& gp) {
  return gp.chargeMode == kChargeModeUnknown;
}
// The offer is 6.0 A or less outside PLC mode.
inline bool IsOfferedCurrentTooLow(const GunProcess& gp) {
  return gp.WorkMaxCurent.load() <= kNoOfferCurrent && !IsPlcChargingMode(gp);
}
