/*
 * Exercises card and idTag authorization across the station. It covers the per-idTag Authorize
 * answers, the offline rules over the local list and the cache, the other authentication modes,
 * the online Authorize sent through the station's session, the gun's own start/stop decision, the
 * card task's hand-off to a gun thread, and the Authorize a gun cycle keeps in flight for free
 * mode or a power-loss resume. AuthorizationTest gives each test its own sandboxed stores and
 * records display notices; OnlineAuthorization and CardEntry build on it. StartAndStop and
 * GunAuthorizeInFlight drive GunControlFixture's cycle, where, by the tests' own notes, one cycle
 * is 100 ms: run(10) is one second and run(600) is a minute.
 */
#include "charging/authorization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "charging/gun_commands.h"
#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "gun_control_fixture.h"
#include "ocpp/call_results.h"
#include "ocpp/gun_channel.h"
#include "ocpp/json_ptr.h"
#include "ocpp/ocpp_test_support.h"
#include "ocpp/order_upload.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_work.h"
#include "ocpp/websocket_queue.h"
#include "host/sandbox.h"
#include "storage/auth_cache_store.h"
#include "storage/bound_card_store.h"
#include "storage/configuration.h"
#include "storage/local_list_store.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using charging_test::GunControlFixture;
using S = ChargePointStatus;

// What the display showed.
struct Stores {
  // Each text the authorization module asked the display to show, in the order asked;
  // NoCardStartsWhileOfflineOrdersAreUploaded compares the whole vector, so a repeated notice
  // counts each time.
  std::vector<std::string> notices;
};

// Wires the authorization module with a fresh seam set in which only show_notice is set here; it
// appends to `stores`. The lambda keeps a reference to `stores`, so the wired seam is only usable
// while that object lives, as stores_ does for the whole test.
void wire_stores(Stores& stores) {
  AuthorizationSeams l;
  l.show_notice = [&stores](const char* text) { stores.notices.push_back(text); };
  wire_authorization(l);
}

// An idTag's entry that the stores read as `stored`.
AuthEntry entry_for(const std::string& idTag, StoredIdTag stored) {
  // Authorized maps to an Accepted entry with no expiry. Expired maps to Accepted with an expiry
  // date in 2001, so it reads as accepted but out of date. Any other value, NotAccepted included,
  // maps to Blocked. The callers skip NotFound before reaching here, so it never produces an
  // entry.
  switch (stored) {
    case StoredIdTag::Authorized:
      return AuthEntry{idTag, "Accepted", std::nullopt, std::nullopt};
    case StoredIdTag::Expired:
      return AuthEntry{idTag, "Accepted", "2001-01-01T00:00:00.000Z", std::nullopt};
    default:
      return AuthEntry{idTag, "Blocked", std::nullopt, std::nullopt};
  }
}

// Base fixture for the store-backed tests. Every test gets a temporary directory as its sandbox
// root and an empty ocpp_data directory there. The kept-state members give back the gun events and
// configuration the test changed, so settings changed with change_configuration_unsaved do not
// leak into the next test.
class AuthorizationTest : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  // Declared before root_ and stores_, so it is built first and outlives both when the fixture is
  // destroyed.
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    // The station's stores, in a sandbox of the test's own.
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    // Clears any Authorize answer an earlier test stored, so no stale answer can satisfy a wait in
    // this one.
    reset_authorize_results();
    wire_modules();
    wire_stores(stores_);
  }
  void TearDown() override {
    // Rewiring here and then forcing the session to disconnected means the next test starts from
    // default seams and a station that is not running, even if this one left OCPP_RUNNING.
    wire_modules();
    ocpp_session_state = OCPP_DISCONNECTED;
    order_upload_start();  // what the charges left to the upload
  }

  // The station's local list holds only the idTag, as `stored` says
  // (NotFound: an empty list).
  void list_holds(const std::string& idTag, StoredIdTag stored) {
    // An empty vector replaces the list with nothing, which is how NotFound is expressed.
    // ASSERT_TRUE inside a void helper only returns from the helper on failure, so the calling
    // test goes on and reports the failure.
    std::vector<LocalListEntry> entries;
    if (stored != StoredIdTag::NotFound) entries.push_back({idTag, entry_for(idTag, stored)});
    // The pre-increment gives the first call version 1 and each later call the next number, so
    // every replacement in a test carries a new version.
    ASSERT_TRUE(station_local_list().replace(++listVersion_, entries));
  }
  // The station's authorization cache holds only the idTags, as said.
  static void cache_holds(const std::vector<std::pair<std::string, StoredIdTag>>& idTags) {
    // The cache is cleared first, so the call describes the whole cache. For example,
    // cache_holds({{"X", NotFound}}) leaves it empty.
    ASSERT_TRUE(station_auth_cache().clear());
    for (const auto& [idTag, stored] : idTags) {
      if (stored == StoredIdTag::NotFound) continue;
      const AuthEntry entry = entry_for(idTag, stored);
      // Stores the status and expiry that entry_for gives. An Expired idTag is therefore cached as
      // Accepted with its 2001 expiry, and NotAccepted is cached as Blocked.
      ASSERT_TRUE(station_auth_cache().put(idTag, entry.status, std::nullopt, entry.expiryDate));
    }
  }

  // The per-test directory the sandbox points at; each test's stores live and die with it.
  testing_support::TempDir root_;
  Stores stores_;
  // The last local-list version used in this test; list_holds raises it before each replace.
  int listVersion_ = 0;
};

// --- the Authorize answers: each idTag waits for its own -------------------

TEST_F(AuthorizationTest, AnAnswerAdmitsOnlyTheIdTagItWasSentFor) {
  // `since` marks the moment of the request; only answers stored after it can end the wait for it.
  const uint64_t since = clear_authorize_result();
  store_authorize_result("BBBB0002", "Accepted", nullptr, nullptr);
  const uint32_t log = log_ring_sequence();
  // BBBB0002's Accepted sits in the store for the whole 200 ms, yet the wait for AAAA0001 times
  // out and returns -1. The log counts whole seconds, so the 200 ms wait is reported as 0 seconds.
  EXPECT_EQ(wait_Authorize(200ms, "AAAA0001", since), -1) << "another card's Accepted";
  EXPECT_NE(ocpp_test::log_since(log).find("[AuthWait] Timed out after 0 seconds without authorization response"),
            std::string::npos);
  // query_authorize_result gives 0 for AAAA0001, which has no answer, and 1 for BBBB0002, whose
  // Accepted is stored after `since`.
  EXPECT_EQ(query_authorize_result("AAAA0001", since), 0);
  EXPECT_EQ(query_authorize_result("BBBB0002", since), 1);
}

TEST_F(AuthorizationTest, TwoWaitersAtOnceEachTakeTheirOwnAnswer) {
  // The card task and a gun thread in free mode wait at the same time.
  const uint64_t sinceA = clear_authorize_result();
  // Both waits run concurrently on their own threads with a 20 s limit. The answers are stored
  // right away, so neither is expected to time out.
  auto a = std::async(std::launch::async, [&] { return wait_Authorize(20s, "AAAA0001", sinceA); });
  const uint64_t sinceB = clear_authorize_result();  // B's request clears nothing of A's
  auto b = std::async(std::launch::async, [&] { return wait_Authorize(20s, "BBBB0002", sinceB); });
  // B's refusal is stored before A's Accepted. Each waiter still takes only its own idTag's
  // answer: A gets 0 and B gets -1.
  store_authorize_result("BBBB0002", "Blocked", nullptr, nullptr);
  store_authorize_result("AAAA0001", "Accepted", "P1", "2030-01-01T00:00:00Z");
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), -1);
}

TEST_F(AuthorizationTest, AnAnswerFromBeforeTheRequestDoesNotCount) {
  // This Accepted is stored before the request's `since` is taken, so the wait must ignore it and
  // time out with -1.
  store_authorize_result("AAAA0001", "Accepted", nullptr, nullptr);
  const uint64_t since = clear_authorize_result();
  EXPECT_EQ(wait_Authorize(100ms, "AAAA0001", since), -1);
  // A second request of the same idTag erases nothing the first waits for.
  const uint64_t first = clear_authorize_result();
  store_authorize_result("AAAA0001", "Accepted", nullptr, nullptr);
  (void)clear_authorize_result();
  EXPECT_EQ(wait_Authorize(100ms, "AAAA0001", first), 0);
}

TEST_F(AuthorizationTest, EveryStatusButAcceptedRefusesAtOnce) {
  // Only the exact text "Accepted" admits. A wrong letter case ("accepted") or an empty status
  // refuses, like every listed refusal.
  const std::pair<const char*, int> cases[] = {
      {"Accepted", 0}, {"Blocked", -1}, {"Expired", -1}, {"Invalid", -1}, {"ConcurrentTx", -1}, {"accepted", -1},
      {"", -1},
  };
  for (auto [status, expected] : cases) {
    const uint64_t since = clear_authorize_result();
    store_authorize_result("AAAA0001", status, nullptr, nullptr);
    const auto start = steady_clock::now();
    // The 60 s limit is never reached in a passing run. The 30 s check on the next line proves
    // that a refusal ends the wait as soon as it is stored, rather than after a timeout.
    EXPECT_EQ(wait_Authorize(60s, "AAAA0001", since), expected) << status;
    EXPECT_LT(steady_clock::now() - start, 30s) << status << ": answered, not timed out";
  }
  const uint32_t log = log_ring_sequence();
  // An empty idTag with `since` 0 is refused at once, and the log calls it an invalid uuid.
  EXPECT_EQ(wait_Authorize(1s, "", 0), -1);
  EXPECT_NE(ocpp_test::log_since(log).find("[AuthWait] Invalid uuid"), std::string::npos);
}

TEST_F(AuthorizationTest, StatusTextsMapToTheirIndexes) {
  // Status texts map to 1 to 5 in the listed order. Any other text, the empty string and a null
  // pointer give -1.
  const std::pair<const char*, int> cases[] = {{"Accepted", 1}, {"Blocked", 2},      {"Expired", 3},
                                               {"Invalid", 4},  {"ConcurrentTx", 5}, {"Unknown", -1},
                                               {"", -1},        {nullptr, -1}};
  // A null text is swapped for "null" before streaming, because a null char pointer cannot be
  // inserted into a stream.
  for (auto [text, index] : cases) EXPECT_EQ(parseAuthorizationStatus(text), index) << (text ? text : "null");
}

// --- the offline rules ------------------------------------------------------------

struct OfflineCase {
  // One row of the offline table: a label, the settings, what the local list and the cache hold
  // for the single idTag used, the expected result (0 admit, -1 refuse) and a log fragment that
  // must appear.
  const char* what;
  AuthorizationSettings settings;
  StoredIdTag list;
  StoredIdTag cache;
  int expected;
  const char* log;
};

// Settings for OCPP authentication with the three offline switches as given. Offline authorization
// itself stays on unless the fourth argument turns it off.
AuthorizationSettings offline(bool listEnabled, bool cacheEnabled, bool allowUnknown, bool authorizeOffline = true) {
  AuthorizationSettings s;
  s.AuthenticationType = kAuthOcpp;
  s.LocalAuthListEnabled = listEnabled;
  s.AuthorizationCacheEnabled = cacheEnabled;
  s.AllowOfflineTxForUnknownId = allowUnknown;
  s.LocalAuthorizeOffline = authorizeOffline;
  return s;
}

TEST_F(AuthorizationTest, OfflineRules) {
  using T = StoredIdTag;
  // Every local store and the unknown-idTag rule are off here, so only OcppFreeModeEnabled can
  // admit the card.
  AuthorizationSettings freeMode = offline(false, false, false);
  freeMode.OcppFreeModeEnabled = true;
  // Worked example, the "with the list on, only the list counts" row: the list is enabled and
  // empty, and the cache holds Accepted. The result is still -1, so an enabled list shadows the
  // cache. Compare "cached Accepted", where the list is disabled and the same cache entry admits.
  const OfflineCase cases[] = {
      {"offline authorization off", offline(true, true, true, false), T::Authorized, T::Authorized, -1,
       "[OfflineAuth] Local authorization list is disabled, charging denied"},
      {"cached Accepted", offline(false, true, false), T::NotFound, T::Authorized, 0,
       "[OfflineAuth] Authorization cache hit, charging allowed"},
      {"cache disabled", offline(false, false, false), T::NotFound, T::Authorized, -1,
       "[OfflineAuth] All local authorization policies failed, charging denied"},
      {"listed Accepted", offline(true, true, false), T::Authorized, T::NotFound, 0,
       "[OfflineAuth] Local authorization list hit, charging allowed"},
      {"with the list on, only the list counts", offline(true, true, false), T::NotFound, T::Authorized, -1,
       "[OfflineAuth] All local authorization policies failed, charging denied"},
      {"unknown", offline(false, true, false), T::NotFound, T::NotFound, -1,
       "[OfflineAuth] All local authorization policies failed, charging denied"},
      {"unknown allowed", offline(false, true, true), T::NotFound, T::NotFound, 0,
       "[OfflineAuth] Unknown idTag admitted offline"},
      {"cached Blocked is not unknown", offline(false, true, true), T::NotFound, T::NotAccepted, -1,
       "is stored as not accepted: not admitted as unknown"},
      {"cached and expired is not unknown", offline(false, true, true), T::NotFound, T::Expired, -1,
       "is stored as not accepted: not admitted as unknown"},
      {"listed Blocked is not unknown", offline(true, true, true), T::NotAccepted, T::NotFound, -1,
       "is stored as not accepted: not admitted as unknown"},
      {"listed Expired, cached Accepted, is not unknown", offline(true, true, true), T::Expired, T::Authorized, -1,
       "is stored as not accepted: not admitted as unknown"},
      {"a disabled cache is not consulted", offline(false, false, true), T::NotFound, T::NotAccepted, 0,
       "[OfflineAuth] Unknown idTag admitted offline"},
      {"OCPP free mode", freeMode, T::NotFound, T::NotFound, 0, "[Card] freeMode handled successfully"},
  };
  // Each row reloads both stores for the same idTag. The station is disconnected and the wait is
  // 100 ms, so no answer can come from the central system and only the offline rules decide.
  for (const OfflineCase& c : cases) {
    list_holds("04A1B2C3", c.list);
    cache_holds({{"04A1B2C3", c.cache}});
    bool online = true;
    const uint32_t log = log_ring_sequence();
    EXPECT_EQ(authorize_ocpp_mode("04A1B2C3", c.settings, OCPP_DISCONNECTED, online, 100ms), c.expected) << c.what;
    // `online` starts true, and the call must set it to false for every row: the decision was
    // taken offline.
    EXPECT_FALSE(online) << c.what;
    const std::string lines = ocpp_test::log_since(log);
    EXPECT_NE(lines.find(c.log), std::string::npos) << c.what << "\n" << lines;
    // The raw idTag must never appear in the log lines, so each row also proves the idTag is
    // masked in whatever was logged.
    EXPECT_EQ(lines.find("04A1B2C3"), std::string::npos) << c.what << ": the idTag is masked";
  }
}

TEST_F(AuthorizationTest, NoCardStartsWhileOfflineOrdersAreUploaded) {
  // The card is cached as Accepted and unknown idTags are allowed, so outside an upload this card
  // would be admitted.
  cache_holds({{"04A1B2C3", StoredIdTag::Authorized}});
  // In both upload phases and while reporting status, OCPP mode refuses any card before looking at
  // the stores. Each refusal logs one line and shows the notice once, which gives the three
  // notices checked after the loop.
  for (uint32_t state : {OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS, OCPP_REPORTING_STATUS}) {
    bool online = true;
    const uint32_t log = log_ring_sequence();
    EXPECT_EQ(authorize_ocpp_mode("04A1B2C3", offline(false, true, true), state, online, 100ms), -1);
    EXPECT_NE(ocpp_test::log_since(log).find(
                  "[ChargeControl] offline order upload in progress, reject new charging request"),
              std::string::npos);
  }
  EXPECT_EQ(stores_.notices, std::vector<std::string>(3, "Uploading offline orders, please wait"));
  // The other modes do not wait for the upload.
  AuthorizationSettings anyCard;
  anyCard.AuthenticationType = kAuthAnyCard;
  // The any-card mode ignores the session state, so it admits even while the starts are uploading.
  EXPECT_EQ(authorize_by_mode("04A1B2C3", anyCard, OCPP_UPLOAD_STARTS), 0);
}

TEST_F(AuthorizationTest, ModesBesidesOcpp) {
  // Bound, and once bound but taken off again.
  ASSERT_TRUE(station_bound_cards().add("BOUND001"));
  ASSERT_TRUE(station_bound_cards().add("OLD00001"));
  ASSERT_TRUE(station_bound_cards().remove("OLD00001"));
  struct Case {
    uint8_t mode;
    const char* idTag;
    int expected;
  };
  // Free mode, OCPP free mode and any-card admit any idTag. Bound-card mode admits only BOUND001.
  // The unknown mode numbers 5 and 255 refuse even the bound card.
  const Case cases[] = {
      {kAuthOcppFreeMode, "ANY00001", 0}, {kAuthFreeMode, "ANY00001", 0},   {kAuthAnyCard, "ANY00001", 0},
      {kAuthBoundCards, "BOUND001", 0},   {kAuthBoundCards, "OLD00001", -1}, {kAuthBoundCards, "ANY00001", -1},
      {5, "BOUND001", -1},                {255, "ANY00001", -1},
  };
  for (const Case& c : cases) {
    AuthorizationSettings s;
    s.AuthenticationType = c.mode;
    // int{c.mode} streams the uint8_t as a number rather than as a character.
    EXPECT_EQ(authorize_by_mode(c.idTag, s, OCPP_DISCONNECTED), c.expected)
        << "mode " << int{c.mode} << " " << c.idTag;
  }
}

// --- online: the Authorize on the station's list ----------------------------------------

// The station's session running, with both guns' channels and empty queues.
void start_running_session() {
  // Two guns on connectors 1 and 2. The queues are cleared before the session starts, so frames
  // left by an earlier test never reach the helpers that read sent frames. The state is then set
  // to running directly.
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, true);
  websocket_queues_clear();
  ocpp_session_start();
  ocpp_session_state = OCPP_RUNNING;
}

class OnlineAuthorization : public AuthorizationTest {
 protected:
  void SetUp() override {
    AuthorizationTest::SetUp();
    // The answers write into the station's cache in the test's sandbox.
    start_running_session();
    // Turns the cache on in the configuration for every online test, so answers are written to the
    // sandboxed cache.
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.AuthorizationCacheEnabled = 1; });
  }
  void TearDown() override {
    websocket_queues_clear();
    AuthorizationTest::TearDown();
  }

  // The next Authorize the station sends; its frame.
  OcppFramePtr next_authorize() {
    // Polls until an Authorize has been sent. Each pass first lets the host's resend list move its
    // due frames onto the send queue, then drains that queue. Frames with any other action are
    // dropped, and of several Authorize frames the last one is kept. If the wait gives up, the
    // result is null; the callers assert on that.
    OcppFramePtr sent;
    testing_support::wait_until([&] {
      process_ocpp_resend_list_by_host(host_resend_list());
      while (OcppText text = webSocketDequeueSend()) {
        OcppFramePtr frame = read_ocpp_message(text->c_str()).frame;
        if (frame && frame->action && *frame->action == "Authorize") sent = std::move(frame);
      }
      return sent != nullptr;
    });
    return sent;
  }

  void answer(const ocpp_frame& sent, const std::string& payload) {
    // Builds a CALLRESULT frame for `sent`'s message id around the given payload.
    const std::string text = "[3,\"" + sent.messageID + "\"," + payload + "]";
    OcppFramePtr frame = read_ocpp_message(text.c_str()).frame;
    ASSERT_NE(frame, nullptr);
    // The parsed result is matched against the host's resend list and must be taken from it (0).
    // The authorize call waiting on another thread is then expected to see the status it carried.
    EXPECT_EQ(remove_ocpp_resend_msg(host_resend_list(), frame.get()), 0);
  }
};

TEST_F(OnlineAuthorization, EachCardCostsOneAuthorizeAndItsAnswerDecides) {
  AuthorizationSettings s;
  s.AuthenticationType = kAuthOcpp;
  s.AuthorizationCacheEnabled = true;
  const std::pair<const char*, int> cases[] = {{"Accepted", 0}, {"Blocked", -1}, {"Invalid", -1}};
  for (auto [status, expected] : cases) {
    // Starts each status from an empty cache, so the single entry checked afterwards comes from
    // this answer alone.
    station_auth_cache().clear();
    // The authorization blocks for up to 20 s, so it runs on its own thread while this thread
    // plays the central system. `online` must come back true, because the station was running.
    auto result = std::async(std::launch::async, [&] {
      bool online = false;
      const int r = authorize_ocpp_mode("04A1B2C3", s, OCPP_RUNNING, online, 20s);
      EXPECT_TRUE(online);
      return r;
    });
    OcppFramePtr sent = next_authorize();
    ASSERT_NE(sent, nullptr) << status;
    EXPECT_EQ(sent->messageID.back(), '0') << "the station's own list";
    ASSERT_TRUE(sent->jsonPacket);
    JsonText payload(cJSON_PrintUnformatted(sent->jsonPacket.get()));
    ASSERT_TRUE(payload);
    // The Authorize payload holds exactly the idTag, byte for byte as presented, and nothing else.
    EXPECT_STREQ(payload.get(), R"({"idTag":"04A1B2C3"})");
    answer(*sent, std::string(R"({"idTagInfo":{"status":")") + status + "\"}}");
    EXPECT_EQ(result.get(), expected) << status;
    const std::vector<CachedAuth> cached = station_auth_cache().entries();
    // Refused answers are cached too: Blocked and Invalid each leave exactly one entry, with their
    // own status.
    ASSERT_EQ(cached.size(), 1u) << status << ": cached once";
    EXPECT_EQ(cached[0].entry.idTag + " " + cached[0].entry.status, std::string("04A1B2C3 ") + status);
  }
}

TEST_F(OnlineAuthorization, NoAnswerRefusesAfterTheWaitAndTheAuthorizeIsSentOnce) {
  AuthorizationSettings s;
  const uint32_t log = log_ring_sequence();
  // Default settings and a 1 s limit, with no answer ever given during the wait.
  auto result = std::async(std::launch::async, [&] {
    bool online = false;
    return authorize_ocpp_mode("04A1B2C3", s, OCPP_RUNNING, online, 1s);
  });
  OcppFramePtr sent = next_authorize();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(result.get(), -1);
  // The 1 s wait is logged as 1 second, the same whole-second count that logged 200 ms as 0.
  EXPECT_NE(ocpp_test::log_since(log).find("[AuthWait] Timed out after 1 seconds without authorization response"),
            std::string::npos);
  // A late answer changes nothing for the next card.
  answer(*sent, R"({"idTagInfo":{"status":"Accepted"}})");
  bool online = false;
  EXPECT_EQ(authorize_ocpp_mode("04A1B2C3", s, OCPP_RUNNING, online, 100ms), -1);
  // The second call did queue a fresh Authorize of its own. Answering it with Blocked takes that
  // frame off the resend list before teardown.
  OcppFramePtr again = next_authorize();
  ASSERT_NE(again, nullptr) << "the next card asked again";
  answer(*again, R"({"idTagInfo":{"status":"Blocked"}})");
}

TEST_F(OnlineAuthorization, PreAuthorizeUsesTheStoresFirst) {
  AuthorizationSettings s;
  s.LocalPreAuthorize = true;
  s.LocalAuthListEnabled = true;
  s.AuthorizationCacheEnabled = true;
  // The list holds LIST0001 and the cache holds CACHE001, each as Accepted, with pre-authorization
  // on.
  list_holds("LIST0001", StoredIdTag::Authorized);
  cache_holds({{"CACHE001", StoredIdTag::Authorized}});
  bool online = false;
  EXPECT_EQ(authorize_ocpp_mode("LIST0001", s, OCPP_RUNNING, online, 100ms), 0);
  EXPECT_EQ(authorize_ocpp_mode("CACHE001", s, OCPP_RUNNING, online, 100ms), 0);
  // Both cards are admitted straight from the stores. Nothing is queued, even after the resend
  // list has been given a chance to send.
  EXPECT_EQ(webSocketDequeueSend(), nullptr);
  process_ocpp_resend_list_by_host(host_resend_list());
  EXPECT_EQ(webSocketDequeueSend(), nullptr) << "no Authorize for a pre-authorized card";
  // Without the cache flag the cached card asks the central system.
  s.AuthorizationCacheEnabled = false;
  auto result = std::async(std::launch::async, [&] {
    bool on = false;
    return authorize_ocpp_mode("CACHE001", s, OCPP_RUNNING, on, 20s);
  });
  OcppFramePtr sent = next_authorize();
  ASSERT_NE(sent, nullptr);
  answer(*sent, R"({"idTagInfo":{"status":"Accepted"}})");
  EXPECT_EQ(result.get(), 0);
}

// --- the gun's start or stop -----------------------------------------------------------

class StartAndStop : public GunControlFixture {
 protected:
  // Runs the gun's start/stop decision with the fixture's current charger state. `resume` defaults
  // to false, the ordinary card case.
  int present(const std::string& idTag, bool resume = false) {
    GunContext c = context();
    return Start_and_stop_charging_processing(c, chargerOperative, idTag, resume);
  }
  // True while the gun's session event bits carry a stop request.
  bool stop_requested() const { return session_bit(SESSION_STOP_REQUEST); }
};

TEST_F(StartAndStop, ACardAuthorizesTheGunAndTheSameCardStopsItsSession) {
  become_ready();
  // Presented in lower case. The recorded idTag keeps the letters as given, and the auth time is
  // the fixture's clock.
  ASSERT_EQ(present("04a1b2c3"), 0);
  EXPECT_EQ(cs.authorized, 1);
  EXPECT_EQ(cs.authSource, 1);
  EXPECT_STREQ(cs.idTag, "04a1b2c3");
  EXPECT_EQ(cs.authTime, static_cast<uint32_t>(now));
  run(1);
  EXPECT_EQ(status(), S::Preparing) << "an authorized gun prepares";
  board.cp = 9;
  // Cycles until the board's duty leaves 1000, giving up after 400 cycles. The pilot then drops to
  // 6, which should bring the gun to Charging within 20 cycles.
  for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
  board.cp = 6;
  ASSERT_TRUE(run_until(S::Charging, 20));

  const uint32_t log = log_ring_sequence();
  // A different card during the session is refused, asks for no stop and is logged, and five more
  // cycles show the session still charging.
  EXPECT_EQ(present("FFEE0011"), -1) << "another card";
  EXPECT_FALSE(stop_requested());
  EXPECT_NE(ocpp_test::log_since(log).find("卡号不匹配"), std::string::npos);
  run(5);
  EXPECT_EQ(status(), S::Charging) << "the session goes on";

  // The same idTag in upper case matches the session's lower-case one: matching ignores letter
  // case. The stop it asks for carries the Local reason.
  EXPECT_EQ(present("04A1B2C3"), 0) << "the same card in another letter case";
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(static_cast<StopReason>(cs.stopReason), StopReason::Local);
  ASSERT_TRUE(run_until(S::Finishing, 100));
  EXPECT_FALSE(board.contactor);
}

TEST_F(StartAndStop, WhenTheGunTakesACard) {
  struct Case {
    const char* what;
    uint32_t cp;
    bool authenticationFirst;
    bool resume;
    S status;
    uint32_t pp;
    int expected;
  };
  // Worked contrast: at CP 6 a plain card is refused ("EV asking, no resume") while a resume is
  // taken. With plug first, a card needs both CP 9 and the cable coding of 320; PP 10 refuses
  // unless the card is a resume.
  const Case cases[] = {
      {"idle gun", 12, true, false, S::Available, 320, 0},
      {"plugged gun", 9, true, false, S::Preparing, 320, 0},
      {"EV asking, no resume", 6, true, false, S::Preparing, 320, -1},
      {"no pilot", 0, true, false, S::Available, 320, -1},
      {"resume at CP 6", 6, true, true, S::Preparing, 320, 0},
      {"Finishing, still plugged", 9, true, false, S::Finishing, 320, 0},
      {"Faulted", 12, true, false, S::Faulted, 320, -1},
      {"Unavailable", 12, true, false, S::Unavailable, 320, -1},
      {"plug first: cable and CP 9", 9, false, false, S::Preparing, 320, 0},
      {"plug first: nothing plugged", 12, false, false, S::Available, 320, -1},
      {"plug first: no cable coding", 9, false, false, S::Preparing, 10, -1},
      {"plug first: resume at CP 6", 6, false, true, S::Preparing, 10, 0},
  };
  for (const Case& c : cases) {
    // Each row starts from cleared events and a blank connector state, so nothing recorded by a
    // previous row can decide this one.
    charging_test::clear_all_gun_events();
    cs = ConnectorState{};
    cs.status = static_cast<uint32_t>(c.status);
    board.cp = c.cp;
    board.pp = c.pp;
    settings.AuthenticationFirst = c.authenticationFirst;
    EXPECT_EQ(present("04A1B2C3", c.resume), c.expected) << c.what;
    // The gun records the card only when the decision is 0; every refusal leaves authorized at 0.
    EXPECT_EQ(cs.authorized, c.expected == 0 ? 1 : 0) << c.what << ": recorded only when taken";
  }
}

TEST_F(StartAndStop, ReservationsAdminMenuAndAvailability) {
  become_ready();
  // A reservation held for RESV0001 that expires in 2199, so it is in force during the test.
  std::snprintf(cs.reservationIdTag, sizeof cs.reservationIdTag, "%s", "RESV0001");
  std::snprintf(cs.reservationExpiry, sizeof cs.reservationExpiry, "%s", "2199-01-01T00:00:00.000Z");
  cs.reservationId = 5;
  EXPECT_EQ(present("04A1B2C3"), -1) << "reserved for another card";
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_EQ(present("resv0001"), 0) << "the reserving card, any letter case";
  // Cleared so the next present meets an unauthorized gun, rather than one that already holds a
  // card.
  cs.authorized = 0;

  // A reservation whose time is over is cleared and holds no card back.
  std::snprintf(cs.reservationExpiry, sizeof cs.reservationExpiry, "%s", "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(present("04A1B2C3"), 0);
  EXPECT_EQ(cs.reservationId, 0);
  cs.authorized = 0;

  // An open admin session, an Inoperative connector, an Inoperative charger or an empty idTag each
  // refuse the card. Each condition is restored before the next one is tried.
  seams.admin_session_active = [] { return true; };
  EXPECT_EQ(present("04A1B2C3"), -1) << "admin menu open";
  seams.admin_session_active = [] { return false; };
  cs.availability = 0;
  EXPECT_EQ(present("04A1B2C3"), -1) << "connector Inoperative";
  cs.availability = 1;
  chargerOperative = false;
  EXPECT_EQ(present("04A1B2C3"), -1) << "charger Inoperative";
  chargerOperative = true;
  EXPECT_EQ(present(""), -1);
  EXPECT_EQ(cs.authorized, 0);
}

// --- the card task's entry, through a running gun --------------------------------------

class CardEntry : public AuthorizationTest {
 protected:
  // Order matters: events, requests and gun states are reset before gun 1's board is attached and
  // two connectors are configured. Any-card mode is chosen so that only the hand-off to the gun
  // thread can fail.
  void SetUp() override {
    AuthorizationTest::SetUp();
    charging_test::clear_all_gun_events();
    clear_gun_requests();
    reset_gun_control();
    init_gun_states();
    set_gun_board(1, &board_);
    change_configuration_unsaved([](ConfigRecords& c) {
      c.ParameterConf.AuthenticationType = kAuthAnyCard;
      c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 2;
    });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
  }
  void TearDown() override {
    // The board is detached before the gun states are reset, so no state is left pointing at the
    // fixture's board_ once it is destroyed.
    set_gun_board(1, nullptr);
    clear_gun_requests();
    init_gun_states();
    AuthorizationTest::TearDown();
  }

  // `entry` run while a stand-in gun thread takes gun 1's requests.
  static int with_gun_running(const std::function<int()>& entry) {
    // Simulates gun 1's thread: it applies gun 1's pending requests every 10 ms while `entry` runs
    // on the calling thread. The thread is joined before returning, so it never runs past this
    // function and its reference to `stop`.
    std::atomic<bool> stop{false};
    std::thread gun([&] {
      while (!stop) {
        apply_gun_requests(1);
        std::this_thread::sleep_for(10ms);
      }
    });
    const int result = entry();
    stop = true;
    gun.join();
    return result;
  }
  // The card presented on gun 1.
  static int present_with_gun_running(const char* idTag) {
    // The card task's entry for gun 1, run while gun 1's requests are being applied.
    return with_gun_running([idTag] { return Card_swiping_service_card(1, idTag); });
  }

  charging_test::RecordingBoard board_;
};

TEST_F(CardEntry, TheGunThreadRecordsTheCard) {
  EXPECT_EQ(present_with_gun_running("04A1B2C3"), 0);
  EXPECT_EQ(gun_state(1)->authorized, 1);
  EXPECT_STREQ(gun_state(1)->idTag, "04A1B2C3");
  // Only two connectors are configured, so gun 3 is refused. Empty and null idTags are refused
  // without any gun thread running.
  EXPECT_EQ(Card_swiping_service_card(3, "04A1B2C3"), -1) << "no such gun";
  EXPECT_EQ(Card_swiping_service_card(1, ""), -1);
  EXPECT_EQ(Card_swiping_service_card(1, nullptr), -1);
}

TEST_F(CardEntry, TheChargePasswordRecordsItsIdTagWithoutTheModesDecision) {
  // Bound cards only, and this idTag is not bound: the password is the check.
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.AuthenticationType = kAuthBoundCards; });
  EXPECT_EQ(Card_swiping_service_card(1, "actsru"), -1);
  // record_authorized_id_tag records the idTag on gun 1 without the mode's check, once a gun
  // thread takes the request. Gun 0 and an empty idTag are refused.
  EXPECT_EQ(with_gun_running([] { return record_authorized_id_tag(1, "actsru"); }), 0);
  EXPECT_EQ(gun_state(1)->authorized, 1);
  EXPECT_EQ(record_authorized_id_tag(0, "actsru"), -1);
  EXPECT_EQ(record_authorized_id_tag(1, ""), -1);
}

TEST_F(CardEntry, AGunThatDoesNotTakeTheCardInTimeNeverRecordsItLater) {
  const uint32_t log = log_ring_sequence();
  // No thread applies gun 1's requests, so the entry gives up, logs that the gun did not take the
  // card, and returns -1.
  EXPECT_EQ(Card_swiping_service_card(1, "04A1B2C3"), -1) << "no gun thread runs";
  EXPECT_NE(ocpp_test::log_since(log).find("did not take the card"), std::string::npos);
  // The queued request is still there and is applied now, but the card was already refused, so the
  // gun must not become authorized.
  EXPECT_EQ(apply_gun_requests(1), 1u) << "the late request runs";
  EXPECT_EQ(gun_state(1)->authorized, 0) << "and does nothing: the card was refused";
}

TEST_F(CardEntry, TheSessionsOwnCardStopsItWithoutAskingAgain) {
  // The station is offline and its rules would refuse the card now.
  change_configuration_unsaved([](ConfigRecords& c) {
    // OCPP mode with offline authorization off and the session disconnected: any new card must be
    // refused here.
    c.ParameterConf.AuthenticationType = kAuthOcpp;
    c.Ocpp_Client.DEFAULT_CONFIG.LocalAuthorizeOffline = 0;
  });
  ocpp_session_state = OCPP_DISCONNECTED;
  gun_state(1)->status = static_cast<uint32_t>(S::Charging);
  std::snprintf(gun_state(1)->idTag, sizeof gun_state(1)->idTag, "%s", "04A1B2C3");
  // Puts gun 1 in a Charging session for 04A1B2C3 and publishes the state so the card entry sees
  // it.
  publish_gun_state(1);
  EXPECT_EQ(present_with_gun_running("FFEE0011"), -1) << "another card is refused by the offline rules";
  // The session's own idTag, in lower case, is not put through the offline rules. It asks for a
  // Local stop, seen as the stop-request bit on the first gun's event bits.
  EXPECT_EQ(present_with_gun_running("04a1b2c3"), 0);
  EXPECT_EQ(static_cast<StopReason>(gun_state(1)->stopReason), StopReason::Local);
  EXPECT_NE(GunEventWaitBits(0, GunEventSession, SESSION_STOP_REQUEST, 0, 0) & SESSION_STOP_REQUEST, 0u);
  // Sets offline authorization back on before the test ends.
  change_configuration_unsaved([](ConfigRecords& c) {
    c.Ocpp_Client.DEFAULT_CONFIG.LocalAuthorizeOffline = 1;
  });
}

// --- an Authorize in flight on the gun -------------------------------------------------

// The number of lines of a text of the log ring.
size_t lines_of(const std::string& logged) {
  // An empty text has no lines. Otherwise the count is the newlines plus one, so "a\nb" counts 2.
  return logged.empty() ? 0 : static_cast<size_t>(std::count(logged.begin(), logged.end(), '\n')) + 1;
}

// The gun cycle of the fixture with the station's session: an Authorize the
// gun sends goes onto the station's list, and its answer arrives as the
// session would store it.
class GunAuthorizeInFlight : public GunControlFixture {
 protected:
  // Resets stored answers and wires the modules before starting the running session, so the gun's
  // Authorize goes out on a fresh two-gun session.
  void SetUp() override {
    reset_authorize_results();
    wire_modules();
    start_running_session();
  }
  void TearDown() override {
    // Disconnects the session and clears the queues and answers before rewiring, so a later test
    // sees no frame or answer from this one.
    ocpp_session_state = OCPP_DISCONNECTED;
    websocket_queues_clear();
    reset_authorize_results();
    wire_modules();
  }

  // The idTags of the Authorize CALLs sent since the last call.
  std::vector<std::string> sent_authorizes() {
    // One pass over what is due: the resend list is flushed into the send queue, which is then
    // drained. Only Authorize CALLs count. A missing or non-string idTag is recorded as "", so
    // such a frame still shows up as sent.
    std::vector<std::string> idTags;
    process_ocpp_resend_list_by_host(host_resend_list());
    while (OcppText text = webSocketDequeueSend()) {
      OcppFramePtr frame = read_ocpp_message(text->c_str()).frame;
      if (!frame || !frame->action || *frame->action != "Authorize") continue;
      const cJSON* idTag = cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "idTag");
      idTags.push_back(cJSON_IsString(idTag) ? idTag->valuestring : "");
    }
    return idTags;
  }

  void plug_in_free_mode() {
    // Both the mode and the free-mode flag are set, then the gun is made ready and plugged (CP 9).
    // It must reach Preparing before the caller counts any Authorize.
    settings.AuthenticationType = kAuthOcppFreeMode;
    settings.OcppFreeModeEnabled = true;
    become_ready();
    board.cp = 9;
    ASSERT_TRUE(run_until(S::Preparing));
  }

  // Preparing with the session's idTag kept, as after a power loss.
  void plug_in_with_resume_tag(uint8_t mode) {
    // The mode goes into the configuration as well as the fixture's settings. The resume idTag is
    // written only after Preparing is reached, as if kept from before a power loss.
    change_configuration_unsaved([mode](ConfigRecords& c) { c.ParameterConf.AuthenticationType = mode; });
    settings.AuthenticationType = mode;
    become_ready();
    board.cp = 9;
    ASSERT_TRUE(run_until(S::Preparing));
    std::snprintf(cs.idTag, sizeof cs.idTag, "%s", "RESUME01");
  }

  using Strings = std::vector<std::string>;
};

TEST_F(GunAuthorizeInFlight, OcppFreeModeStartsOnlyAfterAnAcceptedAuthorizeAndTheCycleGoesOnMeanwhile) {
  // The first cycle after plugging sends one Authorize for the predefined idTag.
  plug_in_free_mode();
  run(1);
  EXPECT_EQ(sent_authorizes(), Strings{"actsru"});
  ASSERT_TRUE(gp.authorizeInFlight);
  // No answer: the wait ends after 5 s of cycles, the Authorize sent once.
  run(49);
  EXPECT_TRUE(gp.authorizeInFlight) << "still waiting after 4.9 s";
  EXPECT_TRUE(sent_authorizes().empty());
  run(1);
  EXPECT_FALSE(gp.authorizeInFlight) << "timed out at 5 s";
  EXPECT_EQ(cs.authorized, 0);
  // Asked again a minute later, not sooner.
  run(599);
  EXPECT_TRUE(sent_authorizes().empty()) << "nothing asked within the minute";
  run(1);
  EXPECT_EQ(sent_authorizes(), Strings{"actsru"});
  // An answer for another idTag, or one from before, does not count.
  store_authorize_result("OTHER001", "Accepted", nullptr, nullptr);
  run(1);
  EXPECT_TRUE(gp.authorizeInFlight);
  store_authorize_result("actsru", "Accepted", nullptr, nullptr);
  run(2);
  EXPECT_FALSE(gp.authorizeInFlight);
  EXPECT_STREQ(cs.idTag, "actsru");
  EXPECT_EQ(cs.sessionStarted, 1);
  EXPECT_TRUE(sent_authorizes().empty()) << "one Authorize per start";
}

// Any answer but Accepted is final for the plug-in: nothing is asked again
// while the EV stays, and the refusal is logged once; the next plug-in asks
// once more.
TEST_F(GunAuthorizeInFlight, ARefusedPredefinedIdTagIsAskedAgainOnlyAfterANewPlugIn) {
  // "Unknown" is included, so even a status text that parses to -1 counts as a refusal.
  for (const char* answer : {"Blocked", "Invalid", "Expired", "ConcurrentTx", "Unknown"}) {
    SCOPED_TRACE(answer);
    plug_in_free_mode();
    run(1);
    EXPECT_EQ(sent_authorizes(), Strings{"actsru"}) << "one Authorize at the plug-in";
    const uint32_t log = log_ring_sequence();
    store_authorize_result("actsru", answer, nullptr, nullptr);
    // 1200 cycles are two minutes, twice the interval at which an unanswered Authorize is asked
    // again. A refusal is asked again at neither point.
    run(1200);
    EXPECT_TRUE(sent_authorizes().empty()) << "nothing asked again in two minutes";
    EXPECT_EQ(cs.authorized, 0);
    EXPECT_FALSE(session_bit(SESSION_STARTING));
    EXPECT_EQ(status(), S::Preparing);
    // The answer's line and the hold's.
    const std::string logged = ocpp_test::log_since(log);
    // At most two lines were logged, for the answer and the hold, and one of them names the
    // refusal.
    EXPECT_LE(lines_of(logged), 2u) << logged;
    EXPECT_NE(logged.find("predefined idTag was refused"), std::string::npos) << logged;
    // Unplugging returns the gun to Available, so the next status starts with a new plug-in that
    // asks once more.
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 50));
  }
}

// The central system cannot be asked: the gun waits, logging the wait once,
// and asks as soon as it can.
TEST_F(GunAuthorizeInFlight, OfflineOcppFreeModeWaitsQuietlyAndAsksOnceOnline) {
  // The session is disconnected before plugging, so free mode cannot send its Authorize at the
  // plug-in.
  ocpp_session_state = OCPP_DISCONNECTED;
  plug_in_free_mode();
  const uint32_t log = log_ring_sequence();
  // Four states that are not running, 300 cycles each (two minutes in all). No Authorize is put in
  // flight and the wait is logged only once.
  for (const uint32_t state : {OCPP_DISCONNECTED, OCPP_CONNECTING, OCPP_BOOTING, OCPP_UPLOAD_STARTS}) {
    ocpp_session_state = state;
    run(300);
  }
  EXPECT_FALSE(gp.authorizeInFlight);
  const std::string logged = ocpp_test::log_since(log);
  EXPECT_EQ(lines_of(logged), 1u) << logged;
  EXPECT_NE(logged.find("free mode: gun 1 waits for the central system"), std::string::npos) << logged;
  // As soon as the session runs, the very next cycle sends the predefined idTag's Authorize.
  ocpp_session_state = OCPP_RUNNING;
  run(1);
  EXPECT_EQ(sent_authorizes(), Strings{"actsru"});
}

// What lifts a refusal's hold: a card, or a remote start.
TEST_F(GunAuthorizeInFlight, ACardOrARemoteStartChargesAfterARefusal) {
  // Each case's `authorize` starts authorization by another path on the gun's context and tells
  // whether it was accepted.
  struct Case {
    const char* what;
    std::function<bool(GunContext&)> authorize;
    const char* idTag;
  };
  const Case cases[] = {
      {"a card", [](GunContext& c) { return Start_and_stop_charging_processing(c, true, "CARD0001", false) == 0; },
       "CARD0001"},
      {"a remote start",
       [](GunContext& c) {
         // A RemoteStartTransaction CALL for connector 1. A frame that fails to parse counts as
         // not accepted.
         ReceivedMessage call =
             read_ocpp_message(R"([2,"m1","RemoteStartTransaction",{"connectorId":1,"idTag":"REMOTE01"}])");
         const char* answer = call.frame ? handleGunRemoteStart(c, true, *call.frame) : nullptr;
         return answer != nullptr && std::string(answer) == "Accepted";
       },
       "REMOTE01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    plug_in_free_mode();
    run(1);
    ASSERT_EQ(sent_authorizes(), Strings{"actsru"});
    store_authorize_result("actsru", "Invalid", nullptr, nullptr);
    run(10);
    // The Invalid answer sets a hold that lasts until the EV is unplugged. Both the card and the
    // remote start must lift it.
    ASSERT_EQ(gp.freeModeHold, FreeModeHold::UntilReplug);
    GunContext c = context();
    ASSERT_TRUE(k.authorize(c));
    // Cycles until the session starts, at most 20. The session must carry the other path's idTag,
    // with the hold cleared and no new Authorize sent.
    for (int i = 0; i < 20 && cs.sessionStarted == 0; ++i) cycle();
    EXPECT_EQ(cs.sessionStarted, 1);
    EXPECT_STREQ(cs.idTag, k.idTag);
    EXPECT_EQ(gp.freeModeHold, FreeModeHold::None);
    EXPECT_TRUE(sent_authorizes().empty());
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

// A card taken while free mode's Authorize is in flight: the session is the
// card's, and the late answer changes nothing.
TEST_F(GunAuthorizeInFlight, ACardDuringFreeModesAuthorizeKeepsItsSession) {
  plug_in_free_mode();
  run(1);
  ASSERT_TRUE(gp.authorizeInFlight);
  GunContext c = context();
  // A card accepted while free mode's Authorize is still in flight owns the session.
  ASSERT_EQ(Start_and_stop_charging_processing(c, true, "CARD0001", false), 0);
  for (int i = 0; i < 20 && cs.sessionStarted == 0; ++i) cycle();
  ASSERT_EQ(cs.sessionStarted, 1);
  // The predefined idTag's Accepted arrives after the card's session began. Twenty cycles later
  // the idTag is still the card's, and exactly one start was recorded.
  store_authorize_result("actsru", "Accepted", nullptr, nullptr);
  run(20);
  EXPECT_STREQ(cs.idTag, "CARD0001");
  EXPECT_EQ(starts, Strings{"1:CARD0001"});
}

// A session another idTag began keeps it to its stop: free mode asks for
// the predefined idTag no more on that plug-in, and an answer to the
// Authorize it had sent changes nothing, even one taken in the cycle the
// other idTag came.
TEST_F(GunAuthorizeInFlight, FreeModesAuthorizeNeverTakesOverASessionOfAnotherIdTag) {
  // Each lambda starts a session for another idTag by one route. `resume` sets the kept idTag and
  // the resume request directly on the fixture's state.
  const auto remote_start = [](GunContext& c) {
    ReceivedMessage call =
        read_ocpp_message(R"([2,"m1","RemoteStartTransaction",{"connectorId":1,"idTag":"REMOTE01"}])");
    const char* answer = call.frame ? handleGunRemoteStart(c, true, *call.frame) : nullptr;
    return answer != nullptr && std::string(answer) == "Accepted";
  };
  const auto card = [](GunContext& c) { return Start_and_stop_charging_processing(c, true, "CARD0001", false) == 0; };
  // As request_resume_after_power_loss asks for it.
  const auto resume = [this](GunContext&) {
    std::snprintf(cs.idTag, sizeof cs.idTag, "%s", "RESUME01");
    gp.powerLossResume = kResumeRequested;
    return true;
  };
  struct Case {
    const char* what;
    bool refused;  // the predefined idTag refused first; else its Accepted comes with the other idTag
    std::function<bool(GunContext&)> start;
    const char* idTag;
  };
  const Case cases[] = {
      {"a remote start after a refusal", true, remote_start, "REMOTE01"},
      {"a card after a refusal", true, card, "CARD0001"},
      {"a resume after a refusal", true, resume, "RESUME01"},
      {"a remote start in the cycle free mode's Accepted is taken", false, remote_start, "REMOTE01"},
      {"a card in the cycle free mode's Accepted is taken", false, card, "CARD0001"},
  };
  // The configuration says OCPP free mode too, so the resume case is decided under the same mode
  // the gun's settings use.
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.AuthenticationType = kAuthOcppFreeMode; });
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Start records are cleared for each case, so the check at the end sees only this case's
    // start.
    starts.clear();
    plug_in_free_mode();
    run(1);
    ASSERT_EQ(sent_authorizes(), Strings{"actsru"});
    if (k.refused) {
      store_authorize_result("actsru", "Invalid", nullptr, nullptr);
      run(10);
      ASSERT_EQ(gp.freeModeHold, FreeModeHold::UntilReplug);
    }
    GunContext c = context();
    ASSERT_TRUE(k.start(c));
    // In the Accepted cases the answer is stored right after the other start, before any cycle
    // runs, so both reach the gun in the same cycle; the other idTag must still win.
    if (!k.refused) store_authorize_result("actsru", "Accepted", nullptr, nullptr);
    for (int i = 0; i < 20 && cs.sessionStarted == 0; ++i) cycle();
    ASSERT_EQ(cs.sessionStarted, 1);
    run(2);
    EXPECT_TRUE(sent_authorizes().empty()) << "free mode asks nothing while the session runs";
    // One more Accepted for the predefined idTag, 20 cycles to take it, and the session's idTag
    // and the single start record must be unchanged.
    store_authorize_result("actsru", "Accepted", nullptr, nullptr);
    run(20);
    EXPECT_STREQ(cs.idTag, k.idTag);
    EXPECT_EQ(starts, Strings{std::string("1:") + k.idTag});
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

TEST_F(GunAuthorizeInFlight, AnAuthorizeStillInFlightWhenTheGunLeavesPreparingIsDropped) {
  plug_in_free_mode();
  run(1);
  ASSERT_TRUE(gp.authorizeInFlight);
  // Unplugging while the Authorize is in flight drops it on the way to Available.
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available, 50));
  EXPECT_FALSE(gp.authorizeInFlight);
  // The Accepted was stored before the new plug-in, so nothing the gun asks after re-plugging is
  // answered by it and the gun stays unauthorized.
  store_authorize_result("actsru", "Accepted", nullptr, nullptr);
  board.cp = 9;
  ASSERT_TRUE(run_until(S::Preparing, 50));
  run(1);
  EXPECT_EQ(cs.authorized, 0) << "an answer to an earlier plug-in starts nothing";
}

TEST_F(GunAuthorizeInFlight, APowerLossResumeAsksWithoutStoppingTheCycle) {
  ASSERT_NO_FATAL_FAILURE(plug_in_with_resume_tag(kAuthOcpp));
  // OCPP mode with a resume requested: the kept idTag is asked for with the Resume purpose, and
  // ten more cycles show the cycle running while it waits.
  gp.powerLossResume = kResumeRequested;
  run(1);
  EXPECT_EQ(sent_authorizes(), Strings{"RESUME01"});
  ASSERT_TRUE(gp.authorizeInFlight);
  EXPECT_EQ(gp.authorizeInFlight->purpose, AuthorizeFor::Resume);
  run(10);
  EXPECT_TRUE(gp.authorizeInFlight);
  const uint32_t log = log_ring_sequence();
  // A refused resume ends the resume and sets the replug hold. Over the next two minutes nothing
  // is asked again, and the log holds at most two lines.
  store_authorize_result("RESUME01", "Blocked", nullptr, nullptr);
  run(1);
  EXPECT_FALSE(gp.authorizeInFlight);
  EXPECT_EQ(gp.powerLossResume, kResumeNone) << "refused: the resume ends";
  EXPECT_EQ(gp.freeModeHold, FreeModeHold::UntilReplug);
  EXPECT_NE(ocpp_test::log_since(log).find("predefined card authorization/start rejected"), std::string::npos);
  run(1200);
  EXPECT_TRUE(sent_authorizes().empty()) << "not asked again";
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_LE(lines_of(ocpp_test::log_since(log)), 2u) << "the refusal logged once";
}

// An Authorize of the gun's own that got no answer is asked again a minute
// later, not sooner: free mode's and a resume's alike.
TEST_F(GunAuthorizeInFlight, AnUnansweredAuthorizeIsAskedAgainAMinuteLater) {
  struct Case {
    const char* what;
    std::function<void()> plug_in;
    const char* idTag;
  };
  // Each case plugs in its own way and names the idTag its Authorize must carry.
  const Case cases[] = {
      {"free mode", [this] { plug_in_free_mode(); }, "actsru"},
      {"a resume",
       [this] {
         // The previous case left free mode enabled in the fixture settings. Switching it off
         // ensures the resume is the only thing that asks.
         settings.OcppFreeModeEnabled = false;
         plug_in_with_resume_tag(kAuthOcpp);
         gp.powerLossResume = kResumeRequested;
       },
       "RESUME01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.plug_in();
    run(1);
    ASSERT_EQ(sent_authorizes(), Strings{k.idTag});
    // 50 cycles after sending, the wait has ended without an answer.
    run(50);
    ASSERT_FALSE(gp.authorizeInFlight) << "no answer within 5 s";
    // Checked second by second: within 59 seconds nothing is sent, and the 60th second brings the
    // repeat.
    for (int second = 0; second < 59; ++second) {
      run(10);
      ASSERT_TRUE(sent_authorizes().empty()) << "asked again after " << second + 1 << " s";
    }
    run(10);
    EXPECT_EQ(sent_authorizes(), Strings{k.idTag}) << "asked again after a minute";
    store_authorize_result(k.idTag, "Accepted", nullptr, nullptr);
    run(2);
    // Either effect counts: a resume only marks the gun authorized, while free mode starts a
    // session.
    EXPECT_TRUE(cs.authorized == 1 || cs.sessionStarted == 1) << "the answer to the second one counts";
    board.cp = 12;
    ASSERT_TRUE(run_until(S::Available, 200));
  }
}

TEST_F(GunAuthorizeInFlight, AResumeGoesBeforeFreeModesAuthorize) {
  plug_in_free_mode();
  run(1);
  ASSERT_EQ(sent_authorizes(), Strings{"actsru"});
  // The resume is asked for while free mode's Authorize is in flight.
  std::snprintf(cs.idTag, sizeof cs.idTag, "%s", "RESUME01");
  gp.powerLossResume = kResumeRequested;
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.AuthenticationType = kAuthOcpp; });
  run(2);
  EXPECT_EQ(sent_authorizes(), Strings{"RESUME01"});
  // Both answers are Accepted. The resume is marked authorized and the session that starts carries
  // the resume idTag.
  store_authorize_result("actsru", "Accepted", nullptr, nullptr);
  store_authorize_result("RESUME01", "Accepted", nullptr, nullptr);
  run(2);
  EXPECT_EQ(gp.powerLossResume, kResumeAuthorized);
  for (int i = 0; i < 20 && cs.sessionStarted == 0; ++i) cycle();
  EXPECT_STREQ(cs.idTag, "RESUME01") << "the resume's session, not free mode's";
}

// The OCPP writer running, held by a job until released: what the gun hands
// it waits meanwhile.
class HeldWriter {
 public:
  // Starts the station's work thread and blocks it at once, so every job posted after this waits
  // until release.
  HeldWriter() {
    station_work_start();
    hold();
  }
  ~HeldWriter() {
    // Releases before stopping, so stopping never waits on the blocking job.
    release();
    station_work_stop();
  }
  // Holds it again, behind what it was handed so far.
  void hold() {
    {
      // Reset under the lock before the new blocking job is posted, so that job waits even if an
      // earlier release set the flag.
      std::lock_guard lock(mutex_);
      released_ = false;
    }
    // Posted behind the jobs already handed over. It blocks the work thread until release sets the
    // flag and notifies.
    station_work_post([this] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
    });
  }
  void release() {
    // Sets the flag under the lock and wakes every blocked job, so each job posted by hold ends.
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // False while the work thread is held.
  bool released_ = false;
};

TEST_F(GunAuthorizeInFlight, APowerLossResumeReadsTheStoredListsOffTheGunThread) {
  ASSERT_NO_FATAL_FAILURE(plug_in_with_resume_tag(kAuthOcpp));
  HeldWriter writer;
  // The resume's reading of the stored lists is posted to the held writer. Twenty cycles later the
  // gun is still in flight and nothing is sent: the cycle went on instead of blocking.
  gp.powerLossResume = kResumeRequested;
  run(20);
  ASSERT_TRUE(gp.authorizeInFlight) << "the cycle goes on while the lists wait for the writer";
  EXPECT_EQ(gp.authorizeInFlight->purpose, AuthorizeFor::Resume);
  EXPECT_TRUE(sent_authorizes().empty()) << "nothing decided before the lists are read";
  writer.release();
  // The lists decide nothing: the writer sends the Authorize, whose answer
  // the gun takes in a later cycle.
  Strings sent;
  // Once the writer is released it finds nothing in the lists and sends the Authorize from its own
  // thread, so the test polls until the frame appears.
  ASSERT_TRUE(testing_support::wait_until([&] {
    for (std::string& idTag : sent_authorizes()) sent.push_back(std::move(idTag));
    return !sent.empty();
  }));
  EXPECT_EQ(sent, Strings{"RESUME01"});
  // The writer notes the Authorize as sent just after sending it.
  ASSERT_TRUE(station_work_wait_idle(std::chrono::seconds(10)));
  store_authorize_result("RESUME01", "Accepted", nullptr, nullptr);
  run(2);
  EXPECT_FALSE(gp.authorizeInFlight);
  EXPECT_EQ(gp.powerLossResume, kResumeAuthorized);
  EXPECT_EQ(cs.authorized, 1);
  EXPECT_TRUE(sent_authorizes().empty()) << "one Authorize for the resume";
}

TEST_F(GunAuthorizeInFlight, AResumeWhoseListsAreNotReadWithinTheWaitIsAskedAgainAMinuteLater) {
  // Any-card mode, so the lists alone decide the resume and no Authorize is needed.
  ASSERT_NO_FATAL_FAILURE(plug_in_with_resume_tag(kAuthAnyCard));
  HeldWriter writer;
  gp.powerLossResume = kResumeRequested;
  const uint32_t log = log_ring_sequence();
  // With the writer held, 50 cycles pass without the lists being read. The gun logs it and keeps
  // the resume requested instead of refusing it.
  run(50);
  EXPECT_NE(ocpp_test::log_since(log).find("the stored lists were not read within 5 s"), std::string::npos);
  EXPECT_EQ(gp.powerLossResume, kResumeRequested) << "not refused: the resume is asked for again";
  EXPECT_EQ(cs.authorized, 0);
  writer.release();
  // 50 + 590 = 640 cycles since the request, still inside the minute after the 5 s timeout, so the
  // resume has not been asked again.
  run(590);
  EXPECT_EQ(gp.powerLossResume, kResumeRequested) << "not asked again within the minute";
  // Asked again at the minute; the writer reads the lists, the gun takes
  // what they decided in its next cycle.
  writer.hold();
  run(20);
  EXPECT_EQ(gp.powerLossResume, kResumeRequested);
  writer.release();
  ASSERT_TRUE(station_work_wait_idle(std::chrono::seconds(10)));
  run(1);
  EXPECT_EQ(gp.powerLossResume, kResumeAuthorized) << "accepted once the writer reads";
  EXPECT_EQ(cs.authorized, 1);
}

}  // namespace
