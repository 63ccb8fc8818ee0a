// One outcome per charge. Every StartTransaction answer, whichever list
// sent the CALL (a gun's, the orders' upload, a late answer), asks here
// before it binds its id or takes its refusal: the first answer decides.
// A charge is bound to the first usable id it gets; any other id the
// central system hands out for the same charge is an extra one, which the
// station closes (order_upload.h) instead of binding it. A charge refused
// without a transaction (an idTagInfo other than Accepted and no usable
// id) has none: no message of it goes again, and an id handed out for it
// later is closed as an extra one.
//
// The stops answered are kept too, by the charge they report: a log-in's
// read that shows one unsettled (its steps not written yet) does not send
// it again.
//
// A charge is named by its order's row key (gun, idTag in any case, the
// start time text and meterStart). The recent charges and stops are kept
// (kChargeIdsKept each, the oldest forgotten first): an answer comes
// within one connection of its CALL. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/order_store.h"

inline constexpr size_t kChargeIdsKept = 64;

enum class ChargeIdBinding {
  First,  // the charge had no outcome: this one is taken
  Same,   // the charge has this outcome already
  Other,  // the charge has another outcome: an id given now is extra
};

struct ChargeIdResult {
  ChargeIdBinding binding = ChargeIdBinding::First;
  int32_t boundId = 0;  // the charge's id (the one bound first); 0 for a refused charge
};

// Binds `id` (not 0) to the charge unless it has an outcome. The key needs
// its startTime.
ChargeIdResult bind_charge_id(const OrderKey& charge, int32_t id);

// The charge was refused without a transaction, unless it has an outcome.
ChargeIdResult refuse_charge(const OrderKey& charge);

// The id the charge is bound to, if it is one of the recent charges.
std::optional<int32_t> charge_bound_id(const OrderKey& charge);

// True when the charge is one of the recent ones refused without a transaction.
bool charge_refused(const OrderKey& charge);

// A stop the central system answered: the charge it reports (its gun, its
// start where known) and the transactionId and end it reported. An extra
// id's stop carries its charge's start as its end.
struct AnsweredStop {
  uint8_t gun = 0;
  std::string startTime;  // "" unknown
  int32_t id = 0;         // 0 unknown
  std::string endTime;
};

// True when the stop reports the charge of this gun, start and id: every
// one both sides know agrees, and both know the start or the id. An id a
// central system hands out again (after its own restart) names another
// charge, told apart by its start.
bool same_charge(const AnsweredStop& stop, uint8_t gun, const std::string& startTime, int32_t id);

void remember_answered_stop(const AnsweredStop& stop);
// True when a stop of this charge with this end was answered.
bool stop_answered(uint8_t gun, const std::string& startTime, int32_t id, const std::string& endTime);

// Forgets every outcome and answered stop (the session's start, tests).
void forget_charge_ids();
