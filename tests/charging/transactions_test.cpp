// Transactions and meter values of a session inside the real gun thread in
// virtual time: the station's wiring, its storage writer on a sandboxed
// Orders.db, and the test in the central system's place on the gun's
// queues (it reads what the gun sends and answers it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "board/contactor.h"
#include "board/meter.h"
#include "core/iso8601_time.h"
#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "charging/transactions.h"
#include "gun_thread_fixture.h"
#include "host/wall_clock.h"
#include "ocpp/call_results.h"
#include "ocpp/charge_ids.h"
#include "ocpp/json_ptr.h"
#include "ocpp/order_upload.h"
#include "ocpp/ocpp_test_support.h"
#include "ocpp/session_state.h"
#include "ocpp/time_text.h"
#include "storage/auth_cache_store.h"
#include "storage/configuration.h"
#include "storage/storage_fixture.h"
#include "storage/storage_queue.h"
#include "support/kept_state.h"

using namespace std::chrono_literals;

namespace {

using S = ChargePointStatus;

ocpp_test::VirtualGunClock* g_clock = nullptr;

// The station's wall clock follows the gun's virtual time.
host::WallClock::time_point virtual_wall_now() {
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10};
  return host::WallClock::time_point(base.time_since_epoch() +
                                     std::chrono::duration_cast<host::WallClock::duration>(
                                         g_clock->now().time_since_epoch()));
}

struct Sent {
  std::string id;
  std::string action;
  JsonPtr payload;
};

void set_meter_word(MeterWord w, uint32_t value) { MeterRecord[0].word[w].store(value); }

using ocpp_test::count_of;

class Transactions : public storage_test::StorageSandbox {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    StorageSandbox::SetUp();
    charging_test::clear_all_gun_events();
    g_clock = &clock;
    set_ocpp_clock(&virtual_wall_now);
    configure([](OCPP_CONFIG_STRUCT& k) {
      k.NumberOfConnectors = 1;
      k.MeterValueSampleInterval = 10;
      k.ClockAlignedDataInterval = 0;
      std::snprintf(k.MeterValuesSampledData, sizeof k.MeterValuesSampledData, "%s",
                    "Energy.Active.Import.Register,Voltage");
    });
    const uint32_t connectors[kMaxOcppGuns] = {1, 2};
    init_gun_channels(1, connectors, true);
    ocpp_session_state = OCPP_RUNNING;
    init_gun_states();
    clear_gun_requests();
    reset_gun_control();
    reset_meter_values();
    reset_transactions();
    wire_modules();
    set_gun_board(1, &board);
    for (int w = 0; w < kMeterWords; ++w) set_meter_word(static_cast<MeterWord>(w), 0);
    set_meter_word(kMeterEnergyActiveImport, 9876);
    for (int p = 0; p < 3; ++p) set_meter_word(static_cast<MeterWord>(kMeterVoltageL1 + p), 23012 + p);
    SqliteQueue().reset();  // what guns of earlier tests posted
    writer_ = std::thread([] { SqliteQueue().run(); });
    thread_ = std::make_unique<charging_test::GunThread>(clock);
  }

  void TearDown() override {
    thread_.reset();
    set_gun_board(1, nullptr);
    SqliteQueue().stop();
    writer_.join();
    SqliteQueue().reopen();
    set_ocpp_clock(nullptr);
    ocpp_session_state = 0;
    order_upload_start();  // what the guns left to the upload
  }

  static void configure(void (*edit)(OCPP_CONFIG_STRUCT&)) {
    change_configuration_unsaved([edit](ConfigRecords& c) { edit(c.Ocpp_Client.DEFAULT_CONFIG); });
  }

  S status() { return static_cast<S>(gun_state_snapshot(1).status); }

  template <class Done>
  bool advance_until(Done done, std::chrono::seconds limit) {
    for (auto spent = 0ms; spent < limit; spent += 100ms) {
      drain();
      if (done()) return true;
      if (!clock.advance(100ms)) return false;
    }
    drain();
    return done();
  }

  // Runs the gun while another thread waits for it; false when the call
  // did not end within a real deadline.
  template <class T>
  bool run_until_done(std::future<T>& call) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (call.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline || !clock.advance(100ms)) return false;
      drain();
    }
    return true;
  }

  // Takes what the gun sent since the last call.
  void drain() {
    while (OcppText text = dequeue_ocpp_message_by_gun(1).text) {
      JsonPtr frame = json_parse(text->c_str());
      ASSERT_TRUE(cJSON_IsArray(frame.get())) << *text;
      if (cJSON_GetArrayItem(frame.get(), 0)->valueint != 2) continue;
      sent.push_back({cJSON_GetArrayItem(frame.get(), 1)->valuestring, cJSON_GetArrayItem(frame.get(), 2)->valuestring,
                      JsonPtr(cJSON_Duplicate(cJSON_GetArrayItem(frame.get(), 3), 1))});
      // The central system answers every MeterValues: the charge's next
      // message waits for that.
      if (sent.back().action == "MeterValues") answer(&sent.back(), "{}");
    }
  }

  // The CALLs of an action sent so far, in order.
  std::vector<const Sent*> calls(const std::string& action) {
    std::vector<const Sent*> found;
    for (const Sent& s : sent) {
      if (s.action == action) found.push_back(&s);
    }
    return found;
  }

  const Sent* wait_call(const std::string& action, size_t count = 1, std::chrono::seconds limit = 30s) {
    if (!advance_until([&] { return calls(action).size() >= count; }, limit)) return nullptr;
    return calls(action)[count - 1];
  }

  void answer(const Sent* call, const std::string& payload) {
    ASSERT_NE(call, nullptr);
    const std::string text = "[3,\"" + call->id + "\"," + payload + "]";
    ASSERT_EQ(enqueue_gun_recv_message(1, parseOCPPFrameFromJSON(text.c_str())), 0);
  }

  // The central system fails to process the CALL.
  void call_error(const Sent* call) {
    ASSERT_NE(call, nullptr);
    const std::string text = "[4,\"" + call->id + "\",\"InternalError\",\"\",{}]";
    ASSERT_EQ(enqueue_gun_recv_message(1, parseOCPPFrameFromJSON(text.c_str())), 0);
  }

  // Charges with the attempts set and the retry interval at 30 s; the
  // first StartTransaction gets a CALLERROR.
  const Sent* charge_with_failed_start(uint32_t attempts) {
    static uint32_t set;
    set = attempts;
    configure([](OCPP_CONFIG_STRUCT& k) {
      k.TransactionMessageAttempts = set;
      k.TransactionMessageRetryInterval = 30;
    });
    charge();
    const Sent* start = wait_call("StartTransaction");
    call_error(start);
    return start;
  }

  // The actions of the transaction messages sent so far, in order.
  std::vector<std::string> transaction_actions() {
    std::vector<std::string> actions;
    for (const Sent& s : sent) {
      if (s.action == "StartTransaction" || s.action == "MeterValues" || s.action == "StopTransaction") {
        actions.push_back(s.action);
      }
    }
    return actions;
  }

  // Plugs in a free-mode EV and charges at 6 V.
  void charge() {
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
    board.pins.cp = 9;
    ASSERT_TRUE(advance_until([&] { return board.pins.duty < 1000; }, 30s)) << "the offer";
    board.pins.cp = 6;
    ASSERT_TRUE(advance_until([&] { return status() == S::Charging; }, 5s));
  }

  // Charges with the next StartTransaction answered with the id.
  void charge_with_transaction(int32_t id) {
    const size_t starts = calls("StartTransaction").size();
    charge();
    answer(wait_call("StartTransaction", starts + 1),
           R"({"transactionId":)" + std::to_string(id) + R"(,"idTagInfo":{"status":"Accepted"}})");
    ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == id; }, 2s));
  }

  void unplug() {
    board.pins.cp = 12;
    ASSERT_TRUE(advance_until([&] { return status() == S::Finishing; }, 5s));
  }

  // The first row of Order_Table once the writer stored everything.
  // (The gun thread writes Orders.db directly too: a read it locks out is
  // tried again.)
  std::string order_row(const std::string& columns) {
    EXPECT_TRUE(SqliteQueue().wait_all_written(5s));
    std::string row;
    testing_support::wait_until([&] {
      row = sql_in("Orders.db", "select " + columns + " from Order_Table order by rowid limit 1");
      return row.rfind("error:", 0) != 0;
    });
    return row;
  }

  static std::string text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
  }
  static double number(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
  }
  static bool has(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key) != nullptr;
  }

  charging_test::EvBoard board;
  ocpp_test::VirtualGunClock clock;
  std::unique_ptr<charging_test::GunThread> thread_;
  std::thread writer_;
  std::deque<Sent> sent;  // what was sent stays where it is
};

TEST_F(Transactions, AWholeFreeModeChargeIsReportedAndItsOrderSettled) {
  charge();
  const Sent* start = wait_call("StartTransaction");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(text(start->payload.get(), "idTag"), "actsru");
  EXPECT_EQ(number(start->payload.get(), "meterStart"), 9876);
  EXPECT_EQ(number(start->payload.get(), "connectorId"), 1);
  EXPECT_FALSE(has(start->payload.get(), "reservationId"));
  const std::string startTime = text(start->payload.get(), "timestamp");

  // The start sample waits behind the StartTransaction for its
  // transactionId.
  advance_until([] { return false; }, 1s);
  EXPECT_TRUE(calls("MeterValues").empty());
  answer(start, R"({"transactionId":42,"idTagInfo":{"status":"Accepted"}})");
  ASSERT_TRUE(advance_until([&] { return !calls("MeterValues").empty(); }, 2s));
  const Sent* first = calls("MeterValues").at(0);
  EXPECT_EQ(number(first->payload.get(), "transactionId"), 42);
  const cJSON* values = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(first->payload.get(), "meterValue"), 0), "sampledValue");
  ASSERT_EQ(cJSON_GetArraySize(values), 4) << "the register and three phase voltages";
  EXPECT_EQ(text(cJSON_GetArrayItem(values, 0), "value"), "9.876");
  EXPECT_EQ(text(cJSON_GetArrayItem(values, 0), "context"), "Sample.Periodic");
  EXPECT_EQ(text(cJSON_GetArrayItem(values, 1), "value"), "230.12");
  EXPECT_EQ(text(cJSON_GetArrayItem(values, 1), "phase"), "L1");
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 42u);

  // Periodic samples every 10 s while charging, with the transactionId.
  const size_t before = calls("MeterValues").size();
  set_meter_word(kMeterEnergyActiveImport, 10100);
  ASSERT_TRUE(advance_until([&] { return calls("MeterValues").size() >= before + 3; }, 35s));
  std::vector<std::string> stamps;
  for (size_t i = before; i < calls("MeterValues").size(); ++i) {
    const cJSON* payload = calls("MeterValues")[i]->payload.get();
    EXPECT_EQ(number(payload, "transactionId"), 42);
    stamps.push_back(text(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(payload, "meterValue"), 0), "timestamp"));
  }
  for (size_t i = 1; i < stamps.size(); ++i) {
    // "...T01:00:10.000Z": the seconds of the time texts, 10 s apart.
    const int a = std::stoi(stamps[i - 1].substr(14, 2)) * 60 + std::stoi(stamps[i - 1].substr(17, 2));
    const int b = std::stoi(stamps[i].substr(14, 2)) * 60 + std::stoi(stamps[i].substr(17, 2));
    EXPECT_EQ((b - a + 3600) % 3600, 10) << stamps[i - 1] << " then " << stamps[i];
  }

  set_meter_word(kMeterEnergyActiveImport, 10500);
  ASSERT_TRUE(advance_until([&] { return meter_sample(1).energyActiveImport == 10500; }, 2s));
  unplug();
  const Sent* stop = wait_call("StopTransaction");
  ASSERT_NE(stop, nullptr);
  const cJSON* p = stop->payload.get();
  EXPECT_EQ(number(p, "transactionId"), 42);
  EXPECT_EQ(number(p, "meterStop"), 10500);
  EXPECT_EQ(text(p, "reason"), "EVDisconnected");
  EXPECT_EQ(text(p, "idTag"), "actsru");
  const cJSON* end = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(p, "transactionData"), 0);
  EXPECT_EQ(text(end, "timestamp"), text(p, "timestamp"));
  const cJSON* endValue = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(end, "sampledValue"), 0);
  EXPECT_EQ(text(endValue, "context"), "Transaction.End");
  EXPECT_EQ(text(endValue, "value"), "10.500");
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u) << "the gun forgets the transaction it stopped";

  answer(stop, R"({"idTagInfo":{"status":"Accepted"}})");
  ASSERT_TRUE(advance_until([&] { return has_pending_stop_transaction(1) == 0; }, 2s));
  EXPECT_EQ(order_row("gunNum, orderNum, cardId, startTime, meterStartValue, meterEndValue, chargeWatt, stopReason, "
                      "payFlag"),
            "1|42|actsru|" + startTime + "|9876|10500|624|1|1");
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 10s));
  EXPECT_EQ(calls("StopTransaction").size(), 1u);
}

// The stop sample: what MeterValuesSampledData names and the meter gives.
// Without any such value the stop is still reported, without
// transactionData; an offline meter never reads as an energy of zero.
TEST_F(Transactions, TheStopIsReportedWhateverTheStopSampleHolds) {
  struct Case {
    const char* list;
    bool meterOffline;
    int values;  // sampledValues of the transactionData, -1 none
    double meterStop;
  } cases[] = {
      {"Energy.Active.Import.Register", false, 1, 9900},
      {" , ", false, -1, 9900},
      {"Energy.Active.Import.Register", true, -1, 9876},
      {"Energy.Active.Import.Register,Voltage", true, 3, 9876},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + (c.meterOffline ? " offline" : ""));
    configure([](OCPP_CONFIG_STRUCT& k) { k.MeterValueSampleInterval = 0; });
    static const char* list;
    list = c.list;
    configure([](OCPP_CONFIG_STRUCT& k) {
      std::snprintf(k.MeterValuesSampledData, sizeof k.MeterValuesSampledData, "%s", list);
    });
    set_meter_word(kMeterOffline, 0);
    set_meter_word(kMeterEnergyActiveImport, 9876);
    ASSERT_TRUE(advance_until([&] { return meter_sample(1).energyValid; }, 2s));
    charge();
    const size_t stops = calls("StopTransaction").size();
    answer(wait_call("StartTransaction", stops + 1), R"({"transactionId":7,"idTagInfo":{"status":"Accepted"}})");
    ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 7; }, 2s));
    if (c.meterOffline) {
      set_meter_word(kMeterOffline, 1);
      set_meter_word(kMeterEnergyActiveImport, 0);  // an offline meter's record reads zero
      ASSERT_TRUE(advance_until([&] { return !meter_sample(1).energyValid; }, 2s));
    } else {
      set_meter_word(kMeterEnergyActiveImport, 9900);
    }
    unplug();
    const Sent* stop = wait_call("StopTransaction", stops + 1);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(number(stop->payload.get(), "meterStop"), c.meterStop);
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(stop->payload.get(), "transactionData");
    if (c.values < 0) {
      EXPECT_EQ(data, nullptr);
    } else {
      const cJSON* values = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(data, 0), "sampledValue");
      EXPECT_EQ(cJSON_GetArraySize(values), c.values);
      EXPECT_EQ(text(cJSON_GetArrayItem(values, 0), "measurand"),
                c.meterOffline ? "Voltage" : "Energy.Active.Import.Register");
    }
    answer(stop, "{}");
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
  }
}

// A StartTransaction answered only after the session ended: the stop that
// waited for the transactionId goes out with it, and the gun keeps no
// transaction.
TEST_F(Transactions, ALateStartAnswerReportsTheStopThatWaitedForIt) {
  charge();
  const Sent* start = wait_call("StartTransaction");
  ASSERT_NE(start, nullptr);
  unplug();
  advance_until([] { return false; }, 2s);
  EXPECT_TRUE(calls("StopTransaction").empty()) << "no transactionId to stop yet";
  EXPECT_EQ(order_row("ifnull(orderNum, 0), endTime != startTime, stopReason, payFlag"), "0|1|1|0");

  answer(start, R"({"transactionId":77,"idTagInfo":{"status":"Accepted"}})");
  const Sent* stop = wait_call("StopTransaction");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(number(stop->payload.get(), "transactionId"), 77);
  EXPECT_EQ(text(stop->payload.get(), "reason"), "EVDisconnected");
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u);
  EXPECT_EQ(order_row("orderNum, payFlag"), "77|0");
  answer(stop, "{}");
  ASSERT_TRUE(advance_until([&] { return has_pending_stop_transaction(1) == 0; }, 2s));
  EXPECT_EQ(order_row("orderNum, payFlag"), "77|1");
}

// A StartTransaction answered with a CALLERROR is sent again after the
// retry interval; the charge's MeterValues and its stop wait behind it and
// go once it gives the transactionId, in order and carrying it. A
// StopTransaction answered with a CALLERROR is sent again too.
TEST_F(Transactions, ACallErrorDelaysTheChargesMessagesWhichThenCarryItsTransactionId) {
  const Sent* start = charge_with_failed_start(3);
  advance_until([] { return false; }, 15s);  // periodic samples fall due meanwhile
  unplug();
  const Sent* again = wait_call("StartTransaction", 2, 30s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, start->id);
  EXPECT_EQ(transaction_actions(), (std::vector<std::string>{"StartTransaction", "StartTransaction"}))
      << "nothing of the charge before its transactionId";
  EXPECT_EQ(order_row("ifnull(orderNum, 0), stopReason, payFlag"), "0|1|0");

  answer(again, R"({"transactionId":42,"idTagInfo":{"status":"Accepted"}})");
  const Sent* stop = wait_call("StopTransaction", 1, 10s);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(number(stop->payload.get(), "transactionId"), 42);
  EXPECT_EQ(text(stop->payload.get(), "reason"), "EVDisconnected");
  const std::vector<std::string> actions = transaction_actions();
  ASSERT_GE(actions.size(), 5u) << "the start sample and the periodic ones";
  EXPECT_EQ(actions.back(), "StopTransaction");
  for (size_t i = 2; i + 1 < actions.size(); ++i) EXPECT_EQ(actions[i], "MeterValues") << i;
  for (const Sent* values : calls("MeterValues")) EXPECT_EQ(number(values->payload.get(), "transactionId"), 42);

  call_error(stop);
  advance_until([] { return false; }, 25s);
  EXPECT_EQ(calls("StopTransaction").size(), 1u);
  const Sent* stopAgain = wait_call("StopTransaction", 2, 10s);
  ASSERT_NE(stopAgain, nullptr);
  EXPECT_EQ(stopAgain->id, stop->id);
  answer(stopAgain, "{}");
  ASSERT_TRUE(advance_until([&] { return has_pending_stop_transaction(1) == 0; }, 2s));
  EXPECT_EQ(order_row("orderNum, stopReason, payFlag"), "42|1|1");
}

// A StartTransaction that fails every time is dropped once its attempts
// are spent, with one WARN line naming the charge, and the messages held
// behind it with it; the charge sends nothing more without a
// transactionId, and its order stays in Orders.db, unstarted, left to the
// session's upload with its stop.
TEST_F(Transactions, AStartThatFailsEveryTimeIsDroppedAndItsOrderKeptForTheUpload) {
  const Sent* start = charge_with_failed_start(2);
  const Sent* again = wait_call("StartTransaction", 2, 40s);
  ASSERT_NE(again, nullptr);
  const uint32_t since = log_ring_sequence();
  call_error(again);
  ASSERT_TRUE(advance_until([] { return gun_channel(1)->resend_list.size() == 0; }, 2s));
  const std::string log = ocpp_test::log_since(since);
  EXPECT_EQ(count_of(log, "dropped after"), 1u) << log;
  const OrderRecord order = gun_order(1);
  EXPECT_NE(log.find("gun 1: StartTransaction " + start->id + " of the charge idTag=*** started " +
                     std::string(order.startTime) + " (no transactionId) dropped after 2 attempts, with the "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << "the upload takes the order: no error";
  EXPECT_NE(log.find("its order waits in Orders.db for the upload"), std::string::npos);
  EXPECT_EQ(orders_left_to_upload(), 1u);

  advance_until([] { return false; }, 20s);
  unplug();
  advance_until([] { return false; }, 10s);
  EXPECT_EQ(transaction_actions(), (std::vector<std::string>{"StartTransaction", "StartTransaction"}));
  EXPECT_EQ(order_row("ifnull(orderNum, 0), endTime != startTime, stopReason, payFlag"), "0|1|1|0");
  EXPECT_EQ(countUnstartedOrders(), 1) << "the upload's";
  EXPECT_EQ(orders_left_to_upload(), 1u) << "the start and the stop of one order";
}

// A charge whose StartTransaction was dropped is bound by the answer the
// session takes later (a late answer, the upload's): its MeterValues and
// its StopTransaction carry that transactionId. A second answer for the
// same charge is not bound: its id is closed by the upload.
TEST_F(Transactions, AChargeWhoseStartWasDroppedIsBoundOnceByALaterAnswer) {
  const Sent* start = charge_with_failed_start(1);
  ASSERT_TRUE(advance_until([] { return gun_channel(1)->resend_list.size() == 0; }, 2s));
  const OrderRecord order = gun_order(1);
  const uint32_t since = log_ring_sequence();
  ocpp_frame sent;
  sent.messageCode = OCPP_CALL;
  sent.messageID = start->id;
  sent.action = "StartTransaction";
  sent.jsonPacket.reset(cJSON_Duplicate(start->payload.get(), true));
  for (int32_t id : {5555, 1001}) {
    ocpp_frame answer;
    answer.messageCode = OCPP_CALLRESULT;
    answer.messageID = start->id;
    answer.jsonPacket = json_parse(("{\"transactionId\":" + std::to_string(id) + "}").c_str());
    ASSERT_EQ(sendStartTransactionReply(sent, answer, AnswerList::Station), 0);
  }
  ASSERT_TRUE(advance_until([] { return pending_gun_requests(1) == 0; }, 2s));
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 5555);
  EXPECT_EQ(int32_t{gun_order(1).orderNum}, 5555);
  const std::vector<std::string> refused = ocpp_test::lines_with(
      ocpp_test::log_since(since), "gun 1: transactionId 1001 for the charge idTag=*** started " +
                                       std::string(order.startTime) +
                                       ", which has transactionId 5555 already: closed with a StopTransaction of no "
                                       "energy");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("[WARN]"), std::string::npos);

  const Sent* values = wait_call("MeterValues", 1, 15s);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(number(values->payload.get(), "transactionId"), 5555);
  const uint32_t beforeStop = log_ring_sequence();
  unplug();
  const Sent* stop = wait_call("StopTransaction", 1, 10s);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(number(stop->payload.get(), "transactionId"), 5555);
  EXPECT_EQ(calls("StartTransaction").size(), 1u);
  const std::string log = ocpp_test::log_since(beforeStop);
  EXPECT_EQ(log.find("for the upload"), std::string::npos) << "the gun reports its stop itself\n" << log;
}

// The answer to an earlier session's StopTransaction settles that order
// only. The next session's StartTransaction waits behind that stop (the
// messages go in order); answered, it gives the next session its own
// transactionId and its order stays open.
TEST_F(Transactions, AnEarlierStopAnswerLeavesTheNextSessionAlone) {
  charge_with_transaction(42);
  unplug();
  const Sent* oldStop = wait_call("StopTransaction");
  ASSERT_NE(oldStop, nullptr);
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));

  charge();
  advance_until([] { return false; }, 1s);
  EXPECT_EQ(calls("StartTransaction").size(), 1u) << "not before the earlier stop is answered";
  answer(oldStop, "{}");
  const Sent* start = wait_call("StartTransaction", 2, 2s);
  ASSERT_NE(start, nullptr);
  answer(start, R"({"transactionId":43,"idTagInfo":{"status":"Accepted"}})");
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 43; }, 2s));
  EXPECT_EQ(int32_t{gun_order(1).orderNum}, 43);  // a copy: the record is packed
  EXPECT_EQ(status(), S::Charging);
  EXPECT_EQ(order_row("group_concat(orderNum || ':' || payFlag, ' ')"), "42:1 43:0");
}

// Offline the session runs without StartTransaction; its order is stored
// unstarted, and the offline upload's answer binds the running session.
TEST_F(Transactions, OfflineTheOrderWaitsAndTheUploadBindsTheRunningSession) {
  ocpp_session_state = OCPP_CONNECTING;
  charge();
  advance_until([] { return false; }, 2s);
  EXPECT_TRUE(calls("StartTransaction").empty());
  const OCPP_CONNECTOR_STATE cs = gun_state_snapshot(1);
  ASSERT_NE(cs.startTime[0], '\0');
  EXPECT_EQ(order_row("ifnull(orderNum, 0), cardId, startTime, meterStartValue"),
            std::string("0|actsru|") + cs.startTime + "|9876");

  // The upload's answers reach the gun as requests; another session's
  // order does not bind.
  const auto upload_answer = [&](const char* startTime, int32_t id) {
    StartTransactionAnswer answer;
    answer.gun = 1;
    answer.idTag = "actsru";
    answer.startTime = startTime;
    answer.meterStart = 9876;
    answer.transactionId = id;
    answer.status = "Accepted";
    return transaction_started(answer, AnswerList::Station);
  };
  ASSERT_EQ(upload_answer("2026-01-01T00:00:00.000Z", 5), 0);
  advance_until([] { return false; }, 1s);
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u);
  ASSERT_EQ(upload_answer(cs.startTime, 55), 0);
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 55; }, 2s));

  unplug();
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).startTime[0] == '\0'; }, 2s));
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u);
  EXPECT_EQ(order_row("endTime != startTime, stopReason"), "1|1");
}

// A reset stops the charge through SuspendedEVSE and Finishing with its
// reason, and counts as reported once the stop is stored and the lock
// released.
TEST_F(Transactions, AResetStopsTheChargeWithItsReason) {
  charge_with_transaction(42);
  auto reset = std::async(std::launch::async, [] { return request_active_transactions_reset_stop(StopReason::HardReset); });
  // The gun takes the request in its next cycle; the reset thread then
  // returns (in real time: the gun holds SuspendedEVSE for 5 s of its own).
  ASSERT_TRUE(testing_support::wait_until([] { return pending_gun_requests(1) > 0; }));
  ASSERT_TRUE(clock.advance(100ms));
  ASSERT_EQ(reset.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reset.get(), 1);
  ASSERT_TRUE(advance_until([&] { return status() == S::SuspendedEVSE; }, 1s));
  EXPECT_EQ(board.pins.duty, 1000u);
  EXPECT_EQ(all_reset_stops_reported(), 0);
  // Asked again (the reset looks for sessions begun meanwhile): the session
  // already stopping is not asked twice.
  auto again = std::async(std::launch::async, [] { return request_active_transactions_reset_stop(StopReason::HardReset); });
  ASSERT_TRUE(testing_support::wait_until([] { return pending_gun_requests(1) > 0; }));
  ASSERT_TRUE(clock.advance(100ms));
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get(), 0);
  EXPECT_EQ(status(), S::SuspendedEVSE);
  board.pins.cp = 9;  // the EV leaves state C
  const Sent* stop = wait_call("StopTransaction", 1, 10s);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(text(stop->payload.get(), "reason"), "HardReset");
  EXPECT_FALSE(board.pins.contactor);
  answer(stop, "{}");
  ASSERT_TRUE(advance_until([] { return all_reset_stops_reported() == 1; }, 10s));
  EXPECT_EQ(order_row("orderNum, stopReason, payFlag"), "42|2|1");
}

// The StartTransaction answer's idTagInfo goes into the authorization
// cache (with its parentIdTag and expiryDate) when the cache is enabled and
// the status is one the cache keeps.
TEST_F(Transactions, TheStartAnswerIsCachedForTheIdTag) {
  struct Case {
    const char* status;
    bool cacheEnabled;
    const char* cached;  // the entry afterwards, "" none
  } cases[] = {
      {"Accepted", true, "actsru|Accepted|PARENT|2030-01-01T00:00:00.000Z"},
      {"Blocked", true, "actsru|Blocked|PARENT|2030-01-01T00:00:00.000Z"},
      {"Expired", true, "actsru|Expired|PARENT|2030-01-01T00:00:00.000Z"},
      {"Invalid", true, "actsru|Invalid|PARENT|2030-01-01T00:00:00.000Z"},
      {"ConcurrentTx", true, ""},
      {"Blocked", false, ""},
  };
  int32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.cacheEnabled ? "" : ", cache disabled"));
    static bool enabled;
    enabled = c.cacheEnabled;
    configure([](OCPP_CONFIG_STRUCT& k) { k.AuthorizationCacheEnabled = enabled ? 1 : 0; });
    ASSERT_TRUE(station_auth_cache().clear());
    const size_t starts = calls("StartTransaction").size();
    const size_t stops = calls("StopTransaction").size();
    charge();
    answer(wait_call("StartTransaction", starts + 1),
           R"({"transactionId":)" + std::to_string(++id) + R"(,"idTagInfo":{"status":")" + c.status +
               R"(","parentIdTag":"PARENT","expiryDate":"2030-01-01T00:00:00.000Z"}})");
    ASSERT_TRUE(advance_until([&] { return gun_order(1).orderNum == id; }, 2s));
    EXPECT_EQ(sql_in("AuthorizationCache.db",
                     "select ''; select idTag, status, parentIdTag, expiryDate from AuthorizationCache"),
              c.cached);
    board.pins.cp = 12;
    const Sent* stop = wait_call("StopTransaction", stops + 1);
    ASSERT_NE(stop, nullptr);
    answer(stop, "{}");
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
  }
}

// The StopTransaction answer's idTagInfo is cached as well: a card the
// central system blocks at its stop is no longer accepted from the cache.
TEST_F(Transactions, TheStopAnswerIsCachedForTheIdTag) {
  configure([](OCPP_CONFIG_STRUCT& k) { k.AuthorizationCacheEnabled = 1; });
  ASSERT_TRUE(station_auth_cache().clear());
  charge_with_transaction(42);
  EXPECT_EQ(sql_in("AuthorizationCache.db", "select idTag, status from AuthorizationCache"), "actsru|Accepted");
  unplug();
  const Sent* stop = wait_call("StopTransaction");
  ASSERT_NE(stop, nullptr);
  answer(stop, R"({"idTagInfo":{"status":"Blocked"}})");
  ASSERT_TRUE(advance_until([&] { return gun_order(1).step == static_cast<uint8_t>(OrderStep::StopReported); }, 2s));
  EXPECT_EQ(sql_in("AuthorizationCache.db", "select idTag, status from AuthorizationCache"), "actsru|Blocked");
  EXPECT_FALSE(station_auth_cache().is_valid("actsru"));
  EXPECT_EQ(order_row("orderNum, payFlag"), "42|1");
}

// A reservation ends when a transaction starts for it: StartTransaction
// carries its id, and after the session the connector is Available, not
// Reserved, even when the EV never drew energy.
TEST_F(Transactions, AReservationEndsWhenItsTransactionStarts) {
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  ASSERT_EQ(post_gun_request(1, "reserve",
                             [](int g) {
                               OCPP_CONNECTOR_STATE* cs = gun_state(g);
                               cs->reservationId = -5;  // ids are signed
                               std::snprintf(cs->reservationIdTag, sizeof cs->reservationIdTag, "%s", "R1");
                               std::snprintf(cs->reservationExpiry, sizeof cs->reservationExpiry, "%s",
                                             "2099-01-01T00:00:00Z");
                             }),
            0);
  ASSERT_TRUE(advance_until([&] { return status() == S::Reserved; }, 2s));
  ASSERT_EQ(post_gun_request(1, "remote start",
                             [](int g) {
                               OCPP_CONNECTOR_STATE* cs = gun_state(g);
                               std::snprintf(cs->idTag, sizeof cs->idTag, "%s", "R1");
                               cs->authorized = 1;
                               cs->authTime = static_cast<uint32_t>(host::station_time());
                             }),
            0);
  ASSERT_TRUE(advance_until([&] { return status() == S::Preparing; }, 2s));
  board.pins.cp = 9;
  const Sent* start = wait_call("StartTransaction", 1, 10s);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(text(start->payload.get(), "idTag"), "R1");
  EXPECT_EQ(number(start->payload.get(), "reservationId"), -5);
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).reservationId == 0; }, 1s))
      << "the station's record no longer holds the reservation";
  answer(start, R"({"transactionId":51,"idTagInfo":{"status":"Accepted"}})");
  ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 51; }, 2s));

  board.pins.cp = 12;  // unplugged before the EV asked for energy
  const Sent* stop = wait_call("StopTransaction", 1, 10s);
  ASSERT_NE(stop, nullptr);
  answer(stop, "{}");
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
  advance_until([] { return false; }, 2s);
  EXPECT_EQ(status(), S::Available) << "not Reserved again";
  EXPECT_EQ(gun_state_snapshot(1).reservationId, 0);
}

// Before a restart every charge stops at once: the offer goes, the stop is
// reported and on disk, and the contactor opens even while the EV stays in
// state C.
TEST_F(Transactions, StoppingEverythingBeforeARestartOpensTheContactor) {
  charge_with_transaction(42);
  ASSERT_TRUE(board.pins.contactor);
  auto stopAll = std::async(std::launch::async, [] { return stop_all_active_transactions(StopReason::Reboot); });
  ASSERT_TRUE(run_until_done(stopAll));
  EXPECT_EQ(stopAll.get(), 0);
  EXPECT_FALSE(board.pins.contactor);
  EXPECT_EQ(board.pins.duty, 1000u);
  advance_until([] { return false; }, 2s);
  EXPECT_FALSE(board.pins.contactor) << "the stopping gun never closes it again";
  EXPECT_EQ(board.pins.cp, 6u) << "the EV still asks for energy";
  const Sent* stop = wait_call("StopTransaction", 1, 1s);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(text(stop->payload.get(), "reason"), "Reboot");
  EXPECT_EQ(order_row("orderNum, stopReason"), "42|6");
}

// The station's stop opens the contactors before anything else: a charge
// they cut is closed then, with the moment they opened and the meter's
// reading (step 3, reason Reboot, on disk at once), and nothing is sent:
// the next start reports it. Before a stop nothing is closed.
TEST_F(Transactions, TheStationsStopClosesTheChargeItCutWithItsMoment) {
  charge_with_transaction(42);
  EXPECT_EQ(close_charges_cut_by_station_stop(), 0);
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 42u) << "no stop, nothing closed";
  set_meter_word(kMeterEnergyActiveImport, 9950);
  advance_until([] { return false; }, 1s);  // the gun's sample takes it
  const host::WallClock::time_point openedAt = ocpp_now();
  Contactor_OpenAll();
  board.pins.interlock_opens(ContactorTrip::Stopping);
  auto closing = std::async(std::launch::async, [] { return close_charges_cut_by_station_stop(); });
  const bool closed = run_until_done(closing);
  Contactor_Reset();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 0u) << "the gun's transaction ended";
  EXPECT_EQ(order_row("orderNum, stopReason, meterEndValue, payFlag"), "42|6|9950|0");
  const std::string endTime = order_row("endTime");
  const std::optional<int64_t> end = parse_iso8601_time(endTime.c_str());
  ASSERT_TRUE(end) << endTime;
  const int64_t opened = std::chrono::duration_cast<std::chrono::seconds>(openedAt.time_since_epoch()).count();
  EXPECT_GE(*end, opened);
  EXPECT_LE(*end, opened + 1) << endTime << ": the moment of the opening";
  advance_until([] { return false; }, 5s);
  EXPECT_TRUE(calls("StopTransaction").empty()) << "the next start reports it";
}

// A StopTransaction whose answer the lost connection took away leaves the
// gun's list: after the next log-in only the offline upload reports it.
TEST_F(Transactions, ALostConnectionLeavesTheStopToTheUpload) {
  charge_with_transaction(42);
  unplug();
  ASSERT_NE(wait_call("StopTransaction"), nullptr);
  EXPECT_EQ(has_pending_stop_transaction(1), 1);
  ocpp_session_state = OCPP_CONNECTING;
  ASSERT_TRUE(advance_until([] { return has_pending_stop_transaction(1) == 0; }, 1s));
  ocpp_session_state = OCPP_RUNNING;
  advance_until([] { return false; }, 70s);
  EXPECT_EQ(calls("StopTransaction").size(), 1u);
  EXPECT_EQ(order_row("orderNum, stopReason, payFlag"), "42|1|0") << "unsettled, for the upload";
}

// Without a connection a start or stop that cannot go is an ordinary
// state: one INFO line each saying that it waits for the upload, no
// warning.
TEST_F(Transactions, OfflineTheStartAndTheStopWaitForTheUploadWithOneInfoLineEach) {
  struct Case {
    const char* what;
    bool boundBefore;  // the connection went during the charge
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a charge that lost its connection",
       true,
       {"gun 1: the StopTransaction of transaction 42 waits in Orders.db for the upload"}},
      {"a charge made offline",
       false,
       {"the StartTransaction of the charge idTag=*** started ", "gun 1 transactionId is not ready yet, stop snapshot "
                                                                 "saved locally, postpone reporting reason=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ocpp_session_state = OCPP_RUNNING;
    board.pins.cp = 12;
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
    const uint32_t since = log_ring_sequence();
    if (c.boundBefore) {
      charge_with_transaction(42);
      ocpp_session_state = OCPP_CONNECTING;
    } else {
      ocpp_session_state = OCPP_CONNECTING;
      charge();
      advance_until([] { return false; }, 2s);
    }
    unplug();
    advance_until([] { return false; }, 2s);
    const std::string log = ocpp_test::log_since(since);
    for (const std::string& text : c.lines) {
      const std::vector<std::string> lines = ocpp_test::lines_with(log, text);
      ASSERT_EQ(lines.size(), 1u) << text << "\n" << log;
      EXPECT_NE(lines[0].find("[INFO]"), std::string::npos) << lines[0];
    }
    for (const char* level : {"[WARN]", "[ERR]"}) {
      EXPECT_TRUE(ocpp_test::lines_with(log, level).empty()) << log;
    }
  }
  EXPECT_EQ(orders_left_to_upload(), 2u) << "left to the upload, which reads them at the log-in too";
}

// Clock-interval samples go out in any status, counted from the previous
// send, without a transactionId while the gun has none.
TEST_F(Transactions, ClockIntervalSamplesInAnyStatus) {
  configure([](OCPP_CONFIG_STRUCT& k) {
    k.ClockAlignedDataInterval = 15;
    std::snprintf(k.MeterValuesAlignedData, sizeof k.MeterValuesAlignedData, "%s", "Energy.Active.Import.Register");
  });
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  const auto clockSamples = [&] {
    std::vector<const Sent*> found;
    for (const Sent* c : calls("MeterValues")) {
      const cJSON* value = cJSON_GetArrayItem(
          cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(c->payload.get(), "meterValue"), 0),
                                           "sampledValue"),
          0);
      if (text(value, "context") == "Sample.Clock") found.push_back(c);
    }
    return found;
  };
  ASSERT_TRUE(advance_until([&] { return clockSamples().size() >= 1; }, 2s)) << "the first one at once";
  advance_until([] { return false; }, 44s);
  EXPECT_EQ(clockSamples().size(), 3u) << "then every 15 s";
  for (const Sent* c : clockSamples()) EXPECT_FALSE(has(c->payload.get(), "transactionId"));
  EXPECT_TRUE(calls("StartTransaction").empty());
}

// A transaction is sampled every MeterValueSampleInterval from its
// StartTransaction, whatever the connector's status: the first periodic
// sample comes 10 s after the start sample, while the gun still prepares
// its offer, and the samples go on every 10 s in SuspendedEV.
TEST_F(Transactions, PeriodicSamplesRunFromTheStartTransactionInAnyStatus) {
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 5s));
  board.pins.cp = 9;
  const Sent* start = wait_call("StartTransaction");
  ASSERT_NE(start, nullptr);
  answer(start, R"({"transactionId":42,"idTagInfo":{"status":"Accepted"}})");
  std::vector<std::pair<int64_t, S>> samples;  // seconds of the timestamp, the status when it was sent
  ASSERT_TRUE(advance_until(
      [&] {
        const auto meterValues = calls("MeterValues");
        while (samples.size() < meterValues.size()) {
          const cJSON* value = cJSON_GetArrayItem(
              cJSON_GetObjectItemCaseSensitive(meterValues[samples.size()]->payload.get(), "meterValue"), 0);
          const auto at = parse_iso8601_instant(text(value, "timestamp").c_str());
          samples.emplace_back(at ? std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count() : 0,
                               status());
        }
        return samples.size() >= 4;
      },
      40s));
  EXPECT_EQ(samples[0].second, S::Preparing) << "the start sample";
  EXPECT_EQ(samples[1].second, S::Preparing) << "the first periodic one, before any offer";
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].first - samples[i - 1].first, 10) << i;
  EXPECT_EQ(status(), S::SuspendedEV);
  for (const Sent* c : calls("MeterValues")) EXPECT_EQ(number(c->payload.get(), "transactionId"), 42);
}

// Nothing is sampled while the session is not running: neither the
// charge's periodic samples nor the clock-interval ones.
TEST_F(Transactions, NoMeterValuesAreBuiltWhileTheSessionIsNotRunning) {
  configure([](OCPP_CONFIG_STRUCT& k) {
    k.ClockAlignedDataInterval = 15;
    std::snprintf(k.MeterValuesAlignedData, sizeof k.MeterValuesAlignedData, "%s", "Energy.Active.Import.Register");
  });
  ocpp_session_state = OCPP_CONNECTING;
  charge();
  advance_until([] { return false; }, 60s);
  unplug();
  advance_until([] { return false; }, 30s);
  EXPECT_TRUE(calls("MeterValues").empty());
  ocpp_session_state = OCPP_RUNNING;
  ASSERT_TRUE(advance_until([&] { return !calls("MeterValues").empty(); }, 16s)) << "sampled again once running";
}

// While charging the order's running values are written at most once a
// minute.
TEST_F(Transactions, ProgressIsWrittenAtMostOnceAMinute) {
  configure([](OCPP_CONFIG_STRUCT& k) { k.MeterValueSampleInterval = 0; });
  charge_with_transaction(42);
  const auto meterEnd = [&] { return order_row("meterEndValue"); };
  ASSERT_TRUE(advance_until([&] { return meterEnd() == "9876"; }, 2s)) << meterEnd();
  set_meter_word(kMeterEnergyActiveImport, 10000);
  ASSERT_TRUE(advance_until([&] { return meterEnd() == "10000"; }, 61s));
  set_meter_word(kMeterEnergyActiveImport, 10100);
  advance_until([] { return false; }, 50s);
  EXPECT_EQ(meterEnd(), "10000") << "not again within the minute";
  ASSERT_TRUE(advance_until([&] { return meterEnd() == "10100"; }, 15s));
  set_meter_word(kMeterEnergyActiveImport, 10200);
  advance_until([] { return false; }, 50s);
  EXPECT_EQ(meterEnd(), "10100");
}

// Offline the running values are written as well: an order whose start is
// not reported yet and that a power loss leaves open is closed at the next
// start with the energy of its last minute, not with its meter start.
TEST_F(Transactions, OfflineTheRunningValuesAreWrittenToo) {
  configure([](OCPP_CONFIG_STRUCT& k) { k.MeterValueSampleInterval = 0; });
  ocpp_session_state = OCPP_CONNECTING;
  charge();
  set_meter_word(kMeterEnergyActiveImport, 10400);
  ASSERT_TRUE(advance_until([&] { return order_row("meterEndValue") == "10400"; }, 65s));
  EXPECT_EQ(order_row("ifnull(orderNum, 0), ifnull(endTime, '')"), "0|");
  EXPECT_TRUE(calls("StartTransaction").empty());

  EXPECT_EQ(finalizeRebootOrders("2026-03-10T02:00:00.000Z", 6), 1);
  EXPECT_EQ(order_row("ifnull(orderNum, 0), endTime, stopReason, meterEndValue"),
            "0|2026-03-10T02:00:00.000Z|6|10400");
}

}  // namespace

// The central system refuses the card in the StartTransaction answer of a
// running free-mode charge. The answer ends the StartTransaction's
// attempts whatever its transactionId, the card's status is cached and
// the charge stops (StopTransactionOnInvalidId): with a usable id
// (negative ones too) its StopTransaction goes with that id, reason
// DeAuthorized; with none there is no transaction: no StopTransaction is
// sent, the order is settled, and free mode starts no new session until
// the EV is plugged in again. Accepted without a usable id stays a failed
// attempt, sent again.
TEST_F(Transactions, ARefusedStartAnswerEndsItsAttemptsAndStopsTheCharge) {
  configure([](OCPP_CONFIG_STRUCT& k) {
    k.StopTransactionOnInvalidId = 1;
    k.AuthorizationCacheEnabled = 1;
    k.TransactionMessageAttempts = 3;
    k.TransactionMessageRetryInterval = 30;
  });
  struct Case {
    const char* status;
    const char* id;
    bool usable;
  } cases[] = {
      {"Invalid", "0", false},        {"Blocked", "2147483648", false}, {"Expired", "0", false},
      {"ConcurrentTx", "0", false},   {"Invalid", "77", true},          {"Blocked", "-1", true},
      {"Invalid", "-2147483648", true}, {"Accepted", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.id);
    const bool refused = std::string_view(c.status) != "Accepted";
    ASSERT_TRUE(station_auth_cache().clear());
    forget_charge_ids();
    const size_t starts = calls("StartTransaction").size();
    const size_t stops = calls("StopTransaction").size();
    charge();
    const Sent* start = wait_call("StartTransaction", starts + 1);
    answer(start, std::string(R"({"transactionId":)") + c.id + R"(,"idTagInfo":{"status":")" + c.status + "\"}}");
    if (!refused) {
      ASSERT_NE(wait_call("StartTransaction", starts + 2, 35s), nullptr) << "a failed attempt: sent again";
      answer(calls("StartTransaction").back(), R"({"transactionId":500,"idTagInfo":{"status":"Accepted"}})");
      ASSERT_TRUE(advance_until([&] { return gun_state_snapshot(1).transactionId == 500; }, 2s));
      board.pins.cp = 12;
      answer(wait_call("StopTransaction", stops + 1), "{}");
      ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
      continue;
    }
    ASSERT_TRUE(advance_until([&] { return status() != S::Charging && !board.pins.contactor; }, 10s))
        << "the charge stops";
    EXPECT_EQ(sql_in("AuthorizationCache.db", "select status from AuthorizationCache"),
              std::string_view(c.status) == "ConcurrentTx" ? "" : c.status);
    if (c.usable) {
      const Sent* stop = wait_call("StopTransaction", stops + 1, 10s);
      ASSERT_NE(stop, nullptr);
      EXPECT_EQ(std::to_string(static_cast<int64_t>(number(stop->payload.get(), "transactionId"))), c.id);
      EXPECT_EQ(text(stop->payload.get(), "reason"), "DeAuthorized");
      answer(stop, "{}");
    }
    // Past every time the StartTransaction would have been sent again
    // (30 s after its send, then 60 s after that).
    advance_until([] { return false; }, 100s);
    EXPECT_EQ(calls("StartTransaction").size(), starts + 1) << "sent once";
    EXPECT_EQ(calls("StopTransaction").size(), stops + (c.usable ? 1 : 0));
    EXPECT_EQ(status(), S::Finishing) << "no new free-mode session on this plug-in";
    ASSERT_TRUE(SqliteQueue().wait_all_written(5s));
    EXPECT_EQ(sql_in("Orders.db", "select ifnull(orderNum, 0), payFlag from Order_Table order by rowid desc limit 1"),
              std::string(c.usable ? c.id : "0") + "|1");
    board.pins.cp = 12;
    ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
    EXPECT_EQ(orders_left_to_upload(), 0u) << "nothing of it left to the upload";
  }
}

// A central system that hands an id out again (it numbers from 1 after its
// own restart): the answer to an earlier charge's stop under that id,
// reported by the upload, leaves the charge the gun runs now under the
// same id alone; that charge reports its own stop with it.
TEST_F(Transactions, AStopAnswerOfAnEarlierChargeUnderTheSameIdLeavesTheRunningOneAlone) {
  charge_with_transaction(1);
  unplug();
  const Sent* earlier = wait_call("StopTransaction");
  ASSERT_NE(earlier, nullptr);
  const std::string earlierEnd = text(earlier->payload.get(), "timestamp");
  answer(earlier, "{}");
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
  charge_with_transaction(1);
  StopTransactionAnswer stopped;
  stopped.gun = 1;
  stopped.transactionId = 1;
  stopped.idTag = "actsru";
  stopped.endTime = earlierEnd;
  ASSERT_EQ(transaction_stopped(stopped, AnswerList::Station), 0);
  ASSERT_TRUE(advance_until([] { return pending_gun_requests(1) == 0; }, 2s));
  EXPECT_EQ(gun_state_snapshot(1).transactionId, 1) << "the running charge keeps its id";
  EXPECT_EQ(status(), S::Charging);
  unplug();
  const Sent* own = wait_call("StopTransaction", 2);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(number(own->payload.get(), "transactionId"), 1);
  EXPECT_NE(text(own->payload.get(), "timestamp"), earlierEnd);
  answer(own, "{}");
  ASSERT_TRUE(advance_until([&] { return status() == S::Available; }, 15s));
}
