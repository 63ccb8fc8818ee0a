// One transactionId per charge. Every StartTransaction answer, whichever
// list sent the CALL (a gun's, the orders' upload, a late answer), asks
// here before it binds its id: the first id a charge gets is its id; any
// other the central system hands out for the same charge is an extra one,
// which the station closes (order_upload.h) instead of binding it.
//
// A charge is named by its order's row key (gun, idTag in any case, the
// start time text and meterStart). The recent charges are kept
// (kChargeIdsKept, the oldest forgotten first): an answer comes within one
// connection of its CALL. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "storage/order_store.h"

inline constexpr size_t kChargeIdsKept = 64;

enum class ChargeIdBinding {
  First,  // the charge had no id: this one is bound
  Same,   // the charge has this id already
  Other,  // the charge has another id: this one is extra
};

struct ChargeIdResult {
  ChargeIdBinding binding = ChargeIdBinding::First;
  uint32_t boundId = 0;  // the charge's id (the one bound first)
};

// Binds `id` to the charge unless it has one. The key needs its startTime.
ChargeIdResult bind_charge_id(const OrderKey& charge, uint32_t id);

// The id the charge is bound to, if it is one of the recent charges.
std::optional<uint32_t> charge_bound_id(const OrderKey& charge);

// Forgets every binding (the session's start, tests).
void forget_charge_ids();
