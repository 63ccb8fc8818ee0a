#include "ocpp/charge_ids.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <strings.h>

namespace {

struct Bound {
  OrderKey charge;
  uint32_t id = 0;
};

struct ChargeIds {
  std::mutex mutex;
  std::deque<Bound> bound;  // oldest first
};
ChargeIds g_ids;

bool same_charge(const OrderKey& a, const OrderKey& b) {
  return a.gunNum == b.gunNum && a.startTime == b.startTime && a.meterStartValue == b.meterStartValue &&
         strcasecmp(a.cardId.c_str(), b.cardId.c_str()) == 0;
}

std::deque<Bound>::iterator find(const OrderKey& charge) {
  return std::find_if(g_ids.bound.begin(), g_ids.bound.end(),
                      [&](const Bound& b) { return same_charge(b.charge, charge); });
}

}  // namespace

ChargeIdResult bind_charge_id(const OrderKey& charge, uint32_t id) {
  std::lock_guard lock(g_ids.mutex);
  if (auto found = find(charge); found != g_ids.bound.end()) {
    return {found->id == id ? ChargeIdBinding::Same : ChargeIdBinding::Other, found->id};
  }
  if (g_ids.bound.size() >= kChargeIdsKept) g_ids.bound.pop_front();
  g_ids.bound.push_back({charge, id});
  return {ChargeIdBinding::First, id};
}

std::optional<uint32_t> charge_bound_id(const OrderKey& charge) {
  std::lock_guard lock(g_ids.mutex);
  if (auto found = find(charge); found != g_ids.bound.end()) return found->id;
  return std::nullopt;
}

void forget_charge_ids() {
  std::lock_guard lock(g_ids.mutex);
  g_ids.bound.clear();
}
