// Current control: the current a gun offers the EV (gun_process
// WorkMaxCurent, 0.1 A), decided every cycle as the smallest of the cable's
// capacity, MaxCurrent, its connector limit, its charging-profile limit
// and its share of the station limit (load_balance.h), and in basic PWM
// charging fitted to what the EV really draws. Never more than 80 A.
//
// Runs on the gun's thread; it reads what the other gun's current control
// published (its status, ceiling, settled offer, start time, awaiting
// flag) and writes only its own gun's records.
#pragma once

#include <array>
#include <cstdint>

#include "charging/gun_board.h"
#include "charging/gun_process.h"
#include "charging/load_balance.h"
#include "charging/pwm_feedback.h"
#include "ocpp/enum_tables.h"

// The settings current control reads (copied once per cycle).
struct CurrentSettings {
  uint32_t NumberOfConnectors = 2;
  uint32_t LimitCurrentForCharger = 64;     // A
  uint32_t LimitCurrentForConnectorA = 32;  // A, gun 1
  uint32_t LimitCurrentForConnectorB = 32;  // A, gun 2
  uint32_t MaxCurrent = 320;  // 0.1 A
};

// One gun as current control sees it.
struct CurrentGun {
  int gun = 1;  // 1-based
  ChargePointStatus status = ChargePointStatus::Available;
  GunProcess& gp;
  GunBoard& board;
};

// Per-gun state of current control, kept by the gun's thread.
struct CurrentControlState {
  DynamicPwmState feedback;
  Shares shares;                      // the station limit's sharing found last
  double local_current_limit = kNoLimit;  // the gun's share of it this cycle, A
  int lastLoggedWork = -1;            // the last "final work_current" logged
  std::array<int, 3> lastAllocation{};  // the last allocation logged (own, peer, applied), whole A
};

// Preparing at the wake-up step or later: the pilot offers soon.
bool awaits_offer(ChargePointStatus status, const GunProcess& gp);
// The gun's pilot may carry an offer: it awaits one, or the gun is
// Charging, SuspendedEVSE or SuspendedEV.
bool may_offer(ChargePointStatus status, const GunProcess& gp);

// One cycle of current control for `own`: the sharing of the station
// limit (updateVolAndCurValue) and the offer (SetPower). `now` is the
// cycle's monotonic time in whole seconds. The station's charging-profile
// limit (station_profile_limit, station_profile_limit.h) lowers
// LimitCurrentForCharger for the cycle. The station limit holds in every
// status, on a one-gun station too, whatever ConnectorPhaseRotation says:
// no pilot offers more than the limit, and the two together offer no more
// than it either, but in the cycle after it falls: the gun that steps
// first comes down to its new share at once while the other still offers
// its old one, so their sum may then be above the new limit, never above
// the old one. A station limit of 6 A or less charges no gun (6.0 A is no
// offer): logged once at INFO when the first gun finds it.
void update_current_control(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state,
                            int64_t now);

// Tests: what both guns' current control share back to its start: no
// offer reserved, no station limit found that charges no gun.
void reset_shared_current_control();

// The parts of the cycle, for tests. updateVolAndCurValue publishes the
// own gun's ceiling and sets its local_current_limit to its share;
// SetPower offers the smallest of the own limits and local_current_limit
// (while the pilot may carry an offer), within what the other gun's
// pilot leaves.
void updateVolAndCurValue(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state);
void SetPower(CurrentGun own, CurrentGun peer, const CurrentSettings& s, CurrentControlState& state, int64_t now);
