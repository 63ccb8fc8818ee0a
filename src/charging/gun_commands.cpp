/*
 * Handles the OCPP calls addressed to one gun: handle_gun_call finds the action in a table, runs
 * its handler inside the gun's context, and sends the returned status as the CALLRESULT; a null
 * status sends nothing. UnlockConnector returns null: its answer waits in a per-gun list until the
 * unlock pulse is done or a deadline passes, and a poll request posted to the gun's queue reruns
 * until the list is empty. A remote start either authorizes the gun at once or queues an
 * Authorize, whose reply later passes through apply_authorize_reply and the same refusal checks.
 */
#include "charging/gun_commands.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "charging/charge_point.h"
#include "charging/charging_flow.h"
#include "charging/connector_status.h"
#include "charging/gun_control.h"
#include "charging/gun_events_poll.h"
#include "charging/gun_requests.h"
#include "charging/profile_evaluation.h"
#include "charging/profile_requests.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/measurand.h"
#include "ocpp/message_builders.h"
#include "ocpp/time_text.h"
#include "storage/configuration.h"

namespace {

using S = ChargePointStatus;

ChargePointStatus status_of(const GunContext& c) { return static_cast<S>(c.cs.status); }

bool session_bit(const GunContext& c, uint32_t bit) { return gun_event_test(c.index(), GunEventSession, bit); }

// The gun holds a session: started, bound to a transaction, or in a status
// that only a session reaches. Finishing holds it until the session is
// closed; then, with the EV still there, the gun may be authorized anew
// (leaving for Available, at CP 12, it would drop that authorization).
bool holds_session(const GunContext& c) {
  switch (status_of(c)) {
    case S::Charging:
    case S::SuspendedEVSE:
    case S::SuspendedEV:
      return true;
    case S::Finishing:
      // After the session closes, Finishing still counts as held while a transaction id remains or
      // the pilot reads 12, so only a closed session with the pilot at any other level can take a
      // new authorization.
      return !session_bit(c, SESSION_CLOSED) || c.cs.transactionId != 0 || c.board.cp_level() == 12;
    default:
      // Outside these statuses, a started session, a transaction id or a session start in progress
      // each count as held.
      return c.cs.sessionStarted != 0 || c.cs.transactionId != 0 || session_bit(c, SESSION_STARTING);
  }
}

bool live_reservation(const GunContext& c) { return c.cs.reservationId != 0 && !is_reservation_expired(c.cs); }

template <size_t N>
void copy_text(char (&field)[N], const char* text) {
  // snprintf cuts the text to N - 1 characters and always terminates the field.
  std::snprintf(field, N, "%s", text);
}

// The idTag as the gun holds it once authorized for it (cut to its field).
std::string held_id_tag(const GunContext& c, const std::string& idTag) {
  // Cut to the same length copy_text stores, so the tag held with a remote-start profile matches
  // the one recorded at authorization.
  return idTag.substr(0, sizeof c.cs.idTag - 1);
}

void record_authorization(GunContext& c, const char* idTag, uint8_t source) {
  copy_text(c.cs.idTag, idTag);
  c.cs.authTime = static_cast<uint32_t>(c.now);
  c.cs.authorized = 1;
  // The source is 0 for a remote start authorized at once and 1 after an accepted Authorize reply.
  c.cs.authSource = source;
}

// The checks of a remote start, up to the authorization.
const char* remote_start_refusal(GunContext& c, const char* idTag) {
  // Checks run in order (empty tag, reservation, unusable status, held session); the first failure
  // gives Rejected, and null means every check passed.
  if (idTag == nullptr || idTag[0] == '\0') {
    LOGW("RemoteStartTransaction request has invalid idTag");
    return "Rejected";
  }
  // A live reservation lets only its own idTag start, compared without regard to case; an expired
  // one is ignored here.
  if (live_reservation(c) && !equals_ignore_case(c.cs.reservationIdTag, idTag)) {
    LOGW("⛔️ gun_id %d authData idTag error（expect %s，receive %s）", c.gun, masked_value(c.cs.reservationIdTag),
         masked_value(idTag));
    return "Rejected";
  }
  if (status_of(c) == S::Unavailable || status_of(c) == S::Faulted) {
    LOGW("Invalid gun status");
    return "Rejected";
  }
  if (holds_session(c)) {
    LOGW("Gun %d already holds a session (status %u, transactionId %d): remote start refused", c.gun, c.cs.status,
         c.cs.transactionId);
    return "Rejected";
  }
  return nullptr;
}

// `authorized`: the gun was authorized for the idTag now (not by a later
// Authorize answer).
const char* remote_start(GunContext& c, const char* idTag, bool& authorized) {
  authorized = false;
  if (const char* refusal = remote_start_refusal(c, idTag)) return refusal;
  // With AuthorizeRemoteTxRequests set, Accepted only means the Authorize was queued; the gun is
  // authorized when an accepted reply arrives, and authorized stays false.
  const bool authorizeFirst = ocpp_client_snapshot().DEFAULT_CONFIG.AuthorizeRemoteTxRequests != 0;
  LOGD("AuthorizeRemoteTxRequests:%d", authorizeFirst ? 1 : 0);
  if (authorizeFirst) {
    OcppFramePtr authorize = generateOCPPAuthorizeMessage(static_cast<uint8_t>(c.gun), idTag);
    if (!authorize || add_ocpp_resend_node_by_gun(c.gun, authorize) != GUN_RESEND_ADDED) {
      LOGW("Gun %d: the Authorize of the remote start could not be queued", c.gun);
      return "Rejected";
    }
    return "Accepted";
  }
  LOGD("Online authorization not required");
  const uint32_t cp = c.board.cp_level();
  // Authorizing at once needs the EV ready now: with AuthenticationFirst the pilot may read 12 or
  // 9; otherwise a cable coding above 10 and pilot 9 are needed. Example: cable 320 with pilot 9
  // passes either way; cable 10 fails without AuthenticationFirst whatever the pilot reads.
  const bool ready = c.settings.AuthenticationFirst ? (cp == 12 || cp == 9) : (c.board.cable() > 10 && cp == 9);
  if (!ready) return "Rejected";
  record_authorization(c, idTag, 0);
  authorized = true;
  return "Accepted";
}

// The remote start's chargingProfile, checked as SetChargingProfile checks
// one; none when the request carries none. False (logged) when it is
// refused.
bool read_remote_start_profile(const GunContext& c, const ocpp_frame& call,
                               std::optional<ChargingProfileRecord>& profile) {
  // Cleared first so a request without a profile, or one refused, leaves none.
  profile.reset();
  const cJSON* item = member(call, "chargingProfile");
  if (item == nullptr) return true;
  const ocpp_gun_channel* channel = gun_channel(c.gun);
  // The profile is checked against the connector id of the gun's channel, or the gun number when
  // the gun has no channel.
  const auto connectorId = static_cast<int32_t>(channel != nullptr ? channel->connectorId : c.gun);
  std::variant<SetProfileRequest, ProfileRefusal> read =
      read_charging_profile(item, connectorId, profile_request_limits(), ProfileSource::RemoteStart);
  if (const ProfileRefusal* refusal = std::get_if<ProfileRefusal>(&read)) {
    LOGW("%s", refusal->reason.c_str());
    LOGW("Gun %d: RemoteStartTransaction refused for its chargingProfile", c.gun);
    return false;
  }
  profile = std::move(std::get<SetProfileRequest>(read).record);
  return true;
}

bool is_remote_stop_status(S status) {
  return status == S::Preparing || status == S::Charging || status == S::SuspendedEVSE || status == S::SuspendedEV;
}

// Each action is matched exactly, case included; a call whose action no row names gets a
// not-implemented answer.
constexpr std::array<GunCommandRow, 6> kGunCommands{{
    {"RemoteStartTransaction", handleGunRemoteStart},
    {"RemoteStopTransaction", handleGunRemoteStop},
    {"UnlockConnector", handleGunUnlockConnector},
    {"ReserveNow", handleGunReserveNow},
    {"CancelReservation", handleGunCancelReservation},
    {"ChangeAvailability", handleGunChangeAvailability},
}};

// UnlockConnector answers waiting for the pulse, per gun (gun thread only).
struct PendingUnlock {
  std::string messageID;
  uint64_t connection;  // the connection its CALL came on
  int64_t deadline;     // wall seconds
};
struct UnlockAnswers {
  std::vector<PendingUnlock> pending;
  bool pollPosted = false;  // poll_unlock_answers waits in the gun's requests
};
// One list per gun, indexed by gun number less one; only the gun's thread touches it.
std::array<UnlockAnswers, kMaxGuns> g_unlockAnswers;

UnlockAnswers* unlock_answers_of(int gun) {
  // A gun number outside 1..kMaxGuns gives null, and the callers then do nothing.
  return gun >= 1 && gun <= static_cast<int>(kMaxGuns) ? &g_unlockAnswers[static_cast<size_t>(gun - 1)] : nullptr;
}

std::vector<PendingUnlock>* pending_of(int gun) {
  UnlockAnswers* answers = unlock_answers_of(gun);
  return answers ? &answers->pending : nullptr;
}

// The answer {"status":status} to the CALL of this id, on its connection.
void send_status_answer(int gun, const std::string& messageID, uint64_t connection, const char* status) {
  ocpp_frame request;
  request.messageCode = OCPP_CALL;
  request.messageID = messageID;
  request.connection = connection;
  OcppFramePtr answer = generateOCPPResponse(OCPP_CALLRESULT, request, status, nullptr);
  if (answer) send_ocpp_message_by_gun(gun, std::move(answer));
}

// Every cycle while an UnlockConnector waits: its answer once due.
void poll_unlock_answers(int gun) {
  UnlockAnswers* answers = unlock_answers_of(gun);
  if (answers == nullptr) return;
  // Cleared before the gun's answers are taken, so the request can be posted again below; if
  // posting fails, the next handled call posts it.
  answers->pollPosted = false;
  with_gun_context(gun, "unlock answer", [gun](GunContext& c, bool) {
    for (const UnlockAnswer& answer : take_unlock_answers(c)) {
      send_status_answer(gun, answer.messageID, answer.connection, answer.status);
    }
  });
  // Stops polling once every waiting answer has been sent.
  if (answers->pending.empty()) return;
  answers->pollPosted = post_gun_request(gun, "unlock answer", poll_unlock_answers) == 0;
}

}  // namespace

std::span<const GunCommandRow> gun_command_table() { return kGunCommands; }

const char* handleGunRemoteStart(GunContext& c, bool, const ocpp_frame& call) {
  LOGI("Gun %d handling RemoteStartTransaction", c.gun);
  if (!call.jsonPacket) {
    LOGE("RemoteStartTransaction: frame or jsonPacket is NULL");
    return nullptr;
  }
  std::optional<ChargingProfileRecord> profile;
  if (!read_remote_start_profile(c, call, profile)) return "Rejected";
  const char* idTag = text_of(member(call, "idTag"));
  bool authorized = false;
  const char* answer = remote_start(c, idTag, authorized);
  // Only an accepted start holds the profile and idTag for the coming transaction, marked with
  // whether the gun is already authorized or still waits for the Authorize reply.
  if (std::strcmp(answer, "Accepted") == 0) {
    hold_remote_start_tx_profile(c.gun, std::move(profile), held_id_tag(c, idTag), authorized);
  }
  // The display is pointed at this gun whatever the answer.
  GunEventSetBits(c.index(), GunEventDisplay, DISPLAY_FOCUS_GUN);
  return answer;
}

const char* handleGunRemoteStop(GunContext& c, bool, const ocpp_frame& call) {
  LOGI("Gun %d handling RemoteStopTransaction", c.gun);
  if (!call.jsonPacket) {
    LOGE("RemoteStopTransaction: invalid frame or jsonPacket");
    return nullptr;
  }
  const std::optional<int32_t> id = integer_of(member(call, "transactionId"));
  if (!id) {
    LOGW("transactionId field is invalid or missing");
    return "Rejected";
  }
  // A transactionId of 0 means the gun has none, so a request carrying 0 never matches.
  if (c.cs.transactionId == 0 || *id != c.cs.transactionId) {
    LOGW("transactionId mismatch (expected %d, got %d)", static_cast<int>(c.cs.transactionId), *id);
    return "Rejected";
  }
  if (!is_remote_stop_status(status_of(c))) {
    LOGW("Current state %d does not allow remote stop", static_cast<int>(c.cs.status));
    return "Rejected";
  }
  LOGI("Remote stop succeeded for transactionId=%d, stopped from state %d", *id, static_cast<int>(c.cs.status));
  // The stop itself is left to the session flow through SESSION_STOP_REQUEST; Accepted is answered
  // before the session ends.
  c.cs.stopReason = static_cast<uint32_t>(StopReason::Remote);
  GunEventSetBits(c.index(), GunEventSession, SESSION_STOP_REQUEST);
  return "Accepted";
}

const char* handleGunUnlockConnector(GunContext& c, bool, const ocpp_frame& call) {
  LOGI("Gun %d handling UnlockConnector request", c.gun);
  const S status = status_of(c);
  // A running session is asked to stop first, with UnlockCommand as its reason; the unlock is
  // requested in every status.
  const bool session = status == S::Charging || status == S::SuspendedEVSE || status == S::SuspendedEV ||
                       (status == S::Preparing && holds_session(c));
  if (session) {
    c.cs.stopReason = static_cast<uint32_t>(StopReason::UnlockCommand);
    GunEventSetBits(c.index(), GunEventSession, SESSION_STOP_REQUEST);
  }
  GunEventSetBits(c.index(), GunEventSession, SESSION_UNLOCK_REQUEST);
  c.gp.unlockPending = 1;
  // The answer waits until the pulse is done or c.now passes this deadline; returning null defers
  // it to the poll that handle_gun_call posts.
  pending_of(c.gun)->push_back({call.messageID, call.connection, c.now + kUnlockAnswerSeconds});
  return nullptr;
}

const char* handleGunReserveNow(GunContext& c, bool, const ocpp_frame& call) {
  LOGI("Gun %d processing ReserveNow", c.gun);
  if (!call.jsonPacket) {
    LOGE("ReserveNow: frame or jsonPacket is NULL");
    return nullptr;
  }
  const cJSON* idItem = member(call, "reservationId");
  const cJSON* tagItem = member(call, "idTag");
  const cJSON* expiryItem = member(call, "expiryDate");
  const std::optional<int32_t> reservationId = integer_of(idItem);
  if (!reservationId || tagItem == nullptr || expiryItem == nullptr) {
    LOGW("ReserveNow parameters are incomplete");
    return "Rejected";
  }
  const char* idTag = text_of(tagItem);
  const char* expiry = text_of(expiryItem);
  if (idTag == nullptr || expiry == nullptr || idTag[0] == '\0' || expiry[0] == '\0') {
    LOGW("ReserveNow idTag or expiryDate string is empty");
    return "Rejected";
  }
  // reservationId 0 marks a gun without a reservation, so it cannot be stored.
  if (*reservationId == 0) {
    LOGW("ReserveNow reservationId 0 names no reservation, rejecting");
    return "Rejected";
  }
  // A live reservation answers Occupied even for the same id; an expired one is cleared before the
  // idle check, so a non-idle gun loses it while the request is still Rejected.
  if (c.cs.reservationId != 0) {
    if (!is_reservation_expired(c.cs)) {
      LOGW("Gun %d already has an active reservation reservationId=%d", c.gun, c.cs.reservationId);
      return "Occupied";
    }
    LOGI("Cleared expired reservation reservationId=%d on gun %d", c.cs.reservationId, c.gun);
    clear_reservation(c.cs);
  }
  if (status_of(c) != S::Available) {
    LOGW("Gun %d is not idle", c.gun);
    return "Rejected";
  }
  // An expiry that would not fit its field with the terminator is refused rather than cut, and one
  // already past is refused too.
  if (std::strlen(expiry) >= sizeof c.cs.reservationExpiry || is_time_expired(expiry)) {
    LOGW("ReserveNow expiryDate %s has passed or cannot be read, rejecting", expiry);
    return "Rejected";
  }
  c.cs.reservationId = *reservationId;
  copy_text(c.cs.reservationIdTag, idTag);
  copy_text(c.cs.reservationExpiry, expiry);
  LOGD("[ReserveNowDebug] expiry_in=%s len_in=%d expiry_saved=%s len_saved=%d", expiry,
       static_cast<int>(std::strlen(expiry)), c.cs.reservationExpiry,
       static_cast<int>(std::strlen(c.cs.reservationExpiry)));
  // Stored reservation fields and the Reserved status take effect together, only after every check
  // has passed.
  c.cs.status = static_cast<uint32_t>(S::Reserved);
  LOGI("ReserveNow succeeded (gun %d, reservationId=%d, idTag=%s, expiry=%s)", c.gun, *reservationId,
       masked_value(idTag), expiry);
  return "Accepted";
}

const char* handleGunCancelReservation(GunContext& c, bool, const ocpp_frame& call) {
  LOGI("Gun %d handling CancelReservation", c.gun);
  if (!call.jsonPacket) {
    LOGE("CancelReservation: invalid frame or JSON packet");
    return nullptr;
  }
  const std::optional<int32_t> id = integer_of(member(call, "reservationId"));
  if (!id) {
    LOGE("Missing or invalid reservationId field");
    return "Rejected";
  }
  // Only the gun's current reservation id cancels; the status returns to Available only from
  // Reserved, so a gun in any other status keeps it.
  if (c.cs.reservationId == 0 || *id != c.cs.reservationId) {
    LOGW("No matching reservation reservationId=%d on current gun", *id);
    return "Rejected";
  }
  LOGI("Cancelled reservation reservationId=%d on gun %d", *id, c.gun);
  clear_reservation(c.cs);
  if (status_of(c) == S::Reserved) c.cs.status = static_cast<uint32_t>(S::Available);
  return "Accepted";
}

const char* handleGunChangeAvailability(GunContext& c, bool chargerOperative, const ocpp_frame& call) {
  LOGI("Gun %d handling ChangeAvailability", c.gun);
  // The type must be an exact member of the call; any value other than Operative or Inoperative is
  // Rejected.
  const char* type = text_of(exact_member(call, "type"));
  if (type == nullptr) return "Rejected";
  if (std::strcmp(type, "Operative") == 0) {
    c.cs.availability = 1;
    return "Accepted";
  }
  if (std::strcmp(type, "Inoperative") != 0) return "Rejected";
  LOGD("Inoperative");
  c.cs.availability = 0;
  // Availability is cleared in every case; while a session still holds the gun the answer is
  // Scheduled and the change of status waits for its end.
  if (session_holds_gun(gather_status_inputs(c, chargerOperative))) {
    LOGI("Gun %d becomes Unavailable when its session ends", c.gun);
    return "Scheduled";
  }
  return "Accepted";
}

void handle_gun_command(int gun, const ocpp_frame* frame) {
  // A null frame, a missing action or an empty one is dropped without any answer.
  if (frame == nullptr || !frame->action || frame->action->empty()) {
    LOGW("Gun %d received invalid frame or empty action", gun);
    return;
  }
  if (!is_valid_gun(gun)) {
    LOGE("Received invalid gun id: %d", gun);
    return;
  }
  handle_gun_call(gun, *frame);
}

void handle_gun_call(int gun, const ocpp_frame& call) {
  // A missing action becomes the empty string, which no row names, so it gets the not-implemented
  // answer.
  const std::string action = call.action ? *call.action : "";
  const GunCommandRow* row = nullptr;
  for (const GunCommandRow& r : kGunCommands) {
    if (action == r.action) row = &r;
  }
  if (row == nullptr) {
    answer_gun_call_not_implemented(gun, call);
    return;
  }
  const char* status = nullptr;
  with_gun_context(gun, row->action, [&](GunContext& c, bool chargerOperative) {
    status = row->handler(c, chargerOperative, call);
  });
  if (status != nullptr) send_status_answer(gun, call.messageID, call.connection, status);
  // Runs after every handled call; this is where the first poll for a new UnlockConnector answer
  // is posted.
  UnlockAnswers* answers = unlock_answers_of(gun);
  if (answers != nullptr && !answers->pending.empty() && !answers->pollPosted) {
    answers->pollPosted = post_gun_request(gun, "unlock answer", poll_unlock_answers) == 0;
  }
}

std::vector<UnlockAnswer> take_unlock_answers(GunContext& c) {
  std::vector<UnlockAnswer> due;
  std::vector<PendingUnlock>* pending = pending_of(c.gun);
  if (pending == nullptr || pending->empty()) return due;
  // The pulse runs once no session holds the gun (a stopped session's in
  // Finishing). In Preparing without a session no pulse runs, and nothing
  // is locked.
  const S status = status_of(c);
  // The pulse counts as done when unlockPending is cleared and the gun has left the flow statuses,
  // or in Preparing with no session and no stop pending, where no pulse runs.
  const bool flowStatus = status == S::Preparing || status == S::Charging || status == S::SuspendedEVSE ||
                          status == S::SuspendedEV;
  const bool noPulse = status == S::Preparing && !holds_session(c) && !session_bit(c, SESSION_STOP_REQUEST);
  const bool pulseDone = (c.gp.unlockPending == 0 && !flowStatus) || noPulse;
  // Every due answer reflects the lock feedback read now: still closed gives UnlockFailed, even
  // when only the deadline made it due.
  const char* answer = c.board.lock_closed() ? "UnlockFailed" : "Unlocked";
  // erase returns the next entry, so the loop advances only past entries that keep waiting.
  for (auto it = pending->begin(); it != pending->end();) {
    if (!pulseDone && c.now < it->deadline) {
      ++it;
      continue;
    }
    LOGI("Gun %d UnlockConnector %s answered %s", c.gun, it->messageID.c_str(), answer);
    due.push_back({std::move(it->messageID), it->connection, answer});
    it = pending->erase(it);
  }
  return due;
}

size_t pending_unlock_answers(int gun) {
  const std::vector<PendingUnlock>* pending = pending_of(gun);
  return pending ? pending->size() : 0;
}

// Empties every gun's list and clears its poll flag.
void clear_unlock_answers() {
  g_unlockAnswers = {};
}

namespace {

// Checks the late reply in order: an empty tag, an active admin UI session, a status other than
// Accepted, then the same refusals as the remote start, since the gun may have changed while the
// Authorize was pending; 0 means authorized with source 1.
int authorize_remote_start(GunContext& c, const std::string& idTag, const std::string& status) {
  if (idTag.empty()) {
    LOGW("RemoteStartTransaction request has invalid idTag");
    return -1;
  }
  if (c.seams.admin_session_active()) {
    LOGW("Ignoring gun authorization start in admin UI");
    return -1;
  }
  if (status != "Accepted") {
    LOGW("Gun %d authorize rejected, status=%s", c.gun, status.empty() ? "NULL" : status.c_str());
    return -1;
  }
  if (const char* refusal = remote_start_refusal(c, idTag.c_str())) {
    LOGW("Gun %d: the remote start's authorization came too late (%s)", c.gun, refusal);
    return -1;
  }
  record_authorization(c, idTag.c_str(), 1);
  LOGI("Gun %d authorized for the remote start", c.gun);
  return 0;
}

}  // namespace

int apply_authorize_reply(GunContext& c, const std::string& idTag, const std::string& status) {
  const int result = authorize_remote_start(c, idTag, status);
  // The held remote-start profile learns the outcome under the same cut idTag it was held with, so
  // the two match.
  remote_start_tx_profile_authorized(c.gun, held_id_tag(c, idTag), result == 0);
  return result;
}

void sendAuthorizeReplyByGun(int gun, const std::string& idTag, const std::string& status) {
  // The reply is applied inside the gun's context; its result is not passed on.
  with_gun_context(gun, "sendAuthorizeReplyByGun",
                   [&](GunContext& c, bool) { apply_authorize_reply(c, idTag, status); });
}
