/*
 * Keeps order steps in a fixed-size file of checksummed slots, so that steps the order database
 * refused are not lost. slot_of and record_of turn one record into a slot and back: a mark, the
 * raw record bytes, and a CRC-16 over both. read_locked scans the slots from offset 0 and ends the
 * list at the first invalid one, and it also notes the last valid slot anywhere in the file. write
 * and append_late both rebuild the whole image as kept_ followed by late_, then write it from
 * offset 0 and sync it. Every public call holds mutex_, and the first write reads the file once to
 * learn its counts.
 */
#include "storage/order_spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/crc16.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"

namespace {

// Every valid slot starts with these four bytes, so a zero-filled slot never reads as a step and
// ends the list.
constexpr std::array<uint8_t, 4> kMark = {'O', 'S', 'T', '1'};
// The CRC covers the mark and the record and sits in the two bytes right after them; the assert
// keeps those two bytes inside one slot.
constexpr size_t kCrcOffset = kMark.size() + sizeof(OrderRecord);
static_assert(kCrcOffset + 2 <= kOrderSpillSlotSize);

using Slot = std::array<uint8_t, kOrderSpillSlotSize>;

Slot slot_of(const OrderRecord& record) {
  // The slot is value-initialised, so the bytes after the CRC are zero and each written slot
  // depends only on its record.
  Slot slot{};
  std::memcpy(slot.data(), kMark.data(), kMark.size());
  std::memcpy(slot.data() + kMark.size(), &record, sizeof record);
  const uint16_t crc = crc16_modbus(slot.data(), kCrcOffset);
  // The CRC is stored low byte first, and record_of compares it in the same order.
  slot[kCrcOffset] = static_cast<uint8_t>(crc & 0xff);
  slot[kCrcOffset + 1] = static_cast<uint8_t>(crc >> 8);
  return slot;
}

// A mark or CRC mismatch is rejected before any copy, so record is written only for a valid slot
// and is left unchanged on false.
bool record_of(const Slot& slot, OrderRecord& record) {
  if (std::memcmp(slot.data(), kMark.data(), kMark.size()) != 0) return false;
  const uint16_t crc = crc16_modbus(slot.data(), kCrcOffset);
  if (slot[kCrcOffset] != (crc & 0xff) || slot[kCrcOffset + 1] != (crc >> 8)) return false;
  std::memcpy(&record, slot.data() + kMark.size(), sizeof record);
  return true;
}

// pwrite may write only part of the buffer, so data, size and offset advance until everything is
// written; EINTR retries, and an error or a zero-byte write returns false so the loop cannot spin.
bool write_all(int fd, const uint8_t* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

OrderSpill::OrderSpill(std::string platformPath) : path_(std::move(platformPath)) {}

bool OrderSpill::reserve() {
  std::lock_guard lock(mutex_);
  const std::string file = host::platform_path(path_);
  // O_CREAT without O_TRUNC keeps any slots already in the file, so reserving again never drops
  // held steps.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  int error = fd.get() < 0 ? errno : 0;
  // posix_fallocate returns its error instead of setting errno, so its result is taken as the
  // error directly.
  if (error == 0) error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kOrderSpillSlots * kOrderSpillSlotSize));
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error != 0) {
    // reserveFailing_ logs only when a failing run begins, and end() after a success lets the next
    // failure be logged again.
    if (reserveFailing_.begin()) {
      LOGW("[storage] no room reserved in %s for order steps Orders.db may refuse: %s", path_.c_str(),
           std::strerror(error));
    }
    return false;
  }
  reserveFailing_.end();
  return true;
}

std::vector<OrderRecord> OrderSpill::read() {
  std::lock_guard lock(mutex_);
  return read_locked();
}

// A missing file or a short read ends the scan. records keeps only the unbroken run of valid slots
// from slot 0, while marked is one past the last valid slot anywhere. Example: slots 0 and 1
// valid, 2 invalid and 3 valid give 2 records and marked 4.
std::vector<OrderRecord> OrderSpill::read_locked() {
  std::vector<OrderRecord> records;
  size_t marked = 0;
  UniqueFd fd(::open(host::platform_path(path_).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    Slot slot{};
    bool listed = true;
    for (size_t i = 0; i < kOrderSpillSlots; ++i) {
      const off_t offset = static_cast<off_t>(i * kOrderSpillSlotSize);
      if (::pread(fd.get(), slot.data(), slot.size(), offset) != static_cast<ssize_t>(slot.size())) break;
      OrderRecord record;
      const bool valid = record_of(slot, record);
      // Slots past the end of the list may still hold older steps.
      if (valid) marked = i + 1;
      listed = listed && valid;
      if (listed) records.push_back(record);
    }
  }
  slotsWritten_ = records.size();
  slotsMarked_ = marked;
  // With known_ set, later writes use these counts instead of reading the file again.
  known_ = true;
  return records;
}

bool OrderSpill::write(std::span<const OrderRecord> kept) {
  std::lock_guard lock(mutex_);
  // Nothing kept before or now, and the file holds just the late steps.
  if (kept.empty() && kept_.empty() && known_ && !failing_.on() && slotsWritten_ == late_.size()) return true;
  kept_.assign(kept.begin(), kept.end());
  return write_locked();
}

bool OrderSpill::append_late(const OrderRecord& record) {
  std::lock_guard lock(mutex_);
  // The step stays in late_, so every later write places it after kept_ again.
  late_.push_back(record);
  return write_locked();
}

bool OrderSpill::holds_steps() {
  std::lock_guard lock(mutex_);
  // The file is read again when its counts are unknown, including after a failed write cleared
  // known_.
  if (!known_) read_locked();
  return slotsWritten_ > 0;
}

bool OrderSpill::write_locked() {
  if (!known_) read_locked();
  std::vector<OrderRecord> all(kept_);
  all.insert(all.end(), late_.begin(), late_.end());
  // Only the first kOrderSpillSlots steps of kept_ then late_ are written; the rest exist only in
  // memory.
  const size_t count = std::min(all.size(), kOrderSpillSlots);
  // Every older step after the new ones is wiped: none comes back later.
  const size_t stale = slotsMarked_;
  // With nothing to write and no old slot to wipe, the file is not touched and need not exist.
  if (count == 0 && stale == 0) return true;
  if (count < all.size()) {
    LOGE("[storage] %zu order steps do not fit in %s: the newest %zu are kept in memory only", all.size(),
         path_.c_str(), all.size() - count);
  }
  const std::string file = host::platform_path(path_);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  bool ok = fd.get() >= 0;
  std::vector<uint8_t> bytes;
  if (ok) {
    bytes.reserve((count + 1) * kOrderSpillSlotSize);
    for (size_t i = 0; i < count; ++i) {
      const Slot slot = slot_of(all[i]);
      bytes.insert(bytes.end(), slot.begin(), slot.end());
    }
    // When fewer slots are written than were marked, the tail is zero-filled so that no old valid
    // slot follows the new list. Example: stale 5 and count 2 write 2 slots and then 3 zeroed
    // slots, 800 bytes in all.
    if (stale > count) bytes.resize(stale * kOrderSpillSlotSize, 0);
    ok = write_all(fd.get(), bytes.data(), bytes.size(), 0) && ::fdatasync(fd.get()) == 0;
  }
  // errno is taken right after the I/O calls, before any logging can change it.
  const int error = errno;
  if (!ok) {
    if (failing_.begin()) {
      LOGE("[storage] order steps cannot be kept in %s either (%s): a stop now loses them", path_.c_str(),
           std::strerror(error));
    }
    // A failed write may leave the slots partly written, so known_ is cleared and the next call
    // reads the file again.
    known_ = false;
    return false;
  }
  if (failing_.end()) LOGN("[storage] %s written again", path_.c_str());
  // After a full write, the valid slots are exactly the count written, because any older slot past
  // them was zeroed.
  slotsWritten_ = count;
  slotsMarked_ = count;
  return true;
}
