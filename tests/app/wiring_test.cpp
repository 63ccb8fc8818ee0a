/*
 * Tests wire_modules and the task table as a whole. It checks that unbuilt modules answer failure
 * and that the session, card flow and authorization reach their stores. It also checks that an
 * order step Orders.db cannot take holds back the upload, that the session reads published gun
 * states, and that the tasks keep a fixed order and stop when asked. The store tests point the
 * sandbox at a temporary root, create var/ocpp_data, start the writer from table entry 8
 * themselves, and delete it at the end.
 */
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/adc_measure.h"
#include "board/at32_link.h"
#include "board/card_reader.h"
#include "board/fault_scan.h"
#include "board/led_buzzer.h"
#include "board/meter.h"
#include "charging/charge_point.h"
#include "charging/gun_commands.h"
#include "charging/gun_state.h"
#include "core/logger.h"
#include "host/sandbox.h"
#include "net/network_manager.h"
#include "ocpp/call_results.h"
#include "ocpp/gun_channel.h"
#include "ocpp/json_ptr.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"
#include "storage/auth_cache_store.h"
#include "storage/bound_card_store.h"
#include "storage/local_list_store.h"
#include "storage/order_store.h"
#include "storage/storage_queue.h"
#include "support/test_support.h"
#include "upgrade/logs_task.h"
#include "upgrade/record_export.h"
#include "upgrade/sd_card.h"

using namespace std::chrono;

namespace {

// Builds an OCPP CALL frame with the given id and action and an empty JSON object as its payload.
OcppFramePtr call(const char* id, const char* action) {
  auto frame = std::make_unique<ocpp_frame>();
  frame->messageCode = OCPP_CALL;
  frame->messageID = id;
  frame->action = action;
  frame->jsonPacket = json_parse("{}");
  return frame;
}

// Reads the log ring from sequence `since` into a zero-filled buffer sized for the whole ring;
// c_str then stops the result at the first zero byte, so only the text written is returned.
std::string log_since(uint32_t since) {
  std::string lines(kLogRingLines * kLogLineSize, '\0');
  log_read_since(since, lines.data(), lines.size());
  return lines.c_str();
}

}  // namespace

// Every module not built yet answers failure, never a silent success.
TEST(Wiring, StandInsAnswerFailure) {
  wire_modules();
  const uint32_t connectors[kMaxOcppGuns] = {1, 2};
  init_gun_channels(2, connectors, true);
  websocket_queues_clear();
  ocpp_session_state = OCPP_RUNNING;  // the connection takes texts
  // The log sequence is taken before the calls so that only their lines are searched.
  const uint32_t since = log_ring_sequence();

  dispatchOcppCall(*call("c1", "GetLog"));
  OcppText answer = webSocketDequeueSend();
  ASSERT_NE(answer, nullptr);
  // A CALLERROR (message type 4) with the code NotImplemented, an empty description and empty
  // details.
  EXPECT_EQ(*answer, R"([4,"c1","NotImplemented","",{}])");

  // The same call on gun 2 is answered on that gun's own send queue and is logged as an unknown
  // gun command.
  handle_gun_call(2, *call("g1", "GetLog"));
  OcppText gunAnswer = gun_channel(2)->send_queue.pop().text;
  ASSERT_NE(gunAnswer, nullptr);
  EXPECT_EQ(*gunAnswer, R"([4,"g1","NotImplemented","",{}])");

  const CardFlowLinks card = card_flow_links();
  // No gun is chosen by the card flow yet.
  EXPECT_EQ(card.selected_gun(), kM1CardNoGun);

  // The SD-card export is built: without a card in the slot it fails.
  testing_support::TempDir root;
  // The empty temporary root has no SD card, so both the display's export and Export_SDcard must
  // fail with -1.
  host::set_sandbox_root(root.path());
  EXPECT_EQ(display_links().export_records(RecordExport::Orders), -1);
  EXPECT_FALSE(sd_card_present());
  EXPECT_EQ(Export_SDcard("/var/ocpp_data", "SN", "2024-05-01_12-00-00.000Z", 1), -1);

  const std::string log = log_since(since);
  EXPECT_EQ(log.find("is not built yet"), std::string::npos);
  EXPECT_NE(log.find("Gun 2 received unknown command: GetLog"), std::string::npos);
}

// The session and the answer handlers reach the order store; the card
// flow binds into the store of bound cards; the authorization reads the
// cache and the local list.
TEST(Wiring, StoresAreWiredToTheirCallers) {
  testing_support::TempDir root;
  host::set_sandbox_root(root.path());
  std::filesystem::create_directories(root.path() + "/var/ocpp_data");
  wire_modules();
  TaskHandle writer;
  // Table entry 8 is Sqlite3KTask, the writer; it is started here so that order steps sent through
  // the queue get written.
  ASSERT_EQ(xTaskCreate(station_tasks()[8].entry, "Sqlite3KTask", nullptr, 0, &writer), 0);

  OrderRecord open;
  open.step = static_cast<uint8_t>(OrderStep::Open);
  open.gunNum = 2;
  set_order_text(open.cardId, "CARD");
  set_order_text(open.startTime, "2026-03-10T08:00:00.000Z");
  open.meterStartValue = 2000;
  ASSERT_EQ(Order_Sqlite(open), 0);

  const SessionSeams session = session_seams();
  // What the upload reads at the log-in.
  auto unreported = [] {
    std::string all;
    const std::optional<UnreportedOrders> found = orders_to_upload();
    if (!found) return std::string("unreadable");
    for (const OrderRow& r : found->orders) {
      all += std::to_string(r.gunNum) + " " + std::to_string(r.orderNum) + " " + std::to_string(r.meterStartValue) +
             " " + r.cardId + " " + r.startTime + " " + r.endTime + " " + std::to_string(r.stopReason) + ";";
    }
    return all;
  };
  // The open order is listed with order number 0, an empty end time and stop reason 0.
  EXPECT_EQ(unreported(), "2 0 2000 CARD 2026-03-10T08:00:00.000Z  0;");

  // The StartTransaction answer's step goes to the writer; the call does
  // not wait for it.
  OrderRecord step;
  step.step = static_cast<uint8_t>(OrderStep::TransactionId);
  step.gunNum = 2;
  step.orderNum = 4711;
  set_order_text(step.cardId, "card");
  set_order_text(step.startTime, "2026-03-10T08:00:00.000Z");
  step.meterStartValue = 2000;
  uint64_t ticket = 0;
  order_queue_send(step, &ticket);
  // A nonzero ticket marks the queued write; wait_written with 0 ms only polls it, so wait_until
  // does the waiting.
  EXPECT_NE(ticket, 0u);
  ASSERT_TRUE(testing_support::wait_until([&] { return SqliteQueue().wait_written(ticket, std::chrono::milliseconds(0)); }));
  EXPECT_EQ(unreported(), "") << "started, still running";
  // finalizeRebootOrders closes the one running order with the given end time and reason 6 and
  // returns 1. The listed row keeps the open step's card id, CARD, not the answer's "card".
  EXPECT_EQ(session.finalizeRebootOrders("2026-03-10T09:00:00.000Z", 6), 1);
  EXPECT_EQ(unreported(), "2 4711 2000 CARD 2026-03-10T08:00:00.000Z 2026-03-10T09:00:00.000Z 6;");
  step.step = static_cast<uint8_t>(OrderStep::StopReported);
  // The stop, reported with payFlag 1, takes the order out of the upload list.
  step.payFlag = 1;
  order_queue_send(step, &ticket);
  ASSERT_TRUE(testing_support::wait_until([&] { return SqliteQueue().wait_written(ticket, std::chrono::milliseconds(0)); }));
  EXPECT_EQ(unreported(), "");

  // A card bound in upper case is then found in lower case, so the bound-card check ignores case.
  EXPECT_EQ(Write_offline_user_tag("04A1B2C3"), 0);  // as the card flow binds
  EXPECT_EQ(station_bound_cards().check("04a1b2c3"), AuthDecision::Authorized);
  station_auth_cache().put("04A1B2C3", "Accepted", std::nullopt, std::nullopt);
  EXPECT_TRUE(station_auth_cache().is_valid("04A1B2C3"));

  // The authorization reads the same stores.
  EXPECT_EQ(stored_in_bound_cards("04a1b2c3"), StoredIdTag::Authorized);
  EXPECT_EQ(stored_in_bound_cards("FFEE0011"), StoredIdTag::NotFound);
  EXPECT_EQ(stored_in_cache("04A1B2C3"), StoredIdTag::Authorized);
  // The cache answers by status and expiry: Blocked gives NotAccepted, an expiry in 2001 gives
  // Expired, and an unknown tag gives NotFound.
  station_auth_cache().put("BB22", "Blocked", std::nullopt, std::nullopt);
  EXPECT_EQ(stored_in_cache("BB22"), StoredIdTag::NotAccepted);
  station_auth_cache().put("CC33", "Accepted", std::nullopt, "2001-01-01T00:00:00.000Z");
  EXPECT_EQ(stored_in_cache("CC33"), StoredIdTag::Expired);
  EXPECT_EQ(stored_in_cache("DD44"), StoredIdTag::NotFound);
  // A tag held in the bound cards and the cache is still not found in the local list, which is a
  // separate store.
  EXPECT_EQ(stored_in_local_list("04A1B2C3"), StoredIdTag::NotFound);
  // Replaces the list at version 3 with one blocked entry; the lookup in lower case still finds
  // it.
  ASSERT_TRUE(station_local_list().replace(3, {{"LL55", AuthEntry{"LL55", "Blocked", std::nullopt, std::nullopt}}}));
  EXPECT_EQ(stored_in_local_list("ll55"), StoredIdTag::NotAccepted);

  vTaskDelete(&writer);
}

// While Orders.db refuses order steps (here: made immutable), it does not
// show every order as it is: the session uploads nothing from it, so an
// order whose answer is still kept in memory is never reported twice.
TEST(Wiring, NothingIsUploadedWhileOrdersDbRefusesOrderSteps) {
  testing_support::TempDir root;
  host::set_sandbox_root(root.path());
  std::filesystem::create_directories(root.path() + "/var/ocpp_data");
  wire_modules();
  TaskHandle writer;
  ASSERT_EQ(xTaskCreate(station_tasks()[8].entry, "Sqlite3KTask", nullptr, 0, &writer), 0);
  OrderRecord open;
  open.step = static_cast<uint8_t>(OrderStep::Open);
  open.gunNum = 1;
  set_order_text(open.cardId, "KEPT");
  set_order_text(open.startTime, "2026-03-10T08:00:00.000Z");
  ASSERT_EQ(Order_Sqlite(open), 0);
  ASSERT_EQ(orders_to_upload().value().orders.size(), 1u);

  // Sets the immutable flag on Orders.db. Where that is not permitted, the writer is deleted and
  // the test is skipped.
  testing_support::ImmutableFile immutable(root.path() + "/var/ocpp_data/Orders.db");
  if (!immutable.ok()) {
    vTaskDelete(&writer);
    GTEST_SKIP() << "chattr +i is not allowed here";
  }
  // The StartTransaction answer's step 2 cannot be written.
  OrderRecord answered = open;
  answered.step = static_cast<uint8_t>(OrderStep::TransactionId);
  answered.orderNum = 4711;
  order_queue_send(answered);
  // orders_kept turns true once the writer holds a step it could not write. From then on
  // orders_to_upload gives no value at all, not an empty list.
  ASSERT_TRUE(testing_support::wait_until([] { return SqliteQueue().orders_kept(); }));
  EXPECT_FALSE(orders_to_upload());

  immutable.release();
  // After release, the kept step gets written within 20 s, so the order drops out of the upload
  // list and its row carries number 4711.
  ASSERT_TRUE(testing_support::wait_until([] { return !SqliteQueue().orders_kept(); }, seconds(20)));
  EXPECT_TRUE(orders_to_upload().value().orders.empty()) << "the answered order is started";
  EXPECT_EQ(OrderStore().all_rows().at(0).orderNum, 4711u);
  vTaskDelete(&writer);
}

TEST(Wiring, TheSessionReadsTheConnectorTheGunPublished) {
  wire_modules();
  init_gun_states();
  gun_state(2)->status = 1;  // Preparing
  gun_state(2)->errorCode = 3;
  gun_state(2)->transactionId = 77;
  gun_state(2)->reservationId = 12;
  const SessionSeams session = session_seams();
  // Fields set on gun_state do not reach the session until publish_gun_state is called, so status
  // still reads 0.
  EXPECT_EQ(session.connector_view(2).status, 0u);  // not published yet
  publish_gun_state(2);
  const SessionConnectorView view = session.connector_view(2);
  EXPECT_EQ(view.status, 1u);
  EXPECT_EQ(view.errorCode, 3u);
  EXPECT_EQ(view.transactionId, 77u);
  EXPECT_EQ(view.reservationId, 12);
  // The station handlers read the same published view as the session.
  EXPECT_EQ(station_handler_seams().connector_view(2).reservationId, 12);
  // Gun 1 is not touched here and reads status 0 and error code 6.
  EXPECT_EQ(session.connector_view(1).status, 0u);
  EXPECT_EQ(session.connector_view(1).errorCode, 6u);
}

TEST(Wiring, StationTasksInStartOrderWithTheModulesThatExist) {
  // Twelve tasks in start order. Other tests pick entries by index: 8 is the writer, and 9 and 10
  // are the logs and SD upgrade tasks.
  const std::vector<std::string> names = {"LedTask",    "CalTask",      "ErrorChecKTask", "AdcTask",
                                          "AT32Task",   "MeterTask",    "MonitorTask",    "M1CardTask",
                                          "Sqlite3KTask", "LogsTask",   "SDUpgradeTask",  "NETTask"};
  const auto tasks = station_tasks();
  ASSERT_EQ(tasks.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tasks[i].name, names[i]);
    EXPECT_NE(tasks[i].entry, nullptr) << names[i];
  }
  // Entries 6, 8 and 10 are checked only for being set, not against a named function.
  EXPECT_EQ(tasks[0].entry, &LedTask);
  EXPECT_EQ(tasks[1].entry, &CalTask);
  EXPECT_EQ(tasks[2].entry, &ErrorChecKTask);
  EXPECT_EQ(tasks[3].entry, &AdcTask);
  EXPECT_EQ(tasks[4].entry, &AT32Task);
  EXPECT_EQ(tasks[5].entry, &MeterTask);
  EXPECT_EQ(tasks[7].entry, &M1CardTask);
  EXPECT_EQ(tasks[9].entry, &LogsTask);
  EXPECT_EQ(tasks[11].entry, &NETTask);
}

TEST(Wiring, IdleLogsTaskAndStandInTaskStopWhenAsked) {
  wire_modules();
  // Entries 9 and 10, LogsTask and SDUpgradeTask, are started after wire_modules and deleted at
  // once; vTaskDelete must return within 2 s for each.
  for (TaskFunction entry : {station_tasks()[9].entry, station_tasks()[10].entry}) {
    TaskHandle handle;
    ASSERT_EQ(xTaskCreate(entry, "stand-in", nullptr, 0, &handle), 0);
    const auto asked = steady_clock::now();
    vTaskDelete(&handle);
    EXPECT_LT(steady_clock::now() - asked, seconds(2));
  }
}
