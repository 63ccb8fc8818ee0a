// A short text shared across threads: written whole and read as a whole
// copy, so a reader never sees it half rewritten.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

template <size_t N>
class GuardedText {
 public:
  static constexpr size_t kCapacity = N - 1;  // characters kept

  // Replaces the text, cut to kCapacity characters.
  void set(std::string_view text) {
    std::lock_guard lock(mutex_);
    size_t length = text.size() < kCapacity ? text.size() : kCapacity;
    if (length != 0) std::memcpy(text_, text.data(), length);
    text_[length] = '\0';
  }

  std::string get() const {
    std::lock_guard lock(mutex_);
    return std::string(text_);
  }

  // Copies the text into a caller's buffer, always terminated.
  void copy_to(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    std::lock_guard lock(mutex_);
    size_t length = std::strlen(text_);
    if (length >= size) length = size - 1;
    std::memcpy(buffer, text_, length);
    buffer[length] = '\0';
  }

 private:
  mutable std::mutex mutex_;
  char text_[N] = {};
};
