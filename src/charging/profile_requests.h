// The central system's SetChargingProfile and ClearChargingProfile,
// answered on the session thread (wired as StationHandlerSeams members).
//
// Members are named without regard to case. A request that breaks the
// OCPP 1.6 schema gets a CALLERROR: a required member missing
// "OccurenceConstraintViolation", a member of another type (or a number
// that is no 32-bit integer where one is due, or no finite number)
// "TypeConstraintViolation", a text that names no value of its
// enumeration (matched without regard to case) or a date that does not
// read as one (or is longer than 40 characters)
// "PropertyConstraintViolation".
//
// SetChargingProfile of a well-formed profile answers "Accepted" once the
// profile is kept (stored in charging.db, synced; a TxProfile in memory)
// and "Rejected" for one the station cannot honour: a connectorId that is
// neither 0 nor a gun's, a stack level outside 0..ChargeProfileMaxStackLevel,
// a rate unit other than ChargingScheduleAllowedChargingRateUnit's ("A" for
// "Current", "W" for "Power"), no period or more than
// ChargingScheduleMaxPeriods, a negative startPeriod, limit or duration, a
// Recurring profile without recurrencyKind, a ChargePointMaxProfile not on
// connector 0, a TxProfile on connector 0 or without the transactionId of
// the transaction running on its connector, a stored profile beyond
// MaxChargingProfilesInstalled (charging_profile_store.h: TxProfiles do
// not count) and a store that fails. A profile replaces the installed one
// with its id (stored or held in memory), and the one with its stack level
// and purpose on its connector.
//
// ClearChargingProfile deletes the stored profiles and forgets the
// TxProfiles that match every criterion given (id, connectorId,
// chargingProfilePurpose, stackLevel; none: all): "Accepted" when one or
// more went, "Unknown" when none matched, a CALLERROR "InternalError" when
// charging.db cannot be written (nothing is forgotten then).
//
// A RemoteStartTransaction's chargingProfile is read and checked by the
// same code: what SetChargingProfile would refuse (with a CALLERROR or
// "Rejected") refuses the remote start, and so does a purpose other than
// TxProfile. It is for the transaction the request starts, which has no
// id yet: a transactionId in it is not needed and not used (logged).
//
// After a change every gun evaluates its limits again in its next cycle
// (profile_evaluation.h). GetCompositeSchedule is answered elsewhere
// ("Rejected": the station computes no composite schedule).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <variant>

#include "charging/profile_limit.h"
#include "ocpp/ocpp_frame.h"
#include "storage/charging_profile_store.h"

void answer_set_charging_profile(const ocpp_frame& call);
void answer_clear_charging_profile(const ocpp_frame& call);

// What a profile is checked against (the configuration keys of the same
// names).
struct ProfileRequestLimits {
  uint32_t maxStackLevel = 3;            // ChargeProfileMaxStackLevel
  uint32_t maxPeriods = 24;              // ChargingScheduleMaxPeriods
  std::string allowedUnit = "Current";   // ChargingScheduleAllowedChargingRateUnit
};
// The limits as the configuration holds them now. Any thread.
ProfileRequestLimits profile_request_limits();

// The request a profile came with: SetChargingProfile installs a profile
// of any purpose on the connector it names; a remote start's is the
// TxProfile of the transaction the request starts.
enum class ProfileSource : uint8_t { SetChargingProfile, RemoteStart };

// A request refused: with a CALLERROR code, or "Rejected" when none; the
// reason is the log line.
struct ProfileRefusal {
  const char* errorCode = nullptr;
  std::string reason;
};

// A SetChargingProfile read: the row to store (enumeration texts in their
// OCPP spelling, the periods as compact JSON of their own members) and
// the same profile in memory.
struct SetProfileRequest {
  ChargingProfileRow row;
  ChargingProfileRecord record;
  // A SetChargingProfile's profile named its transaction (row.transactionId,
  // any signed 32-bit id but 0).
  bool namesTransaction = false;
};

// The profile parser: reads and checks a profile object (a
// SetChargingProfile's csChargingProfiles, a RemoteStartTransaction's
// chargingProfile) for the connector, all but what needs the guns (the
// connector and its running transaction). The reason of a refusal is
// tagged with the request's action.
std::variant<SetProfileRequest, ProfileRefusal> read_charging_profile(const cJSON* profile, int32_t connectorId,
                                                                      const ProfileRequestLimits& limits,
                                                                      ProfileSource source);
// A SetChargingProfile payload: its connectorId and csChargingProfiles.
std::variant<SetProfileRequest, ProfileRefusal> read_set_charging_profile(const cJSON* payload,
                                                                          const ProfileRequestLimits& limits);

// Reads a ClearChargingProfile payload into its criteria.
std::variant<ProfileMatch, ProfileRefusal> read_clear_charging_profile(const cJSON* payload);
