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
// - A store that fails (a file held locked by another connection beyond
//   the busy time-out, a full disk) is retried with growing pauses (up to
//   5 s) until it succeeds; the queue waits behind it. A configuration save
//   is tried five times.
// - Asked to stop, the writer refuses nothing: it writes everything
//   already posted, then returns. Records posted after the stop are written
//   directly on the sender's thread.
// A record that still cannot be written once the stop's time limit has
// passed is logged at ERR with its whole content.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>

#include "core/bounded_queue.h"
#include "storage/config_records.h"
#include "storage/error_record_store.h"
#include "storage/order_store.h"

inline constexpr uint32_t kSqliteQueueSlots = 1000;
// Records held behind a full queue; beyond this they are logged and dropped.
inline constexpr size_t kStorageHeldLimit = 20000;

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

  explicit StorageQueue(uint32_t slots = kSqliteQueueSlots, Stores stores = station_stores());
  ~StorageQueue();
  StorageQueue(const StorageQueue&) = delete;
  StorageQueue& operator=(const StorageQueue&) = delete;

  // Any thread; never waits on a file while the writer runs. `ticket` (may
  // be null) receives the number to wait for with wait_written (0 when
  // there is nothing to wait for).
  StoragePost post(SqliteQueueMsgPtr msg, uint64_t* ticket = nullptr);

  // The writer: stores every record in order until stop(), then writes
  // everything still posted and returns. One thread at a time.
  void run();

  // Any thread: ends run() once everything posted so far is written. The
  // writer keeps retrying a failing store for at most `retryLimit` after
  // this call; then each remaining record gets one more try.
  void stop(std::chrono::milliseconds retryLimit = std::chrono::seconds(3));

  // Accepts records for a new run() after stop() (tests, restarts).
  void reopen();

  // Waits until the record of `ticket` and all before it are stored (or
  // given up); false when the time-out passed first.
  // The wait also ends, false, once `stop` is asked (a task's stop token).
  bool wait_written(uint64_t ticket, std::chrono::milliseconds timeout,
                    std::stop_token stop = {});

  // Waits until everything posted before this call is stored (a restart
  // that must not lose what was handed over); false after the time-out.
  bool wait_all_written(std::chrono::milliseconds timeout);

  // Records posted and not yet stored.
  size_t pending() const;

 private:
  void handle(SqliteQueueMsg& msg);
  int attempt(const SqliteQueueMsg& msg);
  bool stopping_past_limit() const;
  void mark_written(uint64_t sequence);

  Stores stores_;
  uint32_t slots_;
  // Guards the fields below and orders every post.
  mutable std::mutex sendMutex_;
  std::unique_ptr<BoundedQueue<SqliteQueueMsgPtr>> queue_;
  std::deque<SqliteQueueMsgPtr> held_;
  bool accepting_ = true;
  std::chrono::steady_clock::time_point retryUntil_{};
  uint64_t nextSequence_ = 0;
  uint64_t written_ = 0;
  std::condition_variable_any writtenChanged_;
};

// The station's storage queue. It exists before any task starts.
StorageQueue& SqliteQueue();

// The senders (any thread, never waiting on a file). They print their
// lines on standard output as the station always has.
StoragePost order_queue_send(const OrderRecord& record, uint64_t* ticket = nullptr);
StoragePost log_queue_send(const char* text);
StoragePost error_record_queue_send(const Error_Record& record);
// Makes the records the station's configuration and saves them
// (change_configuration, configuration.h), on the writer's thread.
StoragePost storage_config_queue_send(const ConfigRecords& records);

// The ninth station task: runs the station's writer until its task is asked
// to stop, then writes what is still queued and returns.
void Sqlite3KTask(void* argument);
