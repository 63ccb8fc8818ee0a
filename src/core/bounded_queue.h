// Bounded queues: a fixed number of slots allocated at creation, one
// mutex and two condition variables. Items move in and out by value; for
// heap messages the item is a std::unique_ptr, so a refused send leaves
// the message with its sender.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <vector>

#include "core/wait_timeout.h"

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(uint32_t length) : slots_(length) {}

  // Moves item into the next slot; 0, or -1 when the queue stays full (or
  // is closed), in which case item is left untouched.
  int send(T& item, uint32_t timeoutMs) {
    {
      std::unique_lock lock(mutex_);
      if (!wait_with_timeout(notFull_, lock, timeoutMs,
                             [&] { return closed_ || count_ < slots_.size(); }) ||
          closed_) {
        return -1;
      }
      slots_[writeIndex_] = std::move(item);
      writeIndex_ = (writeIndex_ + 1) % slots_.size();
      ++count_;
    }
    notEmpty_.notify_one();
    return 0;
  }
  int send(T&& item, uint32_t timeoutMs) { return send(item, timeoutMs); }

  // Moves the oldest item out; 0, or -1 when the queue stays empty or is
  // closed and empty.
  int receive(T& out, uint32_t timeoutMs) {
    {
      std::unique_lock lock(mutex_);
      if (!wait_with_timeout(notEmpty_, lock, timeoutMs, [&] { return closed_ || count_ > 0; }) ||
          count_ == 0) {
        return -1;
      }
      take_locked(out);
    }
    notFull_.notify_one();
    return 0;
  }

  // As receive, waiting for an item until `stop` is requested (then -1),
  // without waking for anything else.
  int receive_until_stop(T& out, std::stop_token stop) {
    auto wake = [this] {
      std::lock_guard lock(mutex_);
      notEmpty_.notify_all();
    };
    std::stop_callback<decltype(wake)> onStop(stop, wake);
    {
      std::unique_lock lock(mutex_);
      notEmpty_.wait(lock, [&] { return closed_ || count_ > 0 || stop.stop_requested(); });
      if (count_ == 0) return -1;
      take_locked(out);
    }
    notFull_.notify_one();
    return 0;
  }

  // Wakes every waiter; later sends are refused and receives drain what is left.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  uint32_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }

 private:
  // Moves the oldest item out (under the lock, count_ > 0).
  void take_locked(T& out) {
    out = std::move(slots_[readIndex_]);
    slots_[readIndex_] = T{};
    readIndex_ = (readIndex_ + 1) % slots_.size();
    --count_;
  }

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> slots_;
  uint32_t readIndex_ = 0;
  uint32_t writeIndex_ = 0;
  uint32_t count_ = 0;
  bool closed_ = false;
};

// A queue of `length` slots, or nullptr when memory is short.
template <class T>
std::unique_ptr<BoundedQueue<T>> xQueueCreate(uint32_t length) {
  if (length == 0) {
    std::fprintf(stderr, "Failed to create queue: zero length\n");
    return nullptr;
  }
  try {
    return std::make_unique<BoundedQueue<T>>(length);
  } catch (const std::bad_alloc&) {
    std::perror("Failed to allocate memory for messages");
    return nullptr;
  }
}

template <class T>
int xQueueSend(BoundedQueue<T>* queue, T& item, uint32_t timeoutMs) {
  return queue ? queue->send(item, timeoutMs) : -1;
}

template <class T>
int xQueueReceive(BoundedQueue<T>* queue, T& out, uint32_t timeoutMs) {
  return queue ? queue->receive(out, timeoutMs) : -1;
}
