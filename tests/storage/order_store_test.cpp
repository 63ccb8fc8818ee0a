#include "storage/order_store.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage_queue.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

constexpr const char* kStart = "2026-03-10T08:00:00.123Z";

OrderRecord step(OrderStep which, const char* card = "04A1B2C3", const char* start = kStart,
                 uint32_t meterStart = 1000, uint8_t gun = 1) {
  OrderRecord r;
  r.step = static_cast<uint8_t>(which);
  r.gunNum = gun;
  set_order_text(r.cardId, card);
  set_order_text(r.startTime, start);
  r.meterStartValue = meterStart;
  return r;
}

class OrderStoreTest : public StorageSandbox {
 protected:
  std::string ordersPath() const { return dataFolder() + "/Orders.db"; }
  std::string orders(const std::string& text) const { return sql_in("Orders.db", text); }
  // orderNum|endTime|meterEndValue|chargeTime|chargeWatt|stopReason|payFlag|stopSoc of row 1.
  std::string row() const {
    return orders(
        "SELECT orderNum, endTime, meterEndValue, chargeTime, chargeWatt, stopReason, payFlag, "
        "stopSoc FROM Order_Table WHERE rowid = 1");
  }
  // Inserts `n` rows in one transaction, all settled or all not.
  void seed(int n, bool settled) {
    orders("BEGIN; CREATE TABLE IF NOT EXISTS Order_Table  (gunNum INTEGER, orderNum INTEGER, "
           "cardId TEXT COLLATE NOCASE, startTime TEXT, endTime TEXT, startSoc INTEGER, stopSoc "
           "INTEGER, chargeTime INTEGER, vin TEXT, meterStartValue INTEGER, meterEndValue "
           "INTEGER, chargeWatt INTEGER, chargeCost INTEGER, balance INTEGER, payFlag INTEGER, "
           "stopReason INTEGER,ack INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) +
           ") INSERT INTO Order_Table (gunNum, orderNum, cardId, startTime, endTime, "
           "meterStartValue, payFlag) SELECT 1, i, 'SEED', printf('2020-01-01T00:00:%05d.000Z', "
           "i), '2020-01-02T00:00:00.000Z', 0, " +
           (settled ? "1" : "NULL") + " FROM n; COMMIT;");
  }

  OrderStore store_;
};

struct StepCase {
  const char* what;
  OrderRecord record;
  const char* expected;  // row() afterwards
};

// One order through its life, a step at a time, with the steps that must
// not touch it in between.
TEST_F(OrderStoreTest, EachStepUpdatesTheRowFoundByItsKey) {
  OrderRecord open = step(OrderStep::Open);
  open.startSoc = 20;
  set_order_text(open.vin, "VF1ABCDEFG1234567");  // 17 characters: cut to 16
  open.chargeCost = 7;
  ASSERT_EQ(store_.apply(open), SQLITE_OK);
  EXPECT_EQ(orders("SELECT gunNum, cardId, startTime, startSoc, vin, meterStartValue, chargeCost, "
                   "payFlag, orderNum IS NULL, endTime IS NULL, ack IS NULL FROM Order_Table"),
            std::string("1|04A1B2C3|") + kStart + "|20|VF1ABCDEFG123456|1000|7|0|1|1|1");

  auto with = [](OrderRecord r, auto change) {
    change(r);
    return r;
  };
  const StepCase cases[] = {
      {"running values before the transactionId",
       with(step(OrderStep::RunningValues), [](OrderRecord& r) {
         r.meterEndValue = 1100;
         r.chargeTime = 1;
         r.chargeWatt = 100;
       }),
       "NULL|NULL|1100|1|100|NULL|0|NULL"},
      {"transactionId, card in other letter case",
       with(step(OrderStep::TransactionId, "04a1b2c3"), [](OrderRecord& r) { r.orderNum = 4711; }),
       "4711|NULL|1100|1|100|NULL|0|NULL"},
      {"transactionId of another start time changes nothing",
       with(step(OrderStep::TransactionId, "04A1B2C3", "2026-03-10T08:00:00.124Z"),
            [](OrderRecord& r) { r.orderNum = 1; }),
       "4711|NULL|1100|1|100|NULL|0|NULL"},
      {"transactionId of another meter start changes nothing",
       with(step(OrderStep::TransactionId, "04A1B2C3", kStart, 1001), [](OrderRecord& r) { r.orderNum = 2; }),
       "4711|NULL|1100|1|100|NULL|0|NULL"},
      {"transactionId of the other gun changes nothing",
       with(step(OrderStep::TransactionId, "04A1B2C3", kStart, 1000, 2), [](OrderRecord& r) { r.orderNum = 3; }),
       "4711|NULL|1100|1|100|NULL|0|NULL"},
      {"a second transactionId for the bound order changes nothing",
       with(step(OrderStep::TransactionId), [](OrderRecord& r) { r.orderNum = 5555; }),
       "4711|NULL|1100|1|100|NULL|0|NULL"},
      {"running values while open, above 2^31 Wh",
       with(step(OrderStep::RunningValues), [](OrderRecord& r) {
         r.meterEndValue = 3000000000u;
         r.chargeTime = 30;
         r.chargeWatt = 2999999000u;
       }),
       "4711|NULL|3000000000|30|2999999000|NULL|0|NULL"},
      {"stop data",
       with(step(OrderStep::StopData, "04A1B2C3"), [](OrderRecord& r) {
         set_order_text(r.endTime, "2026-03-10T09:00:00.000Z");
         r.meterEndValue = 3000000500u;
         r.chargeTime = 60;
         r.chargeWatt = 2999999500u;
         r.stopReason = 5;
         r.stopSoc = 80;
       }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|0|80"},
      {"running values after the stop change nothing",
       with(step(OrderStep::RunningValues), [](OrderRecord& r) {
         r.meterEndValue = 1;
         r.chargeTime = 1;
         r.chargeWatt = 1;
       }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|0|80"},
      {"stop reported for another card changes nothing",
       with(step(OrderStep::StopReported, "FFFF"), [](OrderRecord& r) { r.orderNum = 4711; }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|0|80"},
      {"stop reported on the other gun changes nothing",
       with(step(OrderStep::StopReported, "04A1B2C3", "", 0, 2), [](OrderRecord& r) { r.orderNum = 4711; }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|0|80"},
      {"stop reported, by orderNum and card in other letter case",
       with(step(OrderStep::StopReported, "04a1B2c3", "", 0, 1), [](OrderRecord& r) { r.orderNum = 4711; }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|1|80"},
      {"an unknown step changes nothing",
       with(step(OrderStep::Open), [](OrderRecord& r) { r.step = 9; }),
       "4711|2026-03-10T09:00:00.000Z|3000000500|60|2999999500|5|1|80"},
  };
  for (const StepCase& c : cases) {
    EXPECT_EQ(store_.apply(c.record), SQLITE_OK) << c.what;
    EXPECT_EQ(row(), c.expected) << c.what;
  }
  EXPECT_EQ(orders("SELECT count(*), ack IS NULL FROM Order_Table"), "1|1");
  EXPECT_EQ(orders("PRAGMA journal_mode"), "wal");
}

// An order is found by its row key, or by gun, card and transactionId.
TEST_F(OrderStoreTest, FindTakesTheRowKeyOrTheTransactionId) {
  ASSERT_EQ(store_.apply(step(OrderStep::Open)), SQLITE_OK);
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "04A1B2C3", kStart, 1000, 2)), SQLITE_OK);
  OrderRecord bound = step(OrderStep::TransactionId, "04A1B2C3", kStart, 1000, 2);
  bound.orderNum = 4711;
  ASSERT_EQ(store_.apply(bound), SQLITE_OK);
  struct Case {
    const char* what;
    OrderKey key;
    std::optional<int64_t> rowid;
  };
  const Case cases[] = {
      {"row key, card in other letter case", {1, "04a1b2c3", kStart, 1000, 0}, 1},
      {"row key of gun 2", {2, "04A1B2C3", kStart, 1000, 0}, 2},
      {"another meter start", {1, "04A1B2C3", kStart, 1001, 0}, std::nullopt},
      {"another start time", {1, "04A1B2C3", "2026-03-10T08:00:00.124Z", 1000, 0}, std::nullopt},
      {"transactionId", {2, "04A1B2C3", "", 0, 4711}, 2},
      {"transactionId of the other gun", {1, "04A1B2C3", "", 0, 4711}, std::nullopt},
      {"transactionId of another card", {2, "FFFF", "", 0, 4711}, std::nullopt},
  };
  for (const Case& c : cases) {
    int rc = -1;
    const std::optional<OrderRow> found = store_.find(c.key, rc);
    EXPECT_EQ(rc, SQLITE_OK) << c.what;
    EXPECT_EQ(found ? std::optional<int64_t>(found->rowid) : std::nullopt, c.rowid) << c.what;
  }
  OrderKey start{2, "04a1b2c3", kStart, 1000, 0};
  OrderKey stop{2, "04A1B2C3", "", 0, 4711};
  EXPECT_TRUE(start.same_order(OrderKey{2, "04A1B2C3", kStart, 1000, 4711}));
  EXPECT_FALSE(start.same_order(OrderKey{1, "04A1B2C3", kStart, 1000, 0}));
  EXPECT_FALSE(start.same_order(stop)) << "a key without a transactionId tells no more";
  EXPECT_TRUE(stop.same_order(OrderKey{2, "04a1b2c3", "", 0, 4711}));
}

TEST_F(OrderStoreTest, StopDataThatMatchesNoRowWarns) {
  ASSERT_EQ(store_.apply(step(OrderStep::Open)), SQLITE_OK);
  OrderRecord stop = step(OrderStep::StopData, "04A1B2C3", "2026-03-10T08:00:00Z");
  set_order_text(stop.endTime, "2026-03-10T09:00:00.000Z");
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_.apply(stop), SQLITE_OK);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO] "), std::string::npos) << log;
  EXPECT_NE(log.find("[OrderDB] update stop order: changed=0 cardId=*** gunNum=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] "), std::string::npos) << log;
  EXPECT_NE(log.find("[OrderDB] stop order update matched 0 rows, key mismatch likely: "
                     "cardId=*** gunNum=1 startTime=2026-03-10T08:00:00Z meterStart=1000"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("04A1B2C3"), std::string::npos) << "card ids are masked";
  EXPECT_EQ(row(), "NULL|NULL|NULL|NULL|0|NULL|0|NULL");
}

TEST_F(OrderStoreTest, TrimKeepsAThousandAndOneRowsDroppingSettledOnesFirst) {
  seed(1000, true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "A")), SQLITE_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("已删除最早插入的数据"), std::string::npos);
  EXPECT_EQ(orders("SELECT count(*), min(rowid) FROM Order_Table"), "1001|1");

  testing::internal::CaptureStderr();
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "B")), SQLITE_OK);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("表内数据超出 1000 行，已删除最早插入的数据。"),
            std::string::npos);
  EXPECT_EQ(orders("SELECT count(*), min(rowid) FROM Order_Table"), "1001|2");

  // The oldest rows not settled: settled ones still go first.
  orders("UPDATE Order_Table SET payFlag = NULL WHERE rowid BETWEEN 2 AND 10");
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "C")), SQLITE_OK);
  EXPECT_EQ(orders("SELECT count(*), min(rowid), (SELECT count(*) FROM Order_Table WHERE rowid "
                   "BETWEEN 2 AND 11) FROM Order_Table"),
            "1001|2|9");
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table WHERE cardId IN ('A', 'B', 'C')"), "3");
}

TEST_F(OrderStoreTest, TrimWithNothingSettledDropsTheOldestAndSaysSo) {
  seed(1001, false);
  testing::internal::CaptureStderr();
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "A")), SQLITE_OK);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERR] "), std::string::npos) << log;
  EXPECT_NE(log.find("1001 orders, none settled: dropping the oldest unreported order: gunNum=1 "
                     "orderNum=1 startTime=2020-01-01T00:00:00001.000Z"),
            std::string::npos)
      << log;
  EXPECT_EQ(orders("SELECT count(*), min(rowid) FROM Order_Table"), "1001|2");
}

// A restart closes every order left without a stop, also one whose start
// was never reported (it is then reported as started and stopped).
TEST_F(OrderStoreTest, RestartClosesEveryOrderLeftOpen) {
  EXPECT_EQ(store_.count_unsettled(), 0);
  EXPECT_FALSE(std::filesystem::exists(ordersPath()) &&
               orders("SELECT count(*) FROM sqlite_master WHERE name='Order_Table'") == "1")
      << "the counts never create the table";

  // Open order (no running values yet), open order with running values
  // below its start, an unstarted one, a settled one, an unsettled one.
  OrderRecord open1 = step(OrderStep::Open, "OPEN1", "2026-03-10T08:00:00.000Z", 500);
  OrderRecord open2 = step(OrderStep::Open, "OPEN2", "2026-03-10T08:01:00.000Z", 700, 2);
  OrderRecord unstarted = step(OrderStep::Open, "NEW", "2026-03-10T07:00:00.000Z", 10);
  OrderRecord settled = step(OrderStep::Open, "DONE", "2026-03-09T07:00:00.000Z", 1);
  OrderRecord unsettled = step(OrderStep::Open, "STOPPED", "2026-03-09T08:00:00.000Z", 1);
  for (const OrderRecord& r : {open1, open2, unstarted, settled, unsettled}) ASSERT_EQ(store_.apply(r), SQLITE_OK);
  auto bind = [&](OrderRecord r, uint32_t tx) {
    r.step = static_cast<uint8_t>(OrderStep::TransactionId);
    r.orderNum = tx;
    return store_.apply(r);
  };
  ASSERT_EQ(bind(open1, 99), SQLITE_OK);
  ASSERT_EQ(bind(open2, 100), SQLITE_OK);
  ASSERT_EQ(bind(settled, 1), SQLITE_OK);
  ASSERT_EQ(bind(unsettled, 2), SQLITE_OK);
  orders("UPDATE Order_Table SET meterEndValue = 650 WHERE cardId = 'OPEN2';"
         "UPDATE Order_Table SET payFlag = 1, endTime = 'x' WHERE cardId = 'DONE';"
         "UPDATE Order_Table SET endTime = '2026-03-09T09:00:00.000Z', meterEndValue = 5 WHERE "
         "cardId = 'STOPPED';");
  EXPECT_EQ(store_.count_unstarted(), 1);
  EXPECT_EQ(store_.count_unsettled(), 1);

  EXPECT_EQ(store_.finalize_reboot_orders("2026-03-10T10:00:00.000Z", 6), 3);
  EXPECT_EQ(orders("SELECT group_concat(cardId || ':' || endTime || ':' || stopReason || ':' || "
                   "meterEndValue, ' ') FROM Order_Table WHERE stopReason = 6"),
            "OPEN1:2026-03-10T10:00:00.000Z:6:500 OPEN2:2026-03-10T10:00:00.000Z:6:700 "
            "NEW:2026-03-10T10:00:00.000Z:6:10");
  EXPECT_EQ(orders("SELECT group_concat(cardId || ':' || endTime || ':' || ifnull(stopReason, '-'), ' ') "
                   "FROM Order_Table WHERE cardId IN ('DONE', 'STOPPED')"),
            "DONE:x:- STOPPED:2026-03-09T09:00:00.000Z:-");
  EXPECT_EQ(store_.count_unsettled(), 3);
  EXPECT_EQ(store_.count_unstarted(), 1);
  // Once its start is answered, the closed one stops with the rest.
  OrderRecord started = unstarted;
  started.step = static_cast<uint8_t>(OrderStep::TransactionId);
  started.orderNum = 101;
  ASSERT_EQ(store_.apply(started), SQLITE_OK);
  EXPECT_EQ(store_.count_unsettled(), 4);
  EXPECT_EQ(store_.finalize_reboot_orders("later", 6), 0);
}

// The restart's meter readings close the orders with the energy drawn
// since their last saved running values; a reading below what was saved
// (another meter, a reset) never lowers it, and a gun without a reading
// keeps its saved value.
TEST_F(OrderStoreTest, RestartClosesWithTheMeterReadingWhenItIsHigher) {
  struct Case {
    const char* what;
    uint8_t gun;
    uint32_t meterStart;
    std::optional<uint32_t> saved;  // step 5's meterEndValue
    std::optional<uint32_t> reading;
    const char* expected;  // meterEndValue|chargeWatt
  };
  const Case cases[] = {
      {"a reading above the saved value", 1, 1000, 1088, 1161, "1161|161"},
      {"no running value saved yet", 2, 2000, std::nullopt, 2020, "2020|20"},
      {"a reading below the saved value", 1, 1000, 1088, 900, "1088|88"},
      {"no reading", 1, 1000, 1088, std::nullopt, "1088|88"},
      {"neither", 1, 1000, std::nullopt, std::nullopt, "1000|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orders("DROP TABLE IF EXISTS Order_Table;");
    OrderRecord open = step(OrderStep::Open, "RUN", kStart, c.meterStart, c.gun);
    ASSERT_EQ(store_.apply(open), SQLITE_OK);
    if (c.saved) {
      OrderRecord running = open;
      running.step = static_cast<uint8_t>(OrderStep::RunningValues);
      running.meterEndValue = *c.saved;
      running.chargeWatt = *c.saved - c.meterStart;
      ASSERT_EQ(store_.apply(running), SQLITE_OK);
    }
    EXPECT_EQ(store_.guns_with_open_orders(), std::vector<uint8_t>{c.gun});
    std::array<std::optional<uint32_t>, 2> readings;
    readings[c.gun - 1] = c.reading;
    // The other gun's reading never reaches this order.
    readings[2 - c.gun] = 999999;
    EXPECT_EQ(store_.finalize_reboot_orders("2026-03-10T10:00:00.000Z", 6, readings), 1);
    EXPECT_EQ(orders("SELECT meterEndValue, chargeWatt FROM Order_Table"), c.expected);
    EXPECT_TRUE(store_.guns_with_open_orders().empty());
  }
}

// Step 1 stored again (tried again after a commit that did land, or
// brought back from Orders.pending) adds no second row.
TEST_F(OrderStoreTest, AnOrderIsOpenedOnce) {
  OrderRecord open = step(OrderStep::Open);
  ASSERT_EQ(store_.apply(open), SQLITE_OK);
  OrderRecord bound = open;
  bound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  bound.orderNum = 42;
  ASSERT_EQ(store_.apply(bound), SQLITE_OK);
  OrderRecord again = open;
  set_order_text(again.cardId, "04a1b2c3");
  ASSERT_EQ(store_.apply(again), SQLITE_OK);
  EXPECT_EQ(orders("SELECT count(*), orderNum FROM Order_Table"), "1|42");
  OrderRecord other = step(OrderStep::Open, "04A1B2C3", kStart, 1001);
  ASSERT_EQ(store_.apply(other), SQLITE_OK);
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table"), "2");
}

// What the central system has not taken, read in one go: the orders
// without a transactionId (stopped or not) and the finished ones not
// settled, in the order they were opened, and the extra ids to close.
TEST_F(OrderStoreTest, UnreportedGivesEveryOrderNotTakenInTheOrderOpened) {
  int rc = -1;
  std::optional<UnreportedOrders> none = store_.unreported(rc);
  ASSERT_TRUE(none);
  EXPECT_EQ(rc, SQLITE_OK);
  EXPECT_TRUE(none->orders.empty());
  EXPECT_TRUE(none->extraIds.empty());

  OrderRecord late = step(OrderStep::Open, "late", "2026-03-10T09:00:00.000Z", 5);
  OrderRecord early = step(OrderStep::Open, "early", "2026-03-10T08:00:00.000Z", 6, 2);
  OrderRecord running = step(OrderStep::Open, "running", "2026-03-10T10:00:00.000Z", 7);
  OrderRecord settled = step(OrderStep::Open, "settled", "2026-03-10T07:00:00.000Z", 8);
  for (const OrderRecord& open : {late, early, running, settled}) ASSERT_EQ(store_.apply(open), SQLITE_OK);
  // Stopped offline before any transactionId: unreported, with its stop.
  OrderRecord stop = early;
  stop.step = static_cast<uint8_t>(OrderStep::StopData);
  set_order_text(stop.endTime, "2026-03-10T08:30:00.000Z");
  stop.meterEndValue = 30;
  ASSERT_EQ(store_.apply(stop), SQLITE_OK);
  // Bound and stopped: its stop is unreported; its meterEnd below its start is raised.
  OrderRecord bound = late;
  bound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  bound.orderNum = 4712;
  ASSERT_EQ(store_.apply(bound), SQLITE_OK);
  OrderRecord lateStop = late;
  lateStop.step = static_cast<uint8_t>(OrderStep::StopData);
  set_order_text(lateStop.endTime, "2026-03-10T09:20:00.000Z");
  lateStop.meterEndValue = 3;
  ASSERT_EQ(store_.apply(lateStop), SQLITE_OK);
  // Bound and running: its gun reports it. Settled: taken.
  OrderRecord runningBound = running;
  runningBound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  runningBound.orderNum = 4713;
  ASSERT_EQ(store_.apply(runningBound), SQLITE_OK);
  OrderRecord settledBound = settled;
  settledBound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  settledBound.orderNum = 4714;
  ASSERT_EQ(store_.apply(settledBound), SQLITE_OK);
  settledBound.step = static_cast<uint8_t>(OrderStep::StopData);
  set_order_text(settledBound.endTime, "2026-03-10T07:30:00.000Z");
  ASSERT_EQ(store_.apply(settledBound), SQLITE_OK);
  settledBound.step = static_cast<uint8_t>(OrderStep::StopReported);
  ASSERT_EQ(store_.apply(settledBound), SQLITE_OK);

  std::optional<UnreportedOrders> found = store_.unreported(rc);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->orders.size(), 2u);
  const OrderRow& first = found->orders[0];
  EXPECT_EQ(first.cardId, "late");
  EXPECT_EQ(first.orderNum, 4712u);
  EXPECT_EQ(first.endTime, "2026-03-10T09:20:00.000Z");
  EXPECT_EQ(first.meterEndValue, 5u) << "raised to its start";
  const OrderRow& second = found->orders[1];
  EXPECT_EQ(second.cardId, "early");
  EXPECT_EQ(second.gunNum, 2);
  EXPECT_EQ(second.orderNum, 0u);
  EXPECT_EQ(second.startTime, "2026-03-10T08:00:00.000Z");
  EXPECT_EQ(second.meterStartValue, 6u);
  EXPECT_EQ(second.endTime, "2026-03-10T08:30:00.000Z");
  EXPECT_EQ(second.meterEndValue, 30u);
}

// An extra transactionId of a charge is kept once, beside the charge's own
// row, which no step of the charge confuses with it, until the
// StopTransaction of that id is answered.
TEST_F(OrderStoreTest, AnExtraIdIsKeptUntilItsStopIsAnswered) {
  OrderRecord open = step(OrderStep::Open);
  ASSERT_EQ(store_.apply(open), SQLITE_OK);
  OrderRecord bound = open;
  bound.step = static_cast<uint8_t>(OrderStep::TransactionId);
  bound.orderNum = 1000;
  ASSERT_EQ(store_.apply(bound), SQLITE_OK);
  OrderRecord extra = open;
  extra.step = static_cast<uint8_t>(OrderStep::ExtraId);
  extra.orderNum = 1001;
  ASSERT_EQ(store_.apply(extra), SQLITE_OK);
  ASSERT_EQ(store_.apply(extra), SQLITE_OK) << "kept once";
  // The charge's own stop and its answer touch its own row only.
  OrderRecord stop = bound;
  stop.step = static_cast<uint8_t>(OrderStep::StopData);
  set_order_text(stop.endTime, "2026-03-10T09:00:00.000Z");
  stop.meterEndValue = 5000;
  ASSERT_EQ(store_.apply(stop), SQLITE_OK);
  int rc = -1;
  std::optional<UnreportedOrders> found = store_.unreported(rc);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->orders.size(), 1u);
  EXPECT_EQ(found->orders[0].orderNum, 1000u);
  EXPECT_EQ(found->orders[0].meterEndValue, 5000u);
  ASSERT_EQ(found->extraIds.size(), 1u);
  const ExtraIdRow& id = found->extraIds[0];
  EXPECT_EQ(id.gunNum, 1);
  EXPECT_EQ(id.orderNum, 1001u);
  EXPECT_EQ(id.cardId, "04A1B2C3");
  EXPECT_EQ(id.startTime, kStart);
  EXPECT_EQ(id.meterStartValue, 1000u);
  EXPECT_EQ(orders("SELECT count(*) FROM Order_Table"), "1") << "no charge row for an extra id";

  OrderRecord settle = bound;
  settle.step = static_cast<uint8_t>(OrderStep::StopReported);
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  found = store_.unreported(rc);
  EXPECT_TRUE(found->orders.empty());
  EXPECT_EQ(found->extraIds.size(), 1u) << "the charge's answer does not close the extra id";
  settle.orderNum = 1001;
  set_order_text(settle.cardId, "04a1b2c3");
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  found = store_.unreported(rc);
  EXPECT_TRUE(found->extraIds.empty());
}

// An answered stop settles the charge it reported: its gun, its
// transactionId and its end, whatever idTag the stop carried; another
// charge under the same id (a central system that handed it out twice, on
// either gun) stays as it is. An extra id's stop carries its charge's
// start. A record without an end settles by id and idTag.
TEST_F(OrderStoreTest, AnAnsweredStopSettlesItsChargeWhateverIdTagItCarried) {
  struct Charge {
    uint8_t gun;
    const char* card;
    const char* start;
    const char* end;
  };
  const Charge charges[] = {
      {1, "REMOTE01", "2026-03-10T08:00:00.000Z", "2026-03-10T08:30:00.000Z"},
      {1, "CARDX", "2026-03-10T09:00:00.000Z", "2026-03-10T09:30:00.000Z"},
      {2, "REMOTE01", "2026-03-10T08:00:00.000Z", "2026-03-10T08:30:00.000Z"},
  };
  for (const Charge& c : charges) {
    OrderRecord r = step(OrderStep::Open, c.card, c.start, 100, c.gun);
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
    r.step = static_cast<uint8_t>(OrderStep::TransactionId);
    r.orderNum = 2;
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
    r.step = static_cast<uint8_t>(OrderStep::StopData);
    set_order_text(r.endTime, c.end);
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
  }
  OrderRecord extra = step(OrderStep::ExtraId, "REMOTE01", charges[0].start, 100, 1);
  extra.orderNum = 3;
  ASSERT_EQ(store_.apply(extra), SQLITE_OK);

  struct Case {
    const char* what;
    uint8_t gun;
    uint32_t id;
    const char* card;
    const char* end;
    const char* payFlags;  // of the three rows
    const char* extraIds;
  };
  const Case cases[] = {
      {"the first charge's stop, under another idTag", 1, 2, "actsru", charges[0].end, "1|0|0", "3"},
      {"an extra id's stop, under another idTag", 1, 3, "actsru", charges[0].start, "1|0|0", ""},
      {"a record without an end: by id and idTag", 1, 2, "CARDX", "", "1|1|0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderRecord settle = step(OrderStep::StopReported, c.card, "", 0, c.gun);
    settle.orderNum = c.id;
    set_order_text(settle.endTime, c.end);
    ASSERT_EQ(store_.apply(settle), SQLITE_OK);
    EXPECT_EQ(orders("SELECT group_concat(COALESCE(payFlag, ''), '|') FROM (SELECT payFlag FROM Order_Table ORDER BY "
                     "rowid)"),
              c.payFlags);
    EXPECT_EQ(orders("SELECT COALESCE(group_concat(orderNum), '') FROM Extra_Id_Table"), c.extraIds);
  }
}

TEST_F(OrderStoreTest, StationFunctionsUseTheStationFile) {
  ASSERT_EQ(Order_Sqlite(step(OrderStep::Open, "A", "2026-03-10T08:00:00.000Z", 42)), 0);
  EXPECT_EQ(countUnstartedOrders(), 1);
  EXPECT_EQ(countUnsettledOrders(), 0);
  std::optional<UnreportedOrders> found = orders_to_upload();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->orders.size(), 1u);
  EXPECT_EQ(found->orders[0].cardId, "A");
  EXPECT_EQ(finalizeRebootOrders(nullptr, 6), 1);

  std::filesystem::remove_all(dataFolder());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Order_Sqlite(step(OrderStep::Open)), 1);
  EXPECT_FALSE(orders_to_upload());
  EXPECT_EQ(finalizeRebootOrders("x", 6), -1);
  EXPECT_EQ(countUnsettledOrders(), 0);
  testing::internal::GetCapturedStderr();
}

}  // namespace

// A transactionId is a signed 32-bit integer: a negative one is stored,
// read back, listed unsettled and settled as any other.
TEST_F(OrderStoreTest, NegativeTransactionIdsAreKeptAsSigned) {
  for (int32_t id : {-1, -2147483647 - 1}) {
    SCOPED_TRACE(id);
    const std::string start = "2026-03-10T08:00:0" + std::to_string(id == -1 ? 1 : 2) + ".000Z";
    ASSERT_EQ(store_.apply(step(OrderStep::Open, "NEG", start.c_str())), SQLITE_OK);
    OrderRecord bound = step(OrderStep::TransactionId, "NEG", start.c_str());
    bound.orderNum = id;
    ASSERT_EQ(store_.apply(bound), SQLITE_OK);
    OrderRecord stopped = bound;
    stopped.step = static_cast<uint8_t>(OrderStep::StopData);
    set_order_text(stopped.endTime, "2026-03-10T09:00:00.000Z");
    ASSERT_EQ(store_.apply(stopped), SQLITE_OK);
    int rc = 0;
    std::optional<UnreportedOrders> unreported = store_.unreported(rc);
    ASSERT_TRUE(unreported);
    ASSERT_EQ(unreported->orders.size(), 1u);
    EXPECT_EQ(unreported->orders[0].orderNum, id);
    EXPECT_EQ(orders("SELECT orderNum FROM Order_Table WHERE startTime = '" + start + "'"), std::to_string(id));
    OrderRecord settled = stopped;
    settled.step = static_cast<uint8_t>(OrderStep::StopReported);
    ASSERT_EQ(store_.apply(settled), SQLITE_OK);
    EXPECT_TRUE(store_.unreported(rc)->orders.empty());
  }
}

// Step 7 settles an order whose charge was refused without a transaction:
// found by its key while it has no transactionId, never one that has one.
TEST_F(OrderStoreTest, ARefusedChargeIsSettledWithoutATransactionId) {
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "REFUSED")), SQLITE_OK);
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "BOUND", "2026-03-10T09:00:00.000Z")), SQLITE_OK);
  OrderRecord bound = step(OrderStep::TransactionId, "BOUND", "2026-03-10T09:00:00.000Z");
  bound.orderNum = 5;
  ASSERT_EQ(store_.apply(bound), SQLITE_OK);
  ASSERT_EQ(store_.apply(step(OrderStep::Refused, "refused")), SQLITE_OK);  // any case of the card
  OrderRecord refusedBound = step(OrderStep::Refused, "BOUND", "2026-03-10T09:00:00.000Z");
  ASSERT_EQ(store_.apply(refusedBound), SQLITE_OK);
  EXPECT_EQ(orders("SELECT cardId, ifnull(orderNum, 0), ifnull(payFlag, 0) FROM Order_Table WHERE rowid = 1"),
            "REFUSED|0|1");
  EXPECT_EQ(orders("SELECT cardId, ifnull(orderNum, 0), ifnull(payFlag, 0) FROM Order_Table WHERE rowid = 2"),
            "BOUND|5|0");
  int rc = 0;
  std::optional<UnreportedOrders> unreported = store_.unreported(rc);
  ASSERT_TRUE(unreported);
  EXPECT_TRUE(unreported->orders.empty()) << "the refused one is not reported; the bound one has no stop yet";
  // Its stop data still lands: the record keeps what the charge delivered.
  OrderRecord stopped = step(OrderStep::StopData, "REFUSED");
  set_order_text(stopped.endTime, "2026-03-10T08:10:00.000Z");
  stopped.meterEndValue = 1500;
  ASSERT_EQ(store_.apply(stopped), SQLITE_OK);
  EXPECT_EQ(orders("SELECT meterEndValue, payFlag FROM Order_Table WHERE rowid = 1"), "1500|1");
  EXPECT_TRUE(store_.unreported(rc)->orders.empty());
}

// A stop whose end finds no order settles by its id and idTag only the one
// unsettled order they name: with an id handed out again for two charges
// of one idTag (free mode's), it settles neither rather than the wrong one.
TEST_F(OrderStoreTest, AStopSettlesByIdAndIdTagOnlyWhenTheyNameOneOrder) {
  for (const char* start : {"2026-03-10T08:00:00.000Z", "2026-03-10T09:00:00.000Z"}) {
    ASSERT_EQ(store_.apply(step(OrderStep::Open, "FREE", start)), SQLITE_OK);
    OrderRecord bound = step(OrderStep::TransactionId, "FREE", start);
    bound.orderNum = 1;
    ASSERT_EQ(store_.apply(bound), SQLITE_OK);
    OrderRecord stopped = bound;
    stopped.step = static_cast<uint8_t>(OrderStep::StopData);
    set_order_text(stopped.endTime, std::string(start).replace(14, 2, "30"));  // half an hour later
    ASSERT_EQ(store_.apply(stopped), SQLITE_OK);
  }
  OrderRecord settle = step(OrderStep::StopReported, "FREE");
  settle.orderNum = 1;
  set_order_text(settle.endTime, "2026-03-10T23:00:00.000Z");  // no order ended then
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  EXPECT_EQ(orders("SELECT COUNT(*) FROM Order_Table WHERE payFlag = 1"), "0") << "two orders named: neither";
  // Its end settles exactly its own.
  set_order_text(settle.endTime, "2026-03-10T08:30:00.000Z");
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  EXPECT_EQ(orders("SELECT COUNT(*) || ' ' || min(startTime) FROM Order_Table WHERE payFlag = 1"),
            "1 2026-03-10T08:00:00.000Z");
  // One unsettled order left under that id and idTag: a stop without an end settles it.
  set_order_text(settle.endTime, "");
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  EXPECT_EQ(orders("SELECT COUNT(*) FROM Order_Table WHERE payFlag = 1"), "2");
}

// An extra id's stop settles no order: not another gun's charge running
// under the same id and idTag, nor a finished one of its own gun, also when
// its extra id is gone already (an answer that came twice). A stop of that
// other charge leaves the extra id alone.
TEST_F(OrderStoreTest, AnExtraIdsStopClosesOnlyItsOwnChargesId) {
  constexpr const char* kC = "2026-03-10T08:00:00.000Z";
  constexpr const char* kD = "2026-03-10T08:05:00.000Z";
  constexpr const char* kE = "2026-03-10T07:00:00.000Z";
  constexpr const char* kEEnd = "2026-03-10T07:30:00.000Z";
  const auto charge = [&](uint8_t gun, const char* start, int32_t id, const char* end) {
    OrderRecord r = step(OrderStep::Open, "actsru", start, 100, gun);
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
    r.step = static_cast<uint8_t>(OrderStep::TransactionId);
    r.orderNum = id;
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
    if (end == nullptr) return;
    r.step = static_cast<uint8_t>(OrderStep::StopData);
    set_order_text(r.endTime, end);
    r.meterEndValue = 300;
    ASSERT_EQ(store_.apply(r), SQLITE_OK);
  };
  charge(1, kC, 7, nullptr);  // C: bound to 7, running
  charge(2, kD, 1, nullptr);  // D: id 1 handed out again, running on gun 2
  OrderRecord extra = step(OrderStep::ExtraId, "actsru", kC, 100, 1);
  extra.orderNum = 1;
  ASSERT_EQ(store_.apply(extra), SQLITE_OK);
  const auto payFlags = [&] {
    return orders("SELECT group_concat(COALESCE(payFlag, 0), '|') FROM (SELECT payFlag FROM Order_Table ORDER BY rowid)");
  };

  // The extra id's stop: its charge's start, meterStart and idTag.
  OrderRecord closing = step(OrderStep::StopReported, "actsru", "", 0, 1);
  closing.orderNum = 1;
  set_order_text(closing.endTime, kC);
  closing.meterEndValue = 100;
  for (const char* when : {"answered", "answered again"}) {
    SCOPED_TRACE(when);
    ASSERT_EQ(store_.apply(closing), SQLITE_OK);
    EXPECT_EQ(payFlags(), "0|0");
    EXPECT_EQ(orders("SELECT COUNT(*) FROM Extra_Id_Table"), "0");
  }
  int rc = -1;
  EXPECT_EQ(store_.find(OrderKey{2, "actsru", kD, 100, 1}, rc)->endTime, "") << "D runs on";

  // A finished charge of its own gun under that id is not settled by it
  // either, and its own stop leaves the extra id open.
  charge(1, kE, 1, kEEnd);
  ASSERT_EQ(store_.apply(extra), SQLITE_OK);
  ASSERT_EQ(store_.apply(closing), SQLITE_OK);
  EXPECT_EQ(payFlags(), "0|0|0");
  ASSERT_EQ(store_.apply(extra), SQLITE_OK);
  OrderRecord own = step(OrderStep::StopReported, "actsru", "", 0, 1);
  own.orderNum = 1;
  set_order_text(own.endTime, kEEnd);
  own.meterEndValue = 300;
  ASSERT_EQ(store_.apply(own), SQLITE_OK);
  EXPECT_EQ(payFlags(), "0|0|1");
  EXPECT_EQ(orders("SELECT gunNum, orderNum, startTime FROM Extra_Id_Table"), std::string("1|1|") + kC);
}

// A file an earlier build wrote holds a negative id as its unsigned 32-bit
// pattern. The store's first open brings every such id, of orders and
// extra ids, settled or not, to its signed value once, and says so once;
// ids in range stay as they are.
TEST_F(OrderStoreTest, IdsAnEarlierBuildStoredUnsignedAreSignedOnTheFirstOpen) {
  orders("CREATE TABLE Order_Table  (gunNum INTEGER, orderNum INTEGER, cardId TEXT COLLATE NOCASE, startTime TEXT, "
         "endTime TEXT, startSoc INTEGER, stopSoc INTEGER, chargeTime INTEGER, vin TEXT, meterStartValue INTEGER, "
         "meterEndValue INTEGER, chargeWatt INTEGER, chargeCost INTEGER, balance INTEGER, payFlag INTEGER, "
         "stopReason INTEGER,ack INTEGER);"
         "CREATE TABLE Extra_Id_Table (gunNum INTEGER, orderNum INTEGER, cardId TEXT COLLATE NOCASE, "
         "startTime TEXT, meterStartValue INTEGER);"
         "INSERT INTO Order_Table (gunNum, orderNum, cardId, startTime, endTime, meterStartValue, payFlag) VALUES "
         "(1, 4294967295, 'A', 's1', 'e1', 0, NULL), (1, 2147483648, 'A', 's2', 'e2', 0, 1), "
         "(2, 2147483647, 'A', 's3', 'e3', 0, NULL), (2, 5, 'A', 's4', '', 0, NULL);"
         "INSERT INTO Extra_Id_Table VALUES (1, 4294967294, 'A', 's1', 0), (2, 9, 'A', 's3', 0);");
  testing::internal::CaptureStderr();
  int rc = -1;
  std::optional<UnreportedOrders> found = store_.unreported(rc);
  ASSERT_EQ(store_.apply(step(OrderStep::Open, "B", "s5")), SQLITE_OK);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(found);
  EXPECT_EQ(orders("SELECT group_concat(orderNum, ' ') FROM (SELECT orderNum FROM Order_Table ORDER BY rowid)"),
            "-1 -2147483648 2147483647 5");
  EXPECT_EQ(orders("SELECT group_concat(orderNum, ' ') FROM Extra_Id_Table"), "-2 9");
  ASSERT_EQ(found->orders.size(), 2u);
  EXPECT_EQ(found->orders[0].orderNum, -1);
  ASSERT_EQ(found->extraIds.size(), 2u);
  EXPECT_EQ(found->extraIds[0].orderNum, -2);
  const std::string said = "stored unsigned are signed now";
  EXPECT_NE(log.find(said + ": 2 orders, 1 extra ids"), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said once";

  // Settled by the signed id the stop carries.
  OrderRecord settle = step(OrderStep::StopReported, "A", "", 0, 1);
  settle.orderNum = -1;
  set_order_text(settle.endTime, "e1");
  ASSERT_EQ(store_.apply(settle), SQLITE_OK);
  EXPECT_EQ(orders("SELECT payFlag FROM Order_Table WHERE startTime = 's1'"), "1");
}
