// Two-gun sharing of the station limit (the lower of LimitCurrentForCharger
// and a ChargePointMaxProfile): one rule, a pure function over what each
// gun shows, which both gun threads apply (current_control.h) and which
// gives both guns' shares at once. Currents in 0.1 A.
//
// A gun holds a share while its pilot may carry an offer (Preparing at the
// wake-up step or later, Charging, SuspendedEVSE, SuspendedEV) and its own
// ceiling lets it offer something (above 6.0 A). Its ceiling is the lowest
// of its own limits: cable, MaxCurrent, connector limit and profiles.
// - A gun alone holding a share, and a gun holding none: the lower of its
//   ceiling and the station limit.
// - Both holding a share: each counts with its ceiling, or with the offer
//   its EV has settled at when that is lower (the EV draws less than it
//   may). A gun counting at or below half the station limit gets what it
//   counts, and the other gets the rest up to its own count; both above
//   half get half each (the odd 0.1 A to the first starter). The two
//   shares never add up to more than the station limit.
// - Only when that leaves a gun 6.0 A or less (a station limit under
//   12.2 A: no two offers fit) does one gun wait: the first starter gets
//   the lower of its count and the station limit, the other nothing.
// The first starter is the gun whose charge first entered Charging; a gun
// not charging yet starts after one that is, and gun 1 before gun 2 on a
// tie. The shares change only when these inputs change.
#pragma once

#include <array>
#include <cstdint>

#include "ocpp/enum_tables.h"

// A profile limit under this offers nothing (A).
inline constexpr double kProfileMinimumAmps = 8.0;

// A gun as the sharing sees it.
struct ShareGun {
  bool mayOffer = false;        // its pilot may carry an offer
  uint32_t ceiling = 0;         // 0.1 A, the most its own limits let it offer
  uint32_t settled = 0;         // 0.1 A, the offer its EV's draw settled at (pwm_feedback.h Hold); 0 none
  int64_t chargeStartTime = 0;  // s, its charge's first Charging entry; 0 not yet
};

struct Shares {
  std::array<uint32_t, 2> allowed{};  // 0.1 A, gun 1 and gun 2: 0, or above 6.0 A
  bool shared = false;                // both guns hold a share
};

// Both guns' shares of `stationLimit` (0.1 A); guns[0] is gun 1.
Shares share_station_limit(uint32_t stationLimit, const std::array<ShareGun, 2>& guns);

// Charging or SuspendedEVSE.
bool is_balance_active(ChargePointStatus status);
// Charging, SuspendedEVSE or SuspendedEV.
bool isActiveChargingStatus(ChargePointStatus status);

// Largest of three phase currents (mA).
uint32_t getMaxPhaseCurrent(const uint32_t currentMa[3]);
