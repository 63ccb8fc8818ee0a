#include "storage/storage_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "storage/configuration.h"
#include "storage/order_spill.h"
#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using storage_test::StorageSandbox;
using testing_support::wait_until;

template <class Payload>
SqliteQueueMsgPtr message(SqliteMsgType type, Payload payload) {
  auto msg = std::make_unique<SqliteQueueMsg>();
  msg->type = type;
  msg->payload = std::move(payload);
  return msg;
}

OrderRecord order_step(OrderStep which, const std::string& card, uint32_t orderNum = 0) {
  OrderRecord r;
  r.step = static_cast<uint8_t>(which);
  r.gunNum = 1;
  set_order_text(r.cardId, card);
  set_order_text(r.startTime, "2026-03-10T08:00:00.000Z");
  r.meterStartValue = 100;
  r.orderNum = orderNum;
  if (which == OrderStep::StopData) {
    set_order_text(r.endTime, "2026-03-10T09:00:00.000Z");
    r.meterEndValue = 200;
    r.stopReason = 1;
  }
  return r;
}

Error_Record fault(int n) {
  Error_Record r;
  r.gunNum = 0;
  r.errCode = 7;
  std::snprintf(r.startTime, sizeof r.startTime, "2026-03-10T08:00:%02d.000Z", n % 60);
  std::snprintf(r.errorDescription, sizeof r.errorDescription, "Coupure d'alim. %d", n);
  return r;
}

// The writer on a thread of its own.
class Writer {
 public:
  explicit Writer(StorageQueue& queue) : queue_(queue), thread_([this] { queue_.run(); }) {}
  ~Writer() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    queue_.stop();
    thread_.join();
  }

 private:
  StorageQueue& queue_;
  std::thread thread_;
};

class StorageQueueTest : public StorageSandbox {
 protected:
  std::string orders(const std::string& text) const { return sql_in("Orders.db", text); }
  std::string faults(const std::string& text) const { return sql_in("error_record.db", text); }
};

// Order steps and fault records from four threads, more than the queue
// holds, while other connections hold both files locked longer than the
// busy time-out: every record is stored, each order's steps in order.
TEST_F(StorageQueueTest, FloodWhileTheFilesAreHeldBusyStoresEveryRecord) {
  constexpr int kThreads = 4;
  constexpr int kOrdersPerThread = 40;
  constexpr int kFaultsPerThread = 40;
  constexpr uint32_t kSlots = 100;

  // Both files exist; then other connections take their write locks.
  ASSERT_EQ(Order_Sqlite(order_step(OrderStep::Open, "SEED")), 0);
  ASSERT_EQ(insertErrorRecord(fault(0)), 0);
  SqliteDb orderHolder = open_database((dataFolder() + "/Orders.db").c_str());
  SqliteDb faultHolder = open_database((dataFolder() + "/error_record.db").c_str());
  ASSERT_EQ(sqlite3_exec(orderHolder.get(), "BEGIN IMMEDIATE; UPDATE Order_Table SET balance = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(faultHolder.get(), "BEGIN EXCLUSIVE; UPDATE Error_Record_Table SET gunNum = 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::atomic<int> busy{0};
  StorageQueue::Stores stores = StorageQueue::station_stores();
  auto order = stores.order;
  stores.order = [&](const OrderRecord& r) {
    int rc = order(r);
    if ((rc & 0xff) == SQLITE_BUSY) ++busy;
    return rc;
  };
  StorageQueue queue(kSlots, stores);
  Writer writer(queue);

  std::atomic<int> held{0};
  std::atomic<int> refusedLogs{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kOrdersPerThread; ++i) {
        std::string card = "T" + std::to_string(t) + "-" + std::to_string(i);
        SqliteQueueMsgPtr messages[] = {
            message(SqliteMsgType::Order, order_step(OrderStep::Open, card)),
            message(SqliteMsgType::ErrorRecord, fault(t * 1000 + i)),
            message(SqliteMsgType::Order, order_step(OrderStep::TransactionId, card, 1000 + i)),
            message(SqliteMsgType::Order, order_step(OrderStep::StopData, card)),
            message(SqliteMsgType::Log, std::string("log line"))};
        for (SqliteQueueMsgPtr& msg : messages) {
          StoragePost post = queue.post(std::move(msg));
          if (post == StoragePost::Held) ++held;
          if (post == StoragePost::Refused) ++refusedLogs;
          EXPECT_NE(post, StoragePost::WrittenDirectly);
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // Released only once the writer has met the lock beyond its busy time-out.
  ASSERT_TRUE(wait_until([&] { return busy.load() > 0; }, seconds(30)));
  EXPECT_GT(held.load(), 0) << "the queue was full and held records behind it";
  EXPECT_GT(refusedLogs.load(), 0) << "log texts are refused when the queue is full";
  sqlite3_exec(orderHolder.get(), "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_exec(faultHolder.get(), "COMMIT;", nullptr, nullptr, nullptr);

  ASSERT_TRUE(wait_until([&] { return queue.pending() == 0; }, seconds(110)))
      << queue.pending() << " records not stored";
  writer.stop();
  const int orderCount = kThreads * kOrdersPerThread;
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table WHERE cardId LIKE 'T%'"),
            std::to_string(orderCount));
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table WHERE cardId LIKE 'T%' AND orderNum >= 1000 AND "
                   "endTime = '2026-03-10T09:00:00.000Z' AND meterEndValue = 200"),
            std::to_string(orderCount))
      << "every order has all three steps";
  EXPECT_EQ(faults("SELECT count(*) FROM Error_Record_Table WHERE errorDescription LIKE "
                   "'Coupure d''alim. %'"),
            std::to_string(kThreads * kFaultsPerThread + 1));
}

// Stopped with records still queued, the writer stores every one before it
// returns; records posted after the stop are stored on the sender's thread.
TEST_F(StorageQueueTest, StopWritesEverythingAlreadyQueued) {
  StorageQueue queue;
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "C" + std::to_string(i)))),
              StoragePost::Queued);
    ASSERT_EQ(queue.post(message(SqliteMsgType::ErrorRecord, fault(i))), StoragePost::Queued);
  }
  queue.stop();
  std::thread writer([&] { queue.run(); });
  writer.join();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table"), "150");
  EXPECT_EQ(faults("SELECT count(*) FROM Error_Record_Table"), "150");

  EXPECT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "LATE"))),
            StoragePost::WrittenDirectly);
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table WHERE cardId = 'LATE'"), "1");
}

// A wait for a record ends when the waiting task is asked to stop.
TEST_F(StorageQueueTest, AWaitForARecordEndsWithTheWaitersStop) {
  StorageQueue queue;
  uint64_t ticket = 0;
  ASSERT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "W")), &ticket),
            StoragePost::Queued);
  EXPECT_FALSE(queue.wait_written(ticket, milliseconds(0)));
  std::stop_source stop;
  std::thread asker([&] { stop.request_stop(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.wait_written(ticket, seconds(60), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  asker.join();
  queue.stop();
  queue.run();
  EXPECT_TRUE(queue.wait_written(ticket, milliseconds(0), stop.get_token()));
}

// The station's writer task, stopped like every task, drains first.
TEST_F(StorageQueueTest, Sqlite3KTaskDrainsWhenItsTaskStops) {
  uint64_t ticket = 0;
  for (int i = 0; i < 100; ++i) {
    order_queue_send(order_step(OrderStep::Open, "K" + std::to_string(i)), &ticket);
    error_record_queue_send(fault(i));
  }
  EXPECT_GT(ticket, 0u);
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &task), 0);
  vTaskDelete(&task);
  EXPECT_EQ(SqliteQueue().pending(), 0u);
  EXPECT_TRUE(SqliteQueue().wait_written(ticket, milliseconds(0)));
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table"), "100");
  EXPECT_EQ(faults("SELECT count(*) FROM Error_Record_Table"), "100");

  // A second run of the task takes records through the queue again.
  ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &task), 0);
  StoragePost post = order_queue_send(order_step(OrderStep::Open, "AGAIN"), &ticket);
  EXPECT_TRUE(post == StoragePost::Queued || post == StoragePost::WrittenDirectly);
  EXPECT_TRUE(SqliteQueue().wait_written(ticket, seconds(20)));
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table WHERE cardId = 'AGAIN'"), "1");
  vTaskDelete(&task);
}

// Records posted while no writer ran are kept across a reopen, in order,
// and written by the next run; waits on them end once they are.
TEST_F(StorageQueueTest, RecordsNoRunTookAreWrittenByTheNextRun) {
  StorageQueue queue(2);
  uint64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "R" + std::to_string(i))), &last);
  }
  queue.stop(milliseconds(0));
  queue.reopen();
  queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "R4")), &last);
  Writer writer(queue);
  EXPECT_TRUE(queue.wait_written(last, seconds(20)));
  EXPECT_EQ(orders("SELECT group_concat(cardId, ',') FROM Order_Table"), "R0,R1,R2,R3,R4");
}

// A configuration posted for saving becomes the station's configuration
// and is in Storage.db once the writer has taken it.
TEST_F(StorageQueueTest, AConfigurationSaveGoesThroughTheConfigurationChange) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(load_configuration_at_power_on(), 0);
  ConfigRecords records = configuration_snapshot();
  std::strcpy(records.ParameterConf.ChargeId, "QUEUED-SAVE");
  records.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 77;
  StorageQueue queue;
  EXPECT_EQ(queue.post(message(SqliteMsgType::Config, std::make_unique<ConfigRecords>(records))),
            StoragePost::Queued);
  EXPECT_STRNE(parameter_conf_snapshot().ChargeId, "QUEUED-SAVE") << "not before the writer runs";
  queue.stop();
  queue.run();
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(parameter_conf_snapshot().ChargeId, "QUEUED-SAVE");
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 77u);
  EXPECT_EQ(sql("SELECT (SELECT ChargeId FROM STORAGE_File_Url_Table), (SELECT HeartbeatInterval "
                "FROM OCPP_Configuration)"),
            "QUEUED-SAVE|77");
}

// Records the order in which the writer runs the stores; a gate holds it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool open = true;
  int orderFailures = 0;  // order stores still to fail with SQLITE_BUSY
  int logFailures = 0;
  int faultFailures = 0;  // fault stores still to fail with SQLITE_READONLY

  int record(const std::string& what, int& failures, int failCode) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
    seen.push_back(what);
    changed.notify_all();
    if (failures > 0) {
      --failures;
      return failCode;
    }
    return SQLITE_OK;
  }

  StorageQueue::Stores stores() {
    StorageQueue::Stores s;
    s.order = [this](const OrderRecord& r) {
      return record(std::string("order ") + r.cardId, orderFailures, SQLITE_BUSY);
    };
    s.log = [this](const std::string& text) { return record("log " + text, logFailures, SQLITE_BUSY); };
    s.errorRecord = [this](const Error_Record& e) {
      return record(std::string("fault ") + e.errorDescription, faultFailures, SQLITE_READONLY);
    };
    s.config = [this](const ConfigRecords&) {
      int none = 0;
      return record("config", none, SQLITE_OK);
    };
    return s;
  }
};

// A full queue holds order steps, fault records and configuration saves
// behind it, in order, and refuses log texts. A store that meets a lock
// keeps that record and the later ones of its file and tries them again,
// while the other files' records go on; a log text is tried once.
TEST_F(StorageQueueTest, FullQueueHoldsRecordsInOrderAndAFailingFileWaitsAlone) {
  Recorder recorder;
  recorder.orderFailures = 3;
  recorder.logFailures = 1;
  StorageQueue queue(3, recorder.stores());
  testing_support::CapturedStderr captured;
  EXPECT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "A"))), StoragePost::Queued);
  EXPECT_EQ(queue.post(message(SqliteMsgType::Log, std::string("one"))), StoragePost::Queued);
  EXPECT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "B"))), StoragePost::Queued);
  EXPECT_EQ(queue.post(message(SqliteMsgType::Log, std::string("two"))), StoragePost::Refused);
  uint64_t ticket = 0;
  EXPECT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "C")), &ticket),
            StoragePost::Held);
  EXPECT_EQ(queue.post(message(SqliteMsgType::ErrorRecord, fault(1))), StoragePost::Held);
  EXPECT_EQ(queue.post(message(SqliteMsgType::Config, std::make_unique<ConfigRecords>())),
            StoragePost::Held);
  EXPECT_EQ(queue.pending(), 6u);

  Writer writer(queue);
  EXPECT_TRUE(queue.wait_written(ticket, seconds(30)));
  ASSERT_TRUE(queue.wait_all_written(seconds(30)));
  EXPECT_EQ(queue.pending(), 0u);
  writer.stop();
  std::string log = captured.take();

  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(testing::PrintToString(recorder.seen),
            testing::PrintToString(std::vector<std::string>{
                "order A", "log one", "fault Coupure d'alim. 1", "config", "order A", "order A", "order A",
                "order B", "order C"}));
  EXPECT_NE(log.find("Orders.db cannot be written (database is locked): order step 1 of gun 1 (cardId=*** "
                     "startTime=2026-03-10T08:00:00.000Z"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Orders.db cannot be written"), log.rfind("Orders.db cannot be written")) << "once";
  EXPECT_NE(log.find("Logs.db cannot be written (database is locked): log texts are dropped"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[NOTICE] "), std::string::npos) << log;
  EXPECT_NE(log.find("Orders.db takes writes again"), std::string::npos) << log;
  EXPECT_NE(log.find("the storage queue is full (3 records): order step 1 of gun 1 (cardId=***"),
            std::string::npos)
      << log;
}

// A reset drops every record no writer stored (queued, and held behind a
// full queue): the next writer stores only what comes after it.
TEST_F(StorageQueueTest, AResetDropsWhatNoWriterStored) {
  Recorder recorder;
  StorageQueue queue(2, recorder.stores());
  for (int i = 1; i <= 4; ++i) queue.post(message(SqliteMsgType::ErrorRecord, fault(i)));
  EXPECT_EQ(queue.pending(), 4u);
  queue.reset();
  EXPECT_EQ(queue.pending(), 0u);
  uint64_t ticket = 0;
  ASSERT_EQ(queue.post(message(SqliteMsgType::ErrorRecord, fault(9)), &ticket), StoragePost::Queued);
  Writer writer(queue);
  ASSERT_TRUE(queue.wait_written(ticket, seconds(20)));
  writer.stop();
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.seen, std::vector<std::string>{"fault Coupure d'alim. 9"});
}

// While one file refuses its records, later records of that file wait
// behind them untried and the other files' records are written at once. A
// stop gives the failing file its budget only; its order steps are then on
// Orders.pending, and a fault record is logged whole.
TEST_F(StorageQueueTest, AFailingFileHoldsBackOnlyItsOwnRecordsAndAStopGivesItItsBudget) {
  Recorder recorder;
  recorder.orderFailures = 1000000;
  recorder.faultFailures = 1000000;
  StorageQueue queue(10, recorder.stores());
  Writer writer(queue);
  testing_support::CapturedStderr captured;
  ASSERT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::StopData, "STUCK", 7))),
            StoragePost::Queued);
  ASSERT_EQ(queue.post(message(SqliteMsgType::ErrorRecord, fault(2))), StoragePost::Queued);
  ASSERT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "NEXT"))), StoragePost::Queued);
  ASSERT_EQ(queue.post(message(SqliteMsgType::Log, std::string("goes on"))), StoragePost::Queued);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(recorder.mutex);
    return std::find(recorder.seen.begin(), recorder.seen.end(), "log goes on") != recorder.seen.end();
  }));
  EXPECT_TRUE(queue.orders_kept());
  EXPECT_TRUE(queue.wait_settled(seconds(10))) << "every record is written or kept";
  // Let the failing files be tried again a few times.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(recorder.mutex);
    return std::count(recorder.seen.begin(), recorder.seen.end(), "order STUCK") >= 3;
  }));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(std::count(recorder.seen.begin(), recorder.seen.end(), "order NEXT"), 0)
        << "a later step of a failing file is not tried before the earlier one";
  }
  std::vector<OrderRecord> spilled = OrderSpill().read();
  ASSERT_EQ(spilled.size(), 2u);
  EXPECT_STREQ(spilled[0].cardId, "STUCK");
  EXPECT_STREQ(spilled[1].cardId, "NEXT");

  const auto asked = std::chrono::steady_clock::now();
  queue.stop(milliseconds(300));
  writer.stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  std::string log = captured.take();
  EXPECT_LT(took, milliseconds(2000)) << "the stop gives the failing files their budget only";
  EXPECT_GE(took, milliseconds(250));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(OrderSpill().read().size(), 2u) << "the order steps wait for the next start";
  EXPECT_NE(log.find("2 order steps not in Orders.db at the stop: kept in /var/ocpp_data/Orders.pending"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fault record (gunNum=0 startTime=2026-03-10T08:00:02.000Z errCode=7 text=Coupure d'alim. 2) "
                     "could not be stored in error_record.db before the stop and is lost"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("error_record.db cannot be written"), log.rfind("error_record.db cannot be written"));
}

// Running values posted while Orders.db refuses them replace each other:
// an outage of hours keeps one per order, not one a minute.
TEST_F(StorageQueueTest, KeptRunningValuesOfAnOrderReplaceEachOther) {
  Recorder recorder;
  recorder.orderFailures = 1000000;
  StorageQueue queue(100, recorder.stores());
  Writer writer(queue);
  testing_support::CapturedStderr captured;
  queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "RUN")));
  for (uint32_t wh = 1; wh <= 50; ++wh) {
    OrderRecord running = order_step(OrderStep::RunningValues, "RUN");
    running.meterEndValue = 100 + wh;
    queue.post(message(SqliteMsgType::Order, running));
  }
  OrderRecord other = order_step(OrderStep::RunningValues, "OTHER");
  queue.post(message(SqliteMsgType::Order, other));
  ASSERT_TRUE(queue.wait_settled(seconds(10)));
  std::vector<OrderRecord> spilled = OrderSpill().read();
  ASSERT_EQ(spilled.size(), 3u);
  EXPECT_EQ(spilled[1].step, static_cast<uint8_t>(OrderStep::RunningValues));
  EXPECT_EQ(uint32_t{spilled[1].meterEndValue}, 150u) << "the newest running values";
  EXPECT_STREQ(spilled[2].cardId, "OTHER");
  EXPECT_EQ(queue.pending(), 3u);
  queue.stop(milliseconds(0));
  writer.stop();
  captured.take();
}

// An error_record.db made immutable (chattr +i) refuses its fault records;
// orders go on into Orders.db meanwhile, the error is logged once, and the
// kept records are written once the file takes writes again.
TEST_F(StorageQueueTest, AnImmutableFaultFileFailsAloneAndTakesItsRecordsOnceWritable) {
  ASSERT_EQ(insertErrorRecord(fault(0)), 0);
  testing_support::ImmutableFile immutable(dataFolder() + "/error_record.db");
  if (!immutable.ok()) GTEST_SKIP() << "chattr +i is not allowed here";
  StorageQueue queue;
  Writer writer(queue);
  testing_support::CapturedStderr captured;
  for (int i = 1; i <= 3; ++i) queue.post(message(SqliteMsgType::ErrorRecord, fault(i)));
  uint64_t last = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string card = "IMM" + std::to_string(i);
    for (OrderStep step : {OrderStep::Open, OrderStep::TransactionId, OrderStep::StopData, OrderStep::StopReported}) {
      OrderRecord r = order_step(step, card, 500 + i);
      r.payFlag = step == OrderStep::StopReported ? 1 : 0;
      queue.post(message(SqliteMsgType::Order, r), &last);
    }
  }
  ASSERT_TRUE(wait_until([&] {
    return orders("SELECT count(*) FROM Order_Table WHERE cardId LIKE 'IMM%' AND orderNum >= 500 AND "
                  "endTime != '' AND payFlag = 1") == "5";
  })) << orders("SELECT count(*) FROM Order_Table");
  EXPECT_FALSE(queue.wait_written(last, milliseconds(0))) << "the fault records before them are not written";
  EXPECT_TRUE(queue.wait_settled(seconds(10)));
  EXPECT_EQ(queue.pending(), 3u);
  EXPECT_EQ(faults("SELECT count(*) FROM Error_Record_Table"), "1");

  immutable.release();
  ASSERT_TRUE(wait_until([&] { return queue.pending() == 0; }, seconds(20)));
  EXPECT_EQ(faults("SELECT group_concat(errorDescription, '/') FROM Error_Record_Table"),
            "Coupure d'alim. 0/Coupure d'alim. 1/Coupure d'alim. 2/Coupure d'alim. 3");
  writer.stop();
  std::string log = captured.take();
  const size_t first = log.find("[ERR] ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("error_record.db cannot be written (attempt to write a readonly database): fault record "
                     "(gunNum=0 startTime=2026-03-10T08:00:01.000Z"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("cannot be written"), log.rfind("cannot be written")) << "logged once: " << log;
  EXPECT_NE(log.find("error_record.db takes writes again"), std::string::npos) << log;
}

// A full disk (a small tmpfs as the data folder): the order steps Orders.db
// refuses are kept on the room Orders.pending reserved at the writer's
// start, a stop keeps to its budget, and the next start writes them into
// Orders.db before anything else.
TEST_F(StorageQueueTest, OrderStepsAFullDiskRefusesComeBackAtTheNextStart) {
  testing_support::SmallTmpfs disk(dataFolder(), "1m");
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs can be mounted here";
  testing_support::CapturedStderr captured;
  {
    StorageQueue queue;
    Writer writer(queue);
    uint64_t ticket = 0;
    queue.post(message(SqliteMsgType::Order, order_step(OrderStep::Open, "BEFORE")), &ticket);
    ASSERT_TRUE(queue.wait_written(ticket, seconds(10)));
    disk.fill();

    queue.post(message(SqliteMsgType::Order, order_step(OrderStep::TransactionId, "BEFORE", 901)));
    for (OrderStep step : {OrderStep::Open, OrderStep::TransactionId, OrderStep::StopData}) {
      queue.post(message(SqliteMsgType::Order, order_step(step, "DURING", 902)));
    }
    queue.post(message(SqliteMsgType::ErrorRecord, fault(5)));
    ASSERT_TRUE(queue.wait_settled(seconds(20)));
    EXPECT_TRUE(queue.orders_kept());
    EXPECT_EQ(OrderSpill().read().size(), 4u);

    const auto asked = std::chrono::steady_clock::now();
    queue.stop(milliseconds(500));
    writer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(3000));
  }
  disk.free();
  {
    // The next start.
    StorageQueue queue;
    Writer writer(queue);
    queue.recover_spill();
    EXPECT_EQ(orders("SELECT group_concat(cardId || ':' || orderNum || ':' || IFNULL(endTime, '-'), ',') FROM "
                     "Order_Table"),
              "BEFORE:901:-,DURING:902:2026-03-10T09:00:00.000Z");
    EXPECT_TRUE(OrderSpill().read().empty());
    EXPECT_FALSE(queue.orders_kept());
  }
  std::string log = captured.take();
  // A full disk shows as "database or disk is full", or as an I/O error
  // where the write-ahead log's index cannot grow.
  EXPECT_TRUE(std::regex_search(log, std::regex("Orders.db cannot be written \\((database or disk is full|disk I/O "
                                                "error)\\): order step 2 of gun 1")))
      << log;
  EXPECT_NE(log.find("4 order steps kept in /var/ocpp_data/Orders.pending at the last stop"), std::string::npos)
      << log;
}

}  // namespace
