// Card and idTag authorization: every idTag that starts or stops a charge
// without a remote command passes here, the UID of a presented card (the
// card task) and the predefined card of a power-loss resume (the gun
// thread). The station's AuthenticationType decides:
//   0 OCPP: online the local list and the cache first with
//     LocalPreAuthorize, else an Authorize CALL on the station's resend
//     list and a wait of at most 5 s for its answer; offline the rules of
//     LocalAuthorizeOffline and AllowOfflineTxForUnknownId;
//   1, 2, 3 (OCPP free mode, free mode, any card): accepted as presented;
//   4 the cards bound at the station;
//   other values refuse.
// An accepted idTag then stops the gun's session when it is the session's
// own, or authorizes the gun for the next session; the gun thread does
// that part, as it owns the gun's record.
//
// The answer to an Authorize is kept under the idTag it was sent for, and
// a waiter takes only an answer for its own idTag that arrived after its
// request: one card's answer never admits another, and no waiter erases
// another's answer.
//
// Offline, AllowOfflineTxForUnknownId admits only idTags that are unknown:
// an idTag that an enabled local list or cache holds with any other status
// than a valid Accepted is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "charging/gun_context.h"

// What an authorization store says of an idTag.
enum class StoredIdTag {
  Authorized,   // Accepted, not expired
  NotFound,
  Expired,      // Accepted once, its expiry passed, or stored as Expired
  NotAccepted,  // stored Blocked, Invalid, ConcurrentTx
};

// What the authorization calls in a module above it (the display). The
// app wires it at start-up, before the card task and the gun threads run.
struct AuthorizationSeams {
  // Shows a text on the display's notice page.
  std::function<void(const char* text)> show_notice;
};
void wire_authorization(AuthorizationSeams seams);

// What the station's stores say of an idTag: the OCPP local list, the
// authorization cache (its entry's idTagInfo), the cards bound at the
// station. Read from their files: not on a gun thread.
StoredIdTag stored_in_local_list(const std::string& idTag);
StoredIdTag stored_in_cache(const std::string& idTag);
StoredIdTag stored_in_bound_cards(const std::string& idTag);

// The AuthenticationType values.
inline constexpr uint8_t kAuthOcpp = 0;
inline constexpr uint8_t kAuthOcppFreeMode = 1;
inline constexpr uint8_t kAuthFreeMode = 2;
inline constexpr uint8_t kAuthAnyCard = 3;
inline constexpr uint8_t kAuthBoundCards = 4;

// The wait for an Authorize answer.
inline constexpr std::chrono::seconds kAuthorizeWait{5};
// The longest wait of the card task for its gun thread to take the card.
inline constexpr std::chrono::seconds kGunTakesCardWait{3};

// AuthorizationStatus index: "Accepted" 1, "Blocked" 2, "Expired" 3,
// "Invalid" 4, "ConcurrentTx" 5; none, empty or any other text -1.
int parseAuthorizationStatus(const char* status);

// --- the Authorize answers ------------------------------------------------

// The answer to the Authorize sent for idTag (the session thread, from the
// answer handler). Texts that are nullptr are kept as "" (at most 63
// characters each).
void store_authorize_result(const char* idTag, const char* status, const char* parentIdTag,
                            const char* expiryDate);
// A mark taken before an Authorize is sent: answers stored before it do
// not count for the wait that follows.
uint64_t clear_authorize_result();
// The AuthorizationStatus index of the newest answer for idTag stored after
// `since`; 0 when there is none (or for an empty idTag).
int query_authorize_result(const std::string& idTag, uint64_t since = 0);
// Waits for an answer for idTag stored after `since`: 0 when it says
// Accepted ("[AuthWait] Authorization succeeded"), -1 for any other status,
// for an empty idTag ("[AuthWait] Invalid uuid") and after `timeout`
// without an answer ("[AuthWait] Timed out after %d seconds without
// authorization response"). Blocks the caller.
int wait_Authorize(std::chrono::milliseconds timeout, const std::string& idTag, uint64_t since);
// Tests: every stored answer dropped.
void reset_authorize_results();

// Sends an Authorize for idTag on the station's resend list (sent once,
// retry interval 5 s) and waits for its answer: 0 Accepted, -1 otherwise.
// Blocks the caller (the card task); tests shorten the wait.
int authorize_online(const std::string& idTag, std::chrono::milliseconds wait = kAuthorizeWait);

// --- an Authorize in flight on a gun ----------------------------------------
// The gun thread never waits for the central system: it sends the
// Authorize, keeps it in its control block (GunProcess::authorizeInFlight)
// and looks for the answer once per cycle, with the same wait and the same
// log lines as wait_Authorize.
//
// Free mode and a power-loss resume ask for their idTag this way. A refusal
// is final for the plug-in (the caller holds free mode, FreeModeHold); an
// Authorize that got no answer, or could not be queued, is Unanswered and
// the gun sends its next one no sooner than kAuthorizeRetry later (counted
// in cycles of Preparing, GunProcess::authorizeRetryTicks).

enum class GunAuthorize : uint8_t { Pending, Accepted, Refused, Unanswered };

// The least time between two Authorize CALLs of a gun that got no answer.
inline constexpr std::chrono::seconds kAuthorizeRetry{60};

// Gun thread: true when the gun may send an Authorize of its own this
// cycle: the session runs and no retry wait is left. `waitBegins` is set in
// the first cycle of a wait for the central system (the caller's one log
// line for that wait).
bool gun_authorize_due(GunProcess& gp, bool& waitBegins);
// Gun thread: sends an Authorize for idTag and keeps it in flight. Pending;
// Refused (nothing in flight) for an empty idTag; Unanswered when it cannot
// be queued.
GunAuthorize send_gun_authorize(GunProcess& gp, AuthorizeFor purpose, const std::string& idTag);
// Gun thread, once a cycle while one is in flight: Pending until its answer
// arrived, then Accepted or Refused; Unanswered after kAuthorizeWait
// (counted in gun cycles) without one, for the stored lists' reading and
// for the answer each. The in-flight record is dropped once decided;
// Refused when none is in flight.
GunAuthorize poll_gun_authorize(GunProcess& gp);

// --- the decision -----------------------------------------------------------

// The authorization settings, read from the configuration for each idTag.
struct AuthorizationSettings {
  uint8_t AuthenticationType = kAuthOcpp;
  bool LocalPreAuthorize = false;
  bool LocalAuthListEnabled = false;
  bool AuthorizationCacheEnabled = true;
  bool LocalAuthorizeOffline = true;
  bool AllowOfflineTxForUnknownId = false;
  bool OcppFreeModeEnabled = false;
  uint32_t NumberOfConnectors = 2;
};
AuthorizationSettings authorization_settings();

// The offline rules: 0 accepted, -1 refused. Free mode accepts; else the
// local list only (when LocalAuthListEnabled and LocalAuthorizeOffline),
// otherwise the cache only (when AuthorizationCacheEnabled).
int OfflineAuthorizeProcess(const std::string& idTag, const AuthorizationSettings& s);
// OCPP mode for a session state (ocpp_session_state): 0 accepted, -1
// refused; `online` tells whether the station counted as online.
int authorize_ocpp_mode(const std::string& idTag, const AuthorizationSettings& s, uint32_t sessionState,
                        bool& online, std::chrono::milliseconds wait = kAuthorizeWait);
// The same decision without the central system: 0 or -1, or none when only
// an Authorize can decide (online, no local hit).
std::optional<int> authorize_ocpp_mode_locally(const std::string& idTag, const AuthorizationSettings& s,
                                               uint32_t sessionState, bool& online);
// -1 while the offline orders are uploaded (session states 3 to 5), with
// the notice "Uploading offline orders, please wait" on the display; else 0.
int block_charge_during_offline_order_upload(uint32_t sessionState);
// Mode 4: 0 when the bound cards accept the idTag, else -1.
int authorize_local_whitelist(const std::string& idTag);
// The idTag by the mode alone: 0 accepted, -1 refused.
int authorize_by_mode(const std::string& idTag, const AuthorizationSettings& s, uint32_t sessionState,
                      std::chrono::milliseconds wait = kAuthorizeWait);
// The same without the central system: 0 or -1, or none when an Authorize
// must decide.
std::optional<int> authorize_by_mode_locally(const std::string& idTag, const AuthorizationSettings& s,
                                             uint32_t sessionState);

// --- on the gun thread ------------------------------------------------------

// Starts or stops with an authorized idTag: the session's own idTag (any
// letter case) stops its session (Local); another is refused; else the
// gun is authorized for the next session when it is Operative, neither
// Unavailable nor Faulted, and its pilot allows (AuthenticationFirst: CP
// 12 or 9, CP 6 for a resume; without it a cable and CP 9, or a resume at
// CP 6). 0 done, -1 refused. A reservation whose expiry passed is cleared
// first; one held for another idTag refuses.
int Start_and_stop_charging_processing(GunContext& c, bool chargerOperative, const std::string& idTag,
                                       bool resume);

// True when the idTag is the one of a running session of the record.
bool is_session_id_tag(const ConnectorState& cs, uint32_t sessionBits, uint32_t cp, const std::string& idTag);

// --- entries ----------------------------------------------------------------

// The dispatcher: a gun number in 1..NumberOfConnectors and an idTag, the
// mode's decision, then the gun's start or stop. 0 or -1. Blocks (card task).
int Card_swiping_service(int gun, const char* idTag);
// The card task's entry: blocks up to about 5 s (Authorize), then waits
// for the gun thread to take the card.
int Card_swiping_service_card(int gun, const char* idTag);
// An idTag that is authorized already (the display's charge password):
// the gun's start or stop as for an accepted card.
int record_authorized_id_tag(int gun, const char* idTag);
// A power-loss resume, on the gun's own thread: the gun number and idTag
// checked, then the mode's decision, whose reads of the stored lists (and
// the Authorize when they decide nothing) run on the OCPP writer: Pending
// meanwhile (AuthorizeFor::Resume, answered through poll_gun_authorize), and
// when the writer's queue is full (the next cycle asks again); Unanswered
// when the Authorize could not be queued.
GunAuthorize authorize_resume_card(GunProcess& gp, int gun, const std::string& idTag);
