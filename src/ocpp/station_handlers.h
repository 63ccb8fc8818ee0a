// The station's answers to the central system's CALLs: a table of the 19
// actions it accepts (ocpp/calls/station_calls.def, one row each), each
// action's handler and the fields checked before it runs in its own file
// in ocpp/calls/, run on the session thread once the central system has
// accepted the log-in or keeps it pending.
//
// Station-wide requests are carried out and answered here: a new one is
// a row in station_calls.def and its file. Requests addressed to one
// connector (RemoteStartTransaction, RemoteStopTransaction,
// UnlockConnector, ReserveNow, CancelReservation, ChangeAvailability of a
// connector) are checked here and handed to that gun's thread
// (forward_to_gun), whose request table (charging/gun_commands.cpp, one
// row each) answers them with the CALL's id.
// Every CALL gets an answer: an action outside the table, and one whose
// module is not built yet, a CALLERROR "NotImplemented". One rule for
// requests the station cannot take:
// - a field the request's schema requires that is missing, or a field of
//   the wrong JSON type (a text for a number, 1.5 for an integer), is a
//   CALLERROR "TypeConstraintViolation", checked for every action before
//   its handler runs (the charging-profile CALLs by their own module);
// - a value of the right type that the station does not take is answered
//   with the answer's own status where it has one ("Rejected",
//   "NotSupported", "UnknownVendorId", "Failed"), otherwise with a
//   CALLERROR "PropertyConstraintViolation" (a value outside its set or
//   format) or "OccurenceConstraintViolation" (more elements than the
//   station takes).
//
// Handlers whose answer waits on a file hand that work to the OCPP writer
// (station_work.h) and answer from there: the session never waits on
// storage.
//
// The modules above this one that the handlers reach are wired as
// StationHandlerSeams (station_handler_seams.h); the rest are called.
#pragma once

#include <chrono>
#include <optional>

#include "ocpp/ocpp_frame.h"
#include "ocpp/station_handler_seams.h"

// Runs the handler of the CALL's action (exact, case-sensitive match);
// answers a CALLERROR "NotImplemented" for any other action. Session thread.
void dispatchOcppCall(const ocpp_frame& call);

// The gun of an OCPP connectorId: 0 for the station, otherwise the gun whose
// channel has that connectorId; none when no gun has it.
std::optional<int> getGunIdByConnectorId(int connectorId);

// The reset flow (Reset): on its own thread, it asks the guns to stop
// their open transactions with the reason, waits `pause`, waits up to
// `polls` x `poll` for every stop to be reported (otherwise logs "[Reset]
// stop flow timeout, persist final snapshots before reboot" and stops them
// at once), waits `pause` again, logs "[Reset] Hard flow complete,
// rebooting" (or "Soft") and reboots. The reboot after a ChangeConfiguration
// that changed the central system's URL waits for the answer to be written
// (at most 2 s) and `answerPause`, logs "OcppURL changed, rebooting
// system!" and reboots. One flow at a time: false when one is already
// running or the thread cannot start.
struct ResetFlowTiming {
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds poll{100};
  int polls = 150;
  std::chrono::milliseconds answerPause{100};
};
bool start_reset_flow(StopReason reason);
bool start_url_change_reboot();
// Tests: the flow's waits (nullopt restores the above), and the end of a
// flow still running (stopped and joined, no reboot).
void set_reset_flow_timing(std::optional<ResetFlowTiming> timing);
void stop_reset_flow();
