/*
 * Tests how the station dispatches received OCPP CALLs: each test builds a CALL text and passes it
 * to `call`, which parses it, dispatches it and takes the single answer from the websocket send
 * queue, while `forwarded` pops whatever was handed to a gun's receive queue. SetUp points the
 * sandbox at a fresh temporary directory and wires the modules. It then replaces the handler seams
 * with fakes that record every request into `asked_` and answer from `resetAsked_`,
 * `stopsReported_` and `transferTaken_`. The Reset flow runs on after its answer is sent, so those
 * tests wait for the fake reboot count before reading, under the mutex, what the flow asked.
 */
#include "ocpp/station_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "charging/gun_state.h"
#include "host/command_runner.h"
#include "host/sandbox.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/session_state.h"
#include "ocpp/websocket_queue.h"
#include "ocpp_test_support.h"
#include "session_test_support.h"
#include "storage/auth_cache_store.h"
#include "storage/configuration.h"
#include "storage/local_list_store.h"
#include "storage/sqlite_helpers.h"
#include "support/kept_state.h"
#include "support/test_support.h"

using namespace std::chrono;
using session_test::member;
using session_test::parse_sent;
using session_test::Sent;

namespace {

namespace fs = std::filesystem;

// What the fakes of the seams were asked.
struct Asked {
  // Guards the vectors below and the fixture's `resetAsked_`; the seams the Reset flow calls write
  // them while the test may poll, so tests take this lock before reading them.
  std::mutex mutex;
  // Pairs of (gun, availability), in the order the handler asked; Inoperative shows as 0.
  std::vector<std::pair<int, uint32_t>> availability;
  // One reason for each call to request_active_transactions_reset_stop, so its length counts how
  // many times the Reset flow asked the guns to stop.
  std::vector<StopReason> resetStops;
  // Reasons given to stop_all_active_transactions, which is called only on the Reset paths that
  // stop every transaction at once.
  std::vector<StopReason> stopAll;
  // Atomic because wait_until reads it from the test thread while the reboot seam increments it.
  std::atomic<int> reboots{0};
  // One line per request that reached a file-transfer seam, built as "kind location …", with "-"
  // for each absent number; a location refused by its handler never appears here.
  std::vector<std::string> transfers;
};

// Each test gets its own sandbox directory and its own fakes; the Kept* members put the time zone
// and configuration back when the fixture is destroyed.
class StationHandlersTest : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  testing_support::KeptConfiguration keptConfiguration_;
  // The sandbox root must be set before the data folder is made and the modules are wired, because
  // platform paths resolve under it. wire_fakes runs last so that its fakes are the seams in place
  // when the tests run.
  void SetUp() override {
    ocpp_test::set_time_zone("UTC");
    host::set_sandbox_root(dir_.path());
    fs::create_directories(data_folder());
    wire_modules();
    init_gun_states();
    // Gun 1 serves connector 1 and gun 2 serves connector 2; one test later remaps the guns to
    // connectors 5 and 7.
    use_connector_ids(1, 2);
    websocket_queues_clear();
    // The handlers run as they would on a connected, running session.
    ocpp_session_state = OCPP_RUNNING;
    // Short timings keep the whole Reset flow within the tests' waits; one test lengthens the
    // first value to 300 ms so that a second Reset arrives while the first flow is still running.
    set_reset_flow_timing(ResetFlowTiming{milliseconds(20), milliseconds(10), 5});
    wire_fakes();
  }

  // Any Reset flow still running is stopped first, because it calls fakes that capture this
  // fixture. The timing is then cleared and the modules are rewired for the next test.
  void TearDown() override {
    stop_reset_flow();
    set_reset_flow_timing(std::nullopt);
    ocpp_session_state = OCPP_DISCONNECTED;
    wire_modules();
  }

  // Only two guns are set up; the remaining entries of the kMaxOcppGuns array are
  // zero-initialised.
  static void use_connector_ids(uint32_t first, uint32_t second) {
    const uint32_t connectors[kMaxOcppGuns] = {first, second};
    init_gun_channels(2, connectors, true);
  }

  // Starts from the current seams and overrides only the ones the tests observe; the other seams
  // stay as wire_modules left them.
  void wire_fakes() {
    StationHandlerSeams seams = station_handler_seams();
    // Gun 2 holds transaction 4711 and reservation 17, while gun 1 shows 0 for both. The
    // RemoteStopTransaction and CancelReservation cases rely on this to show that 0 matches no
    // connector.
    seams.connector_view = [this](int gun) {
      SessionConnectorView view;
      view.transactionId = gun == 2 ? 4711 : 0;
      view.reservationId = gun == 2 ? 17 : 0;
      (void)this;
      return view;
    };
    // Records the request and reports success (0), so ChangeAvailability answers Accepted.
    seams.set_gun_availability = [this](int gun, uint32_t availability) {
      std::lock_guard lock(asked_.mutex);
      asked_.availability.emplace_back(gun, availability);
      return 0;
    };
    // Answers each ask with the next value of resetAsked_, then 0 once the values are used up.
    // With the default {1}, the first ask answers 1 and every later ask answers 0. One test uses
    // -1 for guns that cannot even be asked.
    seams.request_active_transactions_reset_stop = [this](StopReason reason) {
      std::lock_guard lock(asked_.mutex);
      asked_.resetStops.push_back(reason);
      if (resetAsked_.empty()) return 0;  // no session left to ask
      const int asked = resetAsked_.front();
      resetAsked_.pop_front();
      return asked;
    };
    // When this is false, the flow never sees its stops reported and falls back to stopping every
    // transaction at once.
    seams.all_reset_stops_reported = [this] { return stopsReported_.load(); };
    seams.stop_all_active_transactions = [this](StopReason reason) {
      std::lock_guard lock(asked_.mutex);
      asked_.stopAll.push_back(reason);
      return 0;
    };
    // Only counts reboots. A count of 1 is the tests' sign that the Reset flow has finished.
    seams.reboot = [this] { ++asked_.reboots; };
    // The file transfers answer a GetDiagnostics themselves.
    seams.GetDiagnostics = [this](const ocpp_frame& call, const DiagnosticsAsk& ask) {
      asked_.transfers.push_back("diagnostics " + ask.location + " " + shown(ask.retries.retries) + " " +
                                 shown(ask.retries.retryInterval) + " " + ask.startTime + " " + ask.stopTime);
      JsonPtr payload(cJSON_CreateObject());
      // With transferTaken_ false, the answer is an empty object with no fileName.
      if (transferTaken_) cJSON_AddStringToObject(payload.get(), "fileName", "Logs_x.tar");
      answer_payload(call, std::move(payload));
    };
    // Returns 0 when the download is taken and -1 when it is refused; UpdateFirmware answers the
    // -1 with an InternalError CALLERROR.
    seams.sendDownloadFile = [this](const std::string& location, TransferRetries retries, const std::string& date) {
      asked_.transfers.push_back("download " + location + " " + shown(retries.retries) + " " +
                                 shown(retries.retryInterval) + " " + date);
      return transferTaken_ ? 0 : -1;
    };
    // A -1 here makes the Disp_Update DataTransfer answer Rejected.
    seams.sendDownloadDispFile = [this](const std::string& location) {
      asked_.transfers.push_back("display " + location);
      return transferTaken_ ? 0 : -1;
    };
    wire_station_handlers(seams);
  }

  // Equals host::platform_path("/var/ocpp_data") under the sandbox root, so removing it takes away
  // the folder the stores open.
  std::string data_folder() const { return dir_.path() + "/var/ocpp_data"; }

  // The local list as stored: "version:" then each entry's
  // "idTag/status/expiry/parent" ("-" for none).
  static std::string stored_list() {
    // For example, version 5 with one entry prints "5: ABC/Accepted/-/-", and an empty list at
    // version 7 prints "7:".
    std::string text = std::to_string(station_local_list().version()) + ":";
    for (const AuthEntry& e : station_local_list().entries()) {
      text += " " + e.idTag + "/" + e.status + "/" + e.expiryDate.value_or("-") + "/" + e.parentIdTag.value_or("-");
    }
    return text;
  }

  // Holds the store's file locked for writing until the holder goes: a
  // write then fails after the busy time-out.
  struct WriteLock {
    // BEGIN IMMEDIATE takes the write lock on this connection, so the store's own write waits out
    // its busy time-out and fails. The rollback in the destructor releases the lock when the
    // holder's scope ends.
    SqliteDb db;
    explicit WriteLock(const std::string& path) : db(open_database(path.c_str())) {
      EXPECT_EQ(sqlite3_exec(db.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK) << path;
    }
    ~WriteLock() { sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr); }
  };

  // A number the request gave, "-" for none.
  static std::string shown(std::optional<int32_t> value) { return value ? std::to_string(*value) : "-"; }

  // Handles one CALL text; the answer the station sent ("" when none).
  static std::string call(const std::string& text) {
    // The text must parse to a frame with no fault; otherwise the expectation fails and "" is
    // returned without dispatching.
    ReceivedMessage message = ocpp_test::received_message(text);
    EXPECT_TRUE(message.frame && message.fault == nullptr) << text;
    if (!message.frame) return "";
    // The answer must already be queued when dispatch returns: `call` dequeues right after it and
    // does not wait.
    dispatchOcppCall(*message.frame);
    OcppText sent = webSocketDequeueSend();
    // A second dequeue must find nothing, so each CALL produces at most one answer.
    EXPECT_EQ(webSocketDequeueSend(), nullptr) << "one answer only: " << text;
    return sent ? *sent : "";
  }

  // The CALL handed to the gun's thread, printed ("" when none).
  static std::string forwarded(int gun) {
    // The frame is printed back and compared with the sent text, so a handed-on CALL has to
    // reprint exactly as it was received.
    OcppFramePtr frame = gun_channel(gun)->recv_queue.pop();
    return frame ? generate_ocpp_json_string(frame.get()).value_or("unprintable") : "";
  }

  // Gives "" for a CALLERROR or for a payload without a status member.
  static std::string status_of(const std::string& answer) { return member(parse_sent(answer), "status"); }

  // Gives the errorCode only when the message type is 4, and "" otherwise. As a result,
  // status_of(answer) + error_of(answer) yields whichever of the two is present.
  static std::string error_of(const std::string& answer) {
    JsonPtr root = json_parse(answer.c_str());
    const cJSON* code = cJSON_GetArrayItem(root.get(), 2);
    return cJSON_GetArrayItem(root.get(), 0)->valueint == 4 && cJSON_IsString(code) ? code->valuestring : "";
  }

  testing_support::TempDir dir_;
  Asked asked_;
  std::deque<int> resetAsked_{1};  // what each ask answers in turn, then 0 (guarded by asked_.mutex)
  // By default every stop is reported, so the Reset flow ends without calling
  // stop_all_active_transactions.
  std::atomic<bool> stopsReported_{true};
  // By default every transfer seam takes its request; tests set this to false to see how a refusal
  // is answered.
  bool transferTaken_ = true;
};

// Ties each answer to its request by giving every CALL the id "id-<action>". Actions answered by
// the station must answer with that id, and gun actions must produce no answer and exactly one
// frame on their gun.
TEST_F(StationHandlersTest, EveryActionOfTheTableIsAnsweredOnceAndAnyOtherIsNotImplemented) {
  struct Case {
    const char* action;
    const char* payload;
    int gun;  // 0: answered by the station; n: handed to gun n
  };
  const Case cases[] = {
      {"ChangeAvailability", R"({"connectorId":0,"type":"Operative"})", 0},
      {"ChangeConfiguration", R"({"key":"HeartbeatInterval","value":"60"})", 0},
      {"ClearCache", "{}", 0},
      {"GetDiagnostics", R"({"location":"sftp://example.com/"})", 0},
      {"RemoteStartTransaction", R"({"connectorId":1,"idTag":"CARD1"})", 1},
      {"RemoteStopTransaction", R"({"transactionId":4711})", 2},
      {"Reset", R"({"type":"Hot"})", 0},
      {"UnlockConnector", R"({"connectorId":2})", 2},
      {"UpdateFirmware", R"({"location":"ftp://x/fw","retrieveDate":"2024-05-01T12:00:00Z"})", 0},
      {"ReserveNow", R"({"connectorId":1,"expiryDate":"2030-01-01T00:00:00.000Z","idTag":"A","reservationId":3})", 1},
      {"CancelReservation", R"({"reservationId":17})", 2},
      {"DataTransfer", R"({"vendorId":"price","data":"1"})", 0},
      {"GetConfiguration", "{}", 0},
      {"GetLocalListVersion", "{}", 0},
      {"SendLocalList", R"({"listVersion":4,"updateType":"Full"})", 0},
      {"TriggerMessage", R"({"requestedMessage":"Heartbeat"})", 0},
      {"GetCompositeSchedule", R"({"connectorId":1,"duration":60})", 0},
      {"ClearChargingProfile", "{}", 0},
      {"SetChargingProfile", R"({"connectorId":1,"csChargingProfiles":{}})", 0},
  };
  for (const Case& c : cases) {
    // For ClearCache this builds [2,"id-ClearCache","ClearCache",{}].
    const std::string text = std::string(R"([2,"id-)") + c.action + R"(",")" + c.action + R"(",)" + c.payload + "]";
    const std::string answer = call(text);
    if (c.gun == 0) {
      // Only the answer's id is checked here; the content of each answer is checked in the tests
      // below.
      EXPECT_EQ(parse_sent(answer).id, std::string("id-") + c.action) << c.action << ": " << answer;
    } else {
      EXPECT_EQ(answer, "") << c.action;
      EXPECT_EQ(forwarded(c.gun), text) << c.action;
    }
    // Empties both gun queues, so a frame handed to the wrong gun, or handed on twice, fails this
    // case.
    for (int gun = 1; gun <= 2; ++gun) EXPECT_EQ(forwarded(gun), "") << c.action << " also on gun " << gun;
  }
  // Actions match case-sensitively, so "reset" misses Reset. Each unknown action, including the
  // empty one, gets NotImplemented with an empty description and empty details.
  for (const char* action : {"reset", "Heartbeat", "GetLog", ""}) {
    EXPECT_EQ(call(std::string(R"([2,"u1",")") + action + R"(",{}])"), R"([4,"u1","NotImplemented","",{}])")
        << action;
  }
}

// Connector 0 stands for the whole station and is answered here; any other connector id is looked
// up among the guns' connectors.
TEST_F(StationHandlersTest, ChangeAvailabilityOfTheStationSetsEveryGunOfAConnectorGoesToItsGun) {
  EXPECT_EQ(call(R"([2,"a1","ChangeAvailability",{"connectorId":0,"type":"Inoperative"}])"),
            R"([3,"a1",{"status":"Accepted"}])");
  // Inoperative is passed as 0 to each gun in turn, gun 1 before gun 2.
  EXPECT_EQ(asked_.availability, (std::vector<std::pair<int, uint32_t>>{{1, 0}, {2, 0}}));
  EXPECT_EQ(ocpp_client_snapshot().OCPP_Usability_status, 0u);
  // A station-wide change is never handed on to a gun.
  EXPECT_EQ(forwarded(1) + forwarded(2), "");

  // These have the right types but values that are not taken, so they are answered with a Rejected
  // status rather than a CALLERROR.
  const char* rejected[] = {
      R"({"connectorId":7,"type":"Inoperative"})",   // no such connector
      R"({"connectorId":0,"type":"inoperative"})",   // the type's case
  };
  for (const char* payload : rejected) {
    EXPECT_EQ(status_of(call(std::string(R"([2,"a2","ChangeAvailability",)") + payload + "]")), "Rejected")
        << payload;
  }
  // Type errors, including a misspelled key that leaves connectorId missing, are answered with a
  // CALLERROR instead of a status.
  const char* mistyped[] = {
      R"({"ConnectorId":0,"type":"Operative"})",     // the key's case: connectorId is missing
      R"({"connectorId":"1","type":"Operative"})",   // not a number
      R"({"connectorId":1.5,"type":"Operative"})",
      R"({"connectorId":0,"type":5})",
  };
  for (const char* payload : mistyped) {
    EXPECT_EQ(error_of(call(std::string(R"([2,"a2","ChangeAvailability",)") + payload + "]")),
              "TypeConstraintViolation")
        << payload;
  }
  // None of the refused requests changed the usability, which stays 0 from the first call.
  EXPECT_EQ(ocpp_client_snapshot().OCPP_Usability_status, 0u);

  // After the remap, gun 1 serves connector 5 and gun 2 serves connector 7. Connector 7 therefore
  // reaches gun 2, which shows that guns are found by connector id and not by position.
  use_connector_ids(5, 7);
  const std::string text = R"([2,"a3","ChangeAvailability",{"connectorId":7,"type":"Operative"}])";
  EXPECT_EQ(call(text), "");
  EXPECT_EQ(forwarded(2), text);
  // Connector 2 no longer names any gun, so the station rejects it.
  EXPECT_EQ(status_of(call(R"([2,"a4","ChangeAvailability",{"connectorId":2,"type":"Operative"}])")), "Rejected");
}

// Each case either hands the CALL unchanged to one gun or is answered by the station, and each
// case must also write its log line.
TEST_F(StationHandlersTest, GunAddressedRequestsAreCheckedHereAndOtherwiseHandedToTheirGun) {
  struct Case {
    const char* action;
    const char* payload;
    int gun;              // the gun it goes to, or 0
    const char* refusal;  // the station's answer when not handed on: a status or an errorCode
    const char* log;      // a line the station logs
  };
// The connector is spliced in by literal concatenation, so RESERVE("2") reads
// {"connectorId":2,"expiryDate":…,"reservationId":3}.
#define RESERVE(connector) R"({"connectorId":)" connector R"(,"expiryDate":"2030-01-01T00:00:00Z","idTag":"T1","reservationId":3})"
  const char* mistyped = "is missing or not of its type: answered TypeConstraintViolation";
  const Case cases[] = {
      {"RemoteStartTransaction", R"({"connectorId":2,"idTag":"T1"})", 2, "", ""},
      {"RemoteStartTransaction", R"({"idTag":"T1"})", 0, "Rejected", "Invalid RemoteStartTransaction parameters"},
      {"RemoteStartTransaction", R"({"connectorId":0,"idTag":"T1"})", 0, "Rejected",
       "RemoteStartTransaction connectorId cannot be 0"},
      {"RemoteStartTransaction", R"({"connectorId":9,"idTag":"T1"})", 0, "Rejected",
       "RemoteStartTransaction: Invalid  connectorId: 9"},
      {"RemoteStartTransaction", R"({"connectorId":1})", 0, "TypeConstraintViolation", mistyped},
      {"RemoteStartTransaction", R"({"connectorId":"1","idTag":"T1"})", 0, "TypeConstraintViolation", mistyped},
      {"RemoteStopTransaction", R"({"transactionId":4711})", 2, "", "transactionId matched connector 2"},
      // Gun 1 holds no transaction, which its connector shows as 0: 0 names none.
      {"RemoteStopTransaction", R"({"transactionId":0})", 0, "Rejected", "No matching transactionId found: 0"},
      {"RemoteStopTransaction", R"({"transactionId":99999})", 0, "Rejected", "No matching transactionId found: 99999"},
      {"RemoteStopTransaction", R"({"transactionId":"4711"})", 0, "TypeConstraintViolation", mistyped},
      {"UnlockConnector", R"({"connectorId":1})", 1, "", "UnlockConnector message forwarded to gun_id-1"},
      {"UnlockConnector", R"({"connectorId":0})", 0, "NotSupported", "UnlockConnector request has invalid connectorId (0)"},
      {"UnlockConnector", R"({"connectorId":3})", 0, "NotSupported", "UnlockConnector request has invalid connectorId (3)"},
      {"UnlockConnector", "{}", 0, "TypeConstraintViolation", mistyped},
      {"ReserveNow", RESERVE("2"), 2, "", "ReserveNow message forwarded to connector-2"},
      {"ReserveNow", RESERVE("0"), 0, "Rejected", "ReserveNow request connectorId is 0, rejecting"},
      {"ReserveNow", RESERVE("4"), 0, "Rejected", "ReserveNow  ❌ Invalid  connectorId"},
      {"ReserveNow", R"({"connectorId":2,"idTag":"T1"})", 0, "TypeConstraintViolation", mistyped},
      {"CancelReservation", R"({"reservationId":17})", 2, "", "reservationId matched connector 2"},
      {"CancelReservation", R"({"reservationId":18})", 0, "Rejected", "No matching reservationId found: 18"},
      {"CancelReservation", R"({"reservationId":0})", 0, "Rejected", "No matching reservationId found: 0"},
      {"CancelReservation", "{}", 0, "TypeConstraintViolation", mistyped},
  };
#undef RESERVE
  for (const Case& c : cases) {
    // Only log lines written after this sequence number are searched, so an earlier case cannot
    // satisfy this case's check.
    const uint32_t since = log_ring_sequence();
    const std::string text = std::string(R"([2,"g1",")") + c.action + R"(",)" + c.payload + "]";
    const std::string answer = call(text);
    const std::string where = std::string(c.action) + " " + c.payload;
    if (c.gun != 0) {
      EXPECT_EQ(answer, "") << where;
      EXPECT_EQ(forwarded(c.gun), text) << where;
    } else {
      // Exactly one of the two is non-empty for a station answer, so the refusal can be written as
      // either a status or an errorCode.
      EXPECT_EQ(status_of(answer) + error_of(answer), c.refusal) << where << ": " << answer;
    }
    EXPECT_EQ(forwarded(1) + forwarded(2), "") << where;
    // Cases whose log is "" always pass this check, because find("") returns 0.
    EXPECT_NE(ocpp_test::log_since(since).find(c.log), std::string::npos) << where;
  }
}

// Fills gun 1's receive queue to show how a request is answered when it cannot be handed to its
// gun.
TEST_F(StationHandlersTest, ARequestTheGunCannotBeHandedIsRefusedByTheStation) {
  const std::string text = R"([2,"q","RemoteStartTransaction",{"connectorId":1,"idTag":"T1"}])";
  // Each of the first kGunRecvQueueSlots requests is handed on silently.
  for (uint32_t i = 0; i < kGunRecvQueueSlots; ++i) ASSERT_EQ(call(text), "") << i;
  // The next request finds the queue full and is rejected by the station itself.
  EXPECT_EQ(call(text), R"([3,"q",{"status":"Rejected"}])") << "the gun's queue is full";
  // UnlockConnector refuses with UnlockFailed, its own status for a request that cannot be handed
  // on.
  EXPECT_EQ(call(R"([2,"u","UnlockConnector",{"connectorId":1}])"), R"([3,"u",{"status":"UnlockFailed"}])");
  EXPECT_EQ(call(R"([2,"u","UnlockConnector",{"connectorId":2}])"), "") << "gun 2 takes it";
}

// vendorId "price" is accepted, "qrcode" and "Disp_Update" depend on their data, and any other
// vendorId, including one that differs only in case, gets UnknownVendorId.
TEST_F(StationHandlersTest, DataTransferAnswersItsThreeVendorsAndUnknownVendorIdForAnyOther) {
  EXPECT_EQ(call(R"([2,"d1","DataTransfer",{"vendorId":"price","data":"1"}])"), R"([3,"d1",{"status":"Accepted"}])");
  // "Price" differs from "price" only in case and is still treated as an unknown vendor.
  EXPECT_EQ(call(R"([2,"d1","DataTransfer",{"vendorId":"Price","data":"1"}])"),
            R"([3,"d1",{"status":"UnknownVendorId"}])");
  // For price, data is optional, whereas qrcode without data is rejected.
  EXPECT_EQ(status_of(call(R"([2,"d2","DataTransfer",{"vendorId":"price"}])")), "Accepted") << "data may be left out";
  EXPECT_EQ(status_of(call(R"([2,"d2","DataTransfer",{"vendorId":"qrcode"}])")), "Rejected");
  EXPECT_EQ(error_of(call(R"([2,"d2","DataTransfer",{"data":"1"}])")), "TypeConstraintViolation");
  EXPECT_EQ(error_of(call(R"([2,"d2","DataTransfer",{"vendorId":"price","data":5}])")), "TypeConstraintViolation");

  // An sftp location is rejected before it reaches the display-file seam; an https location is
  // handed on and accepted.
  EXPECT_EQ(status_of(call(R"([2,"d3","DataTransfer",{"vendorId":"Disp_Update","data":"sftp://h/d.bin"}])")), "Rejected");
  EXPECT_EQ(status_of(call(R"([2,"d4","DataTransfer",{"vendorId":"Disp_Update","data":"https://h/d.bin"}])")), "Accepted");
  // From here on the display-file seam refuses, so a location it is handed is answered Rejected.
  transferTaken_ = false;
  EXPECT_EQ(status_of(call(R"([2,"d5","DataTransfer",{"vendorId":"Disp_Update","data":"http://h/e.bin"}])")), "Rejected");
  // Only the two handed-on locations reached the seam; the sftp one was stopped earlier.
  EXPECT_EQ(asked_.transfers, (std::vector<std::string>{"display https://h/d.bin", "display http://h/e.bin"}));
}

TEST_F(StationHandlersTest, DataTransferQrCodeIsAcceptedOnlyWhenSaved) {
  // The configuration load prints to stdout; the capture keeps that output out of the test log.
  testing_support::CapturedStdout capturedOut;
  fs::create_directories(host::platform_path("/var/ocpp_data"));
  ASSERT_EQ(load_configuration_at_power_on(), 0);  // Storage.db made
  // A prefix that does not fit is refused whole, never cut.
  EXPECT_EQ(status_of(call(R"([2,"q0","DataTransfer",{"vendorId":"qrcode","data":")" + std::string(255, 'x') + R"("}])")),
            "Rejected");
  // 254 characters is the longest prefix that is saved, while 255 is rejected whole.
  EXPECT_EQ(status_of(call(R"([2,"q1","DataTransfer",{"vendorId":"qrcode","data":")" + std::string(254, 'q') + R"("}])")),
            "Accepted");
  EXPECT_EQ(std::string(parameter_conf_snapshot().QRqodePrefix), std::string(254, 'q'));

  fs::remove_all(host::platform_path("/var/ocpp_data"));  // Storage.db cannot be written
  EXPECT_EQ(status_of(call(R"([2,"q2","DataTransfer",{"vendorId":"qrcode","data":"https://other"}])")), "Rejected");
  // A save that fails leaves the prefix in the snapshot unchanged, and the request is answered
  // Rejected.
  EXPECT_EQ(std::string(parameter_conf_snapshot().QRqodePrefix), std::string(254, 'q'));
  capturedOut.take();
}

TEST_F(StationHandlersTest, ResetIsAnsweredFirstThenStopsTheTransactionsAndReboots) {
  struct Case {
    const char* type;
    StopReason reason;
    const char* word;
  };
  // The lowercase "hard" is taken as a Hard reset, while "Warm" is rejected further down.
  for (const Case& c : {Case{"hard", StopReason::HardReset, "Hard"}, Case{"Soft", StopReason::SoftReset, "Soft"}}) {
    // Both the counters and the reset answers start fresh for each case, with one active session
    // at the start.
    asked_.reboots = 0;
    {
      std::lock_guard lock(asked_.mutex);
      asked_.resetStops.clear();
      resetAsked_ = {1};
    }
    const uint32_t since = log_ring_sequence();
    EXPECT_EQ(call(std::string(R"([2,"r1","Reset",{"type":")") + c.type + R"("}])"), R"([3,"r1",{"status":"Accepted"}])");
    // The answer is sent before the flow runs, so the test waits for the reboot before reading
    // what the flow asked.
    ASSERT_TRUE(testing_support::wait_until([&] { return asked_.reboots == 1; })) << c.type;
    std::lock_guard lock(asked_.mutex);
    // Asked at the start, once the stops were reported (for sessions begun
    // meanwhile) and after the last pause.
    EXPECT_EQ(asked_.resetStops, std::vector<StopReason>(3, c.reason)) << c.type;
    EXPECT_TRUE(asked_.stopAll.empty()) << "every stop was reported";
    EXPECT_NE(ocpp_test::log_since(since).find(std::string("[Reset] ") + c.word + " flow complete, rebooting"),
              std::string::npos);
  }
  const uint32_t since = log_ring_sequence();
  // An unsupported type is rejected with a log line and starts no flow.
  EXPECT_EQ(status_of(call(R"([2,"r2","Reset",{"type":"Warm"}])")), "Rejected");
  EXPECT_NE(ocpp_test::log_since(since).find("Unsupported Reset type: Warm"), std::string::npos);
}

// With stops never reported, the flow times out and stops everything once, giving the Reset's
// reason.
TEST_F(StationHandlersTest, ResetWhoseStopsAreNotReportedStopsEveryTransactionAtOnceBeforeTheReboot) {
  stopsReported_ = false;
  const uint32_t since = log_ring_sequence();
  call(R"([2,"r1","Reset",{"type":"Hard"}])");
  ASSERT_TRUE(testing_support::wait_until([&] { return asked_.reboots == 1; }));
  {
    std::lock_guard lock(asked_.mutex);
    // The single fallback stop carries HardReset, the reason of the Hard reset.
    EXPECT_EQ(asked_.stopAll, std::vector<StopReason>{StopReason::HardReset});
  }
  EXPECT_NE(ocpp_test::log_since(since).find("[Reset] stop flow timeout, persist final snapshots before reboot"),
            std::string::npos);

  // The guns cannot even be asked: everything is stopped at once.
  {
    std::lock_guard lock(asked_.mutex);
    // The ask answers -1, meaning the guns could not be asked, so the flow goes straight to
    // stopping everything.
    resetAsked_ = {-1};
  }
  call(R"([2,"r2","Reset",{"type":"Soft"}])");
  ASSERT_TRUE(testing_support::wait_until([&] { return asked_.reboots == 2; }));
  std::lock_guard lock(asked_.mutex);
  // The second flow appends SoftReset after the first flow's HardReset.
  EXPECT_EQ(asked_.stopAll, (std::vector<StopReason>{StopReason::HardReset, StopReason::SoftReset}));
}

// A Reset received while a flow is running is still answered Accepted but starts no second flow.
TEST_F(StationHandlersTest, ASecondResetDuringTheFirstStartsNoSecondFlow) {
  // The longer first timing keeps the first flow running while the second Reset arrives.
  set_reset_flow_timing(ResetFlowTiming{milliseconds(300), milliseconds(10), 5});
  EXPECT_EQ(status_of(call(R"([2,"r1","Reset",{"type":"Hard"}])")), "Accepted");
  EXPECT_EQ(status_of(call(R"([2,"r2","Reset",{"type":"Soft"}])")), "Accepted");
  ASSERT_TRUE(testing_support::wait_until([&] { return asked_.reboots == 1; }));
  std::lock_guard lock(asked_.mutex);
  // There are only the first flow's three asks, all HardReset; a second flow would have added
  // SoftReset asks.
  EXPECT_EQ(asked_.resetStops, std::vector<StopReason>(3, StopReason::HardReset));
}

// A session that begins while the reset runs (a resume after a power loss,
// a card, a remote start) is asked to stop with the reset's reason before
// the reboot, whether it begins while the stops are polled or in the last
// pause; the reboot waits for its stop too.
TEST_F(StationHandlersTest, ASessionBegunDuringTheResetIsStoppedBeforeTheReboot) {
  {
    std::lock_guard lock(asked_.mutex);
    // One session at the start, one begun while polling, one in the last pause.
    resetAsked_ = {1, 1, 0, 1};
  }
  // The four values give one ask each, so four asks are recorded below; the values of 1 after the
  // first ask stand for sessions that began during the reset.
  const uint32_t since = log_ring_sequence();
  call(R"([2,"r1","Reset",{"type":"Hard"}])");
  ASSERT_TRUE(testing_support::wait_until([&] { return asked_.reboots == 1; }));
  std::lock_guard lock(asked_.mutex);
  EXPECT_EQ(asked_.resetStops, std::vector<StopReason>(4, StopReason::HardReset));
  EXPECT_TRUE(asked_.stopAll.empty()) << "every stop was reported";
  const std::string log = ocpp_test::log_since(since);
  // The log line about the late session must come before the reboot line, which shows the reboot
  // waited for that session's stop.
  const size_t late = log.find("[Reset] a session began during the reset, stopping it before the reboot");
  ASSERT_NE(late, std::string::npos);
  EXPECT_GT(log.find("[Reset] Hard flow complete, rebooting"), late);
}

// Both answers come from what the stores hold on disk, including when the stores cannot be opened.
TEST_F(StationHandlersTest, ClearCacheAndGetLocalListVersionAnswerWhatTheStoresSay) {
  ASSERT_TRUE(station_auth_cache().put("AA11", "Accepted", std::nullopt, std::nullopt));
  EXPECT_EQ(call(R"([2,"c1","ClearCache",{}])"), R"([3,"c1",{"status":"Accepted"}])");
  // ClearCache empties the authorisation cache before answering Accepted.
  EXPECT_EQ(station_auth_cache().count(), 0);

  // A list that was never sent reports version 0.
  EXPECT_EQ(call(R"([2,"v2","GetLocalListVersion",{}])"), R"([3,"v2",{"listVersion":0}])");
  ASSERT_TRUE(station_local_list().replace(3, {}));
  EXPECT_EQ(call(R"([2,"v1","GetLocalListVersion",{}])"), R"([3,"v1",{"listVersion":3}])");

  // Without the data folder neither store can be opened.
  fs::remove_all(data_folder());
  // ClearCache refuses with its own status, while GetLocalListVersion, which has no status field,
  // answers with an InternalError CALLERROR.
  EXPECT_EQ(call(R"([2,"c2","ClearCache",{}])"), R"([3,"c2",{"status":"Rejected"}])");
  EXPECT_EQ(call(R"([2,"v3","GetLocalListVersion",{}])"), R"([4,"v3","InternalError","",{}])");
}

// The checks cover which entries are stored, masking in the log, the differential add and remove,
// version rules and storage failures.
TEST_F(StationHandlersTest, SendLocalListReplacesOrUpdatesAndIsAcceptedOnlyWhenStored) {
  const uint32_t since = log_ring_sequence();
  // Of the five entries, GONE has no idTagInfo, 7 is not an object and BAD has a numeric status.
  // Those three are skipped with a log line, and the list is still Accepted.
  EXPECT_EQ(status_of(call(R"([2,"s1","SendLocalList",{"listVersion":5,"updateType":"Full","localAuthorizationList":[
      {"idTag":"ABC","idTagInfo":{"status":"Accepted"}},
      {"idTag":"DEF","idTagInfo":{"status":"Blocked","expiryDate":"2030-01-01T00:00:00.000Z","parentIdTag":"P1"}},
      {"idTag":"GONE"}, 7, {"idTag":"BAD","idTagInfo":{"status":1}}]}])")),
            "Accepted");
  // Only the two valid entries are stored, with "-" shown for each absent expiry and parent.
  EXPECT_EQ(stored_list(), "5: ABC/Accepted/-/- DEF/Blocked/2030-01-01T00:00:00.000Z/P1");
  const std::string log = ocpp_test::log_since(since);
  EXPECT_NE(log.find("[SendLocalList] Invalid authorization entry, skipping"), std::string::npos);
  // The idTag and the parentIdTag are logged as ***, while the status and the date appear in full.
  EXPECT_NE(log.find("idTag: ***, status: Blocked, expiryDate: 2030-01-01T00:00:00.000Z, parentIdTag: ***"),
            std::string::npos);
  EXPECT_EQ(log.find("DEF"), std::string::npos) << "idTags are masked";

  // The differential update adds NEW and removes ABC, whose entry has no idTagInfo.
  EXPECT_EQ(status_of(call(R"([2,"s2","SendLocalList",{"listVersion":6,"updateType":"Differential","localAuthorizationList":[
      {"idTag":"NEW","idTagInfo":{"status":"Accepted"}},{"idTag":"ABC"}]}])")),
            "Accepted");
  EXPECT_EQ(stored_list(), "6: DEF/Blocked/2030-01-01T00:00:00.000Z/P1 NEW/Accepted/-/-")
      << "an entry without idTagInfo removes its idTag";

  // A full list without entries empties the list.
  EXPECT_EQ(status_of(call(R"([2,"s3","SendLocalList",{"listVersion":7,"updateType":"Full"}])")), "Accepted");
  EXPECT_EQ(stored_list(), "7:");
  // The list is reset to version 3 with no entries, so each refused case below can show that
  // nothing changed.
  ASSERT_TRUE(station_local_list().replace(3, {}));

  struct Case {
    const char* payload;
    const char* answer;
  };
  // A differential update needs a version above the stored 3, so 3 and 2 get VersionMismatch. A
  // full list with version 0 or -4 is Failed.
  const Case cases[] = {
      {R"({"listVersion":3,"updateType":"Differential","localAuthorizationList":[]})", "VersionMismatch"},
      {R"({"listVersion":2,"updateType":"Differential"})", "VersionMismatch"},
      {R"({"listVersion":0,"updateType":"Full","localAuthorizationList":[]})", "Failed"},
      {R"({"listVersion":-4,"updateType":"Full"})", "Failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(call(std::string(R"([2,"s4","SendLocalList",)") + c.payload + "]")), c.answer) << c.payload;
    EXPECT_EQ(stored_list(), "3:") << c.payload << ": nothing stored";
  }
  {
    // The lock is held only inside this block. The write fails on the busy time-out, and the list
    // stays at "3:" once the lock is released.
    WriteLock holder(data_folder() + "/user_tags.db");
    EXPECT_EQ(status_of(call(R"([2,"s5","SendLocalList",{"listVersion":9,"updateType":"Full"}])")), "Failed");
  }
  EXPECT_EQ(stored_list(), "3:");
  // Without the data folder even a differential update cannot be stored. The folder is made again
  // right after so the store can be opened again.
  fs::remove_all(data_folder());
  EXPECT_EQ(status_of(call(R"([2,"s6","SendLocalList",{"listVersion":9,"updateType":"Differential"}])")), "Failed");
  fs::create_directories(data_folder());

  // A localAuthorizationList given as an object, or a missing listVersion, is a type error.
  // "Partial" has the right type but is not an allowed value, so it is a
  // PropertyConstraintViolation.
  EXPECT_EQ(error_of(call(R"([2,"s7","SendLocalList",{"listVersion":9,"updateType":"Full","localAuthorizationList":{}}])")),
            "TypeConstraintViolation");
  EXPECT_EQ(error_of(call(R"([2,"s8","SendLocalList",{"listVersion":9,"updateType":"Partial"}])")),
            "PropertyConstraintViolation");
  EXPECT_EQ(error_of(call(R"([2,"s9","SendLocalList",{"updateType":"Full"}])")), "TypeConstraintViolation");
}

// The lengths the station advertises (SendLocalListMaxLength 48,
// LocalAuthListMaxLength 96): a longer list is "Failed" and nothing is
// stored; the store is given the list's limit, which a differential update
// may not pass either.
TEST_F(StationHandlersTest, SendLocalListKeepsTheAdvertisedLengths) {
  // Builds count entries whose idTags are the prefix followed by their index; for example, list(5,
  // "Full", 2) holds T0 and T1.
  auto list = [](int version, const char* type, int count, const char* prefix = "T") {
    std::string entries;
    for (int i = 0; i < count; ++i) {
      entries += (i ? "," : "") + std::string(R"({"idTag":")") + prefix + std::to_string(i) +
                 R"(","idTagInfo":{"status":"Accepted"}})";
    }
    return std::string(R"([2,"l1","SendLocalList",{"listVersion":)") + std::to_string(version) +
           R"(,"updateType":")" + type + R"(","localAuthorizationList":[)" + entries + "]}]";
  };
  // Exactly 48 entries, the advertised maximum for one message, are accepted.
  EXPECT_EQ(status_of(call(list(5, "Full", 48))), "Accepted");
  EXPECT_EQ(station_local_list().entries().size(), 48u);
  // 49 entries fail for either update type, and the version stays 5.
  for (const char* type : {"Full", "Differential"}) {
    EXPECT_EQ(status_of(call(list(6, type, 49))), "Failed") << type;
    EXPECT_EQ(station_local_list().version(), 5) << type << ": nothing stored";
  }
  EXPECT_EQ(status_of(call(list(6, "Full", 60))), "Failed");
  // 48 more make 96; 10 more would pass the limit, and nothing is stored.
  EXPECT_EQ(status_of(call(list(6, "Differential", 48, "U"))), "Accepted");
  EXPECT_EQ(station_local_list().entries().size(), 96u);
  // 96 stored entries plus 10 V-prefixed ones would make 106, which passes the limit of 96, so the
  // update fails and both the version and the count stay as they were.
  EXPECT_EQ(status_of(call(list(7, "Differential", 10, "V"))), "Failed");
  EXPECT_EQ(station_local_list().version(), 6);
  EXPECT_EQ(station_local_list().entries().size(), 96u);
}

// GetConfigurationMaxKeys (100) keys at most, each a text.
TEST_F(StationHandlersTest, GetConfigurationTakesAtMostItsAdvertisedNumberOfKeys) {
  // The extra text goes inside the key array; for example, ",7" appends a number after the text
  // keys.
  auto request = [](int count, const char* extra = "") {
    std::string keys;
    for (int i = 0; i < count; ++i) keys += (i ? "," : "") + std::string(R"("HeartbeatInterval")");
    return std::string(R"([2,"k1","GetConfiguration",{"key":[)") + keys + extra + "]}]";
  };
  // Repeating one key 100 times gives 100 configurationKey entries, one for each requested key,
  // with no merging of duplicates.
  const std::string hundred = call(request(100));
  EXPECT_EQ(error_of(hundred), "");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json_parse(parse_sent(hundred).payload.c_str()).get(),
                                                   "configurationKey")),
            100);
  // One key above the maximum is refused whole with OccurenceConstraintViolation.
  EXPECT_EQ(error_of(call(request(101))), "OccurenceConstraintViolation");
  // A number among the keys is a type error.
  EXPECT_EQ(error_of(call(request(2, ",7"))), "TypeConstraintViolation");
  // A single string where an array is expected is a type error as well.
  EXPECT_EQ(error_of(call(R"([2,"k2","GetConfiguration",{"key":"HeartbeatInterval"}])")), "TypeConstraintViolation");
}

// A field the schema requires that is missing, or one of the wrong type,
// is a TypeConstraintViolation whatever the answer's own statuses.
TEST_F(StationHandlersTest, TypeErrorsAreAnsweredTypeConstraintViolationForEveryAction) {
  // Each call has one required field missing or one field of the wrong type; the other fields
  // would otherwise be valid.
  const char* calls[] = {
      R"([2,"t1","Reset",{"type":5}])",
      R"([2,"t2","Reset",{}])",
      R"([2,"t3","ChangeConfiguration",{"key":"HeartbeatInterval","value":60}])",
      R"([2,"t4","ChangeConfiguration",{"key":"HeartbeatInterval"}])",
      R"([2,"t5","DataTransfer",{"vendorId":["qrcode"]}])",
      R"([2,"t6","GetDiagnostics",{"location":"ftp://h/","retries":"2"}])",
      R"([2,"t7","UpdateFirmware",{"location":"ftp://h/fw","retrieveDate":"2024-05-01T12:00:00.000Z","retryInterval":1.5}])",
      R"([2,"t8","TriggerMessage",{"requestedMessage":"Heartbeat","connectorId":"1"}])",
      R"([2,"t9","RemoteStartTransaction",{"idTag":"T1","chargingProfile":[]}])",
  };
  for (const char* text : calls) EXPECT_EQ(error_of(call(text)), "TypeConstraintViolation") << text;
  // A type error stops each request before any seam is called: there is no reboot and no transfer.
  EXPECT_EQ(asked_.reboots, 0);
  EXPECT_TRUE(asked_.transfers.empty());
}

TEST_F(StationHandlersTest, UpdateFirmwareHandsTheDownloadOnAndAnswersAnEmptyObject) {
  const uint32_t since = log_ring_sequence();
  // A request with retries 3 and no retryInterval is handed on and answered with an empty object.
  EXPECT_EQ(call(R"([2,"f1","UpdateFirmware",{"location":"ftp://user:secret@h/fw.bin","retrieveDate":"2024-05-01T12:00:00.000Z","retries":3}])"),
            R"([3,"f1",{}])");
  // The seam receives the location as sent, credentials included, and "-" for the absent
  // retryInterval.
  EXPECT_EQ(asked_.transfers,
            std::vector<std::string>{"download ftp://user:secret@h/fw.bin 3 - 2024-05-01T12:00:00.000Z"});
  const std::string log = ocpp_test::log_since(since);
  // The log masks the user and password as *** and shows the absent retryInterval as 0.
  EXPECT_NE(log.find("URL=ftp://***@h/fw.bin, retrieveDate=2024-05-01T12:00:00.000Z, retries=3, retryInterval=0"),
            std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  struct Case {
    const char* payload;
    const char* error;
  };
  // Refused cases include a scheme that is not taken, dates that do not exist or cannot be read,
  // locations that libcurl cannot parse, a misspelled key and a missing retrieveDate.
  const Case cases[] = {
      {R"({"location":"sftp://h/fw.bin","retrieveDate":"2024-05-01T12:00:00.000Z"})", "PropertyConstraintViolation"},
      // Dates that cannot be: refused, never handed on.
      {R"({"location":"http://h/fw.bin","retrieveDate":"2026-02-30T10:00:00.000Z"})", "PropertyConstraintViolation"},
      {R"({"location":"http://h/fw.bin","retrieveDate":"2026-13-45T99:99:99.000Z"})", "PropertyConstraintViolation"},
      {R"({"location":"http://h/fw.bin","retrieveDate":"123456789-01-01T00:00:00.000Z"})", "PropertyConstraintViolation"},
      {R"({"location":"http://h/fw.bin","retrieveDate":"tomorrow"})", "PropertyConstraintViolation"},
      // Locations libcurl cannot take apart.
      {R"({"location":"ftp://u:pa/ss@h/fw.bin","retrieveDate":"2024-05-01T12:00:00Z"})", "PropertyConstraintViolation"},
      {R"({"location":"http://","retrieveDate":"2024-05-01T12:00:00Z"})", "PropertyConstraintViolation"},
      {R"({"location":"http://h /fw.bin","retrieveDate":"2024-05-01T12:00:00Z"})", "PropertyConstraintViolation"},
      {R"({"Location":"http://h/fw.bin","retrieveDate":"2024-05-01T12:00:00.000Z"})", "TypeConstraintViolation"},
      {R"({"location":"http://h/fw.bin"})", "TypeConstraintViolation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(call(std::string(R"([2,"f2","UpdateFirmware",)") + c.payload + "]")), c.error) << c.payload;
  }
  // None of the refused requests reached the download seam; only the first request did.
  EXPECT_EQ(asked_.transfers.size(), 1u);
  // Every RFC 3339 form is taken: without a fraction, with an offset.
  for (const char* date : {"2026-12-13T13:00:00Z", "2026-12-13T14:00:00+01:00", "2026-12-13T14:00:00.5+0100"}) {
    EXPECT_EQ(call(std::string(R"([2,"f4","UpdateFirmware",{"location":"http://h/fw.bin","retrieveDate":")") + date +
                   R"(","retries":0,"retryInterval":30}])"),
              R"([3,"f4",{}])")
        << date;
    // The date is handed on exactly as it was sent, offset and fraction included.
    EXPECT_EQ(asked_.transfers.back(), std::string("download http://h/fw.bin 0 30 ") + date);
  }
  transferTaken_ = false;
  // With the seam refusing, the request still reaches it but is answered with an InternalError
  // CALLERROR.
  EXPECT_EQ(error_of(call(R"([2,"f3","UpdateFirmware",{"location":"https://h/fw.bin","retrieveDate":"2024-05-01T12:00:00.000Z"}])")),
            "InternalError");
  // The count of 5 is made of the first download, the three RFC 3339 forms and this refused one.
  EXPECT_EQ(asked_.transfers.size(), 5u);
}

// A date the station cannot read refuses the request at its handler, for
// every request that carries one; nothing is handed on or stored.
TEST_F(StationHandlersTest, AnImpossibleDateIsAPropertyConstraintViolationWhereverItIsSent) {
  // The impossible dates are spread over different fields: startTime, stopTime, a reservation's
  // expiryDate and an entry's expiryDate inside a list.
  const char* calls[] = {
      R"([2,"d1","GetDiagnostics",{"location":"ftp://h/up","startTime":"2024-02-30T00:00:00Z"}])",
      R"([2,"d2","GetDiagnostics",{"location":"ftp://h/up","stopTime":"2024-05-01T25:00:00Z"}])",
      R"([2,"d3","ReserveNow",{"connectorId":1,"expiryDate":"2030-13-01T00:00:00.000Z","idTag":"A","reservationId":3}])",
      R"([2,"d4","SendLocalList",{"listVersion":4,"updateType":"Full","localAuthorizationList":[{"idTag":"A","idTagInfo":{"status":"Accepted","expiryDate":"2030-02-31T00:00:00Z"}}]}])",
  };
  for (const char* text : calls) EXPECT_EQ(error_of(call(text)), "PropertyConstraintViolation") << text;
  // No transfer was handed on, and the local list stays unsent at version 0.
  EXPECT_TRUE(asked_.transfers.empty());
  EXPECT_EQ(stored_list(), "0:");
}

// The location is checked here; the file transfers make the archive and
// answer (their own tests show the archive).
TEST_F(StationHandlersTest, GetDiagnosticsHandsACheckedLocationToTheFileTransfers) {
  // The location is handed on unchanged, and the answer with its fileName comes from the fake
  // transfer seam.
  EXPECT_EQ(call(R"([2,"g1","GetDiagnostics",{"location":"ftp://127.0.0.1/up/"}])"),
            R"([3,"g1",{"fileName":"Logs_x.tar"}])");
  EXPECT_EQ(call(R"([2,"g2","GetDiagnostics",{"location":"ftps://u:p@h/up","retries":2}])"),
            R"([3,"g2",{"fileName":"Logs_x.tar"}])");
  EXPECT_EQ(call(R"([2,"g5","GetDiagnostics",{"location":"ftp://h/up","retryInterval":5,"startTime":"2024-05-01T00:00:00+02:00","stopTime":"2024-05-02T00:00:00Z"}])"),
            R"([3,"g5",{"fileName":"Logs_x.tar"}])");
  // Absent numbers show as "-", and absent times leave empty fields at the end of each line.
  EXPECT_EQ(asked_.transfers,
            (std::vector<std::string>{"diagnostics ftp://127.0.0.1/up/ - -  ", "diagnostics ftps://u:p@h/up 2 -  ",
                                      "diagnostics ftp://h/up - 5 2024-05-01T00:00:00+02:00 2024-05-02T00:00:00Z"}));
  // A file: location is refused before it reaches the transfers.
  EXPECT_EQ(error_of(call(R"([2,"g3","GetDiagnostics",{"location":"file:///etc/passwd"}])")),
            "PropertyConstraintViolation");
  EXPECT_EQ(error_of(call(R"([2,"g4","GetDiagnostics",{}])")), "TypeConstraintViolation");
  // This location has a second "@" in its path and a space, and it is refused as a
  // PropertyConstraintViolation.
  EXPECT_EQ(error_of(call(R"([2,"g6","GetDiagnostics",{"location":"ftp://diag:pw@h:21/up/john@h:24099/x y"}])")),
            "PropertyConstraintViolation");
  // Only the three accepted locations reached the seam.
  EXPECT_EQ(asked_.transfers.size(), 3u) << "a refused location is not handed on";
}

}  // namespace
