// list_t: a doubly linked list that owns its payloads, under one mutex.
// Removing a node frees its payload; take_at hands the payload back.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>

template <class T>
class list_t {
 public:
  using Payload = std::unique_ptr<T>;

  uint32_t size() const {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(nodes_.size());
  }

  void append(Payload payload) {
    if (!payload) return;
    std::lock_guard lock(mutex_);
    nodes_.push_back(std::move(payload));
  }

  // The payload at index (0 = head), or nullptr past the end. The pointer
  // stays valid only while no other thread removes that node; prefer
  // for_each or with_at.
  T* get_at(uint32_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= nodes_.size()) return nullptr;
    return std::next(nodes_.begin(), index)->get();
  }

  // Calls fn(payload) under the list's lock; false past the end.
  bool with_at(uint32_t index, const std::function<void(T&)>& fn) {
    std::lock_guard lock(mutex_);
    if (index >= nodes_.size()) return false;
    fn(**std::next(nodes_.begin(), index));
    return true;
  }

  int index_of(const T* payload) const {
    std::lock_guard lock(mutex_);
    int index = 0;
    for (const auto& node : nodes_) {
      if (node.get() == payload) return index;
      ++index;
    }
    return -1;
  }

  // Frees the node that holds this very payload; 1 if found, else 0.
  int remove(const T* payload) {
    std::lock_guard lock(mutex_);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->get() == payload) {
        nodes_.erase(it);
        return 1;
      }
    }
    return 0;
  }

  int pop_front() {
    std::lock_guard lock(mutex_);
    if (nodes_.empty()) return 0;
    nodes_.pop_front();
    return 1;
  }

  // Unlinks the node at index and hands its payload back; nullptr past the end.
  Payload take_at(uint32_t index) {
    std::lock_guard lock(mutex_);
    if (index >= nodes_.size()) return nullptr;
    auto it = std::next(nodes_.begin(), index);
    Payload payload = std::move(*it);
    nodes_.erase(it);
    return payload;
  }

  // Removes every node for which pred(index, payload) is true; the index
  // counts every node visited. Returns the number removed.
  uint32_t remove_if(const std::function<bool(uint32_t, T&)>& pred) {
    std::lock_guard lock(mutex_);
    uint32_t index = 0;
    uint32_t removed = 0;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++index) {
      if (pred(index, **it)) {
        it = nodes_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  // Unlinks the first node (from the head, or from the tail) for which
  // pred holds and hands its payload back; nullptr when none does.
  Payload take_first_if(const std::function<bool(const T&)>& pred, bool fromTail = false) {
    std::lock_guard lock(mutex_);
    if (fromTail) {
      for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
        if (pred(**it)) {
          Payload payload = std::move(*it);
          nodes_.erase(std::next(it).base());
          return payload;
        }
      }
    } else {
      for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (pred(**it)) {
          Payload payload = std::move(*it);
          nodes_.erase(it);
          return payload;
        }
      }
    }
    return nullptr;
  }

  // Calls fn(payload) for every node, head first, under the list's lock.
  void for_each(const std::function<void(T&)>& fn) {
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_) fn(*node);
  }

  // True when pred holds for some payload, tested under the lock.
  bool any_of(const std::function<bool(const T&)>& pred) const {
    std::lock_guard lock(mutex_);
    for (const auto& node : nodes_) {
      if (pred(*node)) return true;
    }
    return false;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    nodes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::list<Payload> nodes_;
};
