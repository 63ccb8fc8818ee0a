/*
 * Tests the gun's OCPP command handlers (RemoteStartTransaction, RemoteStopTransaction,
 * ReserveNow, CancelReservation, ChangeAvailability, UnlockConnector). Each test builds a CALL
 * frame, finds its handler in gun_command_table and runs it against the fixture's connector state
 * `cs`, board and session bits. It then cycles the fixture to see how the command plays out in
 * statuses, recorded starts and stops, and late unlock answers. RemoteStartProfile adds checks on
 * the TxProfile a remote start carries until its session ends. Tests that bring up gun channels or
 * enable AuthorizeRemoteTxRequests set the session back to disconnected and rebuild the channels
 * at their end, and the fixture's destructor resets the flag.
 */
#include "charging/gun_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "charging/profile_evaluation.h"
#include "gun_control_fixture.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"

namespace {

using charging_test::GunControlFixture;
using S = ChargePointStatus;

// Wraps the payload as an OCPP CALL `[2,"m1",action,payload]` with a fixed message id. A frame
// that fails to parse is reported with its text, and the test goes on.
OcppFramePtr request(const std::string& action, const std::string& payload) {
  const std::string text = "[2,\"m1\",\"" + action + "\"," + payload + "]";
  ReceivedMessage message = read_ocpp_message(text.c_str());
  EXPECT_TRUE(message.frame) << text;
  return std::move(message.frame);
}

class GunCommands : public GunControlFixture {
 protected:
  GunCommands() {
    // Drops UnlockConnector answers left over from an earlier test, so unlock_answers and
    // pending_unlock_answers see only this test's.
    clear_unlock_answers();
  }
  ~GunCommands() override {
    clear_unlock_answers();
    // Tests turn AuthorizeRemoteTxRequests on; it is reset here without saving, so the next test
    // starts with remote starts authorized at once.
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.AuthorizeRemoteTxRequests = 0; });
  }

  // The handler of the action run on the gun; its answer ("" for none).
  std::string handle(const std::string& action, const std::string& payload) {
    OcppFramePtr call = request(action, payload);
    // The row is chosen by exact action text, and the first match wins. A fresh GunContext is
    // taken for each call, so it reflects the state as the test left it.
    for (const GunCommandRow& row : gun_command_table()) {
      if (action != row.action) continue;
      GunContext c = context();
      const char* status = row.handler(c, chargerOperative, *call);
      // A null status means the handler answers later rather than now, as UnlockConnector does; it
      // is returned as "".
      return status ? status : "";
    }
    // An action with no row fails the test instead of passing silently with "".
    ADD_FAILURE() << action << " has no row";
    return "";
  }

  // The answers to pending UnlockConnector requests after each cycle, for
  // at most `cycles`; stops at the first.
  std::vector<std::string> unlock_answers(int cycles) {
    std::vector<std::string> answers;
    // The loop ends at the first cycle that yields any answer, and keeps every answer from that
    // cycle. A double answer therefore shows up as two entries, not as a later one that is never
    // looked at.
    for (int i = 0; i < cycles && answers.empty(); ++i) {
      cycle();
      GunContext c = context();
      for (const UnlockAnswer& a : take_unlock_answers(c)) answers.push_back(a.status);
    }
    return answers;
  }

  // A session charging with transaction 42 and idTag SESSION.
  void charge_with_transaction() {
    // charge() brings the gun to Charging; the idTag and transactionId are then fixed so
    // RemoteStop ids and idTag checks have known values.
    charge();
    std::strcpy(cs.idTag, "SESSION");
    cs.transactionId = 42;
  }

  bool stop_requested() const { return session_bit(SESSION_STOP_REQUEST); }
  StopReason stop_reason() const { return static_cast<StopReason>(cs.stopReason); }
};

TEST_F(GunCommands, RemoteStartAuthorizesAFreeGunAndNeverTakesOverASession) {
  struct Case {
    const char* what;
    S status;
    uint32_t cp;
    const char* idTag;
    const char* answer;
    // Defaults to false, so only the Finishing cases that name it set SESSION_CLOSED.
    bool closed = false;  // SESSION_CLOSED: the last session is over
  };
  // The CP values follow the case names: 12 with nothing plugged, 9 with an EV plugged, 6 with the
  // EV asking for energy.
  const Case cases[] = {
      {"idle, nothing plugged", S::Available, 12, "TAG1", "Accepted"},
      {"idle, EV plugged", S::Available, 9, "TAG1", "Accepted"},
      {"EV asking for energy without a session", S::Available, 6, "TAG1", "Rejected"},
      {"empty idTag", S::Available, 12, "", "Rejected"},
      {"Unavailable", S::Unavailable, 12, "TAG1", "Rejected"},
      {"Faulted", S::Faulted, 12, "TAG1", "Rejected"},
      {"Finishing", S::Finishing, 9, "TAG1", "Rejected"},
      {"Finishing, the session closed, EV still plugged", S::Finishing, 9, "TAG1", "Accepted", true},
      {"Finishing, the session closed, EV gone", S::Finishing, 12, "TAG1", "Rejected", true},
      {"SuspendedEV", S::SuspendedEV, 9, "TAG1", "Rejected"},
  };
  for (const Case& k : cases) {
    // Each case starts from a blank connector, with the SESSION_CLOSED bit cleared and set again
    // only where asked, so no case leaks into the next.
    cs = ConnectorState{};
    GunEventClearBits(kIndex, GunEventSession, SESSION_CLOSED);
    if (k.closed) GunEventSetBits(kIndex, GunEventSession, SESSION_CLOSED);
    cs.status = static_cast<uint32_t>(k.status);
    // status and lastStatus agree, as on a gun that has settled in that status.
    cs.lastStatus = cs.status;
    board.cp = k.cp;
    EXPECT_EQ(handle("RemoteStartTransaction", std::string(R"({"connectorId":1,"idTag":")") + k.idTag + "\"}"),
              k.answer)
        << k.what;
    const bool accepted = std::string(k.answer) == "Accepted";
    // An accepted remote start authorizes the gun and takes its idTag. A rejected one leaves both
    // empty, and authSource stays 0 either way; it is 1 only after an Authorize answer.
    EXPECT_EQ(cs.authorized, accepted ? 1 : 0) << k.what;
    EXPECT_STREQ(cs.idTag, accepted ? k.idTag : "") << k.what;
    EXPECT_EQ(cs.authSource, 0) << k.what;
  }

  // Without AuthenticationFirst a cable of valid coding at CP 9 is needed.
  settings.AuthenticationFirst = false;
  // Without AuthenticationFirst both CP and PP count. CP 12 fails, CP 9 with PP 10 (no cable)
  // fails, and CP 9 with PP 320 is accepted. These payloads carry no connectorId.
  cs = ConnectorState{};
  board.cp = 12;
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"TAG1"})"), "Rejected");
  board.cp = 9;
  board.pp = 10;  // no cable
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"TAG1"})"), "Rejected");
  board.pp = 320;
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"TAG1"})"), "Accepted");
}

TEST_F(GunCommands, AfterARemoteStopWithTheEvLeftPluggedOnlyANewRemoteStartCharges) {
  charge_with_transaction();
  ASSERT_EQ(handle("RemoteStopTransaction", R"({"transactionId":42})"), "Accepted");
  // At CP 9 the EV stays plugged but no longer asks for energy, so the stopped session ends in
  // Finishing.
  board.cp = 9;  // the EV stops asking and stays
  ASSERT_TRUE(run_until(S::Finishing, 60));
  run(100);
  // One hundred more runs in Finishing must not start a session on their own.
  EXPECT_EQ(status(), S::Finishing) << "free mode does not start the EV again";
  ASSERT_EQ(starts.size(), 1u);
  // In Finishing with the EV still plugged, the remote start is accepted and opens the second
  // session.
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"connectorId":1,"idTag":"NEXT"})"), "Accepted");
  for (int i = 0; i < 50 && starts.size() < 2; ++i) cycle();
  // Starts are recorded as "connector:idTag". The first entry is the session charge() opened, and
  // the second is the remote start's.
  EXPECT_EQ(starts, (std::vector<std::string>{"1:actsru", "1:NEXT"}));
}

TEST_F(GunCommands, ARemoteStartDuringAChargeLeavesTheSessionsIdTag) {
  charge_with_transaction();
  // A charging session keeps its idTag, and the remote start is refused.
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"connectorId":1,"idTag":"INTRUDER"})"), "Rejected");
  EXPECT_STREQ(cs.idTag, "SESSION");

  // A started session still in Preparing, before its transaction is bound.
  cs = ConnectorState{};
  cs.status = static_cast<uint32_t>(S::Preparing);
  cs.lastStatus = cs.status;
  // sessionStarted with transactionId 0 is enough to refuse a remote start; no transaction needs
  // to be bound yet.
  cs.sessionStarted = 1;
  std::strcpy(cs.idTag, "CARD");
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"INTRUDER"})"), "Rejected");
  EXPECT_STREQ(cs.idTag, "CARD");
}

TEST_F(GunCommands, AReservedGunTakesARemoteStartOnlyForItsOwnIdTag) {
  become_ready();
  ASSERT_EQ(handle("ReserveNow", R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"Res1","reservationId":7})"),
            "Accepted");
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"OTHER"})"), "Rejected");
  EXPECT_EQ(cs.authorized, 0);
  // "Res1" was reserved and "RES1" is accepted, so the reservation's idTag is compared without
  // case.
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"RES1"})"), "Accepted") << "idTags match without case";
  EXPECT_EQ(cs.authorized, 1);
}

TEST_F(GunCommands, WithAuthorizeRemoteTxRequestsTheAuthorizeAnswerDecides) {
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.AuthorizeRemoteTxRequests = 1; });
  // Two gun channels and a running session let the Authorize queue on this gun's resend_list.
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, false);
  ocpp_session_state = OCPP_RUNNING;
  become_ready();

  // The handler answers Accepted at once but only queues an Authorize; the gun stays unauthorized
  // until apply_authorize_reply accepts.
  EXPECT_EQ(handle("RemoteStartTransaction", R"({"idTag":"TAG1"})"), "Accepted");
  EXPECT_EQ(cs.authorized, 0) << "not before the answer";
  ASSERT_EQ(gun_channel(kGun)->resend_list.size(), 1u) << "the Authorize waits on the gun's list";

  GunContext c = context();
  // apply_authorize_reply returns -1 and changes nothing for a status other than Accepted, an
  // empty status or an empty idTag. It returns 0 on Accepted, takes the idTag and sets authSource
  // to 1.
  EXPECT_EQ(apply_authorize_reply(c, "TAG1", "Invalid"), -1);
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_EQ(apply_authorize_reply(c, "TAG1", ""), -1) << "no status";
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_EQ(apply_authorize_reply(c, "", "Accepted"), -1) << "no idTag";
  EXPECT_EQ(cs.authorized, 0);
  EXPECT_EQ(apply_authorize_reply(c, "TAG1", "Accepted"), 0);
  EXPECT_EQ(cs.authorized, 1);
  EXPECT_STREQ(cs.idTag, "TAG1");
  EXPECT_EQ(cs.authSource, 1);

  // An answer that comes after a session began changes nothing.
  cs.sessionStarted = 1;
  std::strcpy(cs.idTag, "CARD");
  EXPECT_EQ(apply_authorize_reply(c, "TAG1", "Accepted"), -1);
  EXPECT_STREQ(cs.idTag, "CARD");
  ocpp_session_state = OCPP_DISCONNECTED;
  // Rebuilding the channels drops the Authorize still queued, so the next test sees an empty
  // resend_list.
  init_gun_channels(2, connectors, false);
}

// A remote start's TxProfile of 8 A, id 5 (or the id given).
std::string remote_start_payload(const char* idTag, int profileId) {
  // A profileId of 0 leaves out chargingProfile entirely. Otherwise the profile is a Relative
  // TxProfile at stack level 0, with one period limiting to 8 A from second 0.
  std::string payload = std::string(R"({"connectorId":1,"idTag":")") + idTag + "\"";
  if (profileId != 0) {
    payload += R"(,"chargingProfile":{"chargingProfileId":)" + std::to_string(profileId) +
               R"(,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative",)"
               R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":8}]}})";
  }
  return payload + "}";
}

class RemoteStartProfile : public GunCommands {
 protected:
  // Profile state is reset on both sides of each test, so held profiles never cross tests.
  RemoteStartProfile() { reset_profile_evaluation(); }
  ~RemoteStartProfile() override { reset_profile_evaluation(); }

  // The id of the TxProfile that applies to the gun's session, 0 for none.
  int held() { 
    // The lookup is keyed by gun, transactionId and the session's startTime, so a profile can
    // match a session whose transactionId is still 0.
    const std::optional<ChargingProfileRecord> profile = runtime_tx_profile(kGun, cs.transactionId, cs.startTime);
    return profile ? profile->chargingProfileId : 0;
  }
  // The gun's TxProfiles kept in any state, taken as ClearChargingProfile
  // of everything takes them.
  int taken() { return clear_runtime_tx_profiles(ProfileMatch{}); }

  // Plugs in and runs until the session has started; its idTag.
  std::string plug_in() {
    board.cp = 9;
    // Plugs in at CP 9 and cycles, at most 100 times, until the session records a start time.
    for (int i = 0; i < 100 && cs.startTime[0] == '\0'; ++i) cycle();
    EXPECT_NE(cs.startTime[0], '\0') << "a session";
    return cs.idTag;
  }
};

TEST_F(RemoteStartProfile, ItHoldsTheChargeTheRemoteStartOpensFromItsStartAndGoesWithIt) {
  become_ready();
  ASSERT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
  EXPECT_EQ(held(), 0) << "no session yet";
  EXPECT_EQ(plug_in(), "TAG1");
  EXPECT_EQ(cs.transactionId, 0u) << "no answer to StartTransaction here";
  EXPECT_EQ(held(), 5) << "from the session's start, before any transactionId";
  // Cycles while the board's duty stays at 1000, at most 400 times, before the EV asks for energy
  // at CP 6.
  for (int i = 0; i < 400 && board.duty == 1000; ++i) cycle();
  board.cp = 6;
  ASSERT_TRUE(run_until(S::Charging, 10));
  EXPECT_EQ(held(), 5);

  // The EV leaves: the transaction ends, and its profile with it.
  board.cp = 12;
  ASSERT_TRUE(run_until(S::Available));
  EXPECT_EQ(stops.size(), 1u);
  // 0 kept once the EV has left: the profile ended with its transaction rather than lingering.
  EXPECT_EQ(taken(), 0) << "gone with its transaction";

  // The next charge, started at the plug in free mode, has none.
  EXPECT_EQ(plug_in(), settings.PredefinedCardID);
  EXPECT_EQ(held(), 0);
}

// Until its session starts a remote start's profile waits; it goes when
// the remote start leads to no transaction.
TEST_F(RemoteStartProfile, ItGoesWhenTheRemoteStartOpensNoTransaction) {
  // A two-second ConnectionTimeOut lets the first step's authorization time out within its 100
  // runs.
  settings.ConnectionTimeOut = 2;
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, false);
  ocpp_session_state = OCPP_RUNNING;
  become_ready();
  const auto authorize_first = [](bool on) {
    change_configuration_unsaved([on](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.AuthorizeRemoteTxRequests = on; });
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    // Since taken() also clears, each count covers only what that step left waiting.
    int taken;  // the profiles kept after it
  };
  const Step steps[] = {
      {"its authorization timed out",
       [&] {
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         EXPECT_TRUE(run_until(S::Preparing));
         EXPECT_TRUE(run_until(S::Available, 100));
       },
       0},
      {"a second remote start carries none",
       [&] {
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         // The second remote start replaces the waiting one. Carrying no profile, it leaves none
         // kept.
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG2", 0)), "Accepted");
       },
       0},
      {"a second remote start carries its own",
       [&] {
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG2", 6)), "Accepted");
       },
       1},
      {"a refused remote start leaves the one waiting",
       [&] {
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         // An empty idTag is refused, and the profile from the accepted start stays waiting.
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("", 6)), "Rejected");
       },
       1},
      {"its Authorize refused",
       [&] {
         authorize_first(true);
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         GunContext c = context();
         // A Blocked answer returns -1 and drops the waiting profile.
         EXPECT_EQ(apply_authorize_reply(c, "TAG1", "Blocked"), -1);
         authorize_first(false);
       },
       0},
      {"its Authorize unanswered",
       [&] {
         authorize_first(true);
         EXPECT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
         // With no Authorize answer the profile stays waiting, so one is kept.
         authorize_first(false);
       },
       1},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(taken(), step.taken) << step.what;
    // Back to an idle gun that holds no authorization.
    cs.authorized = 0;
    cs.idTag[0] = '\0';
    ASSERT_TRUE(run_until(S::Available, 100)) << step.what;
  }

  // A session of another idTag (a card's) starts first: the profile goes.
  ASSERT_EQ(handle("RemoteStartTransaction", remote_start_payload("TAG1", 5)), "Accepted");
  // The session starts under a card's idTag, not the remote start's, so the remote start's profile
  // neither applies nor stays kept.
  std::strcpy(cs.idTag, "CARD");
  EXPECT_EQ(plug_in(), "CARD");
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(taken(), 0);
  ocpp_session_state = OCPP_DISCONNECTED;
  init_gun_channels(2, connectors, false);
}

// With AuthorizeRemoteTxRequests the profile waits for the Authorize's
// answer, then for the session; an idTag longer than the gun keeps finds
// its session as the gun holds it.
TEST_F(RemoteStartProfile, AfterItsAuthorizationItHoldsTheSessionOfItsIdTag) {
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, false);
  ocpp_session_state = OCPP_RUNNING;
  // 40 characters, longer than cs.idTag can hold.
  const std::string longTag(40, 'L');
  // Runs all four combinations of Authorize-first or direct, with a short or long idTag.
  for (const bool authorizeFirst : {true, false}) {
    for (const std::string& idTag : {std::string("TAG1"), longTag}) {
      SCOPED_TRACE(idTag + (authorizeFirst ? ", by Authorize" : ", at once"));
      // Rebuilt in each round, so messages queued by the last round do not reach this one.
      init_gun_channels(2, connectors, false);  // the last session's messages gone
      change_configuration_unsaved(
          [authorizeFirst](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.AuthorizeRemoteTxRequests = authorizeFirst; });
      board.cp = 12;
      become_ready();
      ASSERT_EQ(handle("RemoteStartTransaction", remote_start_payload(idTag.c_str(), 5)), "Accepted");
      if (authorizeFirst) {
        GunContext c = context();
        ASSERT_EQ(apply_authorize_reply(c, idTag, "Accepted"), 0);
      }
      // The session holds the idTag cut to what cs.idTag fits, less its terminator. The profile
      // still finds that session, so held() is 5.
      EXPECT_EQ(plug_in(), idTag.substr(0, sizeof cs.idTag - 1));
      EXPECT_EQ(held(), 5);
      board.cp = 12;
      ASSERT_TRUE(run_until(S::Available));
      EXPECT_EQ(taken(), 0);
    }
  }
  ocpp_session_state = OCPP_DISCONNECTED;
  init_gun_channels(2, connectors, false);
}

TEST_F(GunCommands, RemoteStopStopsOnlyItsOwnTransactionInAStatusThatCanStop) {
  become_ready();
  // An idle gun holds no transaction, whatever id is asked for.
  for (const char* idle : {R"({"transactionId":0})", R"({"transactionId":99999})"}) {
    // An idle gun refuses both id 0 and an unknown id, and requests no stop.
    EXPECT_EQ(handle("RemoteStopTransaction", idle), "Rejected") << idle;
  }
  EXPECT_FALSE(stop_requested());
  charge_with_transaction();
  // A wrong id, and the right id sent as a string, are refused without requesting a stop.
  EXPECT_EQ(handle("RemoteStopTransaction", R"({"transactionId":41})"), "Rejected");
  EXPECT_EQ(handle("RemoteStopTransaction", R"({"transactionId":"42"})"), "Rejected");
  EXPECT_FALSE(stop_requested());

  EXPECT_EQ(handle("RemoteStopTransaction", R"({"transactionId":42})"), "Accepted");
  EXPECT_TRUE(stop_requested());
  // An accepted stop sets the stop request with StopReason::Remote, and one stop with that reason
  // is recorded by Finishing.
  EXPECT_EQ(stop_reason(), StopReason::Remote);
  ASSERT_TRUE(run_until(S::Finishing, 100));
  EXPECT_EQ(stops, std::vector<StopReason>{StopReason::Remote});
  // In Finishing, the same transaction id is refused.
  EXPECT_EQ(handle("RemoteStopTransaction", R"({"transactionId":42})"), "Rejected") << "Finishing";
}

TEST_F(GunCommands, ReservationsWalkAvailableReservedAvailable) {
  become_ready();
  const std::string reserve7 =
      R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"R1","reservationId":7})";
  // An expiry in 2099 lies past the range of 32-bit Unix time, and it is still accepted.
  EXPECT_EQ(handle("ReserveNow", reserve7), "Accepted") << "an expiry after 2038";
  // The status changes at once in the handler, and run(1) is needed before it is reported.
  EXPECT_EQ(status(), S::Reserved) << "at once";
  EXPECT_EQ(cs.reservationId, 7);
  EXPECT_STREQ(cs.reservationIdTag, "R1");
  run(1);
  EXPECT_EQ(status(), S::Reserved);
  EXPECT_EQ(statuses.back(), S::Reserved) << "reported";

  // While a reservation lives, ReserveNow answers Occupied, both for the same id and for another.
  EXPECT_EQ(handle("ReserveNow", reserve7), "Occupied") << "the same id while it lives";
  EXPECT_EQ(handle("ReserveNow", R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"R2","reservationId":8})"),
            "Occupied");
  EXPECT_EQ(handle("CancelReservation", R"({"reservationId":8})"), "Rejected");
  // A reservationId sent as a string is refused like an unknown id.
  EXPECT_EQ(handle("CancelReservation", R"({"reservationId":"7"})"), "Rejected");
  EXPECT_EQ(status(), S::Reserved);
  EXPECT_EQ(handle("CancelReservation", R"({"reservationId":7})"), "Accepted");
  EXPECT_EQ(status(), S::Available);
  // Cancelling clears both the reservation id and its idTag, and the gun reports Available after a
  // run.
  EXPECT_EQ(cs.reservationId, 0u);
  EXPECT_STREQ(cs.reservationIdTag, "");
  run(1);
  EXPECT_EQ(statuses.back(), S::Available);
  EXPECT_EQ(handle("CancelReservation", R"({"reservationId":7})"), "Rejected") << "cancelled already";
}

TEST_F(GunCommands, ReserveNowRefusesWhatItCannotHold) {
  become_ready();
  // Refused in order: no expiryDate, an empty idTag, a numeric expiryDate, reservationId 0, an
  // expiry in the past, and an expiry that does not parse.
  const char* refused[] = {
      R"({"connectorId":1,"idTag":"R1","reservationId":7})",
      R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"","reservationId":7})",
      R"({"connectorId":1,"expiryDate":5,"idTag":"R1","reservationId":7})",
      R"({"connectorId":1,"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"R1","reservationId":0})",
      R"({"connectorId":1,"expiryDate":"2001-01-01T00:00:00.000Z","idTag":"R1","reservationId":7})",
      R"({"connectorId":1,"expiryDate":"tomorrow","idTag":"R1","reservationId":7})",
  };
  for (const char* payload : refused) {
    EXPECT_EQ(handle("ReserveNow", payload), "Rejected") << payload;
    // Each refusal leaves no reservation and the gun Available.
    EXPECT_EQ(cs.reservationId, 0u) << payload;
    EXPECT_EQ(status(), S::Available) << payload;
  }
  // An expired reservation is replaced.
  cs.reservationId = 3;
  // A reservation whose expiry has passed no longer blocks a new one, even though its id is still
  // set.
  std::strcpy(cs.reservationExpiry, "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(handle("ReserveNow", R"({"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"R1","reservationId":7})"),
            "Accepted");
  EXPECT_EQ(cs.reservationId, 7u);
  // A gun that is not Available is not reserved.
  clear_unlock_answers();
  cs = ConnectorState{};
  charge();
  EXPECT_EQ(handle("ReserveNow", R"({"expiryDate":"2099-01-01T00:00:00.000Z","idTag":"R1","reservationId":9})"),
            "Rejected");
  EXPECT_EQ(cs.reservationId, 0u);
}

TEST_F(GunCommands, ChangeAvailabilityOfAConnectorChangesOnlyThatConnector) {
  become_ready();
  // With the station-wide usability at 0, the gun's own availability is tested on its own.
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.OCPP_Usability_status = 0; });
  // The type is matched by exact case, so "inoperative" is refused, and a request with no type is
  // refused too.
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1,"type":"inoperative"})"), "Rejected");
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1})"), "Rejected");
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1,"type":"Inoperative"})"), "Accepted");
  EXPECT_EQ(cs.availability, 0u);
  run(1);
  EXPECT_EQ(status(), S::Unavailable);
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1,"type":"Operative"})"), "Accepted");
  EXPECT_EQ(cs.availability, 1u);
  // Making the connector Operative sets only its availability. The station's usability stays 0, so
  // the gun becomes Available only after that is set to 1.
  EXPECT_EQ(ocpp_client_snapshot().OCPP_Usability_status, 0) << "the station stays Inoperative";
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.OCPP_Usability_status = 1; });
  ASSERT_TRUE(run_until(S::Available, 10));
}

TEST_F(GunCommands, InoperativeDuringAChargeIsScheduledForTheSessionsEnd) {
  charge_with_transaction();
  // During a charge, Inoperative answers Scheduled, and the charge goes on until the session ends.
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1,"type":"Inoperative"})"), "Scheduled");
  run(20);
  EXPECT_EQ(status(), S::Charging) << "the charge goes on";
  board.cp = 12;  // the EV leaves
  ASSERT_TRUE(run_until(S::Finishing, 10));
  // The switch to Unavailable waits for the session to end, within 200 runs after Finishing.
  ASSERT_TRUE(run_until(S::Unavailable, 200)) << "once the session ended";
  EXPECT_EQ(handle("ChangeAvailability", R"({"connectorId":1,"type":"Operative"})"), "Accepted");
  ASSERT_TRUE(run_until(S::Available, 10));
}

TEST_F(GunCommands, UnlockConnectorIsAnsweredFromTheLockAfterThePulse) {
  struct Case {
    const char* what;
    // When false, the case sets up a session that has started and locked the connector while still
    // in Preparing.
    bool charging;       // else a started session in Preparing
    bool lockReleases;   // the lock follows its motor
    const char* answer;
  };
  const Case cases[] = {
      {"charging, lock releases", true, true, "Unlocked"},
      {"charging, lock stuck", true, false, "UnlockFailed"},
      {"session in Preparing", false, true, "Unlocked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cs = ConnectorState{};
    // Each case resets the connector, the pending unlock flag, the board, the recorded stops and
    // every gun event bit, so no case sees another's lock or answers.
    cs.lastStatus = 9;
    gp.unlockPending = 0;
    board = charging_test::RecordingBoard{};
    stops.clear();
    charging_test::clear_all_gun_events();
    if (k.charging) {
      charge_with_transaction();
    } else {
      become_ready();
      cs.authorized = 1;
      board.cp = 9;
      ASSERT_TRUE(run_until(S::Preparing));
      // Waits up to 100 cycles for the lock feedback, so the unlock has a closed lock to release.
      for (int i = 0; i < 100 && !board.lockFeedback; ++i) cycle();
      ASSERT_TRUE(board.lockFeedback) << "the session locked the connector";
      ASSERT_EQ(status(), S::Preparing);
    }
    // When false, the lock's feedback does not follow the motor, so the release fails.
    board.lockFollowsMotor = k.lockReleases;
    // The handler gives no answer at once. It queues one pending answer and stops the session with
    // StopReason::UnlockCommand.
    EXPECT_EQ(handle("UnlockConnector", R"({"connectorId":1})"), "") << "not before the pulse";
    EXPECT_EQ(pending_unlock_answers(kGun), 1u);
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(stop_reason(), StopReason::UnlockCommand);
    // The answer comes from the lock's state after the release pulse: Unlocked if it opened,
    // UnlockFailed if it stuck.
    EXPECT_EQ(unlock_answers(500), std::vector<std::string>{k.answer});
    EXPECT_EQ(status(), S::Finishing);
    EXPECT_EQ(stops, std::vector<StopReason>{StopReason::UnlockCommand});
    // The board recorded ticks for "lock 2", showing the release was driven even when the lock
    // stuck.
    EXPECT_FALSE(board.ticks_of("lock 2").empty()) << "the release was driven";
    EXPECT_EQ(pending_unlock_answers(kGun), 0u);
  }
}

TEST_F(GunCommands, UnlockConnectorOfAnIdleGunRunsThePulseAndAnswersOnce) {
  become_ready();
  // With no session, the unlock requests no stop but still drives the pulse to open the lock.
  board.lockFeedback = true;  // a lock left closed
  EXPECT_EQ(handle("UnlockConnector", R"({"connectorId":1})"), "");
  EXPECT_FALSE(stop_requested());
  EXPECT_EQ(unlock_answers(100), std::vector<std::string>{"Unlocked"});
  EXPECT_FALSE(board.lockFeedback);
  // After its one answer nothing is left pending, so further cycles yield no second answer.
  EXPECT_EQ(unlock_answers(20), std::vector<std::string>{}) << "answered once";
  EXPECT_EQ(status(), S::Available);
}

}  // namespace
