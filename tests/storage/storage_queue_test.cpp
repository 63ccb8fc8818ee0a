#include "storage/storage_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "storage/configuration.h"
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
      int none = 0;
      return record(std::string("fault ") + e.errorDescription, none, SQLITE_OK);
    };
    s.config = [this](const ConfigRecords&) {
      int none = 0;
      return record("config", none, SQLITE_OK);
    };
    return s;
  }
};

// A full queue holds order steps, fault records and configuration saves
// behind it, in order, and refuses log texts; a store that meets a lock is
// tried again until it succeeds, while a log text is tried once.
TEST_F(StorageQueueTest, FullQueueHoldsRecordsInOrderAndFailedStoresAreRetried) {
  Recorder recorder;
  recorder.orderFailures = 3;
  recorder.logFailures = 1;
  StorageQueue queue(3, recorder.stores());
  testing::internal::CaptureStderr();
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
  std::string log = testing::internal::GetCapturedStderr();

  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(testing::PrintToString(recorder.seen),
            testing::PrintToString(std::vector<std::string>{
                "order A", "order A", "order A", "order A", "log one", "order B", "order C",
                "fault Coupure d'alim. 1", "config"}));
  EXPECT_NE(log.find("order step 1 of gun 1 (cardId=*** startTime=2026-03-10T08:00:00.000Z"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stored after 4 tries"), std::string::npos) << log;
  EXPECT_NE(log.find("the storage queue is full (3 records): order step 1 of gun 1 (cardId=***"),
            std::string::npos)
      << log;
}

// While the writer retries, later posts wait behind the record; a stop
// gives the retries a limit, after which the record is logged whole.
TEST_F(StorageQueueTest, AStopLimitsTheRetriesOfARecordThatCannotBeStored) {
  Recorder recorder;
  recorder.orderFailures = 1000000;
  StorageQueue queue(10, recorder.stores());
  Writer writer(queue);
  testing::internal::CaptureStderr();
  ASSERT_EQ(queue.post(message(SqliteMsgType::Order, order_step(OrderStep::StopData, "STUCK", 7))),
            StoragePost::Queued);
  ASSERT_EQ(queue.post(message(SqliteMsgType::ErrorRecord, fault(2))), StoragePost::Queued);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(recorder.mutex);
    return recorder.seen.size() >= 3;
  }));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.seen.back(), "order STUCK") << "the fault record waits behind it";
  }
  queue.stop(milliseconds(300));
  writer.stop();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(queue.pending(), 0u);
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.seen.back(), "fault Coupure d'alim. 2");
  }
  EXPECT_NE(log.find("[ERR] "), std::string::npos) << log;
  EXPECT_NE(log.find("order step 3 of gun 1 (cardId=*** startTime=2026-03-10T08:00:00.000Z "
                     "meterStart=100 orderNum=7 endTime=2026-03-10T09:00:00.000Z meterEnd=200 "
                     "stopReason=1 chargeTime=0 chargeWatt=0 payFlag=0) could not be stored"),
            std::string::npos)
      << log;
}

}  // namespace
