// The gun's request table: the connector requests that the station's
// handlers checked and handed to the gun (RemoteStartTransaction,
// RemoteStopTransaction, UnlockConnector, ReserveNow, CancelReservation,
// ChangeAvailability of a connector), each answered once, with the CALL's
// id, through the gun's send queue. Gun thread.
//
// Rules the handlers keep beside their checks:
// - a remote start is refused while the gun holds a session (started,
//   bound to a transaction, Charging, Suspended* or Finishing), so the
//   running session's idTag is never overwritten; a live reservation
//   admits only its own idTag (letter case aside), and a reservation on the
//   other gun does not matter;
// - a remote start's chargingProfile is checked as SetChargingProfile
//   checks one (profile_requests.h; a refusal answers "Rejected" and
//   changes nothing) and, once the start is accepted, held as the TxProfile
//   of the transaction it opens (profile_evaluation.h);
// - UnlockConnector stops a session in Preparing too, and is answered from
//   the lock feedback once the release pulse has run ("Unlocked", or
//   "UnlockFailed" while the lock still reports locked);
// - a connector's "Operative" changes only that connector, and
//   "Inoperative" while a session holds the gun answers "Scheduled": the
//   connector becomes Unavailable when the session ends;
// - a live reservation answers a new ReserveNow "Occupied", also for its
//   own reservationId; an expiry that has passed or cannot be read is
//   refused.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "charging/gun_context.h"
#include "ocpp/ocpp_frame.h"

// A request handler: the status it answers at once, or nullptr for no
// answer now (no payload; or UnlockConnector, answered after the pulse).
using GunCommandHandler = const char* (*)(GunContext& c, bool chargerOperative, const ocpp_frame& call);
struct GunCommandRow {
  const char* action;
  GunCommandHandler handler;
};
// Searched in order by exact action.
std::span<const GunCommandRow> gun_command_table();

const char* handleGunRemoteStart(GunContext& c, bool chargerOperative, const ocpp_frame& call);
const char* handleGunRemoteStop(GunContext& c, bool chargerOperative, const ocpp_frame& call);
const char* handleGunUnlockConnector(GunContext& c, bool chargerOperative, const ocpp_frame& call);
const char* handleGunReserveNow(GunContext& c, bool chargerOperative, const ocpp_frame& call);
const char* handleGunCancelReservation(GunContext& c, bool chargerOperative, const ocpp_frame& call);
const char* handleGunChangeAvailability(GunContext& c, bool chargerOperative, const ocpp_frame& call);

// Runs the row of the CALL's action on the gun's context and sends its
// answer; an action without a row is answered by
// answer_gun_call_not_implemented.
void handle_gun_call(int gun, const ocpp_frame& call);

// A CALL addressed to the gun (gun thread): no frame or an empty action:
// "Gun %d received invalid frame or empty action" (WARN), no answer; gun
// out of range: "Received invalid gun id: %d", no answer; else
// handle_gun_call.
void handle_gun_command(int gun, const ocpp_frame* frame);

// UnlockConnector answers that are due: once the gun's unlock pulse has
// run (in Preparing without a session, where no pulse runs, at once), or
// after kUnlockAnswerSeconds, each with the lock feedback of that moment.
// Taken answers are no longer pending. The gun thread polls them every
// cycle while any is pending (handle_gun_call sees to it).
inline constexpr int64_t kUnlockAnswerSeconds = 30;
struct UnlockAnswer {
  std::string messageID;
  uint64_t connection = 0;  // the connection its CALL came on
  const char* status;       // "Unlocked" or "UnlockFailed"
};
std::vector<UnlockAnswer> take_unlock_answers(GunContext& c);
size_t pending_unlock_answers(int gun);
// Tests: every pending answer dropped.
void clear_unlock_answers();

// The answer to the Authorize of a remote start (AuthorizeRemoteTxRequests),
// as the answer handler read it (call_results.h, which cached its
// idTagInfo): "Accepted" authorizes the gun for the idTag (authSource 1)
// unless the gun meanwhile holds a session or the display's admin menu is
// open; anything else leaves it as it is ("Gun %d authorize rejected,
// status=%s"). 0 when the gun was authorized, else -1; the remote start's
// TxProfile follows (remote_start_tx_profile_authorized).
int apply_authorize_reply(GunContext& c, const std::string& idTag, const std::string& status);
// The same on the gun's own context (gun thread); wired as
// CallResultSeams::remote_start_authorized.
void sendAuthorizeReplyByGun(int gun, const std::string& idTag, const std::string& status);
