// The close, at a start, of the orders the last run left without a stop
// (a power loss, a SIGKILL, a stop whose order steps Orders.db refused).
//
// Runs once, before any gun opens an order (the OCPP session's start):
// brings the order steps a failing Orders.db left in Orders.pending back
// into it (or waits while the storage writer does), then reads the meter of each gun that
// has an order left open and closes those orders at `endTime` with
// `reason`, each with the highest of its saved running value, its start
// value and its meter's reading now: the energy drawn since the last saved
// running value is never lost. A meter that does not answer within
// kRestartMeterWait leaves its orders with the saved running value.
#pragma once

#include <chrono>

#include "ocpp/enum_tables.h"

inline constexpr std::chrono::milliseconds kRestartMeterWait{3000};

// The number of orders closed, or -1 when Orders.db cannot be updated.
int close_orders_left_open(const char* endTime, StopReason reason);
