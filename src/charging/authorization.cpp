/*
 * Decides whether a card's idTag may start or stop charging on a gun: by authentication mode, then
 * the local list, the authorization cache, the bound cards, or an OCPP Authorize queued on the
 * resend list. Authorize answers are stored per idTag with a growing sequence number; a requester
 * takes the current sequence as a mark before sending and accepts only a later answer, either
 * blocking (wait_Authorize) or polling once per gun cycle (poll_gun_authorize). A card from the
 * card task is handed to the gun thread through post_gun_request and a shared CardHandoff, and the
 * gun thread makes the start-or-stop decision on its own state. A power-loss resume has the stored
 * lists read on the OCPP writer, and the gun polls that outcome through a LocalAuthorizeCheck.
 */
#include "charging/authorization.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "charging/charge_point.h"
#include "charging/charging_flow.h"
#include "charging/gun_control.h"
#include "charging/gun_events_poll.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/status_decision.h"
#include "core/gun_events.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "core/task.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_work.h"
#include "storage/auth_cache_store.h"
#include "storage/auth_entry.h"
#include "storage/bound_card_store.h"
#include "storage/configuration.h"
#include "storage/local_list_store.h"

namespace {

using S = ChargePointStatus;

// The Authorize wait and the wait before the next one, in gun cycles (the
// gun thread keeps its cadence).
constexpr uint32_t kAuthorizeWaitTicks = static_cast<uint32_t>(kAuthorizeWait / kGunCyclePeriod);
// The integer conversion drops any partial gun cycle, so the wait is a whole number of polls.
constexpr uint32_t kAuthorizeRetryTicks = static_cast<uint32_t>(kAuthorizeRetry / kGunCyclePeriod);

// Hooks set by wire_authorization; block_charge_during_offline_order_upload reads them to show its
// notice.
SeamSlot<AuthorizationSeams> g_seams("authorization");

// --- the Authorize answers, by idTag ----------------------------------------

constexpr size_t kAnswerTextLimit = 63;
// At most this many idTags keep an answer; storing one more evicts the answer with the lowest
// sequence.
constexpr size_t kKeptAnswers = 16;

// sequence is the store's counter value when this answer was stored; a requester compares it with
// the mark it took before sending.
struct AuthorizeAnswer {
  std::string status;
  std::string parentIdTag;
  std::string expiryDate;
  uint64_t sequence = 0;
};

// One store shared by the thread that stores answers and every thread that waits or polls, all
// under mutex. sequence only grows: it is never reset, not even by reset_authorize_results.
struct AuthorizeAnswers {
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::map<std::string, AuthorizeAnswer> byIdTag;
  uint64_t sequence = 0;
};

AuthorizeAnswers& answers() {
  static AuthorizeAnswers* store = new AuthorizeAnswers;  // never destroyed: waiters may outlive main
  return *store;
}

// A null text becomes empty; strnlen stops at 63 bytes, so a longer or unterminated text is cut
// there.
std::string kept_text(const char* text) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, kAnswerTextLimit));
}

// The answer for idTag stored after `since`, or nullptr. Under the mutex.
const AuthorizeAnswer* answer_after(const AuthorizeAnswers& a, const std::string& idTag, uint64_t since) {
  auto it = a.byIdTag.find(idTag);
  // Example: with a mark of 7, an answer with sequence 7 or lower came before the request and is
  // ignored; 8 is accepted.
  if (it == a.byIdTag.end() || it->second.sequence <= since) return nullptr;
  return &it->second;
}

// --- helpers ---------------------------------------------------------------

bool same_id_tag(const char* a, const std::string& b) {
  // Case-insensitive byte comparison: "abc1" matches "ABC1", while "abc" fails on length before
  // any byte is compared. The unsigned char cast keeps tolower defined for bytes above 127.
  const size_t length = strlen(a);
  if (length != b.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only Expired and NotAccepted refuse; Authorized and NotFound do not.
bool refuses(StoredIdTag stored) { return stored == StoredIdTag::Expired || stored == StoredIdTag::NotAccepted; }

// NotFound, and any value outside the listed cases, leaves the switch and maps to NotFound.
StoredIdTag stored_id_tag(AuthDecision decision) {
  switch (decision) {
    case AuthDecision::Authorized:
      return StoredIdTag::Authorized;
    case AuthDecision::Expired:
      return StoredIdTag::Expired;
    case AuthDecision::NotAccepted:
      return StoredIdTag::NotAccepted;
    case AuthDecision::NotFound:
      break;
  }
  return StoredIdTag::NotFound;
}

// An enabled store holds the idTag with a status that does not let it
// charge: it is not unknown.
bool stored_as_refused(const std::string& idTag, const AuthorizationSettings& s) {
  // Used for AllowOfflineTxForUnknownId: a tag an enabled list or cache knows as refused is not
  // treated as unknown.
  if (s.LocalAuthListEnabled && refuses(stored_in_local_list(idTag))) return true;
  return s.AuthorizationCacheEnabled && refuses(stored_in_cache(idTag));
}

bool session_status(S status) {
  // The statuses that count as a running session; Preparing is handled separately by
  // has_card_session and Card_swiping_service.
  return status == S::Charging || status == S::SuspendedEVSE || status == S::SuspendedEV;
}

// snprintf cuts an overlong idTag to the buffer size and always terminates it; the 64-bit time is
// cut to 32 bits.
void record_authorization(ConnectorState& cs, const std::string& idTag, int64_t now) {
  std::snprintf(cs.idTag, sizeof cs.idTag, "%s", idTag.c_str());
  cs.authTime = static_cast<uint32_t>(now);
  cs.authorized = 1;
  cs.authSource = 1;
}

// What the card task hands its gun thread, and the answer back. The gun
// thread holds the mutex while it decides, so a card task that gave up
// waiting never sees half a decision and a late request does nothing.
struct CardHandoff {
  // finished is set by the gun thread and abandoned by the card task, each under mutex, so at most
  // one of the two outcomes takes effect.
  std::mutex mutex;
  std::condition_variable_any done;
  bool finished = false;
  bool abandoned = false;
  int result = -1;
};

// The gun's part of a card: start or stop (or, for the session's own
// card, stop only). -1 when the gun did not take it in time.
int hand_card_to_gun(int gun, const std::string& idTag, bool stopOnly) {
  // Shared so that a request the gun runs after the card task has returned still has a live
  // handoff to check.
  auto handoff = std::make_shared<CardHandoff>();
  const int posted = post_gun_request(gun, "card", [handoff, idTag, stopOnly](int g) {
    std::lock_guard lock(handoff->mutex);
    // A request run after the card task gave up does nothing, so a card already reported as
    // refused never starts or stops a charge.
    if (handoff->abandoned) return;
    // The card task hears the outcome on every way out, a throw included.
    struct Finish {
      CardHandoff& h;
      int result = -1;
      // The destructor publishes the result on every way out of the request, so an early return or
      // a throw reports -1 instead of leaving the card task waiting for the full timeout.
      ~Finish() {
        h.result = result;
        h.finished = true;
        h.done.notify_all();
      }
    } finish{*handoff};
    int& result = finish.result;
    with_gun_context(g, "card", [&](GunContext& c, bool chargerOperative) {
      // The card task chose stop-only from a published snapshot; the gun rechecks on its own
      // state, and a session that has ended meanwhile leaves result at -1 instead of starting a
      // new charge.
      if (stopOnly && !is_session_id_tag(c.cs, gun_event_poll(c.index(), GunEventSession, SESSION_STARTING),
                                          c.board.cp_level(), idTag)) {
        LOGW("[ChargeControl] channel %d: the session of card %s ended meanwhile", g, masked_value(idTag.c_str()));
        return;
      }
      result = Start_and_stop_charging_processing(c, chargerOperative, idTag, false);
    });
  });
  // A non-zero result means the request was not queued, so nothing will ever answer it.
  if (posted != 0) return -1;
  std::unique_lock lock(handoff->mutex);
  // A station that stops ends the wait: the card is refused.
  if (!handoff->done.wait_for(lock, xTaskStopToken(), kGunTakesCardWait, [&] { return handoff->finished; })) {
    // Set under the mutex the gun request also takes, so the request either finished before this
    // point or will see abandoned and return.
    handoff->abandoned = true;
    LOGW("[ChargeControl] channel %d did not take the card within %lld s: refused", gun,
         static_cast<long long>(kGunTakesCardWait.count()));
    return -1;
  }
  return handoff->result;
}

}  // namespace

namespace {

// Sends an Authorize for idTag on the station's resend list (sent once,
// retry interval 5 s): the mark answers must come after, or none (logged).
std::optional<uint64_t> send_authorize(const std::string& idTag) {
  // The mark is taken before the frame is queued, so an answer stored at any point after queuing
  // has a higher sequence. Answers are matched by idTag and sequence only.
  const uint64_t since = clear_authorize_result();
  OcppFramePtr frame = generateOCPPAuthorizeMessage(0, idTag.c_str());
  if (!frame) {
    LOGE("[AuthWait] Authorize not built");
    return std::nullopt;
  }
  if (add_ocpp_resend_msg(std::move(frame), kHostAuthorizeRetrySeconds, 1) != 0) {
    LOGW("[AuthWait] Authorize not queued: refused");
    return std::nullopt;
  }
  return since;
}

// 0 for an answer that says Accepted, else -1; logged.
int answer_verdict(const AuthorizeAnswer& answer) {
  // Only the Accepted index passes; any other index returned by the parse is a refusal.
  const int status = parseAuthorizationStatus(answer.status.c_str());
  if (status == static_cast<int>(AuthorizationStatus::Accepted)) {
    LOGI("[AuthWait] Authorization succeeded");
    return 0;
  }
  LOGW("[AuthWait] Authorization failed, status code: %d", status);
  return -1;
}

// The seconds cast truncates: a 1500 ms timeout is logged as 1 second.
void log_authorize_timeout(std::chrono::milliseconds timeout) {
  LOGW("[AuthWait] Timed out after %lld seconds without authorization response",
       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

}  // namespace

void wire_authorization(AuthorizationSeams seams) { g_seams.wire(std::move(seams)); }

StoredIdTag stored_in_local_list(const std::string& idTag) { return stored_id_tag(station_local_list().check(idTag)); }

StoredIdTag stored_in_cache(const std::string& idTag) {
  const std::optional<CachedAuth> cached = station_auth_cache().find(idTag);
  // A cache miss gives decide_authorization an empty optional; a hit gives it the stored entry,
  // and stored_id_tag maps its decision.
  return stored_id_tag(decide_authorization(cached ? std::optional<AuthEntry>(cached->entry) : std::nullopt));
}

StoredIdTag stored_in_bound_cards(const std::string& idTag) {
  return stored_id_tag(station_bound_cards().check(idTag));
}

int parseAuthorizationStatus(const char* status) { return getAuthorizationStatusIndex(status); }

// --- the Authorize answers ----------------------------------------------------

void store_authorize_result(const char* idTag, const char* status, const char* parentIdTag,
                            const char* expiryDate) {
  // An answer without an idTag could match no request; query_authorize_result and wait_Authorize
  // also reject an empty idTag.
  if (idTag == nullptr || idTag[0] == '\0') {
    LOGW("Authorize answer without the idTag it answers: not stored");
    return;
  }
  AuthorizeAnswers& a = answers();
  {
    std::lock_guard lock(a.mutex);
    // operator[] creates the entry or reuses it, so a repeated answer for the same idTag replaces
    // the earlier one with a new sequence.
    AuthorizeAnswer& answer = a.byIdTag[idTag];
    answer.status = kept_text(status);
    answer.parentIdTag = kept_text(parentIdTag);
    answer.expiryDate = kept_text(expiryDate);
    // Pre-increment: the first answer gets 1, so a mark of 0 taken from an empty store accepts it.
    answer.sequence = ++a.sequence;
    // The eviction scan is linear over at most 17 entries; the answer just stored holds the
    // highest sequence and is never the one removed. Overwriting an existing idTag does not grow
    // the map.
    if (a.byIdTag.size() > kKeptAnswers) {
      auto oldest = std::min_element(a.byIdTag.begin(), a.byIdTag.end(), [](const auto& x, const auto& y) {
        return x.second.sequence < y.second.sequence;
      });
      a.byIdTag.erase(oldest);
    }
  }
  // Notified after the lock is released; all waiters wake because each waits for its own idTag and
  // rechecks its predicate.
  a.arrived.notify_all();
}

// Removes nothing: it returns the current sequence as a mark, and only answers stored later pass
// answer_after.
uint64_t clear_authorize_result() {
  AuthorizeAnswers& a = answers();
  std::lock_guard lock(a.mutex);
  return a.sequence;
}

// 0 for an empty idTag or when no answer newer than since is stored; otherwise the parsed status
// index.
int query_authorize_result(const std::string& idTag, uint64_t since) {
  if (idTag.empty()) return 0;
  AuthorizeAnswers& a = answers();
  std::lock_guard lock(a.mutex);
  const AuthorizeAnswer* answer = answer_after(a, idTag, since);
  return answer ? parseAuthorizationStatus(answer->status.c_str()) : 0;
}

int wait_Authorize(std::chrono::milliseconds timeout, const std::string& idTag, uint64_t since) {
  if (idTag.empty()) {
    LOGW("[AuthWait] Invalid uuid");
    return -1;
  }
  AuthorizeAnswers& a = answers();
  std::unique_lock lock(a.mutex);
  // Waits for an answer newer than since, for timeout or until the station stops; the predicate is
  // rechecked on each wake-up, so answers for other idTags do not end the wait.
  if (!a.arrived.wait_for(lock, xTaskStopToken(), timeout,
                          [&] { return answer_after(a, idTag, since) != nullptr; })) {
    if (xTaskStopRequested()) {
      LOGI("[AuthWait] The station stops: no authorization");
      return -1;
    }
    log_authorize_timeout(timeout);
    return -1;
  }
  // The predicate held under the same lock, so answer_after is non-null here.
  return answer_verdict(*answer_after(a, idTag, since));
}

// Clears the answers but keeps the sequence, so a mark taken before the clear still rejects older
// answers; a waiter whose answer was cleared times out.
void reset_authorize_results() {
  AuthorizeAnswers& a = answers();
  std::lock_guard lock(a.mutex);
  a.byIdTag.clear();
}

// -1 at once when the Authorize could not be built or queued; otherwise the result of waiting up
// to wait for its answer.
int authorize_online(const std::string& idTag, std::chrono::milliseconds wait) {
  const std::optional<uint64_t> since = send_authorize(idTag);
  return since ? wait_Authorize(wait, idTag, *since) : -1;
}

// --- an Authorize in flight on a gun --------------------------------------------

// What the stored lists decided for a power-loss resume, read on the OCPP
// writer (station_work.h) so that the gun thread never waits on a file.
struct LocalAuthorizeCheck {
  // The writer stores since before outcome, and the gun reads outcome before since; with the
  // default sequentially consistent atomics, a gun that sees Sent also sees the mark.
  enum class Outcome : uint8_t { Reading, Accepted, Refused, Sent, NotSent };
  std::atomic<uint64_t> since{0};  // set before Sent
  std::atomic<Outcome> outcome{Outcome::Reading};
};

namespace {

// An Authorize of the gun's own that got no answer, or could not be sent:
// the next waits kAuthorizeRetry.
GunAuthorize unanswered(GunProcess& gp) {
  // Dropping the in-flight record also releases any LocalAuthorizeCheck; gun_authorize_due reports
  // no Authorize due while authorizeRetryTicks is non-zero.
  gp.authorizeInFlight.reset();
  gp.authorizeRetryTicks = kAuthorizeRetryTicks;
  return GunAuthorize::Unanswered;
}

GunAuthorize poll_local_check(GunProcess& gp) {
  AuthorizeInFlight& inFlight = *gp.authorizeInFlight;
  using Outcome = LocalAuthorizeCheck::Outcome;
  switch (inFlight.localCheck->outcome.load()) {
    case Outcome::Reading:
      // Each poll counts one gun cycle; after kAuthorizeWaitTicks polls still in Reading, the gun
      // gives up, and a later writer result lands in a check that no gun reads.
      if (++inFlight.ticks < kAuthorizeWaitTicks) return GunAuthorize::Pending;
      LOGW("[AuthWait] the stored lists were not read within %lld s",
           static_cast<long long>(kAuthorizeWait.count()));
      return unanswered(gp);
    case Outcome::Sent:
      // The Authorize is sent: its answer gets the whole wait, as one the
      // gun sends itself.
      inFlight.since = inFlight.localCheck->since.load();
      inFlight.ticks = 0;
      inFlight.localCheck.reset();
      return GunAuthorize::Pending;
    case Outcome::NotSent:
      return unanswered(gp);
    case Outcome::Accepted:
      gp.authorizeInFlight.reset();
      return GunAuthorize::Accepted;
    case Outcome::Refused:
      break;
  }
  // Refused ends here, as does any outcome value not listed in the switch.
  gp.authorizeInFlight.reset();
  return GunAuthorize::Refused;
}

}  // namespace

// Returns false while a retry is still counting down. While OCPP is not running, it returns false
// and waitBegins carries what authorizeWait.begin() returned; once running, it ends that wait and
// reports an Authorize as due.
bool gun_authorize_due(GunProcess& gp, bool& waitBegins) {
  waitBegins = false;
  if (gp.authorizeRetryTicks != 0) return false;
  // Every session state ordered below OCPP_RUNNING counts as not yet online.
  if (ocpp_session_state.load() < OCPP_RUNNING) {
    waitBegins = gp.authorizeWait.begin();
    return false;
  }
  gp.authorizeWait.end();
  return true;
}

// An empty idTag is refused with no retry delay, and a frame that is not queued returns Unanswered
// with the retry delay. Otherwise the request is recorded with its mark, zero ticks and no local
// check.
GunAuthorize send_gun_authorize(GunProcess& gp, AuthorizeFor purpose, const std::string& idTag) {
  if (idTag.empty()) return GunAuthorize::Refused;
  const std::optional<uint64_t> since = send_authorize(idTag);
  if (!since) return unanswered(gp);
  gp.authorizeInFlight = AuthorizeInFlight{purpose, idTag, *since, 0, nullptr};
  return GunAuthorize::Pending;
}

GunAuthorize poll_gun_authorize(GunProcess& gp) {
  // Polling with nothing in flight is a refusal.
  if (!gp.authorizeInFlight) return GunAuthorize::Refused;
  AuthorizeInFlight& inFlight = *gp.authorizeInFlight;
  if (inFlight.localCheck) return poll_local_check(gp);
  std::optional<int> verdict;
  {
    AuthorizeAnswers& a = answers();
    std::lock_guard lock(a.mutex);
    if (const AuthorizeAnswer* answer = answer_after(a, inFlight.idTag, inFlight.since)) {
      verdict = answer_verdict(*answer);
    }
  }
  if (!verdict) {
    // Example: if kAuthorizeWaitTicks were 3, polls 1 and 2 return Pending and poll 3 gives up as
    // Unanswered.
    if (++inFlight.ticks < kAuthorizeWaitTicks) return GunAuthorize::Pending;
    log_authorize_timeout(kAuthorizeWait);
    return unanswered(gp);
  }
  gp.authorizeInFlight.reset();
  return *verdict == 0 ? GunAuthorize::Accepted : GunAuthorize::Refused;
}

// --- the decision ---------------------------------------------------------------

AuthorizationSettings authorization_settings() {
  // One configuration snapshot, so every field of a decision comes from the same records.
  const ConfigRecords records = configuration_snapshot();
  const OCPP_CONFIG_STRUCT& k = records.Ocpp_Client.DEFAULT_CONFIG;
  AuthorizationSettings s;
  s.AuthenticationType = records.ParameterConf.AuthenticationType;
  s.LocalPreAuthorize = k.LocalPreAuthorize != 0;
  s.LocalAuthListEnabled = k.LocalAuthListEnabled != 0;
  s.AuthorizationCacheEnabled = k.AuthorizationCacheEnabled != 0;
  s.LocalAuthorizeOffline = k.LocalAuthorizeOffline != 0;
  s.AllowOfflineTxForUnknownId = k.AllowOfflineTxForUnknownId != 0;
  s.OcppFreeModeEnabled = k.OcppFreeModeEnabled != 0;
  s.NumberOfConnectors = k.NumberOfConnectors;
  return s;
}

int OfflineAuthorizeProcess(const std::string& idTag, const AuthorizationSettings& s) {
  // Free mode accepts before the idTag is checked, so even an empty tag passes.
  if (s.AuthenticationType == kAuthFreeMode || s.OcppFreeModeEnabled) {
    LOGI("[Card] freeMode handled successfully");
    return 0;
  }
  if (idTag.empty()) {
    LOGW("[Card] Invalid UUID, request rejected");
    return -1;
  }
  LOGI("[OfflineAuth] Starting local authorization flow, ID: %s", masked_value(idTag.c_str()));
  // The local list is used only when it is enabled for offline use; only otherwise is the cache
  // consulted. A tag missing from an enabled offline list is therefore refused even if the cache
  // holds it as Authorized.
  if (s.LocalAuthListEnabled && s.LocalAuthorizeOffline) {
    LOGI("[OfflineAuth] Checking local authorization list...");
    if (stored_in_local_list(idTag) == StoredIdTag::Authorized) {
      LOGI("[OfflineAuth] Local authorization list hit, charging allowed");
      return 0;
    }
  } else if (s.AuthorizationCacheEnabled) {
    LOGI("[OfflineAuth] Checking authorization cache...");
    if (stored_in_cache(idTag) == StoredIdTag::Authorized) {
      LOGI("[OfflineAuth] Authorization cache hit, charging allowed");
      return 0;
    }
  }
  LOGW("[OfflineAuth] All local authorization policies failed, charging denied");
  return -1;
}

int block_charge_during_offline_order_upload(uint32_t sessionState) {
  // The range is inclusive: any session state from OCPP_UPLOAD_STARTS through
  // OCPP_REPORTING_STATUS refuses new charging.
  if (sessionState < OCPP_UPLOAD_STARTS || sessionState > OCPP_REPORTING_STATUS) return 0;
  const std::shared_ptr<const AuthorizationSeams> seams = g_seams.get();
  if (seams->show_notice) seams->show_notice("Uploading offline orders, please wait");
  LOGW("[ChargeControl] offline order upload in progress, reject new charging request");
  return -1;
}

std::optional<int> authorize_ocpp_mode_locally(const std::string& idTag, const AuthorizationSettings& s,
                                               uint32_t sessionState, bool& online) {
  // online stays false whenever the upload check refuses, and the upload states never count as
  // online.
  online = false;
  if (block_charge_during_offline_order_upload(sessionState) != 0) return -1;
  online = sessionState == OCPP_RUNNING;
  if (online) {
    // With LocalPreAuthorize, a hit in the enabled local list, then the enabled cache, accepts
    // without an Authorize; otherwise nullopt tells the caller to ask the central system.
    if (s.LocalPreAuthorize) {
      if (s.LocalAuthListEnabled && stored_in_local_list(idTag) == StoredIdTag::Authorized) {
        LOGI("[PreAuth] Local authorization list hit, charging allowed");
        return 0;
      }
      if (s.AuthorizationCacheEnabled && stored_in_cache(idTag) == StoredIdTag::Authorized) {
        LOGI("[PreAuth] Authorization cache hit, charging allowed");
        return 0;
      }
    }
    return std::nullopt;
  }
  // Offline with LocalAuthorizeOffline off, the card is refused before AllowOfflineTxForUnknownId
  // is looked at.
  if (!s.LocalAuthorizeOffline) {
    LOGW("[OfflineAuth] Local authorization list is disabled, charging denied");
    return -1;
  }
  if (OfflineAuthorizeProcess(idTag, s) == 0) return 0;
  // Example: a tag the enabled cache holds as Expired fails OfflineAuthorizeProcess and is refused
  // here even with AllowOfflineTxForUnknownId set; a tag no enabled store knows is admitted.
  if (!s.AllowOfflineTxForUnknownId) return -1;
  if (stored_as_refused(idTag, s)) {
    LOGW("[OfflineAuth] idTag %s is stored as not accepted: not admitted as unknown", masked_value(idTag.c_str()));
    return -1;
  }
  LOGI("[OfflineAuth] Unknown idTag admitted offline (AllowOfflineTxForUnknownId)");
  return 0;
}

int authorize_ocpp_mode(const std::string& idTag, const AuthorizationSettings& s, uint32_t sessionState,
                        bool& online, std::chrono::milliseconds wait) {
  const std::optional<int> local = authorize_ocpp_mode_locally(idTag, s, sessionState, online);
  // nullopt means no local decision: an Authorize is sent and waited for up to wait.
  return local ? *local : authorize_online(idTag, wait);
}

int authorize_local_whitelist(const std::string& idTag) {
  // Only a tag the bound-card store decides as Authorized passes.
  if (stored_in_bound_cards(idTag) == StoredIdTag::Authorized) return 0;
  LOGW("[Card] card %s is not bound at the station: refused", masked_value(idTag.c_str()));
  return -1;
}

std::optional<int> authorize_by_mode_locally(const std::string& idTag, const AuthorizationSettings& s,
                                             uint32_t sessionState) {
  bool online = false;
  // OCPP mode may still need the central system (nullopt); the free and any-card modes accept any
  // tag; an unlisted type is refused.
  switch (s.AuthenticationType) {
    case kAuthOcpp:
      return authorize_ocpp_mode_locally(idTag, s, sessionState, online);
    case kAuthOcppFreeMode:
    case kAuthFreeMode:
    case kAuthAnyCard:
      return 0;
    case kAuthBoundCards:
      return authorize_local_whitelist(idTag);
    default:
      LOGW("[Card] unknown authentication type %u: card refused", static_cast<unsigned>(s.AuthenticationType));
      return -1;
  }
}

int authorize_by_mode(const std::string& idTag, const AuthorizationSettings& s, uint32_t sessionState,
                      std::chrono::milliseconds wait) {
  const std::optional<int> local = authorize_by_mode_locally(idTag, s, sessionState);
  return local ? *local : authorize_online(idTag, wait);
}

// --- on the gun thread ----------------------------------------------------------

namespace {

// The gun runs a session a card can stop: a charging status, or Preparing
// at CP 9 once the session flow has started.
bool has_card_session(const ConnectorState& cs, uint32_t sessionBits, uint32_t cp) {
  // Preparing counts as a session only at CP 9, with SESSION_STARTING set and sessionStarted
  // non-zero.
  const auto status = static_cast<S>(cs.status);
  return session_status(status) ||
         (status == S::Preparing && cp == kCp9 && (sessionBits & SESSION_STARTING) != 0 && cs.sessionStarted != 0);
}

}  // namespace

// True only when the gun runs a card-stoppable session and its recorded idTag matches, ignoring
// case.
bool is_session_id_tag(const ConnectorState& cs, uint32_t sessionBits, uint32_t cp, const std::string& idTag) {
  return has_card_session(cs, sessionBits, cp) && same_id_tag(cs.idTag, idTag);
}

int Start_and_stop_charging_processing(GunContext& c, bool chargerOperative, const std::string& idTag,
                                       bool resume) {
  ConnectorState& cs = c.cs;
  const uint8_t g = c.index();
  if (idTag.empty()) {
    LOGW("[ChargeControl] Invalid parameters: channel=%d, uuid=%s", c.gun, "NULL");
    return -1;
  }
  const char* masked = masked_value(idTag.c_str());
  // An expired reservation is cleared first, so it neither limits which card may start nor is
  // reported as reserved below.
  if (cs.reservationId != 0 && is_reservation_expired(cs)) {
    LOGI("[ChargeControl] reservation %d on channel %d expired: cleared", cs.reservationId, c.gun);
    clear_reservation(cs);
  }
  const uint32_t cp = c.board.cp_level();
  const auto status = static_cast<S>(cs.status);
  // The stop check comes before the availability and status checks, so a card can end its session
  // on a gun that has since become unavailable.
  if (has_card_session(cs, gun_event_poll(g, GunEventSession, SESSION_STARTING), cp)) {
    if (same_id_tag(cs.idTag, idTag)) {
      cs.stopReason = static_cast<uint32_t>(StopReason::Local);
      // Only the stop reason and the request bit are set; the session flow that reads
      // SESSION_STOP_REQUEST ends the charge.
      GunEventSetBits(g, GunEventSession, SESSION_STOP_REQUEST);
      LOGI("[ChargeControl] Card stopped charging on channel %d (uuid=%s)", c.gun, masked);
      return 0;
    }
    LOGW("[ChargeControl] ❌ 卡号不匹配，禁止停止（通道 %d 正在充电，当前卡=%s，目标卡=%s）", c.gun,
         masked_value(cs.idTag), masked);
    return -1;
  }
  const bool reserved = cs.reservationId != 0;
  // A reserved gun starts only for the reservation's idTag, matched ignoring case.
  if (reserved && !same_id_tag(cs.reservationIdTag, idTag)) {
    LOGW("[ChargeControl] Non-reserved card failed to start channel %d (expected=%s, current=%s)", c.gun,
         masked_value(cs.reservationIdTag), masked);
    return -1;
  }
  if (c.seams.admin_session_active()) {
    LOGW("[ChargeControl] Charging start is disabled in admin UI");
    return -1;
  }
  if (cs.availability != 1 || !chargerOperative) {
    LOGW("[ChargeControl] Current state does not support card start/stop (channel=%d, status=%d, uuid=%s)",
         c.gun, static_cast<int>(status), masked);
    return -1;
  }
  if (status == S::Unavailable || status == S::Faulted) {
    LOGW("Invalid gun status");
    return -1;
  }
  const bool resumeAtCp6 = resume && cp == kCp6;
  // With AuthenticationFirst, a card is taken at CP 12 or CP 9 (or at CP 6 on a resume). Otherwise
  // the gun also needs cable() above 10 at CP 9, or a resume at CP 6.
  if (c.settings.AuthenticationFirst) {
    // A pilot that allows no session (CP 6 without a resume, CP 0) takes
    // no card: the card is refused rather than acknowledged for nothing.
    if (cp != kCp12 && cp != kCp9 && !resumeAtCp6) {
      LOGW("[ChargeControl] channel %d: no card start at cp=%u (uuid=%s)", c.gun, cp, masked);
      return -1;
    }
  } else if (!((c.board.cable() > 10 && cp == kCp9) || resumeAtCp6)) {
    LOGW("[ResumeAfterPowerLoss] channel %d start condition not ready, cp=%d pp=%d pending=%d", c.gun,
         static_cast<int>(cp), static_cast<int>(c.board.cable()), static_cast<int>(c.gp.powerLossResume));
    return -1;
  }
  // A start only records the authorization on the connector and returns 0; the session flow acts
  // on it.
  record_authorization(cs, idTag, c.now);
  if (reserved) {
    LOGI("[ChargeControl] Reserved card started channel %d (reservationId=%d, uuid=%s)", c.gun, cs.reservationId,
         masked);
  } else {
    LOGI("[ChargeControl] Normal card started channel %d (uuid=%s)", c.gun, masked);
  }
  return 0;
}

// --- entries ----------------------------------------------------------------------

int Card_swiping_service(int gun, const char* idTag) {
  // Settings are read once per swipe; the gun number must lie within NumberOfConnectors and pass
  // is_valid_gun.
  const AuthorizationSettings s = authorization_settings();
  if (gun < 1 || static_cast<uint32_t>(gun) > s.NumberOfConnectors || !is_valid_gun(gun)) {
    LOGW("[Card] invalid channel %d: card refused", gun);
    return -1;
  }
  if (idTag == nullptr || idTag[0] == '\0') {
    LOGW("[Card] Invalid UUID, request rejected");
    return -1;
  }
  const std::string tag(idTag);
  // The card that started a session stops it without asking again:
  // neither an Authorize nor the offline rules may keep it from ending its
  // own charge.
  const ConnectorState published = gun_state_snapshot(gun);
  const auto status = static_cast<S>(published.status);
  // The published snapshot checks neither CP nor SESSION_STARTING; the gun's stop-only recheck
  // applies the full has_card_session test.
  if ((session_status(status) || (status == S::Preparing && published.sessionStarted)) &&
      same_id_tag(published.idTag, tag)) {
    return hand_card_to_gun(gun, tag, true);
  }
  // This may block the card task for the online Authorize wait before the gun is asked.
  if (authorize_by_mode(tag, s, ocpp_session_state.load()) != 0) return -1;
  return hand_card_to_gun(gun, tag, false);
}

// The same path as Card_swiping_service.
int Card_swiping_service_card(int gun, const char* idTag) { return Card_swiping_service(gun, idTag); }

// No authorization step: the tag goes straight to the gun's start-or-stop decision.
int record_authorized_id_tag(int gun, const char* idTag) {
  if (gun < 1 || !is_valid_gun(gun) || idTag == nullptr || idTag[0] == '\0') return -1;
  return hand_card_to_gun(gun, idTag, false);
}

// Runs on the gun thread, which must not block, so the check is posted as work and its outcome is
// polled on later cycles.
GunAuthorize authorize_resume_card(GunProcess& gp, int gun, const std::string& idTag) {
  const AuthorizationSettings s = authorization_settings();
  if (gun < 1 || static_cast<uint32_t>(gun) > s.NumberOfConnectors || !is_valid_gun(gun)) {
    LOGW("[Card] invalid channel %d: card refused", gun);
    return GunAuthorize::Refused;
  }
  if (idTag.empty()) {
    LOGW("[Card] Invalid UUID, request rejected");
    return GunAuthorize::Refused;
  }
  // The mode's decision reads the stored lists: on the OCPP writer, which
  // also sends the Authorize when they decide nothing.
  auto check = std::make_shared<LocalAuthorizeCheck>();
  // The idTag and settings are copied into the work, and check is shared with the gun's in-flight
  // record.
  const bool posted = station_work_post([check, idTag, s] {
    using Outcome = LocalAuthorizeCheck::Outcome;
    if (const std::optional<int> local = authorize_by_mode_locally(idTag, s, ocpp_session_state.load())) {
      check->outcome = *local == 0 ? Outcome::Accepted : Outcome::Refused;
    } else if (const std::optional<uint64_t> since = send_authorize(idTag)) {
      check->since = *since;
      check->outcome = Outcome::Sent;
    } else {
      check->outcome = Outcome::NotSent;
    }
  });
  // A full writer queue: the next cycle asks again.
  if (!posted) return GunAuthorize::Pending;
  // since 0 is a placeholder that the writer's mark replaces when the outcome is Sent.
  gp.authorizeInFlight = AuthorizeInFlight{AuthorizeFor::Resume, idTag, 0, 0, std::move(check)};
  // Decided at once when the writer does not run (tests, tools).
  return poll_gun_authorize(gp);
}
