// Counts the opens of chosen files by any process (inotify IN_OPEN): that
// a file is read, or never, without tracing the reader. Watch files of a
// test's own sandbox, which nothing else opens. Header only (the
// benchmarks use it too).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The file must exist; false when it cannot be watched. Its closes are
  // watched too: the kernel folds an event into the one before it when
  // both are the same, so two opens in a row would count as one.
  bool watch(const std::string& path) {
    return fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE) >= 0;
  }

  // The opens of the watched files since the last call (also a test's own
  // writes: call it after them to start counting afresh).
  int opens() {
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

}  // namespace testing_support
