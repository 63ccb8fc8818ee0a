// The storage queue and its writer task.
//
// Threads that must not wait on a file (gun threads, the fault scan, the
// web worker, the event log) hand their records to the storage queue
// without waiting; Sqlite3KTask, its only reader, stores them one at a
// time in the order posted: order steps (order_store.h), log texts
// (log_store.h), configuration saves (change_configuration) and fault records
// (error_record_store.h).
//
// Nothing that must be kept is lost on the way:
// - The queue exists from the start of the process, before any sender.
// - An order step, fault record or configuration save that the full queue
//   refuses is held behind it, in order, and written after it (a log text
//   is refused and dropped, with its line).
// - Each file fails alone. A store that fails (read-only, full, an I/O
//   error, a lock held beyond the busy time-out) keeps that record and
//   every later one of the same file in memory, in order, and tries them
//   again with growing pauses (100 ms up to 5 s), while the records of the
//   other files go on. Its error is logged at ERR once, and at NOTICE once
//   the file takes a write again. A configuration save is tried five
//   times; a log text once; a record SQLite refuses for what it holds is
//   logged whole at ERR and dropped.
// - Order steps kept for a failing Orders.db are also written to
//   Orders.pending (order_spill.h), whose room is reserved when the writer
//   starts: a stop, reboot or power loss loses none of them. The next start
//   brings them back into Orders.db (recover_spill) before the orders left
//   open are closed, so they are reported as after a power loss.
// - Asked to stop, the writer refuses nothing: it writes everything
//   already posted to the files that take writes, and gives failing files
//   at most its stop budget (kStorageStopBudget) before it returns.
//   Records posted after the stop are written directly on the sender's
//   thread.
// A fault record or configuration that still cannot be written once the
// stop budget has passed is logged at ERR with its whole content.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/bounded_queue.h"
#include "core/lasting_state.h"
#include "storage/config_records.h"
#include "storage/error_record_store.h"
#include "storage/order_spill.h"
#include "storage/order_store.h"

inline constexpr uint32_t kSqliteQueueSlots = 1000;
// Records held behind a full queue; beyond this they are logged and dropped.
inline constexpr size_t kStorageHeldLimit = 20000;
// Order steps kept in memory for a failing Orders.db (running values of
// one order replace each other); beyond this a new step is logged whole
// and dropped.
inline constexpr size_t kOrderStepsKept = 4000;
// How long a stop gives the files that fail before the writer returns.
inline constexpr std::chrono::milliseconds kStorageStopBudget{1500};

enum class SqliteMsgType : uint8_t {
  Order = 0,
  Log = 1,
  Config = 4,
  ErrorRecord = 5,
};

// One record on its way to the writer: its type and a copy of the sender's
// record (the sender's own record may change right after the post).
struct SqliteQueueMsg {
  SqliteMsgType type = SqliteMsgType::Log;
  std::variant<OrderRecord, std::string, std::unique_ptr<ConfigRecords>, Error_Record> payload;
  uint64_t sequence = 0;  // set by the queue
};
using SqliteQueueMsgPtr = std::unique_ptr<SqliteQueueMsg>;

// What a post did with the record.
enum class StoragePost {
  Queued,           // on the queue
  Held,             // the queue was full: held behind it, written after it
  WrittenDirectly,  // the writer has stopped: stored on the sender's thread
  Refused,          // a log text the full queue refused, dropped
};

class StorageQueue {
 public:
  // What the writer runs for each type; each returns SQLITE_OK (0) or the
  // code of its failure. The station's stores by default.
  struct Stores {
    std::function<int(const OrderRecord&)> order;
    std::function<int(const std::string&)> log;
    std::function<int(const ConfigRecords&)> config;
    std::function<int(const Error_Record&)> errorRecord;
  };
  static Stores station_stores();

  explicit StorageQueue(uint32_t slots = kSqliteQueueSlots, Stores stores = station_stores(),
                        std::string spillPath = kOrderSpillPath);
  ~StorageQueue();
  StorageQueue(const StorageQueue&) = delete;
  StorageQueue& operator=(const StorageQueue&) = delete;

  // Any thread; never waits on a file while the writer runs. `ticket` (may
  // be null) receives the number to wait for with wait_written (0 when
  // there is nothing to wait for).
  StoragePost post(SqliteQueueMsgPtr msg, uint64_t* ticket = nullptr);

  // The writer: brings back the spilled order steps (recover_spill),
  // reserves the spill's room, then stores every record, each file's in
  // the order posted, until stop(); then writes everything still posted
  // and returns. One thread at a time.
  void run();

  // Any thread: ends run() once everything posted so far is written or,
  // for a failing file, `budget` after this call (attempts then wait for
  // a lock no longer than the budget).
  void stop(std::chrono::milliseconds budget = kStorageStopBudget);

  // Once per queue, on whichever thread asks first (run() asks before it
  // takes any record; a caller that comes later waits until it is done):
  // writes the order steps Orders.pending holds into Orders.db, and keeps
  // those Orders.db refuses like any step of a failing Orders.db.
  void recover_spill();

  // Accepts records for a new run() after stop() (tests, restarts); the
  // records no run took are kept, first in line.
  void reopen();

  // Tests, while no writer runs: the queue as a new one, every record
  // posted and not stored (queued, held, kept for a failing file) dropped
  // unwritten, accepting records, its spill not yet recovered.
  void reset();

  // Waits until the record of `ticket` and all before it are stored (or
  // given up); false when the time-out passed first.
  // The wait also ends, false, once `stop` is asked (a task's stop token).
  bool wait_written(uint64_t ticket, std::chrono::milliseconds timeout,
                    std::stop_token stop = {});

  // Waits until everything posted before this call is stored (false after
  // the time-out).
  bool wait_all_written(std::chrono::milliseconds timeout);

  // Waits until everything posted before this call is stored or kept for a
  // failing file (order steps then on Orders.pending): what a reboot must
  // wait for. False after the time-out.
  bool wait_settled(std::chrono::milliseconds timeout);

  // Tests, while no writer runs: takes up to `count` of the records posted
  // and not stored, oldest first, as the writer would take them; their
  // tickets then count as written.
  std::vector<SqliteQueueMsgPtr> take_posted(size_t count = SIZE_MAX);

  // Records posted and not yet stored.
  size_t pending() const;

  // The ticket of the newest record posted so far (0 none): once
  // wait_written(it, 0) is true, everything posted until now is stored.
  uint64_t last_ticket() const;

  // True while order steps are kept for a failing Orders.db: Orders.db
  // does not show every order as it is.
  bool orders_kept() const;

 private:
  // The records of one file on their way: kept after a failure, in order.
  struct Lane {
    std::deque<SqliteQueueMsgPtr> kept;
    LastingState failing;  // writes fail (its ERR line logged when it begins)
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::milliseconds pause{};
    int frontTries = 0;
  };
  enum LaneIndex : size_t { kOrderLane, kLogLane, kConfigLane, kFaultLane, kLanes };

  void write_directly(SqliteQueueMsg& msg);
  int attempt(const SqliteQueueMsg& msg);
  // The writer's (recover_spill's before the writer's first record).
  void handle(SqliteQueueMsgPtr msg);
  void keep(size_t lane, SqliteQueueMsgPtr msg);
  void retry_due();
  void retry(size_t lane);
  void note_failure(size_t lane, int rc, const SqliteQueueMsg& msg);
  void note_success(size_t lane);
  void sync_spill();
  void give_up_kept();
  void count_kept(size_t lane);
  std::optional<std::chrono::steady_clock::time_point> next_retry() const;
  SqliteQueueMsgPtr next_message();

  bool stopping() const;
  // The end of the stop's budget once stop() was asked.
  std::optional<std::chrono::steady_clock::time_point> stop_deadline() const;
  void mark_written(uint64_t sequence);

  Stores stores_;
  uint32_t slots_;
  OrderSpill spill_;
  std::array<Lane, kLanes> lanes_;  // the writer's
  std::mutex recoverMutex_;  // held through the recovery
  bool recovered_ = false;
  // Guards the fields below and orders every post.
  mutable std::mutex sendMutex_;
  std::unique_ptr<BoundedQueue<SqliteQueueMsgPtr>> queue_;
  std::deque<SqliteQueueMsgPtr> held_;
  bool accepting_ = true;
  std::chrono::steady_clock::time_point retryUntil_{};
  uint64_t nextSequence_ = 0;
  std::set<uint64_t> unwritten_;
  std::array<size_t, kLanes> keptCount_{};
  std::array<size_t, kLanes> keptTracked_{};  // of them, posted records (not recovered ones)
  std::condition_variable_any writtenChanged_;
};

// The station's storage queue. It exists before any task starts.
StorageQueue& SqliteQueue();

// The senders (any thread, never waiting on a file). A refused post is
// printed on standard output as the station always has; each post is
// logged at DEBUG.
StoragePost order_queue_send(const OrderRecord& record, uint64_t* ticket = nullptr);
StoragePost log_queue_send(const char* text);
StoragePost error_record_queue_send(const Error_Record& record);
// Makes the records the station's configuration and saves them
// (change_configuration, configuration.h), on the writer's thread.
StoragePost storage_config_queue_send(const ConfigRecords& records);

// The orders and extra transactionIds the OCPP session still has to
// report (OrderStore::unreported). Nullopt while Orders.db refuses order
// steps (it does not show every order as it is then, and an order whose
// answer is kept in memory would be sent twice) or cannot be read.
std::optional<UnreportedOrders> orders_to_upload();

// The ninth station task: runs the station's writer until its task is asked
// to stop, then writes what is still queued and returns.
void Sqlite3KTask(void* argument);
