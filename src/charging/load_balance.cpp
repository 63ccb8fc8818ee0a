#include "charging/load_balance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {
constexpr int kMinimumCurrent = 6;  // A
constexpr uint32_t kDrawingMa = 50;

int at_least_minimum(int current) { return current < kMinimumCurrent ? 0 : current; }

// A gun whose own profile limit stops its offer (a profile of 0 A) gives
// its share back.
bool stopped_by_profile(const BalanceGun& gun) {
  return gun.smartLimit >= 0.0 && gun.smartLimit < kProfileMinimumAmps;
}

// A gun whose pilot may carry an offer holds a share: in SuspendedEV too,
// as its EV may draw the offer at any moment (a share it did not hold
// would go to the other gun's pilot, and the first to take the whole
// limit would leave the other nothing).
bool holds_share(const BalanceGun& gun) {
  return (isActiveChargingStatus(gun.status) || gun.awaitsOffer) && !stopped_by_profile(gun);
}

// A gun not charging yet (no start time) starts after every gun that is.
int64_t start_order(const BalanceGun& gun) {
  return gun.chargeStartTime != 0 ? gun.chargeStartTime : INT64_MAX;
}
}  // namespace

bool is_balance_active(ChargePointStatus status) {
  return status == ChargePointStatus::Charging || status == ChargePointStatus::SuspendedEVSE;
}

bool isActiveChargingStatus(ChargePointStatus status) {
  return is_balance_active(status) || status == ChargePointStatus::SuspendedEV;
}

bool isChargingStatus(ChargePointStatus status) { return status == ChargePointStatus::Charging; }

int getChargingSmartLimit(const BalanceGun& gun) {
  if (!isChargingStatus(gun.status) || gun.smartLimit < 0.0) return -1;
  return static_cast<int>(std::trunc(gun.smartLimit));
}

uint32_t getMaxPhaseCurrent(const uint32_t currentMa[3]) {
  return std::max({currentMa[0], currentMa[1], currentMa[2]});
}

uint32_t getActivePhaseCount(const uint32_t currentMa[3]) {
  const uint32_t drawing = (currentMa[0] > kDrawingMa ? 1 : 0) + (currentMa[1] > kDrawingMa ? 1 : 0) +
                           (currentMa[2] > kDrawingMa ? 1 : 0);
  return drawing >= 2 ? 3 : drawing;
}

BalanceResult DynamicLoadBalance(uint32_t siteLimit, const BalanceGun& own, const BalanceGun& peer) {
  BalanceResult out;
  const int site = static_cast<int>(siteLimit);
  const int ownLimit = static_cast<int>(std::min(own.connectorLimit, siteLimit));
  if (!holds_share(own) || !holds_share(peer)) {
    out.result = at_least_minimum(ownLimit);
    return out;
  }
  // Two single-phase loads on different grid phases do not share a conductor.
  if (own.phaseCount == 1 && peer.phaseCount == 1 && own.firstPhase >= 0 && peer.firstPhase >= 0 &&
      own.firstPhase != peer.firstPhase) {
    out.result = at_least_minimum(ownLimit);
    return out;
  }
  const int peerSmart = getChargingSmartLimit(peer);
  if (peerSmart >= 0) {
    out.result = at_least_minimum(std::min(ownLimit, site - peerSmart));
    return out;
  }
  out.split = true;
  // The gun that started first (the lower gun number on a tie) keeps its
  // share; the other waits until the first has come down to its target.
  const bool first = start_order(own) < start_order(peer) ||
                     (start_order(own) == start_order(peer) && own.gun < peer.gun);
  if (site / 2 < kMinimumCurrent) {
    // Halves too small to charge on: the first gun takes the site, the
    // other waits for it, rather than both offering nothing.
    out.ownTarget = first ? std::min(static_cast<int>(own.connectorLimit), site) : 0;
    out.peerTarget = first ? 0 : std::min(static_cast<int>(peer.connectorLimit), site);
  } else {
    out.ownTarget = std::min(static_cast<int>(own.connectorLimit), site / 2);
    out.peerTarget = std::min(static_cast<int>(peer.connectorLimit), site - out.ownTarget);
  }
  out.peerLimit = at_least_minimum(out.peerTarget);
  const bool peerDown = peer.workMaxCurrent <= static_cast<uint32_t>(std::max(out.peerTarget, 0)) * 10;
  out.result = at_least_minimum(first || peerDown ? out.ownTarget : 0);
  return out;
}

std::optional<double> peer_limit_from_smart(uint32_t siteLimit, const BalanceGun& own, const BalanceGun& peer) {
  if (own.smartLimit < 0.0) return std::nullopt;
  const double used = stopped_by_profile(own) ? 0.0 : own.smartLimit;
  const int64_t rest10 = static_cast<int64_t>(siteLimit) * 10 - static_cast<int64_t>(std::trunc(used * 10));
  if (rest10 < 60) return 0.0;
  const int64_t rest = std::min<int64_t>(rest10 / 10, peer.connectorLimit);
  return rest < kMinimumCurrent ? 0.0 : static_cast<double>(rest);
}
