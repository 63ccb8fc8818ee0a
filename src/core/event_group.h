// Event groups: a 32-bit flag word under a mutex and a condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/wait_timeout.h"

class EventGroup {
 public:
  uint32_t set_bits(uint32_t bits);
  uint32_t clear_bits(uint32_t bits);
  // Returns the word as it stood when the call began, also after a wait.
  // With clearOnExit the requested bits are cleared on the way out.
  uint32_t wait_bits(uint32_t bits, bool clearOnExit, bool waitForAll, uint32_t timeoutMs);
  uint32_t value() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t word_ = 0;
};

using EventGroupHandle = EventGroup*;

// A new group with every bit clear, or nullptr ("Failed to create event group").
std::unique_ptr<EventGroup> xEventGroupCreate();
uint32_t xEventGroupSetBits(EventGroupHandle group, uint32_t bits);
uint32_t xEventGroupClearBits(EventGroupHandle group, uint32_t bits);
uint32_t xEventGroupWaitBits(EventGroupHandle group, uint32_t bits, uint32_t clearOnExit,
                             uint32_t waitForAll, uint32_t timeoutMs);
