// Charging-profile evaluation: the first step of each gun's cycle, on the
// gun's thread, and the TxProfiles held in memory.
//
// evaluateChargingStrategy finds the limits that apply to the gun's
// connector now (profile_limit.h), whatever the gun's status: in the
// gun's first cycle; in the first cycle after the profiles changed; in the
// first cycle the gun's pilot may carry an offer (Preparing at the wake-up
// step, Charging, SuspendedEVSE or SuspendedEV) and in the first Charging
// or SuspendedEVSE cycle; and every kProfileEvaluationPeriod of the
// cycle's monotonic clock (a step of the wall clock neither hurries nor
// holds it). In between the limits found last stay. So the station's
// limit is known before any offer, and a change applies to an idle
// station too. Two limits come out, in A:
// - the gun's own (its running transaction's TxProfile, else a
//   TxDefaultProfile): gun_process.smart_limit, which current control
//   applies to the gun's offer while it charges;
// - the station's (a ChargePointMaxProfile): station_profile_limit(), the
//   lowest that either gun found (its periods may count from a gun's
//   transaction start), which current control applies to the sum of both
//   guns' offers, as it applies LimitCurrentForCharger, in every status.
// Without any profile both are none (kNoLimit). When charging.db cannot
// be read, the limits found last stay (a limit is never lifted because a
// file could not be read), logged at ERR.
//
// The gun thread never reads charging.db: it evaluates a copy of the
// stored profiles, which the handlers that change them read again at once,
// and which a gun's periodic evaluation has the OCPP writer read again (the
// next cycle then evaluates what was read).
//
// A TxProfile lives only in memory, one per gun, bound to the transaction
// it names: it applies while that transaction is the gun's running one.
// The session thread writes it, the gun thread reads it, under a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "charging/profile_limit.h"
#include "charging/station_profile_limit.h"
#include "storage/charging_profile_store.h"

inline constexpr std::chrono::seconds kProfileEvaluationPeriod{10};

// The cycle step, gun 1..2 ("evaluateChargingStrategy: invalid gun id %d"
// for another).
void evaluateChargingStrategy(int gun);


// Every stored profile (as charging.db was last read, see
// reload_installed_profiles) and the gun's TxProfile when it names the
// gun's running transaction, as records; none before the first read and
// when the last read failed. Gun thread; it never reads the file itself.
std::optional<std::vector<ChargingProfileRecord>> load_latest_charging_profiles(int gun, uint32_t maxPeriods);

// The gun's TxProfile replaced by `record` (whatever its id or stack
// level): "[TxProfile] saved runtime profile connectorId=%d transactionId=%d
// profileId=%d". Any thread.
void save_runtime_tx_profile(int gun, const ChargingProfileRecord& record);
// The gun's TxProfile when it names `transactionId` (above 0). Any thread.
std::optional<ChargingProfileRecord> runtime_tx_profile(int gun, uint32_t transactionId);
// Forgets the TxProfiles that match every criterion given (a purpose
// other than TxProfile matches none): "[TxProfile] clear runtime profile
// connectorId=%d transactionId=%d" each. The number forgotten. Any thread.
int clear_runtime_tx_profiles(const ProfileMatch& match);

// Reads charging.db into the copy the guns evaluate, then asks every gun to
// evaluate again. Any thread but a gun's: the handlers that change the
// stored profiles call it, and a gun's periodic evaluation hands it to the
// OCPP writer (station_work.h).
void reload_installed_profiles();

// Every gun evaluates again in its next cycle (the profiles changed). Any
// thread; however many changes come before that cycle, it evaluates once.
void request_profile_evaluation();
// Whether the gun's next cycle is asked to evaluate again. Any thread.
bool profile_evaluation_asked(int gun);

// Tests: every gun's evaluation state, the TxProfiles and the station
// limit back to their start.
void reset_profile_evaluation();
