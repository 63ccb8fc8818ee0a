// Order steps that Orders.db refused, kept in a file of their own with its
// room reserved in advance, so that a full disk or a failing Orders.db
// loses none of them at a stop, a reboot or a power loss.
//
// "/var/ocpp_data/Orders.pending" holds kOrderSpillSlots fixed slots of
// kOrderSpillSlotSize bytes: a mark, the OrderRecord and its CRC-16. The
// steps are the slots from the first one on, up to the first slot without
// its mark or with a wrong CRC. The file's blocks are allocated once
// (reserve) and then only written over, which a full disk still allows.
// Every write is synced before it returns.
//
// Any thread; one mutex serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/lasting_state.h"
#include "storage/order_store.h"

inline constexpr const char* kOrderSpillPath = "/var/ocpp_data/Orders.pending";
inline constexpr size_t kOrderSpillSlots = 1024;
inline constexpr size_t kOrderSpillSlotSize = 160;

class OrderSpill {
 public:
  explicit OrderSpill(std::string platformPath = kOrderSpillPath);

  // Makes the file when missing and allocates its blocks, keeping what it
  // holds. False (logged once) when the room cannot be had.
  bool reserve();

  // The steps held, oldest first (none when there is no file).
  std::vector<OrderRecord> read();

  // The file holds exactly `kept` then `late` (the steps beyond its slots
  // are left out, logged at ERR). False when it cannot be written (logged
  // at ERR once until a write succeeds).
  bool write(std::span<const OrderRecord> kept);
  // Adds a step after those written (a step refused after the writer
  // stopped). False as for write.
  bool append_late(const OrderRecord& record);

  // True while the file holds steps (as this process last saw or wrote it).
  bool holds_steps();

  const std::string& platform_path() const { return path_; }

 private:
  std::vector<OrderRecord> read_locked();
  bool write_locked();

  std::mutex mutex_;
  std::string path_;
  std::vector<OrderRecord> kept_;
  std::vector<OrderRecord> late_;
  size_t slotsWritten_ = 0;  // the steps the file holds
  size_t slotsMarked_ = 0;   // slots up to the last one that may hold a step
  bool known_ = false;        // the counts were read from the file
  LastingState failing_;        // the file cannot be written (logged when it begins and ends)
  LastingState reserveFailing_;  // no room can be reserved (logged when it begins)
};
