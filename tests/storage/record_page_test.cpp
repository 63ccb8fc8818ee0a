// Pages of the newest orders and fault records, as the display and the
// console read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/error_record_store.h"
#include "storage/order_store.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

// Fixture that fills Orders.db in the sandbox data folder and builds page queries for the order
// and fault-record readers.
class RecordPages : public StorageSandbox {
 protected:
  std::string orders() const { return dataFolder() + "/Orders.db"; }
  // The recursive CTE numbers rows 1..n. Row i gets orderNum i, cardId 'C'||i, chargeWatt i*10 and
  // payFlag i%2, with endTime and stopReason left NULL. Row 1 is therefore C1, 10, 1.
  void seed_orders(int n) {
    sql_in("Orders.db",
           "CREATE TABLE Order_Table (gunNum INTEGER, orderNum INTEGER, cardId TEXT, startTime TEXT, endTime "
           "TEXT, chargeTime INTEGER, chargeWatt INTEGER, chargeCost INTEGER, payFlag INTEGER, stopReason "
           "INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(n) +
               ") INSERT INTO Order_Table SELECT 1, i, 'C' || i, 't' || i, NULL, 5, i * 10, 0, i % 2, NULL FROM n;");
  }
  // The offsetFor lambda ignores its int argument and always yields the fixed offset, so every
  // page asks for at most 8 rows from that offset.
  static PageQuery page_at(int offset) {
    PageQuery query;
    query.limit = 8;
    query.offsetFor = [offset](int) { return std::optional<int>(offset); };
    return query;
  }
};

TEST_F(RecordPages, NewestFirstWithNullColumnsAsNone) {
  seed_orders(10);
  // Ten rows, newest first, at offset 8 skip orders 10 to 3. That leaves orders 2 and 1: two rows
  // on a page of eight.
  RecordPage<OrderPageRow> page = read_order_page(orders(), page_at(8));
  EXPECT_EQ(page.read, PageRead::Read);
  EXPECT_EQ(page.total, 10);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].orderNum, 2);
  EXPECT_EQ(page.rows[1].cardId, "C1");
  EXPECT_EQ(page.rows[1].chargeWatt, 10);
  EXPECT_EQ(page.rows[1].payFlag, 1);
  EXPECT_FALSE(page.rows[1].endTime.has_value());
  EXPECT_FALSE(page.rows[1].stopReason.has_value());

  // A default query with no offsetFor set reads from the newest row, limited here to three.
  PageQuery newest;
  newest.limit = 3;
  page = read_order_page(orders(), newest);
  EXPECT_EQ(page.total, 0);  // not counted
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0].orderNum, 10);
}

TEST_F(RecordPages, CountAloneReadsNoRows) {
  seed_orders(3);
  PageQuery count;
  // An offsetFor that returns an empty optional asks for the count only: the total is filled and
  // no rows are read.
  count.offsetFor = [](int) { return std::optional<int>(); };
  RecordPage<OrderPageRow> page = read_order_page(orders(), count);
  EXPECT_EQ(page.read, PageRead::Read);
  EXPECT_EQ(page.total, 3);
  EXPECT_TRUE(page.rows.empty());
}

TEST_F(RecordPages, MissingFileOrTableIsAnEmptyPageAndNothingIsCreated) {
  // Both quiet settings must report a missing file as an empty, successful read. The reader must
  // also not create error_record.db.
  for (bool quiet : {false, true}) {
    PageQuery query = page_at(0);
    query.quiet = quiet;
    RecordPage<ErrorRecordPageRow> page = read_error_record_page(dataFolder() + "/error_record.db", query);
    EXPECT_EQ(page.read, PageRead::Read);
    EXPECT_EQ(page.total, 0);
    EXPECT_TRUE(page.rows.empty());
    EXPECT_FALSE(std::filesystem::exists(dataFolder() + "/error_record.db"));
  }
  // Orders.db now exists but has no Order_Table, which still counts as a successful empty page.
  sql_in("Orders.db", "CREATE TABLE Other (x INTEGER);");
  RecordPage<OrderPageRow> page = read_order_page(orders(), page_at(0));
  EXPECT_EQ(page.read, PageRead::Read);
  EXPECT_EQ(page.total, 0);
}

TEST_F(RecordPages, AFileThatCannotBeOpenedOrQueriedIsReported) {
  // A table missing the columns the reader selects fails at the row query, not at opening.
  sql_in("Orders.db", "CREATE TABLE Order_Table (gunNum INTEGER);");  // no such columns
  EXPECT_EQ(read_order_page(orders(), page_at(0)).read, PageRead::RowsFailed);
  // A directory at the database path makes the open itself fail.
  std::filesystem::create_directories(dataFolder() + "/error_record.db");  // a folder cannot be opened
  EXPECT_EQ(read_error_record_page(dataFolder() + "/error_record.db", page_at(0)).read, PageRead::Unreadable);
}

TEST_F(RecordPages, FaultRecordsAsStored) {
  Error_Record r;
  r.gunNum = 2;
  r.errCode = 7;
  std::snprintf(r.startTime, sizeof r.startTime, "2026-03-10T08:00:00.000Z");
  std::snprintf(r.errorDescription, sizeof r.errorDescription, "RCD Tripped");
  // insert_error_record writes into error_record.db in the data folder, the same file the page
  // reader opens.
  ASSERT_EQ(insert_error_record(r), 0);
  RecordPage<ErrorRecordPageRow> page = read_error_record_page(dataFolder() + "/error_record.db", page_at(0));
  EXPECT_EQ(page.total, 1);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].gunNum, 2);
  EXPECT_EQ(page.rows[0].errorCode, 7);
  EXPECT_EQ(page.rows[0].startTime, "2026-03-10T08:00:00.000Z");
  EXPECT_EQ(page.rows[0].errorDescription, "RCD Tripped");
}

}  // namespace
