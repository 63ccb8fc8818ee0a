/*
 * Keeps two bounded queues under one mutex: the outcome of each recent charge (its bound
 * transactionId, or 0 for a refusal) and the stops the central system answered. decide() is the
 * only path that records an outcome, so whichever of bind_charge_id or refuse_charge comes first
 * for a charge wins, and later calls only report Same or Other.
 */
#include "ocpp/charge_ids.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <strings.h>

namespace {

struct Outcome {
  OrderKey charge;
  int32_t id = 0;  // 0: refused without a transaction
};

struct ChargeIds {
  std::mutex mutex;
  std::deque<Outcome> outcomes;    // oldest first
  std::deque<AnsweredStop> stops;  // oldest first
};
ChargeIds g_ids;

// Charges match on gun, start text and meterStart exactly, and on the card id ignoring case.
bool same_charge(const OrderKey& a, const OrderKey& b) {
  return a.gunNum == b.gunNum && a.startTime == b.startTime && a.meterStartValue == b.meterStartValue &&
         strcasecmp(a.cardId.c_str(), b.cardId.c_str()) == 0;
}

std::deque<Outcome>::iterator find(const OrderKey& charge) {
  return std::find_if(g_ids.outcomes.begin(), g_ids.outcomes.end(),
                      [&](const Outcome& o) { return same_charge(o.charge, charge); });
}

// Both know a value and it differs.
bool differ(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }
// For ids, 0 means unknown: differ(0, 7) is false, differ(5, 7) is true.
bool differ(int32_t a, int32_t b) { return a != 0 && b != 0 && a != b; }

ChargeIdResult decide(const OrderKey& charge, int32_t id) {
  std::lock_guard lock(g_ids.mutex);
  if (auto found = find(charge); found != g_ids.outcomes.end()) {
    // A known charge keeps its first outcome: binding id 7 to a charge stored with 0 (refused)
    // returns Other with boundId 0.
    return {found->id == id ? ChargeIdBinding::Same : ChargeIdBinding::Other, found->id};
  }
  // When the queue holds kChargeIdsKept outcomes, the oldest is dropped, so a charge forgotten
  // this way is decided again as First.
  if (g_ids.outcomes.size() >= kChargeIdsKept) g_ids.outcomes.pop_front();
  g_ids.outcomes.push_back({charge, id});
  return {ChargeIdBinding::First, id};
}

}  // namespace

ChargeIdResult bind_charge_id(const OrderKey& charge, int32_t id) { return decide(charge, id); }

ChargeIdResult refuse_charge(const OrderKey& charge) { return decide(charge, 0); }

std::optional<int32_t> charge_bound_id(const OrderKey& charge) {
  std::lock_guard lock(g_ids.mutex);
  if (auto found = find(charge); found != g_ids.outcomes.end() && found->id != 0) return found->id;
  return std::nullopt;
}

bool charge_refused(const OrderKey& charge) {
  std::lock_guard lock(g_ids.mutex);
  auto found = find(charge);
  return found != g_ids.outcomes.end() && found->id == 0;
}

bool same_charge(const AnsweredStop& stop, uint8_t gun, const std::string& startTime, int32_t id) {
  // Example: a stop on gun 1 with start "" and id 7, checked against gun 1, start "X", id 7.
  // Nothing differs, the start is known on one side only, but both know the id, so it matches.
  if (stop.gun != gun || differ(stop.startTime, startTime) || differ(stop.id, id)) return false;
  const bool startKnown = !stop.startTime.empty() && !startTime.empty();
  const bool idKnown = stop.id != 0 && id != 0;
  return startKnown || idKnown;
}

void remember_answered_stop(const AnsweredStop& stop) {
  std::lock_guard lock(g_ids.mutex);
  // A stop answered twice (a late answer to an earlier send) is kept once.
  const bool known = std::any_of(g_ids.stops.begin(), g_ids.stops.end(), [&](const AnsweredStop& kept) {
    return kept.gun == stop.gun && kept.startTime == stop.startTime && kept.id == stop.id &&
           kept.endTime == stop.endTime;
  });
  if (known) return;
  if (g_ids.stops.size() >= kChargeIdsKept) g_ids.stops.pop_front();
  g_ids.stops.push_back(stop);
}

bool stop_answered(uint8_t gun, const std::string& startTime, int32_t id, const std::string& endTime) {
  std::lock_guard lock(g_ids.mutex);
  return std::any_of(g_ids.stops.begin(), g_ids.stops.end(), [&](const AnsweredStop& stop) {
    // The end must match exactly; the charge matches by same_charge's rules, where unknown values
    // do not count against it.
    return stop.endTime == endTime && same_charge(stop, gun, startTime, id);
  });
}

void forget_charge_ids() {
  std::lock_guard lock(g_ids.mutex);
  g_ids.outcomes.clear();
  g_ids.stops.clear();
}
