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
// Periods that count from a transaction's start (Relative, Absolute
// without startSchedule) count from the gun's first Charging cycle; a gun
// whose session has not charged yet counts them from now.
//
// A TxProfile lives only in memory, one per gun (a restart ends the
// transaction it belongs to: a charge resumed after it is a new
// transaction, under the predefined idTag, which the central system may
// limit as any other). It applies to one transaction:
// - SetChargingProfile's, to the transaction it names while that is the
//   gun's running one;
// - a RemoteStartTransaction's, to the transaction that remote start
//   opens, from the session's start on (its first offer, before the
//   central system gave the transactionId, offline too). It waits for the
//   gun to be authorized for the remote start's idTag (at once, or by the
//   answer to its Authorize), then for the session to start with that
//   idTag. It goes when the Authorize is refused, when the gun's
//   authorization lapses (the gun is Available again), when a session
//   with another idTag starts, and when the next remote start comes
//   (which brings its own or none).
// Every TxProfile goes when its transaction ends, and a ClearChargingProfile
// that matches it, or a profile with its id, takes it.
// The session thread and the gun thread write it, the gun thread reads it,
// under a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The gun's TxProfile when it applies to the gun's session: the one with
// `transactionId` (above 0), or the one started at `startTime` (not empty).
// Any thread.
std::optional<ChargingProfileRecord> runtime_tx_profile(int gun, int32_t transactionId,
                                                        std::string_view startTime = {});
// Forgets the TxProfiles that match every criterion given (a purpose
// other than TxProfile matches none): "[TxProfile] clear runtime profile
// connectorId=%d transactionId=%d" each. The number forgotten. Any thread.
int clear_runtime_tx_profiles(const ProfileMatch& match);

// A remote start was accepted on the gun for idTag: its TxProfile
// (`record`; none: it carried none) replaces the gun's TxProfile and waits
// for the session the remote start opens; `authorized` when the gun is
// authorized for idTag already, else its Authorize answer decides
// (remote_start_tx_profile_authorized). Gun thread.
void hold_remote_start_tx_profile(int gun, std::optional<ChargingProfileRecord> record, const std::string& idTag,
                                  bool authorized);
// The answer to the Authorize of the remote start for idTag: accepted, its
// TxProfile waits for the session; otherwise it goes. Gun thread.
void remote_start_tx_profile_authorized(int gun, const std::string& idTag, bool accepted);
// A session starts on the gun with idTag at startTime (its StartTransaction
// timestamp): the TxProfile of a remote start the gun is authorized for
// with that idTag applies to it from now on; any other TxProfile of the
// gun goes. Gun thread.
void bind_tx_profile_to_session(int gun, std::string_view idTag, std::string_view startTime);
// The session started at startTime got its transactionId. Gun thread.
void bind_tx_profile_transaction(int gun, std::string_view startTime, int32_t transactionId);
// The gun's transaction ended, or its authorization lapsed: its TxProfile
// goes (`why` logged), but for a remote start's that waits for its
// Authorize answer. Gun thread.
void release_tx_profile(int gun, const char* why);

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
