#include "storage/storage_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "core/log_mask.h"
#include "core/logger.h"
#include "core/task.h"
#include "storage/configuration.h"
#include "storage/log_store.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kFirstPause{100};
constexpr milliseconds kLongestPause{5000};
constexpr int kConfigTries = 5;

// Failures that another try cannot mend: the record itself is refused.
bool is_permanent(int rc) {
  switch (rc & 0xff) {
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
      return true;
    default:
      return false;
  }
}

template <size_t N>
std::string text_of(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The whole record, for the log lines of a record that waits or is lost.
std::string describe(const SqliteQueueMsg& msg) {
  char line[512] = {};
  if (const auto* r = std::get_if<OrderRecord>(&msg.payload)) {
    std::snprintf(line, sizeof line,
                  "order step %u of gun %u (cardId=%s startTime=%s meterStart=%u orderNum=%u "
                  "endTime=%s meterEnd=%u stopReason=%u chargeTime=%u chargeWatt=%u payFlag=%u)",
                  unsigned{r->step}, unsigned{r->gunNum}, masked_value(text_of(r->cardId).c_str()),
                  text_of(r->startTime).c_str(), unsigned{r->meterStartValue},
                  unsigned{r->orderNum}, text_of(r->endTime).c_str(), unsigned{r->meterEndValue},
                  unsigned{r->stopReason}, unsigned{r->chargeTime}, unsigned{r->chargeWatt},
                  unsigned{r->payFlag});
  } else if (const auto* e = std::get_if<Error_Record>(&msg.payload)) {
    std::snprintf(line, sizeof line, "fault record (gunNum=%u startTime=%s errCode=%u text=%s)",
                  unsigned{e->gunNum}, text_of(e->startTime).c_str(), unsigned{e->errCode},
                  text_of(e->errorDescription).c_str());
  } else if (std::holds_alternative<std::unique_ptr<ConfigRecords>>(msg.payload)) {
    std::snprintf(line, sizeof line, "configuration save");
  } else {
    std::snprintf(line, sizeof line, "log text");
  }
  return line;
}

void print_received(const SqliteQueueMsg& msg) {
  if (std::holds_alternative<OrderRecord>(msg.payload)) {
    std::printf("接收到订单数据\n");
  } else if (const auto* text = std::get_if<std::string>(&msg.payload)) {
    std::printf("接收到日至数据 %s\n", text->c_str());
  } else if (std::holds_alternative<std::unique_ptr<ConfigRecords>>(msg.payload)) {
    std::printf("接收到存储配置数据\n");
  } else if (const auto* e = std::get_if<Error_Record>(&msg.payload)) {
    // The record's bytes read as a text, as the station has always shown them.
    const char* bytes = reinterpret_cast<const char*>(e);
    std::printf("接收到故障数据 %s\n", std::string(bytes, strnlen(bytes, sizeof *e)).c_str());
  }
}

}  // namespace

StorageQueue::Stores StorageQueue::station_stores() {
  Stores stores;
  stores.order = [](const OrderRecord& r) { return station_order_store().apply(r); };
  stores.log = [](const std::string& text) {
    return store_log_message(text.c_str()) == 0 ? SQLITE_OK : SQLITE_CANTOPEN;
  };
  stores.config = [](const ConfigRecords& records) {
    switch (change_configuration([&](ConfigRecords& live) {
      live = records;
      return true;
    })) {
      case ConfigChange::Saved: return SQLITE_OK;
      case ConfigChange::Refused: return SQLITE_MISUSE;
      case ConfigChange::NotSaved: break;
    }
    return SQLITE_BUSY;
  };
  stores.errorRecord = [](const Error_Record& e) { return insert_error_record(e); };
  return stores;
}

StorageQueue::StorageQueue(uint32_t slots, Stores stores)
    : stores_(std::move(stores)),
      slots_(slots),
      queue_(std::make_unique<BoundedQueue<SqliteQueueMsgPtr>>(slots)) {}

StorageQueue::~StorageQueue() = default;

StoragePost StorageQueue::post(SqliteQueueMsgPtr msg, uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  if (!msg) return StoragePost::Refused;
  std::unique_lock lock(sendMutex_);
  if (!accepting_) {
    lock.unlock();
    handle(*msg);
    return StoragePost::WrittenDirectly;
  }
  const uint64_t sequence = nextSequence_ + 1;
  msg->sequence = sequence;
  // While records are held, newer ones queue behind them, so order holds.
  if (held_.empty() && queue_->send(msg, 0) == 0) {
    nextSequence_ = sequence;
    if (ticket != nullptr) *ticket = sequence;
    return StoragePost::Queued;
  }
  if (msg->type == SqliteMsgType::Log) return StoragePost::Refused;
  if (held_.size() >= kStorageHeldLimit) {
    LOGE("[storage] %zu records wait behind the storage queue: %s is dropped", held_.size(),
         describe(*msg).c_str());
    return StoragePost::Refused;
  }
  if (held_.empty()) {
    LOGW("[storage] the storage queue is full (%u records): %s waits behind it", slots_,
         describe(*msg).c_str());
  }
  nextSequence_ = sequence;
  held_.push_back(std::move(msg));
  if (ticket != nullptr) *ticket = sequence;
  return StoragePost::Held;
}

void StorageQueue::run() {
  for (;;) {
    std::printf("Sqlite3的任务进程\r\n");
    BoundedQueue<SqliteQueueMsgPtr>* queue = nullptr;
    SqliteQueueMsgPtr msg;
    {
      std::lock_guard lock(sendMutex_);
      queue = queue_.get();
    }
    if (queue->receive(msg, 0) != 0) {
      // The queue is empty: held records are newer than anything it had.
      std::lock_guard lock(sendMutex_);
      if (!held_.empty()) {
        msg = std::move(held_.front());
        held_.pop_front();
      } else if (!accepting_) {
        return;
      }
    }
    // Nothing is held while the queue has room, so waiting on it is enough.
    if (!msg && queue->receive(msg, kWaitForever) != 0) continue;
    handle(*msg);
  }
}

void StorageQueue::stop(milliseconds retryLimit) {
  std::lock_guard lock(sendMutex_);
  if (accepting_) retryUntil_ = steady_clock::now() + retryLimit;
  accepting_ = false;
  queue_->close();
}

void StorageQueue::reopen() {
  std::lock_guard lock(sendMutex_);
  if (accepting_) return;
  queue_ = std::make_unique<BoundedQueue<SqliteQueueMsgPtr>>(slots_);
  accepting_ = true;
}

bool StorageQueue::wait_written(uint64_t ticket, milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(sendMutex_);
  return writtenChanged_.wait_for(lock, stop, timeout, [&] { return written_ >= ticket; });
}

bool StorageQueue::wait_all_written(milliseconds timeout) {
  uint64_t last = 0;
  {
    std::lock_guard lock(sendMutex_);
    last = nextSequence_;
  }
  return wait_written(last, timeout);
}

size_t StorageQueue::pending() const {
  std::lock_guard lock(sendMutex_);
  return static_cast<size_t>(nextSequence_ - written_);
}

bool StorageQueue::stopping_past_limit() const {
  std::lock_guard lock(sendMutex_);
  return !accepting_ && steady_clock::now() >= retryUntil_;
}

void StorageQueue::mark_written(uint64_t sequence) {
  if (sequence == 0) return;
  {
    std::lock_guard lock(sendMutex_);
    written_ = std::max(written_, sequence);
  }
  writtenChanged_.notify_all();
}

int StorageQueue::attempt(const SqliteQueueMsg& msg) {
  try {
    if (const auto* r = std::get_if<OrderRecord>(&msg.payload)) {
      return stores_.order ? stores_.order(*r) : SQLITE_OK;
    }
    if (const auto* text = std::get_if<std::string>(&msg.payload)) {
      return stores_.log ? stores_.log(*text) : SQLITE_OK;
    }
    if (const auto* conf = std::get_if<std::unique_ptr<ConfigRecords>>(&msg.payload)) {
      return stores_.config && *conf ? stores_.config(**conf) : SQLITE_OK;
    }
    if (const auto* e = std::get_if<Error_Record>(&msg.payload)) {
      return stores_.errorRecord ? stores_.errorRecord(*e) : SQLITE_OK;
    }
  } catch (const std::exception& e) {
    LOGE("[storage] %s failed: %s", describe(msg).c_str(), e.what());
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

void StorageQueue::handle(SqliteQueueMsg& msg) {
  print_received(msg);
  int rc = attempt(msg);
  int tries = 1;
  milliseconds pause = kFirstPause;
  // A log text is tried once; everything else waits until it is stored.
  while (rc != SQLITE_OK && msg.type != SqliteMsgType::Log) {
    if (is_permanent(rc) || (msg.type == SqliteMsgType::Config && tries >= kConfigTries) ||
        stopping_past_limit()) {
      LOGE("[storage] %s could not be stored (%s, %d tries) and is lost", describe(msg).c_str(),
           sqlite3_errstr(rc), tries);
      break;
    }
    if (tries == 1) {
      LOGW("[storage] %s not stored yet (%s): trying again", describe(msg).c_str(),
           sqlite3_errstr(rc));
    }
    milliseconds wait = pause;
    {
      std::lock_guard lock(sendMutex_);
      if (!accepting_) {
        auto left = std::chrono::duration_cast<milliseconds>(retryUntil_ - steady_clock::now());
        wait = std::clamp(left, milliseconds(0), pause);
      }
    }
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, kLongestPause);
    rc = attempt(msg);
    ++tries;
    if (rc == SQLITE_OK) LOGI("[storage] %s stored after %d tries", describe(msg).c_str(), tries);
  }
  mark_written(msg.sequence);
}

StorageQueue& SqliteQueue() {
  // Never destroyed: threads may still post while the process exits.
  static StorageQueue* const queue = new StorageQueue();
  return *queue;
}

namespace {

// A message for the queue; none when memory is short.
template <class Payload>
SqliteQueueMsgPtr make_message(SqliteMsgType type, Payload&& payload) {
  try {
    auto msg = std::make_unique<SqliteQueueMsg>();
    msg->type = type;
    msg->payload = std::forward<Payload>(payload);
    return msg;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Held or refused: the queue did not take the record at once.
bool not_taken(StoragePost post) {
  return post == StoragePost::Held || post == StoragePost::Refused;
}

}  // namespace

StoragePost order_queue_send(const OrderRecord& record, uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::Order, record);
  StoragePost post = StoragePost::WrittenDirectly;
  if (msg) {
    post = SqliteQueue().post(std::move(msg), ticket);
  } else {
    Order_Sqlite(record);
  }
  if (not_taken(post)) std::printf("发送数据失败\n");
  std::printf("order_queue_send\r\n");
  return post;
}

StoragePost log_queue_send(const char* text) {
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::Log, std::string(text != nullptr ? text : ""));
  StoragePost post = msg ? SqliteQueue().post(std::move(msg)) : StoragePost::Refused;
  if (not_taken(post)) std::printf("发送日至数据失败\n");
  return post;
}

StoragePost error_record_queue_send(const Error_Record& record) {
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::ErrorRecord, record);
  StoragePost post = StoragePost::WrittenDirectly;
  if (msg) {
    post = SqliteQueue().post(std::move(msg));
  } else {
    insertErrorRecord(record);
  }
  if (not_taken(post)) std::printf("发送数据失败\n");
  std::printf(" error_record_queue_send\r\n");
  return post;
}

StoragePost storage_config_queue_send(const ConfigRecords& records) {
  SqliteQueueMsgPtr msg;
  try {
    msg = make_message(SqliteMsgType::Config, std::make_unique<ConfigRecords>(records));
  } catch (const std::bad_alloc&) {
  }
  StoragePost post = msg ? SqliteQueue().post(std::move(msg)) : StoragePost::Refused;
  if (not_taken(post)) std::printf("发送存储数据失败\n");
  return post;
}

void Sqlite3KTask(void*) {
  StorageQueue& queue = SqliteQueue();
  queue.reopen();
  std::stop_callback onStop(xTaskStopToken(), [&queue] { queue.stop(); });
  queue.run();
}
