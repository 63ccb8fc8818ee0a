// Helpers of the session tests: the parts of a sent OCPP text, and the
// orders of the test's sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "host/sandbox.h"
#include "ocpp/call_results.h"
#include "ocpp/enum_tables.h"
#include "ocpp/json_ptr.h"
#include "ocpp/session.h"
#include "storage/order_store.h"
#include "storage/sqlite_helpers.h"
#include "storage/storage_queue.h"

namespace session_test {

// One sent OCPP-J text taken apart.
struct Sent {
  std::string text;
  int code = 0;
  std::string id;
  std::string action;   // CALL only
  std::string payload;  // printed unformatted
};

inline Sent parse_sent(const std::string& text) {
  Sent sent;
  sent.text = text;
  JsonPtr root = json_parse(text.c_str());
  if (!cJSON_IsArray(root.get())) return sent;
  sent.code = cJSON_GetArrayItem(root.get(), 0)->valueint;
  sent.id = cJSON_GetArrayItem(root.get(), 1)->valuestring;
  cJSON* payload = cJSON_GetArrayItem(root.get(), sent.code == 2 ? 3 : 2);
  if (sent.code == 2) sent.action = cJSON_GetArrayItem(root.get(), 2)->valuestring;
  if (payload != nullptr) {
    JsonText printed(cJSON_PrintUnformatted(payload));
    sent.payload = printed.get();
  }
  return sent;
}

// A member of a sent payload printed unformatted ("" when absent).
inline std::string member(const Sent& sent, const char* key) {
  JsonPtr payload = json_parse(sent.payload.c_str());
  cJSON* item = cJSON_GetObjectItemCaseSensitive(payload.get(), key);
  if (item == nullptr) return "";
  if (cJSON_IsString(item)) return item->valuestring;
  JsonText printed(cJSON_PrintUnformatted(item));
  return printed.get();
}

inline std::string call_result(const std::string& id, const std::string& payload) {
  return "[3,\"" + id + "\"," + payload + "]";
}

// Orders.db of the test's sandbox, written as the guns write it, and the
// storage writer, which runs only once the test starts it: until then the
// answers' order steps wait, unwritten, on the storage queue. The sandbox
// root is set before one is made.
class OrderFile {
 public:
  OrderFile() {
    std::filesystem::create_directories(host::platform_path("/var/ocpp_data"));
    SqliteQueue().reset();
  }
  ~OrderFile() {
    if (writer_) vTaskDelete(&*writer_);
    SqliteQueue().reset();
  }
  OrderFile(const OrderFile&) = delete;
  OrderFile& operator=(const OrderFile&) = delete;

  // An order still waiting for its transactionId.
  static void add_unstarted(int gun, const std::string& cardId, const std::string& startTime, int meterStart) {
    ASSERT_EQ(Order_Sqlite(record(OrderStep::Open, gun, cardId, startTime, meterStart)), 0);
  }

  // The step 1 of an order, as its gun leaves it to the upload.
  static OrderRecord open_step(int gun, const std::string& cardId, const std::string& startTime, int meterStart) {
    return record(OrderStep::Open, gun, cardId, startTime, meterStart);
  }

  // The step 3 of a stopped order: meterStart 100, meterEnd 900.
  static OrderRecord stop_step(int gun, const std::string& cardId, const std::string& startTime,
                               const std::string& endTime, StopReason reason = StopReason::EVDisconnected,
                               int32_t orderNum = 0) {
    OrderRecord r = record(OrderStep::StopData, gun, cardId, startTime, 100);
    r.orderNum = orderNum;
    set_order_text(r.endTime, endTime);
    r.meterEndValue = 900;
    r.stopReason = static_cast<uint16_t>(reason);
    return r;
  }

  // An order stopped before its StartTransaction was answered, in the
  // file; its step 3.
  static OrderRecord add_stopped(int gun, const std::string& cardId, const std::string& startTime,
                                 const std::string& endTime, StopReason reason = StopReason::EVDisconnected) {
    add_unstarted(gun, cardId, startTime, 100);
    OrderRecord r = stop_step(gun, cardId, startTime, endTime, reason);
    EXPECT_EQ(Order_Sqlite(r), 0);
    return r;
  }

  // A finished order with its transactionId, not yet settled.
  static void add_finished(int gun, int orderNum, const std::string& cardId, const std::string& endTime,
                           int meterEnd, int stopReason) {
    const std::string startTime = "2024-05-01T08:00:00.000Z";
    ASSERT_EQ(Order_Sqlite(record(OrderStep::Open, gun, cardId, startTime, 0)), 0);
    OrderRecord r = record(OrderStep::TransactionId, gun, cardId, startTime, 0);
    r.orderNum = orderNum;
    ASSERT_EQ(Order_Sqlite(r), 0);
    r.step = static_cast<uint8_t>(OrderStep::StopData);
    set_order_text(r.endTime, endTime);
    r.meterEndValue = static_cast<uint32_t>(meterEnd);
    r.stopReason = static_cast<uint16_t>(stopReason);
    ASSERT_EQ(Order_Sqlite(r), 0);
  }

  // From here on every update of an order is taken and left undone: the
  // answers' steps are written, yet no order is ever bound or settled.
  static void never_update() {
    SqliteDb db = open_database(host::platform_path("/var/ocpp_data/Orders.db").c_str());
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE TRIGGER never_update BEFORE UPDATE ON Order_Table BEGIN SELECT RAISE(IGNORE); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  void start_writer() {
    if (!writer_) {
      writer_.emplace();
      ASSERT_EQ(xTaskCreate(Sqlite3KTask, "Sqlite3KTask", nullptr, 0, &*writer_), 0);
    }
  }

  // Once the writer runs: waits until what was posted is written, as a
  // writer keeping up with the session's virtual time would have it.
  void settle() const {
    if (writer_) {
      EXPECT_TRUE(SqliteQueue().wait_all_written(std::chrono::seconds(10)));
    }
  }

  // Order steps posted and not yet written.
  static size_t unwritten() { return SqliteQueue().pending(); }

  static std::vector<OrderRow> rows() {
    EXPECT_TRUE(SqliteQueue().wait_all_written(std::chrono::seconds(10)));
    return station_order_store().all_rows();
  }

 private:
  static OrderRecord record(OrderStep step, int gun, const std::string& cardId, const std::string& startTime,
                            int meterStart) {
    OrderRecord r;
    r.step = static_cast<uint8_t>(step);
    r.gunNum = static_cast<uint8_t>(gun);
    set_order_text(r.cardId, cardId);
    set_order_text(r.startTime, startTime);
    r.meterStartValue = static_cast<uint32_t>(meterStart);
    return r;
  }

  std::optional<TaskHandle> writer_;
};

}  // namespace session_test
