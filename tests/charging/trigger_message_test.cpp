/*
 * Checks how the station answers a TriggerMessage call and what the guns send afterwards. Each
 * call goes through ocpp_test::station_answer. The handler replies with a CallResult status and
 * posts requests to the guns it names. A test then either counts each gun's pending requests or
 * runs them with gun_sends and reads the frame the gun queued. The fixture gives every test two
 * guns with connector ids 1 and 2, empty queues and request lists, a running session and meters
 * that answer.
 */
#include "charging/trigger_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "board/meter.h"
#include "charging/charge_point.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "host/sandbox.h"
#include "ocpp/gun_channel.h"
#include "ocpp/json_ptr.h"
#include "ocpp/ocpp_test_support.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"
#include "storage/configuration.h"
#include "support/kept_state.h"
#include "support/test_support.h"

namespace {

class TriggerMessageTest : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptConfiguration keptConfiguration_;
  // Temporary directory used as the host sandbox root for the test's duration.
  testing_support::TempDir root_;
  void SetUp() override {
    // The sandbox root is set before the modules are wired and the guns are set up.
    host::set_sandbox_root(root_.path());
    wire_modules();
    init_gun_states();
    // Only the first two of the kMaxOcppGuns entries matter, since two channels are made: gun 1 is
    // connector 1 and gun 2 is connector 2.
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, connectors, true);
    websocket_queues_clear();
    clear_gun_requests();
    ocpp_session_start();  // the host list, empty
    // Set directly after the start so that MeterValues triggers are accepted;
    // MeterValuesAreRejectedBeforeTheSessionRuns overwrites it case by case.
    ocpp_session_state = OCPP_RUNNING;
    // Clearing the offline word makes every meter count as answering;
    // AMeterThatDoesNotAnswerGivesNoMeterValues sets it for gun 2 to get a rejection.
    for (MeterValues& meter : MeterRecord) meter.word[kMeterOffline] = 0;
  }
  // The energy register is zeroed because tests write 12345 and 2500 into MeterRecord[0], and
  // MeterRecord outlives the test.
  void TearDown() override {
    ocpp_session_state = OCPP_DISCONNECTED;
    clear_gun_requests();
    for (MeterValues& meter : MeterRecord) meter.word[kMeterEnergyActiveImport] = 0;
  }

  // Returns the station's answer frame as text; every expected answer here carries the message id
  // "t1".
  static std::string call(const std::string& action, const std::string& payload) {
    return ocpp_test::station_answer(action, payload);
  }

  // What the gun sends once it has run the requests posted to it and its
  // resend pass (a charge's MeterValues go through its list).
  static std::string gun_sends(int gun) {
    // Only the first message the gun queued is read, and an empty string stands for nothing
    // queued.
    apply_gun_requests(gun);
    process_ocpp_resend_list_by_gun(gun, ResendClock::now());
    OcppText sent = dequeue_ocpp_message_by_gun(gun).text;
    return sent ? *sent : "";
  }

  // Element 3 of a CALL frame is its payload; it is duplicated so that it outlives the parsed
  // frame, and a text that is not a JSON array gives nullptr.
  static JsonPtr payload_of(const std::string& text) {
    JsonPtr frame = json_parse(text.c_str());
    if (!frame || !cJSON_IsArray(frame.get())) return nullptr;
    return JsonPtr(cJSON_Duplicate(cJSON_GetArrayItem(frame.get(), 3), 1));
  }
};

TEST_F(TriggerMessageTest, StatusNotificationAndMeterValuesComeFromTheGunsAsked) {
  struct Case {
    const char* payload;
    const char* answer;
    bool gun1;
    bool gun2;
  };
  // No connectorId or connectorId 0 asks every gun; connector 3 is past the two guns, so it is
  // rejected and posts nothing.
  const Case cases[] = {
      {R"({"requestedMessage":"StatusNotification","connectorId":1})", "Accepted", true, false},
      {R"({"requestedMessage":"StatusNotification","connectorId":2})", "Accepted", false, true},
      {R"({"requestedMessage":"StatusNotification"})", "Accepted", true, true},
      {R"({"requestedMessage":"StatusNotification","connectorId":0})", "Accepted", true, true},
      {R"({"requestedMessage":"StatusNotification","connectorId":3})", "Rejected", false, false},
      {R"({"requestedMessage":"MeterValues","connectorId":2})", "Accepted", false, true},
      {R"({"requestedMessage":"MeterValues"})", "Accepted", true, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(call("TriggerMessage", k.payload), std::string(R"([3,"t1",{"status":")") + k.answer + "\"}]")
        << k.payload;
    EXPECT_EQ(pending_gun_requests(1), k.gun1 ? 1u : 0u) << k.payload;
    EXPECT_EQ(pending_gun_requests(2), k.gun2 ? 1u : 0u) << k.payload;
    // Cleared after each case so the next case counts only its own requests.
    clear_gun_requests();
  }

  // A non-default status proves the notification reports the gun's current status, here
  // "Reserved".
  gun_state(2)->status = static_cast<uint32_t>(ChargePointStatus::Reserved);
  ASSERT_EQ(call("TriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":2})"),
            R"([3,"t1",{"status":"Accepted"}])");
  JsonPtr status = payload_of(gun_sends(2));
  ASSERT_TRUE(status);
  EXPECT_EQ(cJSON_GetObjectItem(status.get(), "connectorId")->valueint, 2);
  EXPECT_STREQ(cJSON_GetObjectItem(status.get(), "status")->valuestring, "Reserved");
  EXPECT_STREQ(cJSON_GetObjectItem(status.get(), "errorCode")->valuestring, "NoError");

  // The register reads as kWh with three decimals, e.g. 12345 becomes "12.345".
  MeterRecord[0].word[kMeterEnergyActiveImport] = 12345;
  // A transaction on gun 1 makes the triggered MeterValues carry its transactionId, 77.
  gun_state(1)->transactionId = 77;
  ASSERT_EQ(call("TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})"),
            R"([3,"t1",{"status":"Accepted"}])");
  const std::string text = gun_sends(1);
  JsonPtr meter = payload_of(text);
  ASSERT_TRUE(meter) << text;
  EXPECT_EQ(cJSON_GetObjectItem(meter.get(), "connectorId")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(meter.get(), "transactionId")->valueint, 77);
  // Takes the first sampledValue of the first meterValue; the null check below catches a missing
  // level.
  const cJSON* sample =
      cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(meter.get(), "meterValue"), 0),
                                             "sampledValue"),
                         0);
  ASSERT_NE(sample, nullptr) << text;
  EXPECT_STREQ(cJSON_GetObjectItem(sample, "value")->valuestring, "12.345");
  EXPECT_STREQ(cJSON_GetObjectItem(sample, "unit")->valuestring, "kWh");
  EXPECT_STREQ(cJSON_GetObjectItem(sample, "measurand")->valuestring, "Energy.Active.Import.Register");
  EXPECT_STREQ(cJSON_GetObjectItem(sample, "context")->valuestring, "Trigger");
}

// A triggered MeterValues is built as the periodic ones are: the measurands
// of MeterValuesSampledData with their units, the energy register alone
// when the list names none.
TEST_F(TriggerMessageTest, TriggeredMeterValuesFollowTheConfiguredMeasurandsAndUnits) {
  MeterRecord[0].word[kMeterEnergyActiveImport] = 2500;
  // 2500 reads as 2.500 kWh, and 73000 tenths of a watt reads as 7.300 kW.
  MeterRecord[0].word[kMeterPowerActiveImport] = 73000;  // 7.3 kW in 0.1 W
  // Writes the list into MeterValuesSampledData without saving it, triggers MeterValues on gun 1
  // and returns each sample as "measurand value unit context".
  const auto sampled = [&](const char* list) {
    reset_meter_values();  // the keys are read again
    change_configuration_unsaved([list](ConfigRecords& c) {
      std::snprintf(c.Ocpp_Client.DEFAULT_CONFIG.MeterValuesSampledData,
                    sizeof c.Ocpp_Client.DEFAULT_CONFIG.MeterValuesSampledData, "%s", list);
    });
    EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})"),
              R"([3,"t1",{"status":"Accepted"}])");
    JsonPtr meter = payload_of(gun_sends(1));
    std::vector<std::string> items;
    const cJSON* values = cJSON_GetObjectItem(
        cJSON_GetArrayItem(cJSON_GetObjectItem(meter.get(), "meterValue"), 0), "sampledValue");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, values) {
      items.push_back(std::string(cJSON_GetObjectItem(item, "measurand")->valuestring) + " " +
                      cJSON_GetObjectItem(item, "value")->valuestring + " " +
                      cJSON_GetObjectItem(item, "unit")->valuestring + " " +
                      cJSON_GetObjectItem(item, "context")->valuestring);
    }
    return items;
  };
  // The energy register comes first even though the list names power first, so the output order
  // does not follow the list.
  EXPECT_EQ(sampled("Power.Active.Import,Energy.Active.Import.Register"),
            (std::vector<std::string>{"Energy.Active.Import.Register 2.500 kWh Trigger",
                                      "Power.Active.Import 7.300 kW Trigger"}));
  EXPECT_EQ(sampled(""), std::vector<std::string>{"Energy.Active.Import.Register 2.500 kWh Trigger"});
  EXPECT_EQ(sampled("Energy.Active.Import.Interval"),
            std::vector<std::string>{"Energy.Active.Import.Register 2.500 kWh Trigger"})
      << "a list naming nothing the builder reports";
}

TEST_F(TriggerMessageTest, AMeterThatDoesNotAnswerGivesNoMeterValues) {
  // MeterRecord[1] is gun 2's meter.
  MeterRecord[1].word[kMeterOffline] = 1;
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":2})"),
            R"([3,"t1",{"status":"Rejected"}])");
  EXPECT_EQ(pending_gun_requests(2), 0u);
  // With no connectorId, the trigger is accepted while one meter answers, and only that gun gets a
  // request.
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"MeterValues"})"), R"([3,"t1",{"status":"Accepted"}])")
      << "gun 1's meter answers";
  EXPECT_EQ(pending_gun_requests(1), 1u);
  EXPECT_EQ(pending_gun_requests(2), 0u);
}

// Before the session runs the guns send no MeterValues: a trigger of them
// is refused. A StatusNotification goes at once, while the log-in is
// pending (state 2) too.
TEST_F(TriggerMessageTest, MeterValuesAreRejectedBeforeTheSessionRuns) {
  // Each state before OCPP_RUNNING is tried in turn, with the session state restored to
  // disconnected by TearDown.
  for (uint32_t state : {OCPP_BOOTING, OCPP_UPLOAD_STARTS, OCPP_UPLOAD_STOPS, OCPP_REPORTING_STATUS}) {
    ocpp_session_state = state;
    EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"MeterValues"})"), R"([3,"t1",{"status":"Rejected"}])")
        << state;
    EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u) << state;
    EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":1})"),
              R"([3,"t1",{"status":"Accepted"}])")
        << state;
    const std::string status = gun_sends(1);
    // The frame text must hold a StatusNotification for connector 1, which shows it was queued
    // even though the session is not running.
    EXPECT_NE(status.find(R"("StatusNotification",{"connectorId":1,)"), std::string::npos) << state << " " << status;
  }
}

TEST_F(TriggerMessageTest, HeartbeatIsSentRightAfterTheAnswer) {
  // The first call sends the heartbeat due at log-in, and the second proves the periodic one is
  // not due yet, so any heartbeat later comes from the trigger.
  send_heartbeat();  // the one due at the log-in
  ASSERT_NE(webSocketDequeueSend(), nullptr);
  send_heartbeat();
  ASSERT_EQ(webSocketDequeueSend(), nullptr) << "not due again yet";
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"Heartbeat"})"), R"([3,"t1",{"status":"Accepted"}])");
  process_ocpp_resend_list_by_host(host_resend_list());  // the session's pass goes on
  send_heartbeat();
  OcppText heartbeat = webSocketDequeueSend();
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_NE(heartbeat->find("\"Heartbeat\""), std::string::npos) << *heartbeat;
  EXPECT_EQ(webSocketDequeueSend(), nullptr) << "the periodic one counts from the triggered one";
}

// FirmwareStatusNotification and DiagnosticsStatusNotification get NotImplemented; an unknown name
// gets a PropertyConstraintViolation CallError, and a missing requestedMessage gets a
// TypeConstraintViolation one.
TEST_F(TriggerMessageTest, OtherMessagesAndGetCompositeScheduleAreAnswered) {
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})"),
            R"([3,"t1",{"status":"NotImplemented"}])");
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"DiagnosticsStatusNotification"})"),
            R"([3,"t1",{"status":"NotImplemented"}])");
  EXPECT_EQ(call("TriggerMessage", R"({"requestedMessage":"Coffee"})"),
            R"([4,"t1","PropertyConstraintViolation","",{}])");
  EXPECT_EQ(call("TriggerMessage", R"({"connectorId":1})"), R"([4,"t1","TypeConstraintViolation","",{}])");
  // GetCompositeSchedule is refused with status Rejected.
  EXPECT_EQ(call("GetCompositeSchedule", R"({"connectorId":1,"duration":60})"), R"([3,"t1",{"status":"Rejected"}])");
}

}  // namespace
