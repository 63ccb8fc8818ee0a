// The order store: one row per charging session in Order_Table of
// "/var/ocpp_data/Orders.db", written in up to five steps, and the queries
// that recover after a restart.
//
// Steps (OrderRecord.step): 1 opens the order (unstarted), 2 gives it the
// central system's transactionId (open), 5 refreshes its running values
// while it is open, 3 stores its stop data (unsettled), 4 settles it once
// the StopTransaction was answered. Steps 2, 3 and 5 find the row by
// cardId (any case), gunNum, the exact startTime text and meterStartValue;
// step 4 by the charge its stop reported: gunNum, orderNum and the stop's
// time as endTime, whatever idTag the stop carried (a record without an
// endTime, or one matching no row, by gunNum, orderNum and cardId when they
// name one finished, unsettled order only). A step that
// matches no row changes nothing and is a success. An order is bound
// once: step 2 for an order that has a transactionId already changes
// nothing.
//
// Step 6 keeps an extra transactionId: one the central system handed out
// for a charge bound to another id already. It is a row of Extra_Id_Table
// (gunNum, orderNum, cardId, startTime, meterStartValue of the charge)
// until step 4 of that id, whose StopTransaction of no energy closed it,
// deletes it (gunNum, orderNum and the charge's startTime as the stop's
// time; else, when the step settled no order, gunNum, orderNum and cardId).
// Such a step settles no order: a stop that carries a charge's start as its
// end, its meterStart as its meterStop and its idTag, while the charge is
// bound to another id or keeps this one as an extra id, closed an extra id.
//
// Step 7 settles an order whose StartTransaction the central system
// refused without handing out a transaction: found by its row key while it
// has no transactionId, it is never reported.
//
// Every operation opens the file (open_store_file: damaged files are kept
// aside), sets write-ahead logging and full synchronisation, works and
// closes it. The store's first operation that opens the file brings ids an
// earlier build stored unsigned (-1 as 4294967295, in Order_Table and
// Extra_Id_Table) to their signed value, in one transaction. Any thread.
// Steps from the gun threads and the session go through the storage queue
// (storage_queue.h); Sqlite3KTask runs them here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/record_page.h"

inline constexpr const char* kOrdersDbPath = "/var/ocpp_data/Orders.db";
// Above this many rows the step that opens an order deletes one row first.
inline constexpr int kOrderTableKeep = 1000;

enum class OrderStep : uint8_t {
  Open = 1,
  TransactionId = 2,
  StopData = 3,
  StopReported = 4,
  RunningValues = 5,
  ExtraId = 6,
  Refused = 7,
};

// One order step as the gun hands it over; the layout is kept byte for byte
// (144 bytes) because it travels whole through the storage queue.
#pragma pack(push, 1)
struct OrderRecord {
  uint8_t step = 0;  // OrderStep
  uint8_t gunNum = 0;  // 1 or 2
  int32_t orderNum = 0;  // transactionId; 0 until known
  char cardId[30] = {};  // idTag
  char startTime[30] = {};  // OCPP time text; the row key, byte for byte
  char endTime[30] = {};
  uint8_t startSoc = 0;
  uint8_t stopSoc = 0;
  uint32_t chargeTime = 0;  // minutes
  char vin[17] = {};
  uint32_t meterStartValue = 0;  // Wh
  uint32_t meterEndValue = 0;  // Wh
  uint32_t chargeWatt = 0;  // Wh delivered
  uint32_t chargeCost = 0;
  uint32_t balance = 0;
  uint8_t payFlag = 0;  // 1 once the StopTransaction was answered
  uint16_t stopReason = 0;  // StopReason index
  uint8_t reserve[2] = {};
};
#pragma pack(pop)
static_assert(sizeof(OrderRecord) == 144, "OrderRecord travels as 144 bytes");

// Copies text into a record field, cut to leave its NUL.
template <size_t N>
void set_order_text(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}

// One row of Order_Table. Columns that are NULL read as 0 or "".
struct OrderRow {
  int64_t rowid = 0;
  uint8_t gunNum = 0;
  int32_t orderNum = 0;
  std::string cardId;
  std::string startTime;
  std::string endTime;
  uint8_t startSoc = 0;
  uint8_t stopSoc = 0;
  uint32_t chargeTime = 0;
  std::string vin;
  uint32_t meterStartValue = 0;
  uint32_t meterEndValue = 0;
  uint32_t chargeWatt = 0;
  uint32_t chargeCost = 0;
  uint32_t balance = 0;
  bool settled = false;  // payFlag = 1
  uint16_t stopReason = 0;
};

// How one order is found: by its row key (gunNum, cardId in any case, the
// exact startTime text and meterStartValue), or, without a startTime, by
// gunNum, cardId and its transactionId (orderNum). Texts as the store keeps
// them (at most 29 characters).
struct OrderKey {
  uint8_t gunNum = 0;
  std::string cardId;
  std::string startTime;  // "" finds the order by orderNum
  uint32_t meterStartValue = 0;
  int32_t orderNum = 0;

  // True when both keys name the same order as far as they tell.
  bool same_order(const OrderKey& other) const;
};

// The key of the order a record steps: its row key and transactionId.
OrderKey key_of(const OrderRecord& record);

// One row of Order_Table as the record pages show it; none = NULL.
struct OrderPageRow {
  std::optional<int64_t> orderNum;
  std::optional<int64_t> gunNum;
  std::optional<std::string> cardId;
  std::optional<std::string> startTime;
  std::optional<std::string> endTime;
  std::optional<int64_t> chargeTime;  // minutes
  std::optional<int64_t> chargeWatt;  // Wh
  std::optional<int64_t> chargeCost;
  std::optional<int64_t> payFlag;
  std::optional<int64_t> stopReason;
};

// An extra transactionId of a charge (step 6), waiting to be closed.
struct ExtraIdRow {
  uint8_t gunNum = 0;
  int32_t orderNum = 0;  // the extra id
  std::string cardId;
  std::string startTime;  // the charge's
  uint32_t meterStartValue = 0;
};

// What the central system has not taken yet: the orders without a
// transactionId (stopped or not) and the finished orders not settled, in
// the order they were opened (an unsettled order's meterEndValue raised to
// its meterStartValue), and the extra transactionIds to close, oldest
// first.
struct UnreportedOrders {
  std::vector<OrderRow> orders;
  std::vector<ExtraIdRow> extraIds;
};

// A page of the newest orders in the file at a host path (record_page.h).
// Any thread.
RecordPage<OrderPageRow> read_order_page(const std::string& hostPath, const PageQuery& query);

class OrderStore {
 public:
  // The store in the file at a platform path.
  explicit OrderStore(std::string platformPath = kOrdersDbPath);

  // Applies one step. SQLITE_OK (also when no row matched; step 3 then logs
  // a warning), SQLITE_CANTOPEN when the file cannot be opened, or SQLite's
  // code of the failed statement (the file is unchanged). Step 1 adds no
  // row when its order has one already (the same key). Step 1 deletes
  // the oldest settled row (or, when none is settled, the oldest row, with
  // an ERR line) when the table holds more than kOrderTableKeep rows, in
  // the same transaction as its insert. Step 6 adds no row when its id has
  // one already (orderNum and cardId); step 4 also deletes the extra id it
  // settles. Other step values do nothing.
  int apply(const OrderRecord& record);

  // Closes every order left without a stop (no endTime, not settled),
  // with or without its transactionId: endTime, stopReason, and
  // meterEndValue raised to the highest of its saved running value, its
  // meterStartValue and the reading of its gun's meter at the restart
  // (meterAtRestart[gun - 1], when given), chargeWatt to match. Only for a
  // start, before any gun opens an order. The number closed, or -1 on
  // failure.
  int finalize_reboot_orders(const std::string& endTime, uint16_t stopReason,
                             std::span<const std::optional<uint32_t>> meterAtRestart = {});

  // The guns (1, 2) that have an order left without a stop; none when
  // the file or table does not exist or the query fails.
  std::vector<uint8_t> guns_with_open_orders();

  // Every order and extra id the central system has not taken, read in
  // one transaction; nullopt when the file cannot be read (rc says why).
  std::optional<UnreportedOrders> unreported(int& rc);

  // The order the key names. rc is SQLITE_OK when the query ran (the
  // order found or not), else the reason it did not (SQLITE_CANTOPEN when
  // the file cannot be opened).
  std::optional<OrderRow> find(const OrderKey& key, int& rc);

  // Numbers of unstarted and unsettled orders; 0 when the file or table
  // does not exist (neither is created) or the query fails.
  int count_unstarted();
  int count_unsettled();

  // Every row in rowid order (record pages, export, tests).
  std::vector<OrderRow> all_rows();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> idsSigned_{false};  // the file's ids are signed
};

// The station's order store (Orders.db under the data folder).
OrderStore& station_order_store();

// The station's store under the names its callers use. Order_Sqlite: 0,
// 1 when Orders.db cannot be opened, else SQLite's code.
int Order_Sqlite(const OrderRecord& record);
int finalizeRebootOrders(const char* endTime, uint16_t stopReason,
                         std::span<const std::optional<uint32_t>> meterAtRestart = {});

int countUnstartedOrders();
int countUnsettledOrders();
