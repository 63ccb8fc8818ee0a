#include "charging/load_balance.h"

#include <algorithm>
#include <cstdint>

#include "charging/gun_process.h"

namespace {

bool holds_share(const ShareGun& gun) { return gun.mayOffer && gun.ceiling > kNoOfferCurrent; }

// What a gun holding a share counts with: its ceiling, or the offer its
// EV settled at when that is lower.
uint32_t counted(const ShareGun& gun) {
  return gun.settled > kNoOfferCurrent ? std::min(gun.ceiling, gun.settled) : gun.ceiling;
}

// 6.0 A or less offers nothing.
uint32_t offer_or_none(uint32_t current) { return current > kNoOfferCurrent ? current : 0; }

// A gun not charging yet (no start time) starts after every gun that is;
// gun 1 first on a tie.
bool gun1_first(const std::array<ShareGun, 2>& guns) {
  auto order = [](const ShareGun& g) { return g.chargeStartTime != 0 ? g.chargeStartTime : INT64_MAX; };
  return order(guns[0]) <= order(guns[1]);
}
}  // namespace

Shares share_station_limit(uint32_t stationLimit, const std::array<ShareGun, 2>& guns) {
  Shares out;
  if (!holds_share(guns[0]) || !holds_share(guns[1])) {
    for (size_t i = 0; i < guns.size(); ++i) out.allowed[i] = offer_or_none(std::min(guns[i].ceiling, stationLimit));
    return out;
  }
  out.shared = true;
  const size_t first = gun1_first(guns) ? 0 : 1;
  const size_t later = 1 - first;
  const std::array<uint32_t, 2> count = {counted(guns[0]), counted(guns[1])};
  const uint32_t half = stationLimit / 2;
  std::array<uint32_t, 2> share{};
  if (count[first] <= half) {
    share[first] = count[first];
    share[later] = std::min(count[later], stationLimit - share[first]);
  } else if (count[later] <= half) {
    share[later] = count[later];
    share[first] = std::min(count[first], stationLimit - share[later]);
  } else {
    share[later] = half;
    share[first] = stationLimit - half;
  }
  if (share[first] <= kNoOfferCurrent || share[later] <= kNoOfferCurrent) {
    // No two offers fit: the later starter waits.
    share[first] = std::min(count[first], stationLimit);
    share[later] = 0;
  }
  out.allowed = {offer_or_none(share[0]), offer_or_none(share[1])};
  return out;
}

bool is_balance_active(ChargePointStatus status) {
  return status == ChargePointStatus::Charging || status == ChargePointStatus::SuspendedEVSE;
}

bool isActiveChargingStatus(ChargePointStatus status) {
  return is_balance_active(status) || status == ChargePointStatus::SuspendedEV;
}

uint32_t getMaxPhaseCurrent(const uint32_t currentMa[3]) {
  return std::max({currentMa[0], currentMa[1], currentMa[2]});
}
