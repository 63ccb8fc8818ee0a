/*
 * Moves storage records from any thread to one writer thread and into four SQLite files, each file
 * forming its own lane. post numbers each record under sendMutex_ and puts it on the bounded
 * queue, or into held_ behind it when the queue is full, or stores it on the sender's thread once
 * stop() has run. run() takes the queue before held_ and tries each record through attempt(); on a
 * passing failure it keeps that record and every later one of its lane in the lane's deque for
 * paced retries. Order steps kept in memory are mirrored into the spill so the next start's
 * recover_spill can write them. Waiters follow unwritten_ and the kept counts, which every change
 * publishes under sendMutex_ and signals through writtenChanged_.
 */
#include "storage/storage_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include <thread>

#include "core/log_mask.h"
#include "core/logger.h"
#include "core/task.h"
#include "storage/configuration.h"
#include "storage/log_store.h"
#include "storage/sqlite_helpers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kFirstPause{100};
// A failing lane's pause doubles from kFirstPause on each failed retry and stops here: 100, 200,
// 400, 800, 1600, 3200, then 5000 ms.
constexpr milliseconds kLongestPause{5000};
// The attempt in handle counts as the first, so a configuration save is dropped when its fifth
// attempt fails.
constexpr int kConfigTries = 5;

// Failures that another try cannot mend: the record itself is refused.
bool is_permanent(int rc) {
  // Masking with 0xff turns an extended result code into its primary one: SQLITE_CONSTRAINT_UNIQUE
  // (2067) gives 19, SQLITE_CONSTRAINT. Every code not listed, busy and I/O errors among them,
  // counts as passing.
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
  // The fields are fixed char arrays that may fill every byte with no NUL; strnlen stops at N, so
  // a full char[20] gives its 20 bytes.
  return std::string(field, strnlen(field, N));
}

// The whole record, for the log lines of a record that waits or is lost.
std::string describe(const SqliteQueueMsg& msg) {
  // snprintf cuts a description longer than 511 characters.
  char line[512] = {};
  if (const auto* r = std::get_if<OrderRecord>(&msg.payload)) {
    std::snprintf(line, sizeof line,
                  "order step %u of gun %u (cardId=%s startTime=%s meterStart=%u orderNum=%d "
                  "endTime=%s meterEnd=%u stopReason=%u chargeTime=%u chargeWatt=%u payFlag=%u)",
                  unsigned{r->step}, unsigned{r->gunNum}, masked_value(text_of(r->cardId).c_str()),
                  text_of(r->startTime).c_str(), unsigned{r->meterStartValue},
                  static_cast<int>(r->orderNum), text_of(r->endTime).c_str(), unsigned{r->meterEndValue},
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

// The file each lane writes, for the log.
constexpr const char* kFiles[] = {"Orders.db", "Logs.db", "Storage.db", "error_record.db"};

// Maps the sparse message types to the dense lane indexes 0 to 3, the order of LaneIndex and
// kFiles; a value outside the enum falls to the log lane.
size_t lane_of(SqliteMsgType type) {
  switch (type) {
    case SqliteMsgType::Order: return 0;
    case SqliteMsgType::Log: return 1;
    case SqliteMsgType::Config: return 2;
    case SqliteMsgType::ErrorRecord: return 3;
  }
  return 1;
}

// The same order: the row key of Orders.db (cardId in any case).
bool same_order(const OrderRecord& a, const OrderRecord& b) {
  // Each text is compared at most to its array's size, so an unterminated array compares only its
  // own bytes.
  return a.gunNum == b.gunNum && a.meterStartValue == b.meterStartValue &&
         strncasecmp(a.cardId, b.cardId, sizeof a.cardId) == 0 &&
         strncmp(a.startTime, b.startTime, sizeof a.startTime) == 0;
}

// A message for the queue; none when memory is short.
template <class Payload>
SqliteQueueMsgPtr make_message(SqliteMsgType type, Payload&& payload) {
  // Only bad_alloc is caught; the callers then store the record another way or report it refused.
  try {
    auto msg = std::make_unique<SqliteQueueMsg>();
    msg->type = type;
    msg->payload = std::forward<Payload>(payload);
    return msg;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Each record handled, at DEBUG.
void print_received(const SqliteQueueMsg& msg) {
  if (std::holds_alternative<OrderRecord>(msg.payload)) {
    LOGD("接收到订单数据");
  } else if (const auto* text = std::get_if<std::string>(&msg.payload)) {
    LOGD("接收到日至数据 %s", text->c_str());
  } else if (std::holds_alternative<std::unique_ptr<ConfigRecords>>(msg.payload)) {
    LOGD("接收到存储配置数据");
  } else if (const auto* e = std::get_if<Error_Record>(&msg.payload)) {
    // The record's bytes read as a text, as the station has always shown them.
    const char* bytes = reinterpret_cast<const char*>(e);
    LOGD("接收到故障数据 %s", std::string(bytes, strnlen(bytes, sizeof *e)).c_str());
  }
}

}  // namespace

StorageQueue::Stores StorageQueue::station_stores() {
  Stores stores;
  stores.order = [](const OrderRecord& r) { return station_order_store().apply(r); };
  stores.log = [](const std::string& text) {
    // The log store's failure becomes SQLITE_CANTOPEN, a passing code, but the log lane still
    // tries a text only once.
    return store_log_message(text.c_str()) == 0 ? SQLITE_OK : SQLITE_CANTOPEN;
  };
  stores.config = [](const ConfigRecords& records) {
    // The callback overwrites the live configuration with the posted records and returns true.
    switch (change_configuration([&](ConfigRecords& live) {
      live = records;
      return true;
    })) {
      case ConfigChange::Saved: return SQLITE_OK;
      // Refused maps to SQLITE_MISUSE, which is_permanent drops at once; NotSaved maps to
      // SQLITE_BUSY, which is retried up to kConfigTries.
      case ConfigChange::Refused: return SQLITE_MISUSE;
      case ConfigChange::NotSaved: break;
    }
    return SQLITE_BUSY;
  };
  stores.errorRecord = [](const Error_Record& e) { return insert_error_record(e); };
  return stores;
}

// slots_ keeps the queue's size so that reopen and reset can build an equal one.
StorageQueue::StorageQueue(uint32_t slots, Stores stores, std::string spillPath)
    : stores_(std::move(stores)),
      slots_(slots),
      spill_(std::move(spillPath)),
      queue_(std::make_unique<BoundedQueue<SqliteQueueMsgPtr>>(slots)) {}

StorageQueue::~StorageQueue() = default;

StoragePost StorageQueue::post(SqliteQueueMsgPtr msg, uint64_t* ticket) {
  if (ticket != nullptr) *ticket = 0;
  if (!msg) return StoragePost::Refused;
  std::unique_lock lock(sendMutex_);
  if (!accepting_) {
    lock.unlock();
    write_directly(*msg);
    return StoragePost::WrittenDirectly;
  }
  // nextSequence_ takes the number only once the record is taken; a refused record leaves it, so
  // the next post reuses the number and tickets have no gaps.
  const uint64_t sequence = nextSequence_ + 1;
  msg->sequence = sequence;
  // While records are held, newer ones queue behind them, so order holds.
  if (held_.empty() && queue_->send(msg, 0) == 0) {
    nextSequence_ = sequence;
    unwritten_.insert(sequence);
    if (ticket != nullptr) *ticket = sequence;
    return StoragePost::Queued;
  }
  // A log text is never held: with the queue full or records held it is refused and gets no
  // ticket.
  if (msg->type == SqliteMsgType::Log) return StoragePost::Refused;
  // Example: with 20000 records already held, the next one is logged whole and refused.
  if (held_.size() >= kStorageHeldLimit) {
    LOGE("[storage] %zu records wait behind the storage queue: %s is dropped", held_.size(),
         describe(*msg).c_str());
    return StoragePost::Refused;
  }
  // Only the first record held after the queue fills is logged, so a burst gives one warning line.
  if (held_.empty()) {
    LOGW("[storage] the storage queue is full (%u records): %s waits behind it", slots_,
         describe(*msg).c_str());
  }
  nextSequence_ = sequence;
  unwritten_.insert(sequence);
  held_.push_back(std::move(msg));
  if (ticket != nullptr) *ticket = sequence;
  return StoragePost::Held;
}

void StorageQueue::run() {
  // Runs before any record is taken, so spilled steps of an earlier start reach Orders.db ahead of
  // every new step.
  recover_spill();
  spill_.reserve();
  for (;;) {
    // Each pass first retries the lanes whose pause has run out, then handles at most one new
    // record.
    retry_due();
    if (SqliteQueueMsgPtr msg = next_message()) {
      LOGD("Sqlite3的任务进程");
      handle(std::move(msg));
      continue;
    }
    std::unique_lock lock(sendMutex_);
    // Only a stopped queue with nothing left on it or in held_ gets past here to the budget logic.
    if (accepting_ || queue_->size() > 0 || !held_.empty()) continue;
    // Stopped with nothing left to take: the failing files get the rest
    // of the stop's budget.
    const bool kept = std::any_of(keptCount_.begin(), keptCount_.end(), [](size_t n) { return n > 0; });
    const auto until = retryUntil_;
    lock.unlock();
    // With no lane keeping records the writer ends at once, even with budget left.
    if (!kept) return;
    if (steady_clock::now() >= until) {
      give_up_kept();
      return;
    }
    // Sleeps until the earliest lane retry but never past the stop's deadline; value_or gives the
    // deadline when no lane waits for a retry.
    std::this_thread::sleep_until(std::min(next_retry().value_or(until), until));
  }
}

void StorageQueue::stop(milliseconds budget) {
  std::lock_guard lock(sendMutex_);
  // Only the first stop sets the deadline, so a repeated stop cannot push it later.
  if (accepting_) retryUntil_ = steady_clock::now() + budget;
  accepting_ = false;
  queue_->close();
}

void StorageQueue::reopen() {
  std::lock_guard lock(sendMutex_);
  if (accepting_) return;
  // Records no run took stay first in line, ahead of those held.
  std::deque<SqliteQueueMsgPtr> left;
  SqliteQueueMsgPtr msg;
  while (queue_->receive(msg, 0) == 0) left.push_back(std::move(msg));
  for (SqliteQueueMsgPtr& held : held_) left.push_back(std::move(held));
  held_ = std::move(left);
  // held_ now starts with the leftover records, so post sends new records behind them until the
  // writer has drained held_.
  queue_ = std::make_unique<BoundedQueue<SqliteQueueMsgPtr>>(slots_);
  accepting_ = true;
}

void StorageQueue::reset() {
  {
    std::lock_guard recoverLock(recoverMutex_);
    recovered_ = false;
  }
  for (Lane& lane : lanes_) lane = Lane{};
  {
    std::lock_guard lock(sendMutex_);
    queue_ = std::make_unique<BoundedQueue<SqliteQueueMsgPtr>>(slots_);
    held_.clear();
    accepting_ = true;
    retryUntil_ = {};
    unwritten_.clear();
    keptCount_.fill(0);
    keptTracked_.fill(0);
  }
  // With unwritten_ empty, every waiting wait_written returns true.
  writtenChanged_.notify_all();
}

void StorageQueue::recover_spill() {
  // Held throughout: the writer's records wait until the recovery is done.
  std::lock_guard recoverLock(recoverMutex_);
  if (recovered_) return;
  recovered_ = true;
  const std::vector<OrderRecord> steps = spill_.read();
  if (steps.empty()) return;
  LOGN("[storage] %zu order steps kept in %s at the last stop: writing them into Orders.db", steps.size(),
       spill_.platform_path().c_str());
  Lane& lane = lanes_[kOrderLane];
  // Recovered steps carry sequence 0: mark_written ignores them and keptTracked_ leaves them out,
  // so no sender waits on them.
  for (const OrderRecord& step : steps) {
    SqliteQueueMsgPtr msg = make_message(SqliteMsgType::Order, step);
    if (!msg) continue;
    // Once one step is kept, each later one is kept behind it without an attempt, so their order
    // in Orders.db holds.
    if (!lane.kept.empty()) {
      keep(kOrderLane, std::move(msg));
      continue;
    }
    const int rc = attempt(*msg);
    if (rc == SQLITE_OK || is_permanent(rc)) continue;
    note_failure(kOrderLane, rc, *msg);
    lane.pause = kFirstPause;
    lane.nextTry = steady_clock::now() + lane.pause;
    keep(kOrderLane, std::move(msg));
  }
  // The spill is rewritten from the empty order lane only when every step got through; otherwise
  // keep has already mirrored the kept steps into it.
  if (lane.kept.empty()) {
    sync_spill();
    LOGN("[storage] the order steps kept in %s are in Orders.db", spill_.platform_path().c_str());
  }
}

bool StorageQueue::wait_written(uint64_t ticket, milliseconds timeout, std::stop_token stop) {
  std::unique_lock lock(sendMutex_);
  // Tickets rise with each post, so when the smallest unwritten number is above the ticket,
  // everything up to it is done. Example: with unwritten {5, 7}, ticket 4 is done and ticket 6 is
  // not.
  return writtenChanged_.wait_for(lock, stop, timeout,
                                  [&] { return unwritten_.empty() || *unwritten_.begin() > ticket; });
}

bool StorageQueue::wait_all_written(milliseconds timeout) {
  uint64_t last = 0;
  {
    std::lock_guard lock(sendMutex_);
    last = nextSequence_;
  }
  // With nothing posted, last is 0 and the wait ends at once, since every unwritten number is at
  // least 1.
  return wait_written(last, timeout);
}

bool StorageQueue::wait_settled(milliseconds timeout) {
  std::unique_lock lock(sendMutex_);
  const uint64_t last = nextSequence_;
  // A kept record stays unwritten until stored, so it is enough that the unwritten records up to
  // last number no more than the tracked kept ones. Example: unwritten {3, 8, 9}, last 8, kept 2:
  // two are at or below 8, so settled.
  return writtenChanged_.wait_for(lock, timeout, [&] {
    size_t kept = 0;
    for (size_t n : keptTracked_) kept += n;
    // Everything up to `last` not written is kept.
    auto end = unwritten_.upper_bound(last);
    return static_cast<size_t>(std::distance(unwritten_.begin(), end)) <= kept;
  });
}

std::vector<SqliteQueueMsgPtr> StorageQueue::take_posted(size_t count) {
  std::vector<SqliteQueueMsgPtr> taken;
  {
    std::lock_guard lock(sendMutex_);
    SqliteQueueMsgPtr msg;
    while (taken.size() < count && queue_->receive(msg, 0) == 0) taken.push_back(std::move(msg));
    while (taken.size() < count && !held_.empty()) {
      taken.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    // Erasing the taken numbers lets wait_written count them as written; the notify below wakes
    // those waiters.
    for (const SqliteQueueMsgPtr& m : taken) unwritten_.erase(m->sequence);
  }
  writtenChanged_.notify_all();
  return taken;
}

size_t StorageQueue::pending() const {
  std::lock_guard lock(sendMutex_);
  return unwritten_.size();
}

uint64_t StorageQueue::last_ticket() const {
  std::lock_guard lock(sendMutex_);
  return nextSequence_;
}

bool StorageQueue::orders_kept() const {
  std::lock_guard lock(sendMutex_);
  return keptCount_[kOrderLane] > 0;
}

bool StorageQueue::stopping() const {
  std::lock_guard lock(sendMutex_);
  return !accepting_;
}

std::optional<steady_clock::time_point> StorageQueue::stop_deadline() const {
  std::lock_guard lock(sendMutex_);
  if (accepting_) return std::nullopt;
  return retryUntil_;
}

void StorageQueue::mark_written(uint64_t sequence) {
  // Sequence 0 marks a record that never got a ticket, such as a recovered step.
  if (sequence == 0) return;
  {
    std::lock_guard lock(sendMutex_);
    unwritten_.erase(sequence);
  }
  writtenChanged_.notify_all();
}

void StorageQueue::count_kept(size_t lane) {
  size_t tracked = 0;
  for (const SqliteQueueMsgPtr& msg : lanes_[lane].kept) tracked += msg->sequence != 0 ? 1 : 0;
  {
    std::lock_guard lock(sendMutex_);
    // The lane belongs to the writer, but these counts are read by other threads, so they are
    // copied under sendMutex_; the notify wakes wait_settled to recount.
    keptCount_[lane] = lanes_[lane].kept.size();
    keptTracked_[lane] = tracked;
  }
  writtenChanged_.notify_all();
}

int StorageQueue::attempt(const SqliteQueueMsg& msg) {
  // During a stop no attempt waits for a lock past the stop's budget.
  std::optional<BusyDeadline> bounded;
  // The deadline exists only after stop(); a BusyDeadline on this thread then caps the lock wait
  // of each connection the store opens.
  if (auto deadline = stop_deadline()) bounded.emplace(*deadline);
  // A store that throws gives SQLITE_NOMEM, which is not permanent, so the record is retried like
  // one for a busy file.
  try {
    if (const auto* r = std::get_if<OrderRecord>(&msg.payload)) {
      // A missing store function counts as success, as does a configuration message without
      // records.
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

void StorageQueue::handle(SqliteQueueMsgPtr msg) {
  print_received(*msg);
  const size_t lane = lane_of(msg->type);
  // Behind the records its file still has to take.
  if (!lanes_[lane].kept.empty()) {
    keep(lane, std::move(msg));
    return;
  }
  const int rc = attempt(*msg);
  if (rc == SQLITE_OK) {
    note_success(lane);
  } else if (is_permanent(rc)) {
    LOGE("[storage] %s could not be stored (%s) and is lost", describe(*msg).c_str(), sqlite3_errstr(rc));
  } else {
    // A passing failure starts the lane's pause at 100 ms and counts this as its first try; the
    // record stays unwritten, so its ticket keeps waiting.
    note_failure(lane, rc, *msg);
    // A log text is tried once.
    if (lane != kLogLane) {
      Lane& l = lanes_[lane];
      l.pause = kFirstPause;
      l.nextTry = steady_clock::now() + l.pause;
      l.frontTries = 1;
      keep(lane, std::move(msg));
      return;
    }
  }
  // Reached after a success, a permanent refusal or a failed log text: each of these ends the
  // record's ticket.
  mark_written(msg->sequence);
}

void StorageQueue::write_directly(SqliteQueueMsg& msg) {
  print_received(msg);
  const int rc = attempt(msg);
  // The record has no ticket, so a failed log text ends here with no line.
  if (rc == SQLITE_OK || msg.type == SqliteMsgType::Log) return;
  if (const auto* r = std::get_if<OrderRecord>(&msg.payload); r != nullptr && !is_permanent(rc) &&
                                                              spill_.append_late(*r)) {
    LOGE("[storage] %s not stored (%s): kept in %s for the next start", describe(msg).c_str(),
         sqlite3_errstr(rc), spill_.platform_path().c_str());
    return;
  }
  LOGE("[storage] %s could not be stored (%s) and is lost", describe(msg).c_str(), sqlite3_errstr(rc));
}

void StorageQueue::keep(size_t lane, SqliteQueueMsgPtr msg) {
  Lane& l = lanes_[lane];
  if (lane == kOrderLane) {
    const OrderRecord& step = std::get<OrderRecord>(msg->payload);
    // The running values of an order replace its older ones that nothing of
    // the same order follows.
    if (step.step == static_cast<uint8_t>(OrderStep::RunningValues)) {
      // Searches from the newest kept step back, skipping other orders; the first step of the same
      // order decides.
      for (auto it = l.kept.rbegin(); it != l.kept.rend(); ++it) {
        const OrderRecord& older = std::get<OrderRecord>((*it)->payload);
        if (!same_order(older, step)) continue;
        // Same step kind: the newer values take the older one's place in line and its ticket
        // closes as replaced; any other step ends the search, and the step is appended.
        if (older.step == step.step) {
          mark_written((*it)->sequence);
          *it = std::move(msg);
          sync_spill();
          count_kept(lane);
          return;
        }
        break;
      }
    }
    // At the limit the new step, not an old one, is dropped, and its ticket closes so its waiters
    // end.
    if (l.kept.size() >= kOrderStepsKept) {
      LOGE("[storage] %zu order steps wait for Orders.db: %s is lost", l.kept.size(), describe(*msg).c_str());
      mark_written(msg->sequence);
      return;
    }
  } else if (lane == kConfigLane && !l.kept.empty()) {
    // A newer save holds the whole configuration: the older one is moot.
    mark_written(l.kept.back()->sequence);
    // So this lane never holds more than one save; it is also the front, hence frontTries restarts
    // and the newer save gets its own attempts.
    l.kept.back() = std::move(msg);
    l.frontTries = 0;
    count_kept(lane);
    return;
  } else if (lane == kFaultLane && l.kept.size() > static_cast<size_t>(kErrorRecordKeep)) {
    // The table keeps no more than this either: the oldest record goes.
    LOGE("[storage] %zu fault records wait for %s: %s is lost", l.kept.size(), kFiles[lane],
         describe(*l.kept.front()).c_str());
    // Dropping starts only once more than kErrorRecordKeep wait; after this pop and the push below
    // the lane holds kErrorRecordKeep + 1.
    mark_written(l.kept.front()->sequence);
    l.kept.pop_front();
    l.frontTries = 0;
  }
  l.kept.push_back(std::move(msg));
  // On Orders.pending before anyone learns that it is kept.
  if (lane == kOrderLane) sync_spill();
  count_kept(lane);
}

void StorageQueue::retry_due() {
  const steady_clock::time_point now = steady_clock::now();
  for (size_t lane = 0; lane < kLanes; ++lane) {
    // Lanes with nothing kept are skipped whatever their nextTry holds.
    if (!lanes_[lane].kept.empty() && now >= lanes_[lane].nextTry) retry(lane);
  }
}

void StorageQueue::retry(size_t lane) {
  Lane& l = lanes_[lane];
  const bool stopped = stopping();
  bool changed = false;
  // Drains from the front while records succeed or are dropped; the first passing failure ends the
  // loop, so no later record overtakes it.
  while (!l.kept.empty()) {
    SqliteQueueMsg& front = *l.kept.front();
    const int rc = attempt(front);
    // Counts attempts at the current front only; handle's first attempt already set it to 1, so a
    // save is dropped when this reaches 5.
    ++l.frontTries;
    if (rc == SQLITE_OK) {
      note_success(lane);
    } else if (is_permanent(rc)) {
      LOGE("[storage] %s could not be stored (%s) and is lost", describe(front).c_str(), sqlite3_errstr(rc));
    } else if (lane == kConfigLane && l.frontTries >= kConfigTries) {
      LOGE("[storage] %s could not be stored (%s, %d tries) and is lost", describe(front).c_str(),
           sqlite3_errstr(rc), l.frontTries);
    } else {
      note_failure(lane, rc, front);
      // A stop looks again soon: a lock may be given back any moment.
      l.pause = stopped ? kFirstPause : std::min(l.pause * 2, kLongestPause);
      // Outside a stop, example: a 3200 ms pause that fails again becomes min(6400, 5000) = 5000
      // ms.
      l.nextTry = steady_clock::now() + l.pause;
      break;
    }
    mark_written(front.sequence);
    l.kept.pop_front();
    l.frontTries = 0;
    changed = true;
  }
  // Nothing left the lane, so the spill and the counts already match it.
  if (!changed) return;
  // The spill is rewritten from what is still kept, so stored steps leave it.
  if (lane == kOrderLane) sync_spill();
  count_kept(lane);
}

// The earliest nextTry among lanes that keep records; none when nothing is kept, so next_message
// can wait without end.
std::optional<steady_clock::time_point> StorageQueue::next_retry() const {
  std::optional<steady_clock::time_point> next;
  for (const Lane& l : lanes_) {
    if (!l.kept.empty() && (!next || l.nextTry < *next)) next = l.nextTry;
  }
  return next;
}

SqliteQueueMsgPtr StorageQueue::next_message() {
  BoundedQueue<SqliteQueueMsgPtr>* queue = nullptr;
  SqliteQueueMsgPtr msg;
  {
    std::lock_guard lock(sendMutex_);
    // reopen and reset replace queue_, so the pointer is read under the lock; the receives below
    // run unlocked so the wait never blocks post.
    queue = queue_.get();
  }
  if (queue->receive(msg, 0) == 0) return msg;
  {
    // The queue is empty: held records are newer than anything it had.
    std::lock_guard lock(sendMutex_);
    if (!held_.empty()) {
      msg = std::move(held_.front());
      held_.pop_front();
      return msg;
    }
  }
  // Nothing is held while the queue has room, so waiting on it is enough;
  // a failing file's next try ends the wait.
  uint32_t timeout = kWaitForever;
  if (auto next = next_retry()) {
    // duration_cast truncates, so 1 ms is added to wake just after nextTry: 37.6 ms left gives 38.
    // A retry already due clamps to 0, and then no wait is made.
    auto left = std::chrono::duration_cast<milliseconds>(*next - steady_clock::now()).count();
    timeout = static_cast<uint32_t>(std::clamp<int64_t>(left + 1, 0, kLongestPause.count()));
  }
  if (timeout > 0 && queue->receive(msg, timeout) == 0) return msg;
  return nullptr;
}

void StorageQueue::note_failure(size_t lane, int rc, const SqliteQueueMsg& msg) {
  Lane& l = lanes_[lane];
  // Logs only when failing.begin() returns true; a repeated failure of a lane already failing adds
  // no line.
  if (!l.failing.begin()) return;
  // The log lane keeps nothing, so its line says texts are dropped rather than kept.
  if (lane == kLogLane) {
    LOGE("[storage] %s cannot be written (%s): log texts are dropped until it can", kFiles[lane],
         sqlite3_errstr(rc));
    return;
  }
  LOGE("[storage] %s cannot be written (%s): %s not stored yet; it and the later records of %s are kept and "
       "tried again, the other files go on",
       kFiles[lane], sqlite3_errstr(rc), describe(msg).c_str(), kFiles[lane]);
}

void StorageQueue::note_success(size_t lane) {
  Lane& l = lanes_[lane];
  // Logged once at NOTICE, when failing.end() returns true after a failing spell.
  if (l.failing.end()) LOGN("[storage] %s takes writes again", kFiles[lane]);
  // Steps a failed recovery left in the spill are written now.
  if (lane == kOrderLane && l.kept.empty() && spill_.holds_steps()) sync_spill();
}

void StorageQueue::sync_spill() {
  std::vector<OrderRecord> steps;
  steps.reserve(lanes_[kOrderLane].kept.size());
  // The spill mirrors the whole order lane: every kept step in lane order, and an empty list for
  // an empty lane.
  for (const SqliteQueueMsgPtr& msg : lanes_[kOrderLane].kept) steps.push_back(std::get<OrderRecord>(msg->payload));
  spill_.write(steps);
}

void StorageQueue::give_up_kept() {
  constexpr size_t kLinesPerFile = 20;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    Lane& l = lanes_[lane];
    if (l.kept.empty()) continue;
    // When the spill holds steps, one line naming it replaces a line per step.
    const bool spilled = lane == kOrderLane && spill_.holds_steps();
    if (spilled) {
      LOGE("[storage] %zu order steps not in Orders.db at the stop: kept in %s and brought back at the next start",
           l.kept.size(), spill_.platform_path().c_str());
    } else {
      size_t shown = 0;
      for (const SqliteQueueMsgPtr& msg : l.kept) {
        // shown counts every record, so it ends equal to the lane's size: 25 kept give 20 lines,
        // then one saying 5 more.
        if (shown++ < kLinesPerFile) {
          LOGE("[storage] %s could not be stored in %s before the stop and is lost", describe(*msg).c_str(),
               kFiles[lane]);
        }
      }
      if (shown > kLinesPerFile) LOGE("[storage] %zu more records of %s are lost", shown - kLinesPerFile, kFiles[lane]);
    }
    // Every ticket closes so all waiters end. The spill is not rewritten here, so the order steps
    // it holds stay for the next start's recover_spill.
    for (const SqliteQueueMsgPtr& msg : l.kept) mark_written(msg->sequence);
    l.kept.clear();
    l.failing.reset();
    l.frontTries = 0;
    count_kept(lane);
  }
}

StorageQueue& SqliteQueue() {
  // Never destroyed: threads may still post while the process exits.
  static StorageQueue* const queue = new StorageQueue();
  return *queue;
}

namespace {

// The queue did not take the record at once: held behind it (logged once
// by the queue) is a trace, refused is an error.
void note_not_taken(StoragePost post, const char* text) {
  if (post == StoragePost::Refused) LOGE("%s", text);
  if (post == StoragePost::Held) LOGD("%s", text);
}

}  // namespace

StoragePost order_queue_send(const OrderRecord& record, uint64_t* ticket) {
  // Cleared first so the ticket reads 0 when the record never reaches the queue.
  if (ticket != nullptr) *ticket = 0;
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::Order, record);
  StoragePost post = StoragePost::WrittenDirectly;
  if (msg) {
    post = SqliteQueue().post(std::move(msg), ticket);
  } else {
    // Short of memory for the message, the step is stored on this thread and reported as
    // WrittenDirectly, without a ticket.
    Order_Sqlite(record);
  }
  note_not_taken(post, "发送数据失败");
  LOGD("order_queue_send");
  return post;
}

StoragePost log_queue_send(const char* text) {
  // A null text is posted as an empty one; a message that cannot be allocated is refused.
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::Log, std::string(text != nullptr ? text : ""));
  StoragePost post = msg ? SqliteQueue().post(std::move(msg)) : StoragePost::Refused;
  note_not_taken(post, "发送日至数据失败");
  return post;
}

StoragePost error_record_queue_send(const Error_Record& record) {
  SqliteQueueMsgPtr msg = make_message(SqliteMsgType::ErrorRecord, record);
  StoragePost post = StoragePost::WrittenDirectly;
  if (msg) {
    post = SqliteQueue().post(std::move(msg));
  } else {
    // As with order steps, a failed allocation stores the fault record on this thread.
    insertErrorRecord(record);
  }
  note_not_taken(post, "发送数据失败");
  LOGD("error_record_queue_send");
  return post;
}

StoragePost storage_config_queue_send(const ConfigRecords& records) {
  SqliteQueueMsgPtr msg;
  try {
    // make_unique can throw before make_message's own catch applies, so a second catch is needed;
    // short memory then gives Refused.
    msg = make_message(SqliteMsgType::Config, std::make_unique<ConfigRecords>(records));
  } catch (const std::bad_alloc&) {
  }
  StoragePost post = msg ? SqliteQueue().post(std::move(msg)) : StoragePost::Refused;
  note_not_taken(post, "发送存储数据失败");
  return post;
}

std::optional<UnreportedOrders> orders_to_upload() {
  // Kept steps are not yet in Orders.db, so it is not read while any are kept.
  if (SqliteQueue().orders_kept()) return std::nullopt;
  int rc = SQLITE_OK;
  return station_order_store().unreported(rc);
}

void Sqlite3KTask(void*) {
  StorageQueue& queue = SqliteQueue();
  // Lets the task run again after an earlier stop, keeping whatever that run left.
  queue.reopen();
  // Calls stop() once the task's token is asked, at once if it already was; the callback is
  // removed when the task returns.
  std::stop_callback onStop(xTaskStopToken(), [&queue] { queue.stop(); });
  queue.run();
}
