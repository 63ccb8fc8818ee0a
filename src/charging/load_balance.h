// Two-gun dynamic load balancing: how much of the station's current limit
// (LimitCurrentForCharger) each gun may offer, never more than its own
// connector limit (LimitCurrentForConnectorA/B). Pure functions over what
// each gun shows; the gun threads apply the results (current_control.h).
#pragma once

#include <cstdint>
#include <optional>

#include "ocpp/enum_tables.h"

// A profile limit under this offers nothing (A).
inline constexpr double kProfileMinimumAmps = 8.0;

// A gun as the balancing sees it.
struct BalanceGun {
  int gun = 1;                     // 1-based
  uint32_t connectorLimit = 32;    // A
  ChargePointStatus status = ChargePointStatus::Available;
  uint32_t phaseCount = 0;         // phases drawing: 0, 1 or 3
  int firstPhase = -1;             // grid phase of the first conductor: 0 R, 1 S, 2 T; -1 unknown
  int64_t chargeStartTime = 0;     // s; 0 none
  uint32_t workMaxCurrent = 0;     // the offer now, 0.1 A
  double smartLimit = -1.0;        // profile limit, A; negative none
  // Preparing at the wake-up step or later: the gun is about to offer, so
  // it takes its share (as the later starter) before its pilot offers.
  bool awaitsOffer = false;
};

struct BalanceResult {
  int result = 0;                       // the own gun's allowed current, whole A (0, or 6 and more)
  std::optional<int> peerLimit;         // a new load limit for the peer, when the split sets one
  int ownTarget = 0;                    // the split's targets (for the log)
  int peerTarget = 0;
  bool split = false;                   // the site limit was split between both guns
};

// Charging or SuspendedEVSE: the gun holds its share of the site.
bool is_balance_active(ChargePointStatus status);
// Charging, SuspendedEVSE or SuspendedEV.
bool isActiveChargingStatus(ChargePointStatus status);
bool isChargingStatus(ChargePointStatus status);
// The gun's profile limit in whole A when it is Charging and has one, else -1.
int getChargingSmartLimit(const BalanceGun& gun);

// Largest of three phase currents (mA), and the number of phases above
// 50 mA reported as 0, 1 or 3.
uint32_t getMaxPhaseCurrent(const uint32_t currentMa[3]);
uint32_t getActivePhaseCount(const uint32_t currentMa[3]);

// The own gun's share. A gun holds a share while its pilot may carry an
// offer: Charging, SuspendedEVSE, SuspendedEV, or awaiting its offer (it
// then counts as starting after any gun already charging), unless its own
// profile limit lets it offer nothing:
// - peer not holding a share, or both on one phase each on different grid
//   phases: min(own limit, site);
// - peer without a profile limit: the site split, own target min(own limit,
//   site / 2), peer target min(peer limit, site - own target); the gun that
//   started later waits (0) until the earlier one has come down to its
//   target; halves below 6 A give the earlier gun the whole site (within
//   its limit) and the later one nothing until the earlier one leaves;
// - peer with a profile limit: min(own limit, site - the peer's limit).
// A result below 6 A is 0.
BalanceResult DynamicLoadBalance(uint32_t siteLimit, const BalanceGun& own, const BalanceGun& peer);

// The peer's load limit that follows from the own gun's profile limit,
// both guns Charging: min(peer limit, site - own profile limit; a profile
// limit that offers nothing takes nothing), 0 below 6 A. None when the own
// gun has no profile limit.
std::optional<double> peer_limit_from_smart(uint32_t siteLimit, const BalanceGun& own, const BalanceGun& peer);
