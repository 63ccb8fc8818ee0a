/*
 * Checks the OCPP CALL builders against exact golden JSON text, with the clock and message id
 * generator replaced so every frame is reproducible. Each builder takes a gun number first. The
 * counting generator puts a running hex counter at the front of the id and the gun in its last
 * digit, so a case's order and gun show in its id. Further tests cover logging (a masked card id,
 * which timestamp was used), fallback or refusal for out-of-table enum values, and refusal of gun
 * 0 for meter values. Others cover CALLRESULT and CALLERROR replies, a failing id allocation, and
 * unique ids across threads.
 */
#include "ocpp/message_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ocpp_test_support.h"
#include "support/kept_state.h"

namespace {

// Equals the timestamp the fixed clock writes into the golden texts. It is passed where a builder
// takes an explicit time.
constexpr const char* kNow = "2024-05-01T12:34:56.789Z";

// Golden texts: the clock reads 2024-05-01 12:34:56.789 in UTC and the
// n-th id is 0000000n-abcd-ef01-2345-00000000678<gun>.
class Builders : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  // The time zone, clock and id generator are process-wide hooks. Each test gets a fresh
  // CountingIds, so the counter restarts at 1; that is why several tests expect an id that begins
  // 00000001.
  void SetUp() override {
    ocpp_test::set_time_zone("UTC0");
    set_ocpp_clock(ocpp_test::fixed_now);
    set_message_id_generator(&ids_);
  }
  // Both hooks go back to nullptr, so later tests, including the thread test outside this fixture,
  // use the station's own clock and generator again. keptZone_ gives back the time zone.
  void TearDown() override {
    set_message_id_generator(nullptr);
    set_ocpp_clock(nullptr);
  }

  static std::string print(const OcppFramePtr& frame) {
    EXPECT_NE(frame, nullptr);
    return generate_ocpp_json_string(frame.get()).value_or("<none>");
  }

  ocpp_test::CountingIds ids_;
};

// Parsed trees are held by an owning JsonPtr, so payloads passed to builders are released without
// manual cJSON_Delete calls.
JsonPtr parse(const char* text) { return JsonPtr(cJSON_Parse(text)); }

// A single meter sample array, spliced verbatim into the expected StopTransaction and MeterValues
// texts. The comparison therefore also checks that the builders keep the array's keys and order
// unchanged.
const char* kMeterValue =
    R"([{"timestamp":"2024-05-01T12:34:56.789Z","sampledValue":[{"value":"1234","context":"Sample.Periodic","measurand":"Energy.Active.Import.Register","unit":"Wh"}]}])";

TEST_F(Builders, GoldenTextOfEveryCallBuilder) {
  struct Golden {
    std::function<OcppFramePtr()> build;
    std::string text;
  };
  // The two field sets differ only in iccid and imsi. The golden texts show these keys appear only
  // when set, between firmwareVersion and meterType, while the remaining keys have fixed values.
  BootNotificationFields ethernet;
  ethernet.chargePointSerialNumber = "SN0123456789ABCD";
  ethernet.firmwareVersion = "v0.0.1.3.97_OCPP";
  BootNotificationFields modem = ethernet;
  modem.iccid = "89860012345678901234";
  modem.imsi = "460001234567890";

  // All cases share one counter and are built in table order, so inserting a case shifts every
  // later id. For example, 0000000a is the tenth build. Station-wide calls pass gun 0 and end in
  // 0.
  const std::vector<Golden> cases = {
      {[] { return generateOCPPHeartbeat(0); },
       R"([2,"00000001-abcd-ef01-2345-000000006780","Heartbeat",{}])"},
      {[&] { return generateOCPPBootNotification(0, ethernet); },
       R"([2,"00000002-abcd-ef01-2345-000000006780","BootNotification",{"chargePointVendor":"ACTSRU","chargePointModel":"VANTIS","chargePointSerialNumber":"SN0123456789ABCD","firmwareVersion":"v0.0.1.3.97_OCPP","meterType":"AC energy meter","meterSerialNumber":"00000000000"}])"},
      {[&] { return generateOCPPBootNotification(0, modem); },
       R"([2,"00000003-abcd-ef01-2345-000000006780","BootNotification",{"chargePointVendor":"ACTSRU","chargePointModel":"VANTIS","chargePointSerialNumber":"SN0123456789ABCD","firmwareVersion":"v0.0.1.3.97_OCPP","iccid":"89860012345678901234","imsi":"460001234567890","meterType":"AC energy meter","meterSerialNumber":"00000000000"}])"},
      {[] { return generateOCPPAuthorizeMessage(0, "04A1B2C3D4"); },
       R"([2,"00000004-abcd-ef01-2345-000000006780","Authorize",{"idTag":"04A1B2C3D4"}])"},
      {[] {
         // Status and error code are printed by their enumerator names. info, vendorId and
         // vendorErrorCode are always present as empty strings, and the timestamp comes from the
         // clock.
         return generateOCPPStatusNotification(1, 1, ChargePointStatus::Available,
                                               ChargePointErrorCode::NoError);
       },
       R"([2,"00000005-abcd-ef01-2345-000000006781","StatusNotification",{"connectorId":1,"status":"Available","errorCode":"NoError","timestamp":"2024-05-01T12:34:56.789Z","info":"","vendorId":"","vendorErrorCode":""}])"},
      // The id carries the gun, connectorId the configured id.
      {[] {
         return generateOCPPStatusNotification(2, 5, ChargePointStatus::Faulted,
                                               ChargePointErrorCode::GroundFailure);
       },
       R"([2,"00000006-abcd-ef01-2345-000000006782","StatusNotification",{"connectorId":5,"status":"Faulted","errorCode":"GroundFailure","timestamp":"2024-05-01T12:34:56.789Z","info":"","vendorId":"","vendorErrorCode":""}])"},
      {[] { return generateOCPPStartTransaction(1, 1, "04A1B2C3D4", 1000, 0, nullptr); },
       R"([2,"00000007-abcd-ef01-2345-000000006781","StartTransaction",{"connectorId":1,"idTag":"04A1B2C3D4","meterStart":1000,"timestamp":"2024-05-01T12:34:56.789Z"}])"},
      {[] { return generateOCPPStartTransaction(2, 2, "TAG", -5, 17, "2023-12-31T23:00:00.000Z"); },
       R"([2,"00000008-abcd-ef01-2345-000000006782","StartTransaction",{"connectorId":2,"idTag":"TAG","meterStart":-5,"reservationId":17,"timestamp":"2023-12-31T23:00:00.000Z"}])"},
      {[] {
         // Without a timestamp the clock's time is written, and without transaction data the
         // transactionData key is left out.
         return generateOCPPStopTransaction(1, 17, 2000, "TAG", StopReason::Remote, nullptr,
                                            nullptr);
       },
       R"([2,"00000009-abcd-ef01-2345-000000006781","StopTransaction",{"transactionId":17,"meterStop":2000,"idTag":"TAG","reason":"Remote","timestamp":"2024-05-01T12:34:56.789Z"}])"},
      {[] {
         // A null idTag drops that key, and the given timestamp replaces the clock's.
         // transactionData is placed before timestamp. The largest 32-bit transaction id passes
         // through unchanged.
         return generateOCPPStopTransaction(2, 2147483647, 0, nullptr, StopReason::SoftReset,
                                            "2024-01-01T00:00:00.000Z", parse(kMeterValue));
       },
       std::string(
           R"([2,"0000000a-abcd-ef01-2345-000000006782","StopTransaction",{"transactionId":2147483647,"meterStop":0,"reason":"SoftReset","transactionData":)") +
           kMeterValue + R"(,"timestamp":"2024-01-01T00:00:00.000Z"}])"},
      {[] { return generateOCPPMeterValues(1, 1, 17, parse(kMeterValue)); },
       std::string(
           R"([2,"0000000b-abcd-ef01-2345-000000006781","MeterValues",{"connectorId":1,"transactionId":17,"meterValue":)") +
           kMeterValue + "}]"},
      {[] { return generateOCPPMeterValues(2, 2, 0, parse(kMeterValue)); },
       std::string(
           R"([2,"0000000c-abcd-ef01-2345-000000006782","MeterValues",{"connectorId":2,"meterValue":)") +
           kMeterValue + "}]"},
      {[] { return generateFirmwareStatusNotification(0, FirmwareStatus::Downloading); },
       R"([2,"0000000d-abcd-ef01-2345-000000006780","FirmwareStatusNotification",{"status":"Downloading"}])"},
      {[] { return generateDiagnosticsStatusNotification(0, DiagnosticsStatus::Uploaded); },
       R"([2,"0000000e-abcd-ef01-2345-000000006780","DiagnosticsStatusNotification",{"status":"Uploaded"}])"},
      {[] { return generateOCPPDataTransfer(1, "ACTSRU", "Info", "a\"b"); },
       R"([2,"0000000f-abcd-ef01-2345-000000006781","DataTransfer",{"vendorId":"ACTSRU","messageId":"Info","data":"a\"b"}])"},
  };
  // The lambdas run here, not when the table is built, so ids are drawn in table order.
  for (const Golden& golden : cases) EXPECT_EQ(print(golden.build()), golden.text);
}

TEST_F(Builders, AuthorizeLogsItsFrameWithTheCardIdMasked) {
  // log_ring_sequence marks the current log position. log_since then returns only lines written
  // after the mark, which isolates this test's output.
  const uint32_t mark = log_ring_sequence();
  OcppFramePtr frame = generateOCPPAuthorizeMessage(0, "CAFE");
  EXPECT_NE(ocpp_test::log_since(mark).find(
                "[INFO] src/ocpp/message_builders.cpp:generateOCPPAuthorizeMessage:"),
            std::string::npos);
  EXPECT_NE(ocpp_test::log_since(mark).find(
                "[generateOCPPAuthorizeMessage] Generated Authorize OCPP data: "
                R"([2,"00000001-abcd-ef01-2345-000000006780","Authorize",{"idTag":"***"}])"),
            std::string::npos);
  // The card id is replaced by *** in the logged frame, and the real value must not appear
  // anywhere in the log after the mark.
  EXPECT_EQ(ocpp_test::log_since(mark).find("CAFE"), std::string::npos);
}

TEST_F(Builders, StopTransactionReportsWhichTimeItUsed) {
  const uint32_t mark = log_ring_sequence();
  // Capturing stdout proves the builder reports only through the log ring.
  testing::internal::CaptureStdout();
  OcppFramePtr now =
      generateOCPPStopTransaction(2, 9, 1, nullptr, StopReason::Local, nullptr, nullptr);
  OcppFramePtr given = generateOCPPStopTransaction(2, 9, 1, nullptr, StopReason::Local,
                                                   "2024-01-01T00:00:00.000Z", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing printed outside the log";
  const std::string log = ocpp_test::log_since(mark);
  EXPECT_NE(log.find("[DEBUG] "), std::string::npos);
  // The first call, which has no timestamp, is expected to log timer2, and the second, with a
  // given time, timer1. The search for timer1 starts at timer2's position, so their order is
  // checked too.
  const size_t timer2 = log.find(" - timer2");
  EXPECT_NE(timer2, std::string::npos) << log;
  EXPECT_NE(log.find(" - timer1", timer2), std::string::npos) << log;
  EXPECT_NE(log.find("1.2.4 generateOCPPStopTransaction_gunId:2"), std::string::npos);
  EXPECT_NE(log.find("transactionId=9"), std::string::npos);
}

TEST_F(Builders, IndexOutsideItsTableNeverReadsOutside) {
  // An order read back from storage may carry any stop reason index.
  for (int stored : {11, 0xFFFF, -1}) {
    // Every out-of-table stop reason falls back to "Other" instead of reading beyond the name
    // table.
    OcppFramePtr frame = generateOCPPStopTransaction(
        1, 17, 0, nullptr, static_cast<StopReason>(stored), kNow, nullptr);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(frame->jsonPacket.get(), "reason")->valuestring,
                 "Other");
  }
  // An out-of-table error code falls back to "OtherError". An out-of-table or None status,
  // firmware status or diagnostics status produces no frame at all.
  OcppFramePtr status = generateOCPPStatusNotification(1, 1, ChargePointStatus::Available,
                                                       static_cast<ChargePointErrorCode>(16));
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(status->jsonPacket.get(), "errorCode")->valuestring,
               "OtherError");
  EXPECT_EQ(
      generateOCPPStatusNotification(1, 1, ChargePointStatus::None, ChargePointErrorCode::NoError),
      nullptr);
  EXPECT_EQ(generateOCPPStatusNotification(1, 1, static_cast<ChargePointStatus>(-3),
                                           ChargePointErrorCode::NoError),
            nullptr);
  EXPECT_EQ(generateFirmwareStatusNotification(0, static_cast<FirmwareStatus>(7)), nullptr);
  EXPECT_EQ(generateDiagnosticsStatusNotification(0, static_cast<DiagnosticsStatus>(4)), nullptr);
}

TEST_F(Builders, MeterValuesForTheStationIsRefused) {
  const uint32_t mark = log_ring_sequence();
  // Gun 0 stands for the whole station, but meter values need a gun, so nothing is built. The
  // refusal is logged with the gun number.
  EXPECT_EQ(generateOCPPMeterValues(0, 1, 17, parse(kMeterValue)), nullptr);
  EXPECT_NE(ocpp_test::log_since(mark).find("[generateOCPPMeterValues] Invalid gunId: 0"),
            std::string::npos);
}

TEST_F(Builders, ResponseAnswersTheRequestsId) {
  OcppFramePtr request = parseOCPPFrameFromJSON(R"([2,"X-17","ClearCache",{}])");
  ASSERT_NE(request, nullptr);
  // The reply reuses the request's id "X-17". For code 3, a status string becomes {"status":...}
  // and a JSON payload is printed as given.
  EXPECT_EQ(print(generateOCPPResponse(3, *request, "Rejected", nullptr)),
            R"([3,"X-17",{"status":"Rejected"}])");
  EXPECT_EQ(print(generateOCPPResponse(3, *request, "Accepted", nullptr)),
            R"([3,"X-17",{"status":"Accepted"}])");
  EXPECT_EQ(print(generateOCPPResponse(3, *request, nullptr, parse(R"({"listVersion":3})"))),
            R"([3,"X-17",{"listVersion":3}])");
  // Code 4 ignores both status and payload and prints a NotImplemented CALLERROR with an empty
  // description and empty details.
  EXPECT_EQ(print(generateOCPPResponse(4, *request, "Accepted", parse(R"({"a":1})"))),
            R"([4,"X-17","NotImplemented","",{}])");

  const uint32_t mark = log_ring_sequence();
  // Code 3 with neither status nor payload, and code 2, which is no reply type, both give nullptr.
  // The responseData message is logged by at least one of them.
  EXPECT_EQ(generateOCPPResponse(3, *request, nullptr, nullptr), nullptr);
  EXPECT_EQ(generateOCPPResponse(2, *request, "Accepted", nullptr), nullptr);
  EXPECT_NE(ocpp_test::log_since(mark).find("Unable to create JSON object for responseData"),
            std::string::npos);
}

TEST_F(Builders, LogStringOnlyWithPayload) {
  OcppFramePtr request = parseOCPPFrameFromJSON(R"([2,"X","Reset",{"type":"Hard"}])");
  ASSERT_NE(request, nullptr);
  // A frame with a payload prints to the same text it was parsed from.
  EXPECT_EQ(generateOCPPLogString(*request),
            std::optional<std::string>(R"([2,"X","Reset",{"type":"Hard"}])"));
  OcppFramePtr error = generateOCPPResponse(4, *request, nullptr, nullptr);
  ASSERT_NE(error, nullptr);
  // The CALLERROR built from the request carries no payload, so no log string is made for it.
  EXPECT_EQ(generateOCPPLogString(*error), std::nullopt);
}

// A generator that cannot allocate its id.
class NoMemoryIds final : public MessageIdGenerator {
 public:
  // Throwing bad_alloc from next() simulates the id allocation failing. Each builder is expected
  // to catch it, log an error and return nullptr.
  std::string next(uint8_t) override { throw std::bad_alloc(); }
};

TEST_F(Builders, NoMemoryForTheIdBuildsNothing) {
  NoMemoryIds noMemory;
  // This replaces the fixture's counting generator for this test only; TearDown removes it.
  set_message_id_generator(&noMemory);
  const uint32_t mark = log_ring_sequence();
  EXPECT_EQ(generateOCPPHeartbeat(0), nullptr);
  EXPECT_EQ(generateOCPPMeterValues(1, 1, 1, parse(kMeterValue)), nullptr);
  EXPECT_EQ(
      generateOCPPStopTransaction(1, 1, 1, "T", StopReason::Local, nullptr, parse(kMeterValue)),
      nullptr);
  const std::string log = ocpp_test::log_since(mark);
  EXPECT_NE(log.find("[ERR] src/ocpp/message_builders.cpp:generateOCPPHeartbeat:"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to allocate memory for heartbeat frame"), std::string::npos);
  EXPECT_NE(log.find("[generateOCPPMeterValues] Failed to allocate ocpp_frame"), std::string::npos);
  EXPECT_NE(log.find("Failed to allocate memory for StopTransaction frame"), std::string::npos);
}

// This is not a fixture test, so the station generator runs from four threads at once. t % 3 gives
// guns 0, 1, 2 and 0, so two threads share gun 0, yet all ids must differ and end in their
// thread's gun.
TEST(BuildersConcurrently, StationIdsStayUniqueAcrossBuilderThreads) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      for (int i = 0; i < kFrames; ++i) {
        OcppFramePtr frame = generateOCPPStatusNotification(static_cast<uint8_t>(t % 3), 1,
                                                            ChargePointStatus::Charging,
                                                            ChargePointErrorCode::NoError);
        // Only frames that were built are recorded. A null frame would make the size check below
        // fail.
        if (frame) ids[t].push_back(frame->messageID);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(ids[t].size(), static_cast<size_t>(kFrames));
    for (const std::string& id : ids[t]) {
      EXPECT_EQ(get_gun_id_from_message_id(id), t % 3);
      unique.insert(id);
    }
  }
  // 4 × 500 gives 2000 ids, all of them distinct.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kFrames));
}

}  // namespace
