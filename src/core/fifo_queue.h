// queue_t: an unbounded FIFO under one mutex. Payloads are owned by
// whoever pushed them until popped, then by the popper; with
// std::unique_ptr payloads that ownership is in the type.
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
  // Appends at the tail; 0, or -1 for an empty payload (which is left as it is).
  int push(T payload) {
    if (!payload) return -1;
    {
      std::lock_guard lock(mutex_);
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

  uint32_t size() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(items_.size());
  }
  bool is_empty() const { return size() == 0; }

  // Drops every payload.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};
