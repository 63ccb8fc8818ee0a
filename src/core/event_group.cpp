/*
 * Implements the flag word behind a mutex. set_bits wakes every waiter after releasing the lock.
 * wait_bits blocks on the condition variable until its predicate holds or the timeout ends, and
 * reports the word as it was when the call began, so callers must test their bits in it. The
 * x-prefixed wrappers turn a null group into a no-op that returns 0.
 */
#include "core/event_group.h"

#include <cstdio>
#include <new>

uint32_t EventGroup::set_bits(uint32_t bits) {
  uint32_t word;
  {
    std::lock_guard lock(mutex_);
    word_ |= bits;
    word = word_;
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  cv_.notify_all();
  return word;
}

uint32_t EventGroup::clear_bits(uint32_t bits) {
  std::lock_guard lock(mutex_);
  uint32_t before = word_;
  word_ &= ~bits;
  return before;
}

uint32_t EventGroup::wait_bits(uint32_t bits, bool clearOnExit, bool waitForAll,
                               uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  uint32_t atStart = word_;
  // Whether the wait timed out is not kept; clearOnExit clears the requested bits either way.
  wait_with_timeout(cv_, lock, timeoutMs, [&] {
    return waitForAll ? (word_ & bits) == bits : (word_ & bits) != 0;
  });
  if (clearOnExit) word_ &= ~bits;
  return atStart;
}

uint32_t EventGroup::value() const {
  std::lock_guard lock(mutex_);
  return word_;
}

std::unique_ptr<EventGroup> xEventGroupCreate() {
  auto group = std::unique_ptr<EventGroup>(new (std::nothrow) EventGroup);
  if (!group) std::perror("Failed to create event group");
  return group;
}

uint32_t xEventGroupSetBits(EventGroupHandle group, uint32_t bits) {
  return group ? group->set_bits(bits) : 0;
}

uint32_t xEventGroupClearBits(EventGroupHandle group, uint32_t bits) {
  return group ? group->clear_bits(bits) : 0;
}

uint32_t xEventGroupWaitBits(EventGroupHandle group, uint32_t bits, uint32_t clearOnExit,
                             uint32_t waitForAll, uint32_t timeoutMs) {
  return group ? group->wait_bits(bits, clearOnExit != 0, waitForAll != 0, timeoutMs) : 0;
}
