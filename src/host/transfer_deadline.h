// A bound on the overall deadline of every file transfer, for tests.
//
// The target build has none: a transfer's deadline follows from what it
// may move (upgrade/transfer_engine.h). The host build takes a shorter
// bound in seconds from the environment variable
// STATION_TRANSFER_DEADLINE_S, so a test sees a stalled server fail
// without waiting the production deadline; without it, none.
#pragma once

#include <optional>

namespace host {

inline constexpr const char* kTransferDeadlineVariable = "STATION_TRANSFER_DEADLINE_S";

// The bound in seconds (at least 1); none when no bound is set.
std::optional<long> transfer_deadline_bound_s();

}  // namespace host
