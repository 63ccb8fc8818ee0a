// queue_t: a FIFO under one mutex, unbounded or holding at most a given
// number of payloads (every queue fed from outside the process has a
// bound). Payloads are owned by whoever pushed them until popped, then by
// the popper; with std::unique_ptr payloads that ownership is in the type.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "core/wait_timeout.h"

template <class T>
class queue_t {
 public:
  // 0: no bound.
  explicit queue_t(uint32_t capacity = 0) : capacity_(capacity) {}

  // Appends at the tail; 0, -1 for an empty payload, or kQueueFull when the
  // queue holds its bound already (the payload is dropped with the call).
  static constexpr int kQueueFull = -2;
  int push(T payload) { return push_below(std::move(payload), capacity_); }

  // As push, refusing the payload once the queue holds `limit` payloads
  // (0: no limit but the bound): a queue that keeps room for some senders.
  int push_below(T payload, uint32_t limit) {
    if (!payload) return -1;
    {
      std::lock_guard lock(mutex_);
      if ((capacity_ != 0 && items_.size() >= capacity_) || (limit != 0 && items_.size() >= limit)) {
        return kQueueFull;
      }
      items_.push_back(std::move(payload));
    }
    cv_.notify_one();
    return 0;
  }

  // Removes and returns the head; an empty T when the queue is empty.
  T pop() { return pop_wait(0); }

  // As pop, waiting up to timeoutMs for an item.
  T pop_wait(uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!wait_with_timeout(cv_, lock, timeoutMs, [&] { return !items_.empty(); })) return T{};
    T head = std::move(items_.front());
    items_.pop_front();
    return head;
  }

  // Removes and returns the oldest payload that `pred` holds for; an empty
  // T when none does. The others keep their order.
  template <class Pred>
  T pop_first_if(Pred pred) {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!pred(*it)) continue;
      T found = std::move(*it);
      items_.erase(it);
      return found;
    }
    return T{};
  }

  // Drops every payload that `pred` holds for; the number dropped.
  template <class Pred>
  uint32_t remove_if(Pred pred) {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(std::erase_if(items_, pred));
  }

  uint32_t size() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(items_.size());
  }
  bool is_empty() const { return size() == 0; }
  uint32_t capacity() const { return capacity_; }

  // Drops every payload.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  const uint32_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};
