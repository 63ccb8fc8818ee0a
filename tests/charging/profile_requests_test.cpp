// SetChargingProfile and ClearChargingProfile as the central system sends
// them: payload in, answer on the wire, rows in charging.db and the
// TxProfiles in memory.
#include "charging/profile_requests.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/wiring.h"
#include "charging/gun_commands.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/profile_evaluation.h"
#include "gun_control_fixture.h"
#include "host/sandbox.h"
#include "ocpp/gun_channel.h"
#include "ocpp/ocpp_test_support.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"
#include "storage/configuration.h"
#include "storage/storage_fixture.h"
#include "support/kept_state.h"
#include "support/test_support.h"

namespace {

// A profile payload whose parts a case replaces: {connector}, {profile}
// members before the schedule, {schedule} members before the periods and
// {periods}.
std::string set_payload(const std::string& connector, const std::string& profile, const std::string& schedule,
                        const std::string& periods = R"([{"startPeriod":0,"limit":16}])") {
  // Pieces are glued with no separators, so `profile` and `schedule` must each end with a comma.
  // The connector goes in raw, so passing "\"1\"" makes it a JSON string. For example,
  // set_payload("0", kTxDefault, kAmperes) gives
  // {"connectorId":0,"csChargingProfiles":{...,"chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}}}.
  return R"({"connectorId":)" + connector + R"(,"csChargingProfiles":{)" + profile +
         R"("chargingSchedule":{)" + schedule + R"("chargingSchedulePeriod":)" + periods + "}}}";
}
// Id 1, stack level 0, Absolute. Accepted cases that reuse it replace one another by id.
const std::string kTxDefault =
    R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute",)";
// The only schedule member before the periods, with the trailing comma set_payload needs.
const std::string kAmperes = R"("chargingRateUnit":"A",)";

// Builds `count` periods of limit 16 that start 600 seconds apart: count 3 gives startPeriod 0,
// 600 and 1200. Count 0 gives "[]".
std::string periods_of(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    // The comma goes before every period but the first; the std::string operand is what makes the
    // concatenation compile.
    text += (i ? "," : "") + std::string(R"({"startPeriod":)") + std::to_string(i * 600) + R"(,"limit":16})";
  }
  return text + "]";
}

// `more` lands after the kind and before the schedule, so it must end with a comma too. For
// example, profile("TxProfile", 7, "\"transactionId\":42,") names transaction 42 with id 7 at
// stack level 0.
std::string profile(const char* purpose, int id = 1, const std::string& more = "", int stack = 0) {
  return R"("chargingProfileId":)" + std::to_string(id) + R"(,"stackLevel":)" + std::to_string(stack) +
         R"(,"chargingProfilePurpose":")" + purpose + R"(","chargingProfileKind":"Absolute",)" + more;
}

// Points the host sandbox at a temporary directory, so charging.db is created under
// root_/var/ocpp_data and sql() can read it directly.
class ProfileRequests : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  testing_support::KeptGunEvents keptEvents_;
  // The data folder is made here because the storage code writes charging.db into it. The last
  // test replaces it with a plain file so that writing fails.
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/var/ocpp_data");
    wire_modules();
    init_gun_states();
    // Gun 1 maps to connector 1 and gun 2 to connector 2; the rest of the array is
    // zero-initialised.
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    clear_gun_requests();
    reset_profile_evaluation();
    // TearDown sets this back to OCPP_DISCONNECTED.
    ocpp_session_state = OCPP_RUNNING;
    // Gun 1 runs transaction 42.
    gun_state(1)->transactionId = 42;
    // Every test leans on this: a TxProfile naming transaction 42 is accepted on connector 1 only,
    // not for transaction 41 and not on connector 2.
    publish_gun_state(1);
  }
  // Assigning a value-initialised DEFAULT_CONFIG drops what the tests set,
  // MaxChargingProfilesInstalled and ChargingScheduleAllowedChargingRateUnit, so no later test
  // sees them.
  void TearDown() override {
    ocpp_session_state = OCPP_DISCONNECTED;
    clear_gun_requests();
    reset_profile_evaluation();
    init_gun_states();
    change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG = OCPP_CONFIG_STRUCT{}; });
  }

  // Returns the station's whole answer frame as text, so it can be compared with status() or
  // error() as a string.
  static std::string call(const std::string& action, const std::string& payload) {
    return ocpp_test::station_answer(action, payload);
  }
  // Builds an OCPP-J CALLRESULT (message type 3). It only matches if the station's answer echoes
  // the call id "t1".
  static std::string status(const char* status) { return std::string(R"([3,"t1",{"status":")") + status + "\"}]"; }
  // Builds an OCPP-J CALLERROR (message type 4) with the given code, an empty description and
  // empty details.
  static std::string error(const char* code) { return std::string(R"([4,"t1",")") + code + R"(","",{}])"; }

  std::string sql(const std::string& text) const {
    return storage_test::sql(root_.path() + "/var/ocpp_data/charging.db", text);
  }
  // Lists stored profiles as "id@connector" in insertion order, separated by spaces, for example
  // "1@0 710@2". The coalesce turns an empty table into "" instead of NULL.
  std::string rows() const {
    return sql("SELECT coalesce(group_concat(chargingProfileId || '@' || connectorId, ' '), '') FROM (SELECT * FROM "
               "charging_profile_Table ORDER BY rowid)");
  }

  // Gun 1, idle with nothing plugged, as a RemoteStartTransaction for TAG1
  // carrying `chargingProfile` finds it (afresh for each); the gun's answer.
  struct IdleGun {
    // Reset before every remote_start, so its fields only reflect the last request.
    ConnectorState cs{};
    GunProcess gp;
    charging_test::RecordingBoard board;
    ChargingSeams seams;
  } remote_start_gun;
  // Wraps the profile into a RemoteStartTransaction CALL for connector 1 and TAG1, parses it, and
  // hands the frame to the gun's handler. A null answer becomes "".
  std::string remote_start(const std::string& chargingProfile) {
    remote_start_gun.cs = ConnectorState{};
    remote_start_gun.seams.admin_session_active = [] { return false; };
    GunContext c{1, remote_start_gun.cs, remote_start_gun.gp, remote_start_gun.board, GunSettings{},
                 remote_start_gun.seams, 1'000'000};
    const std::string text = R"([2,"t1","RemoteStartTransaction",{"connectorId":1,"idTag":"TAG1","chargingProfile":)" +
                             chargingProfile + "}]";
    ReceivedMessage message = read_ocpp_message(text.c_str());
    // The "unreadable" prefix makes the comparison fail with the broken text in the message,
    // rather than passing a null frame on.
    if (!message.frame) return "unreadable: " + text;
    const char* answer = handleGunRemoteStart(c, true, *message.frame);
    return answer != nullptr ? answer : "";
  }

  // Its path is the sandbox root given in SetUp and the base of every path sql() reads.
  testing_support::TempDir root_;
};

// A profile object as a case writes it: the members before the schedule
// ({purpose} stands for the purpose of the request it goes with), the
// schedule's members before the periods, and the periods.
struct ProfileBody {
  std::string profile;
  std::string schedule;
  // By default one period from second 0 at 16.
  std::string periods = R"([{"startPeriod":0,"limit":16}])";

  // Replaces every "{purpose}" in the assembled object; 9 is the length of "{purpose}". The search
  // starts over after each replacement, which ends because no purpose contains the placeholder.
  // For example, kBody with "TxProfile" gives "chargingProfilePurpose":"TxProfile".
  std::string with_purpose(const char* purpose) const {
    std::string text = "{" + profile + R"("chargingSchedule":{)" + schedule + R"("chargingSchedulePeriod":)" +
                       periods + "}}";
    for (size_t at = text.find("{purpose}"); at != std::string::npos; at = text.find("{purpose}")) {
      text.replace(at, 9, purpose);
    }
    return text;
  }
};
// Same as kTxDefault except that the purpose is the placeholder filled in by with_purpose.
const std::string kBody =
    R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)";
// kBody followed by one extra member, which must end with its own comma.
std::string body_with(const char* member) {
  return R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)" +
         std::string(member);
}

// How the one profile check answers a profile, whichever request carries it:
// SetChargingProfile (as a TxDefaultProfile on connector 0) answers these;
// a RemoteStartTransaction (as its TxProfile) is "Accepted" where
// SetChargingProfile accepts, and "Rejected" for every refusal.
struct ProfileCase {
  const char* what;
  ProfileBody body;
  const char* answer;  // "Accepted", "Rejected" or the CALLERROR's code
};
// The tests tell a status answer from a CALLERROR code by comparing pointers with these two
// constants, so status cases must use them and not equal literals.
const char* const kAccepted = "Accepted";
const char* const kRejected = "Rejected";
// Nearly every case carries chargingProfileId 1, so on connector 0 each accepted one replaces the
// one before. "25 periods, the last broken" strips the closing ']' from 24 good periods and
// appends ",7]": the 25th period is the number 7. It is answered Rejected, while "[16]" alone is a
// TypeConstraintViolation. The 1e300 case comes last, and the first test reads its row back.
const ProfileCase kProfileCases[] = {
    {"stackLevel 3", {R"("chargingProfileId":1,"stackLevel":3,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)", kAmperes}, kAccepted},
    {"stackLevel 4", {R"("chargingProfileId":1,"stackLevel":4,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)", kAmperes}, kRejected},
    {"stackLevel -1", {R"("chargingProfileId":1,"stackLevel":-1,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)", kAmperes}, kRejected},
    {"unit a", {kBody, R"("chargingRateUnit":"a",)"}, kAccepted},
    {"unit W", {kBody, R"("chargingRateUnit":"W",)"}, kRejected},
    {"no period", {kBody, kAmperes, "[]"}, kRejected},
    {"24 periods", {kBody, kAmperes, periods_of(24)}, kAccepted},
    {"25 periods", {kBody, kAmperes, periods_of(25)}, kRejected},
    {"25 periods, the last broken", {kBody, kAmperes, periods_of(24).substr(0, periods_of(24).size() - 1) + R"(,7])"}, kRejected},
    {"Recurring without recurrencyKind",
     {R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Recurring",)", kAmperes}, kRejected},
    {"Recurring Daily",
     {R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Recurring","recurrencyKind":"Daily",)", kAmperes}, kAccepted},
    {"a negative limit", {kBody, kAmperes, R"([{"startPeriod":0,"limit":-6}])"}, kRejected},
    {"a negative startPeriod", {kBody, kAmperes, R"([{"startPeriod":-60,"limit":6}])"}, kRejected},
    {"a negative duration", {kBody, R"("chargingRateUnit":"A","duration":-1,)"}, kRejected},
    {"every optional member",
     {body_with(R"("validFrom":"2025-01-01T00:00:00Z","validTo":"2099-12-31T23:59:59.000Z",)"),
      R"("chargingRateUnit":"A","duration":86400,"startSchedule":"2025-01-01T00:00:00Z","minChargingRate":6.1,)",
      R"([{"startPeriod":0,"limit":16.5,"numberPhases":3}])"}, kAccepted},
    {"members in any case",
     {R"("chargingprofileid":1,"STACKLEVEL":0,"chargingProfilePurpose":"{purpose}","chargingprofilekind":"ABSOLUTE",)",
      R"("CHARGINGRATEUNIT":"A",)", R"([{"startperiod":0,"LIMIT":16}])"}, kAccepted},

    // Broken schema: an OCPP-J error.
    {"no chargingProfileId", {R"("stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)", kAmperes}, "OccurenceConstraintViolation"},
    {"stackLevel a text", {R"("chargingProfileId":1,"stackLevel":"0","chargingProfilePurpose":"{purpose}","chargingProfileKind":"Absolute",)", kAmperes}, "TypeConstraintViolation"},
    {"no purpose", {R"("chargingProfileId":1,"stackLevel":0,"chargingProfileKind":"Absolute",)", kAmperes}, "OccurenceConstraintViolation"},
    {"a purpose of no kind", {profile("Cheapest"), kAmperes}, "PropertyConstraintViolation"},
    {"kind a number", {R"("chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"{purpose}","chargingProfileKind":2,)", kAmperes}, "TypeConstraintViolation"},
    {"recurrencyKind Monthly", {body_with(R"("recurrencyKind":"Monthly",)"), kAmperes}, "PropertyConstraintViolation"},
    {"no unit", {kBody, ""}, "OccurenceConstraintViolation"},
    {"unit kW", {kBody, R"("chargingRateUnit":"kW",)"}, "PropertyConstraintViolation"},
    {"periods an object", {kBody, kAmperes, "{}"}, "TypeConstraintViolation"},
    {"a period without limit", {kBody, kAmperes, R"([{"startPeriod":0}])"}, "OccurenceConstraintViolation"},
    {"a limit as text", {kBody, kAmperes, R"([{"startPeriod":0,"limit":"16"}])"}, "TypeConstraintViolation"},
    {"a period not an object", {kBody, kAmperes, "[16]"}, "TypeConstraintViolation"},
    {"numberPhases not whole", {kBody, kAmperes, R"([{"startPeriod":0,"limit":6,"numberPhases":1.5}])"}, "TypeConstraintViolation"},
    {"transactionId a text", {body_with(R"("transactionId":"42",)"), kAmperes}, "TypeConstraintViolation"},
    {"validFrom no date", {body_with(R"("validFrom":"tomorrow",)"), kAmperes}, "PropertyConstraintViolation"},
    {"validFrom a date followed by more than a date holds",
     {body_with(R"("validFrom":"2025-01-01T00:00:00.000000000000000000000000Z",)"), kAmperes},
     "PropertyConstraintViolation"},
    {"validTo a number", {body_with(R"("validTo":20991231,)"), kAmperes}, "TypeConstraintViolation"},
    {"startSchedule no date", {kBody, R"("chargingRateUnit":"A","startSchedule":"2025-02-30",)"}, "PropertyConstraintViolation"},
    {"duration not whole", {kBody, R"("chargingRateUnit":"A","duration":1.5,)"}, "TypeConstraintViolation"},
    {"minChargingRate a text", {kBody, R"("chargingRateUnit":"A","minChargingRate":"6",)"}, "TypeConstraintViolation"},

    // Numbers that are no numbers the station can compute with.
    {"a limit of 1e999", {kBody, kAmperes, R"([{"startPeriod":0,"limit":1e999}])"}, "TypeConstraintViolation"},
    {"a limit of -1e999", {kBody, kAmperes, R"([{"startPeriod":0,"limit":-1e999}])"}, "TypeConstraintViolation"},
    {"a startPeriod of 1e999", {kBody, kAmperes, R"([{"startPeriod":1e999,"limit":6}])"}, "TypeConstraintViolation"},
    {"a startPeriod beyond 32 bits", {kBody, kAmperes, R"([{"startPeriod":2147483648,"limit":6}])"}, "TypeConstraintViolation"},
    {"a duration of 1e999", {kBody, R"("chargingRateUnit":"A","duration":1e999,)"}, "TypeConstraintViolation"},
    {"minChargingRate 1e999", {kBody, R"("chargingRateUnit":"A","minChargingRate":1e999,)"}, "TypeConstraintViolation"},
    {"a limit beyond any station's, but a number", {kBody, kAmperes, R"([{"startPeriod":0,"limit":1e300}])"}, kAccepted},
};

// Runs its own cases and then every shared case, each as a TxDefaultProfile on connector 0.
// "connectorId beyond 32 bits" uses 4294967297, which is 2^32+1 and would read as 1 if cut to 32
// bits.
TEST_F(ProfileRequests, SetChargingProfileAnswersByWhatTheStationCanHonour) {
  const char* A = kAccepted;
  const char* R = kRejected;
  struct Case {
    const char* what;
    std::string payload;
    const char* answer;
  };
  // What only SetChargingProfile has: the connector it names, the
  // purposes and the transaction.
  const Case cases[] = {
      {"TxDefaultProfile on 0", set_payload("0", kTxDefault, kAmperes), A},
      {"TxDefaultProfile on gun 2", set_payload("2", kTxDefault, kAmperes), A},
      {"ChargePointMaxProfile on 0", set_payload("0", profile("ChargePointMaxProfile"), kAmperes), A},
      {"ChargePointMaxProfile on 1", set_payload("1", profile("ChargePointMaxProfile"), kAmperes), R},
      {"TxProfile on 0", set_payload("0", profile("TxProfile", 1, R"("transactionId":42,)"), kAmperes), R},
      {"TxProfile without transactionId", set_payload("1", profile("TxProfile"), kAmperes), R},
      {"TxProfile of the running transaction", set_payload("1", profile("TxProfile", 1, R"("transactionId":42,)"), kAmperes), A},
      {"TxProfile of another transaction", set_payload("1", profile("TxProfile", 1, R"("transactionId":41,)"), kAmperes), R},
      {"TxProfile on a gun without a transaction",
       set_payload("2", profile("TxProfile", 1, R"("transactionId":42,)"), kAmperes), R},
      {"connectorId 7", set_payload("7", kTxDefault, kAmperes), R},
      {"members in any case", R"({"CONNECTORID":0,"csChargingProfiles":{"chargingprofileid":1,"stacklevel":0,"chargingProfilePurpose":"txdefaultprofile","chargingProfileKind":"ABSOLUTE","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startperiod":0,"LIMIT":16}]}}})", A},

      // Broken schema: an OCPP-J error.
      {"no connectorId", R"({"csChargingProfiles":{}})", "OccurenceConstraintViolation"},
      {"connectorId a text", set_payload(R"("1")", kTxDefault, kAmperes), "TypeConstraintViolation"},
      {"connectorId not whole", set_payload("1.5", kTxDefault, kAmperes), "TypeConstraintViolation"},
      {"connectorId beyond 32 bits", set_payload("4294967297", kTxDefault, kAmperes), "TypeConstraintViolation"},
      {"no csChargingProfiles", R"({"connectorId":0})", "OccurenceConstraintViolation"},
      {"csChargingProfiles an array", R"({"connectorId":0,"csChargingProfiles":[]})", "TypeConstraintViolation"},
      {"no chargingSchedule", R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute"}})", "OccurenceConstraintViolation"},
  };
  for (const Case& c : cases) {
    // A pointer comparison, valid only because the tables use A and R, the kAccepted and kRejected
    // pointers.
    const bool isStatus = c.answer == A || c.answer == R;
    EXPECT_EQ(call("SetChargingProfile", c.payload), isStatus ? status(c.answer) : error(c.answer)) << c.what;
  }
  // All accepted shared cases use id 1 on connector 0, so each replaces the stored row and only
  // the last accepted one remains.
  for (const ProfileCase& c : kProfileCases) {
    const bool isStatus = c.answer == A || c.answer == R;
    const std::string payload =
        R"({"connectorId":0,"csChargingProfiles":)" + c.body.with_purpose("TxDefaultProfile") + "}";
    EXPECT_EQ(call("SetChargingProfile", payload), isStatus ? status(c.answer) : error(c.answer)) << c.what;
  }
  // The expected text is a single row, and 1e300 comes back as 1e+300. Any refused case that had
  // left a row, or a row holding an unreadable number, would change this text.
  EXPECT_EQ(sql("SELECT cjson FROM charging_profile_Table"), R"([{"startPeriod":0,"limit":1e+300}])")
      << "the last accepted; no case stored a number it could not read back";
}

// A remote start's chargingProfile goes through the same check: what
// SetChargingProfile refuses refuses the remote start, and it must be a
// TxProfile; the transaction it is for is the one the request starts.
TEST_F(ProfileRequests, ARemoteStartsProfileIsCheckedAsSetChargingProfileChecksOne) {
  // A remote start answers only with a status, so every CALLERROR code expected from
  // SetChargingProfile shows up here as "Rejected".
  for (const ProfileCase& c : kProfileCases) {
    EXPECT_EQ(remote_start(c.body.with_purpose("TxProfile")), c.answer == kAccepted ? kAccepted : kRejected) << c.what;
  }
  // These cases differ from SetChargingProfile: only TxProfile is accepted, a non-object is
  // refused outright, and a transactionId in the profile does not refuse it.
  const struct {
    const char* what;
    std::string profile;
    const char* answer;
  } cases[] = {
      {"a TxDefaultProfile", ProfileBody{kBody, kAmperes}.with_purpose("TxDefaultProfile"), kRejected},
      {"a ChargePointMaxProfile", ProfileBody{kBody, kAmperes}.with_purpose("ChargePointMaxProfile"), kRejected},
      {"not an object", "[]", kRejected},
      {"a TxProfile naming a transaction", ProfileBody{body_with(R"("transactionId":42,)"), kAmperes}.with_purpose("TxProfile"), kAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_start(c.profile), c.answer) << c.what;
  // cs is reset before each call, so this shows that the last case, the TxProfile naming
  // transaction 42, authorised the gun.
  EXPECT_EQ(remote_start_gun.cs.authorized, 1) << "accepted at last";

  // A refused profile refuses the request before anything else happens.
  EXPECT_EQ(remote_start(ProfileBody{kBody, R"("chargingRateUnit":"W",)"}.with_purpose("TxProfile")), kRejected);
  // With cs fresh before the call, an authorized flag of 0 and an empty idTag show that nothing of
  // TAG1 was taken.
  EXPECT_EQ(remote_start_gun.cs.authorized, 0);
  EXPECT_STREQ(remote_start_gun.cs.idTag, "");
}

TEST_F(ProfileRequests, AStoredProfileIsARowWithTheCompactPeriodsAndATxProfileStaysInMemory) {
  // Raised to 5 so that the installation limit plays no part in this test.
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.MaxChargingProfilesInstalled = 5; });
  // The periods arrive with spaces; the query below expects them stored compact, with numberPhases
  // kept only where it was sent.
  EXPECT_EQ(call("SetChargingProfile", set_payload("0", kTxDefault, kAmperes,
                                                   R"([ {"startPeriod": 0, "limit": 16 }, {"startPeriod":3600,"limit":10.5,"numberPhases":1}])")),
            status("Accepted"));
  // sql() joins columns with '|'. A profile without a transaction is stored with transactionId -1.
  EXPECT_EQ(sql("SELECT connectorId, transactionId, chargingProfilePurpose, chargingProfileKind, chargingRateUnit, cjson "
                "FROM charging_profile_Table"),
            R"(0|-1|TxDefaultProfile|Absolute|A|[{"startPeriod":0,"limit":16},{"startPeriod":3600,"limit":10.5,"numberPhases":1}])");
  // A profile on connector 0 asks both guns to evaluate again.
  EXPECT_TRUE(profile_evaluation_asked(1)) << "the guns evaluate again";
  EXPECT_TRUE(profile_evaluation_asked(2));

  // The purpose is written in lower case and still accepted as a TxProfile.
  EXPECT_EQ(call("SetChargingProfile", set_payload("1", profile("txprofile", 7, R"("transactionId":42,)"), kAmperes)),
            status("Accepted"));
  EXPECT_EQ(rows(), "1@0") << "a TxProfile writes no row";
  // Looked up by gun and transaction. Another transaction (43) or another gun (2) finds nothing.
  const std::optional<ChargingProfileRecord> held = runtime_tx_profile(1, 42);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->chargingProfileId, 7);
  EXPECT_EQ(held->purpose, ChargingProfilePurpose::TxProfile);
  EXPECT_FALSE(runtime_tx_profile(1, 43));
  EXPECT_FALSE(runtime_tx_profile(2, 42));

  // A later TxProfile replaces the gun's one, whatever its id.
  EXPECT_EQ(call("SetChargingProfile", set_payload("1", profile("TxProfile", 8, R"("transactionId":42,)"), kAmperes)),
            status("Accepted"));
  // Id 8 does not match id 7, yet it replaces it: only one TxProfile is held per gun.
  EXPECT_EQ(runtime_tx_profile(1, 42)->chargingProfileId, 8);

  // With "Power" set, watts are taken and amperes are not.
  change_configuration_unsaved([](ConfigRecords& c) {
    // The value is written with snprintf bounded to 16 bytes, so it always ends with a terminator.
    std::snprintf(c.Ocpp_Client.DEFAULT_CONFIG.ChargingScheduleAllowedChargingRateUnit, 16, "Power");
  });
  EXPECT_EQ(call("SetChargingProfile", set_payload("0", kTxDefault, kAmperes)), status("Rejected"));
  // Stack level 1, so it does not replace profile 1 (same purpose and connector, stack 0). The
  // unit "w" in lower case passes as watts.
  EXPECT_EQ(call("SetChargingProfile", set_payload("0", profile("TxDefaultProfile", 2, "", 1), R"("chargingRateUnit":"w",)")),
            status("Accepted"));
  // Switching the unit setting does not remove a profile already installed.
  EXPECT_EQ(rows(), "1@0 2@0") << "the A profile stays installed (and applies to nothing)";
}

// A profile replaces the one with its id, or with its stack level and
// purpose on its connector, wherever either is kept; one beyond
// MaxChargingProfilesInstalled (2: the stored profiles count, TxProfiles
// do not) is refused and changes nothing.
TEST_F(ProfileRequests, AProfileReplacesItsIdOrItsStackLevelAndPurposeAndNeverPassesTheMaximum) {
  const std::string tx42 = R"("transactionId":42,)";
  struct Step {
    const char* what;
    const char* connector;
    std::string profile;
    const char* answer;
    const char* rows;
    int held;  // the id of gun 1's TxProfile, 0 for none
  };
  // Traced with the limit of 2. Id 711 is refused because two rows exist and it replaces neither.
  // TxProfile 709 drops the stored row with id 709. Stored 709 at stack 2 then drops the in-memory
  // TxProfile 709 and adds a row. ChargePointMaxProfile id 2 on 0 at stack 0 replaces id 1 by
  // stack level and purpose; it shows up last, as a new row.
  const Step steps[] = {
      {"a station limit", "0", profile("ChargePointMaxProfile", 1), "Accepted", "1@0", 0},
      {"a default for connector 2", "2", profile("TxDefaultProfile", 710), "Accepted", "1@0 710@2", 0},
      {"same stack level and purpose, new id", "2", profile("TxDefaultProfile", 709), "Accepted", "1@0 709@2", 0},
      {"another stack level", "2", profile("TxDefaultProfile", 711, "", 1), "Rejected", "1@0 709@2", 0},
      {"another connector", "1", profile("TxDefaultProfile", 712), "Rejected", "1@0 709@2", 0},
      {"a TxProfile does not count", "1", profile("TxProfile", 713, tx42), "Accepted", "1@0 709@2", 713},
      {"a TxProfile with a stored profile's id", "1", profile("TxProfile", 709, tx42), "Accepted", "1@0", 709},
      {"a stored profile with the TxProfile's id", "2", profile("TxDefaultProfile", 709, "", 2), "Accepted", "1@0 709@2",
       0},
      {"the station limit again, new id", "0", profile("ChargePointMaxProfile", 2), "Accepted", "709@2 2@0", 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(call("SetChargingProfile", set_payload(step.connector, step.profile, kAmperes)), status(step.answer))
        << step.what;
    EXPECT_EQ(rows(), step.rows) << step.what;
    // Checked after every step, because a stored profile can remove the TxProfile and the reverse.
    const std::optional<ChargingProfileRecord> held = runtime_tx_profile(1, 42);
    EXPECT_EQ(held ? held->chargingProfileId : 0, step.held) << step.what;
  }
}

// A profile past its validTo counts for nothing: the next store deletes it.
TEST_F(ProfileRequests, AnExpiredProfileLeavesRoomForTheNext) {
  // A validTo long past, so the profile is expired as soon as it is stored.
  const std::string expired = R"("validTo":"2001-01-01T00:00:00Z",)";
  ASSERT_EQ(call("SetChargingProfile", set_payload("0", profile("ChargePointMaxProfile", 1, expired), kAmperes)),
            status("Accepted"));
  // The second row reaches the limit of 2, counting the expired row.
  ASSERT_EQ(call("SetChargingProfile", set_payload("1", profile("TxDefaultProfile", 2), kAmperes)), status("Accepted"));
  // Accepted, and "2@1 3@2" shows the expired row 1 was deleted to make room.
  EXPECT_EQ(call("SetChargingProfile", set_payload("2", profile("TxDefaultProfile", 3), kAmperes)), status("Accepted"));
  EXPECT_EQ(rows(), "2@1 3@2");
  // Now both rows are live, and id 4 on connector 0 matches neither by id nor by stack level on
  // its connector, so it would be a third.
  EXPECT_EQ(call("SetChargingProfile", set_payload("0", profile("TxDefaultProfile", 4), kAmperes)), status("Rejected"));
}

TEST_F(ProfileRequests, ClearChargingProfileAnswersUnknownWhenNothingMatched) {
  // Room for all four profiles below.
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.MaxChargingProfilesInstalled = 5; });
  int id = 0;
  // Ids 1 to 4 on connectors 0, 2, 2, 0 at stack levels 0 to 3. With no shared stack level, none
  // replaces another.
  for (const char* connector : {"0", "2", "2", "0"}) {
    ++id;
    ASSERT_EQ(call("SetChargingProfile", set_payload(connector, profile("TxDefaultProfile", id, "", id - 1), kAmperes)),
              status("Accepted"));
  }
  EXPECT_EQ(rows(), "1@0 2@2 3@2 4@0");

  struct Case {
    const char* what;
    const char* payload;
    std::string answer;
    const char* rowsAfter;
  };
  // Each case starts from the rows the one before left. Malformed criteria delete nothing. "By id
  // and purpose" removes only 4, though row 1 is a TxDefaultProfile too, so the criteria must all
  // match.
  const Case cases[] = {
      {"an id that matches nothing", R"({"id":999})", status("Unknown"), "1@0 2@2 3@2 4@0"},
      {"an id given as text is no criterion to drop", R"({"id":"2"})", error("TypeConstraintViolation"), "1@0 2@2 3@2 4@0"},
      {"a purpose of no kind", R"({"chargingProfilePurpose":"Any"})", error("PropertyConstraintViolation"), "1@0 2@2 3@2 4@0"},
      {"a stackLevel that is no number", R"({"stackLevel":null})", error("TypeConstraintViolation"), "1@0 2@2 3@2 4@0"},
      {"connector 2 only", R"({"connectorId":2})", status("Accepted"), "1@0 4@0"},
      {"connector 2 again", R"({"connectorId":2})", status("Unknown"), "1@0 4@0"},
      {"by id and purpose", R"({"id":4,"chargingProfilePurpose":"TxDefaultProfile"})", status("Accepted"), "1@0"},
      {"everything", "{}", status("Accepted"), ""},
      {"everything, when nothing is left", "{}", status("Unknown"), ""},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so the check below sees only this request's effect.
    reset_profile_evaluation();
    EXPECT_EQ(call("ClearChargingProfile", c.payload), c.answer) << c.what;
    EXPECT_EQ(rows(), c.rowsAfter) << c.what;
    // Guns are asked to evaluate again exactly when something was cleared.
    EXPECT_EQ(profile_evaluation_asked(1), c.answer == status("Accepted")) << c.what << ": the guns evaluate again";
  }
}

// The TxProfile is id 7 on connector 1, stack level 0, held in memory only. No rows exist, so a
// criterion it misses answers Unknown.
TEST_F(ProfileRequests, ClearChargingProfileAlsoForgetsAMatchingTxProfileInMemory) {
  ASSERT_EQ(call("SetChargingProfile", set_payload("1", profile("TxProfile", 7, R"("transactionId":42,)"), kAmperes)),
            status("Accepted"));
  struct Case {
    const char* payload;
    const char* answer;
    bool held;
  };
  const Case cases[] = {
      {R"({"chargingProfilePurpose":"TxDefaultProfile"})", "Unknown", true},
      {R"({"connectorId":0})", "Unknown", true},
      {R"({"id":8})", "Unknown", true},
      {R"({"stackLevel":1})", "Unknown", true},
      {R"({"id":7,"connectorId":1,"chargingProfilePurpose":"TxProfile","stackLevel":0})", "Accepted", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("ClearChargingProfile", c.payload), status(c.answer)) << c.payload;
    EXPECT_EQ(runtime_tx_profile(1, 42).has_value(), c.held) << c.payload;
  }
  ASSERT_EQ(call("SetChargingProfile", set_payload("1", profile("TxProfile", 9, R"("transactionId":42,)"), kAmperes)),
            status("Accepted"));
  // An empty request matches everything, the profile held in memory included.
  EXPECT_EQ(call("ClearChargingProfile", "{}"), status("Accepted")) << "no criterion: the TxProfile too";
  EXPECT_FALSE(runtime_tx_profile(1, 42));
}

// Both requests must fail visibly, without asking the guns to evaluate again.
TEST_F(ProfileRequests, AFileThatCannotBeWrittenIsNeverAnsweredAsDone) {
  // The data folder is a file: charging.db cannot be made.
  std::filesystem::remove_all(root_.path() + "/var/ocpp_data");
  { std::ofstream(root_.path() + "/var/ocpp_data") << "not a folder"; }
  // Keeps the storage error messages out of the test output; they are read and thrown away
  // afterwards.
  testing::internal::CaptureStderr();
  // SetChargingProfile reports the failure as a Rejected status, while ClearChargingProfile
  // answers with an InternalError CALLERROR.
  EXPECT_EQ(call("SetChargingProfile", set_payload("0", kTxDefault, kAmperes)), status("Rejected"));
  EXPECT_EQ(call("ClearChargingProfile", "{}"), error("InternalError"));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(profile_evaluation_asked(1));
}

}  // namespace
