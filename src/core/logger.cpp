/*
 * Turns each log call into one finished line and keeps the newest lines in a fixed ring of
 * numbered slots. log_write formats the message, masks secrets, escapes line breaks, repairs
 * UTF-8, then appends the line to the ring and writes it to standard error. The ring's fields are
 * shared under one mutex; readers use each slot's sequence number to copy only lines they have not
 * seen, oldest first. The listener is called after the lock is released.
 */
#include "core/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "host/wall_clock.h"
#include "core/log_mask.h"
#include "core/utf8.h"

namespace {

// Slots are reused in a circle: head is the oldest held line and count the number held (at most
// kLogRingLines). lastSeq counts every line ever appended, so numbering goes on when old slots are
// overwritten.
struct LogRing {
  std::array<std::array<char, kLogLineSize>, kLogRingLines> lines{};
  std::array<uint32_t, kLogRingLines> sequence{};
  uint32_t head = 0;
  uint32_t count = 0;
  uint32_t lastSeq = 0;
  LogListener listener = nullptr;
  std::mutex mutex;
};

// Starts at LOG_DEBUG, so every level is logged until log_set_level is called.
std::atomic<int> g_level{LOG_DEBUG};

// A function-local static is built on first use, whichever thread logs first.
LogRing& ring() {
  static LogRing instance;
  return instance;
}

// Rewrites CR and LF as two-character escapes, within the buffer's size.
void escape_line_breaks(char* message, size_t size) {
  // With 1728 bytes, an escape at out = 1726 stops the copy (1726 + 2 >= 1728), leaving room for
  // the terminator.
  char escaped[kLogMessageSize];
  size_t out = 0;
  for (const char* p = message; *p != '\0' && out + 1 < sizeof escaped; ++p) {
    if (*p == '\n' || *p == '\r') {
      if (out + 2 >= sizeof escaped) break;
      escaped[out++] = '\\';
      escaped[out++] = *p == '\n' ? 'n' : 'r';
    } else {
      escaped[out++] = *p;
    }
  }
  escaped[out] = '\0';
  std::snprintf(message, size, "%s", escaped);
}

// Every byte that is not part of a UTF-8 character (a text in another
// encoding, a character cut at a limit) becomes '?', so a line is always
// UTF-8 and keeps its length.
void replace_non_utf8(char* text, size_t length) {
  const std::string_view view(text, length);
  for (size_t at = 0; at < length;) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
    } else if (size_t n = utf8_char_length(view, at); n != 0) {
      at += n;
    } else {
      text[at++] = '?';
    }
  }
}

// Card ids and secrets out of the line, within the buffer's size.
void mask_message(char* message, size_t size) {
  // If masking runs out of memory, the whole message is replaced, so no unmasked text is logged.
  try {
    std::string masked = mask_log_text(message);
    std::snprintf(message, size, "%s", masked.c_str());
  } catch (const std::bad_alloc&) {
    std::snprintf(message, size, "(message withheld: no memory to mask it)");
  }
}

}  // namespace

void log_set_level(int level) {
  // Relaxed order is enough: only the level itself is read, and no other data depends on it.
  g_level.store(level >= LOG_ERR && level <= LOG_DEBUG ? level : LOG_INFO, std::memory_order_relaxed);
}

int log_level() { return g_level.load(std::memory_order_relaxed); }

const char* log_level_name(int level) {
  switch (level) {
    case LOG_ERR: return "ERR";
    case LOG_WARN: return "WARN";
    case LOG_NOTICE: return "NOTICE";
    case LOG_INFO: return "INFO";
    default: return "DEBUG";
  }
}

// Whatever the message holds, the line written is whole: its line breaks
// escaped, one line feed at its end, UTF-8 throughout.
int log_write(int level, const char* path, const char* func, int line, const char* fmt, ...) {
  // A level out of range is named and filtered as DEBUG.
  if ((level >= LOG_ERR && level <= LOG_DEBUG ? level : LOG_DEBUG) > log_level()) return 0;
  char when[32] = "0000-00-00 00:00:00";
  std::time_t now = host::station_time();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    // Also covers a strftime result that did not fit, so the buffer never holds partial text.
    std::snprintf(when, sizeof when, "0000-00-00 00:00:00");
  }

  char message[kLogMessageSize];
  message[0] = '\0';
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
  }
  // Quotes (JSON members) or slashes (a URL's user and password).
  if (std::strpbrk(message, "\"/") != nullptr) mask_message(message, sizeof message);
  // Escaping comes after masking, so the masker reads the JSON as it was sent; escapes that do not
  // fit are cut.
  if (std::strpbrk(message, "\r\n") != nullptr) escape_line_breaks(message, sizeof message);

  char text[kLogLineSize + 1];
  // text has kLogLineSize + 1 bytes, but snprintf may use only kLogLineSize. A 3000-character
  // result keeps 2047 characters, and the line feed goes at index 2047.
  int length = std::snprintf(text, kLogLineSize, "%s [%s] %s:%s:%d - %s", when,
                             log_level_name(level), path ? path : "", func ? func : "", line,
                             message);
  if (length < 0) return -1;
  size_t used = std::min(static_cast<size_t>(length), kLogLineSize - 1);
  replace_non_utf8(text, used);
  // Runs before the line feed overwrites the terminator, so ring lines carry no line feed.
  log_ring_append(text);
  text[used] = '\n';
  // One write per line keeps concurrent lines apart on standard error.
  return static_cast<int>(::write(STDERR_FILENO, text, used + 1));
}

void log_ring_append(const char* line) {
  if (line == nullptr || *line == '\0') return;
  LogRing& r = ring();
  uint32_t seq;
  LogListener listener;
  {
    std::lock_guard lock(r.mutex);
    // When the ring is full, head + count wraps to head. The oldest line is overwritten, and head
    // then moves past it.
    uint32_t slot = (r.head + r.count) % kLogRingLines;
    seq = ++r.lastSeq;
    std::snprintf(r.lines[slot].data(), kLogLineSize, "%s", line);
    r.sequence[slot] = seq;
    if (r.count < kLogRingLines) {
      ++r.count;
    } else {
      r.head = (r.head + 1) % kLogRingLines;
    }
    listener = r.listener;
  }
  // Calling outside the lock lets the listener read the ring without deadlocking on the mutex.
  if (listener != nullptr) listener(seq, line);
}

uint32_t log_read_since(uint32_t since, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return since;
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  uint32_t latest = r.lastSeq;
  uint32_t lastCopied = 0;
  bool copied = false;
  size_t used = 0;
  buffer[0] = '\0';
  for (uint32_t i = 0; i < r.count; ++i) {
    uint32_t slot = (r.head + i) % kLogRingLines;
    if (r.sequence[slot] <= since) continue;
    size_t length = std::strlen(r.lines[slot].data());
    size_t separator = copied ? 1 : 0;
    // One byte is kept for the terminator. Stopping at the first line that does not fit keeps the
    // order, and the returned number lets the next call start from there.
    if (used + separator + length + 1 > size) break;
    if (separator) buffer[used++] = '\n';
    std::memcpy(buffer + used, r.lines[slot].data(), length);
    used += length;
    lastCopied = r.sequence[slot];
    copied = true;
  }
  buffer[used] = '\0';
  // When nothing was copied, the newest number is returned, so a caller passing it back gets only
  // lines logged after this call.
  return copied ? lastCopied : latest;
}

void log_ring_dump(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  size_t used = 0;
  buffer[0] = '\0';
  for (uint32_t i = 0; i < r.count; ++i) {
    uint32_t slot = (r.head + i) % kLogRingLines;
    size_t length = std::strlen(r.lines[slot].data());
    size_t separator = i == 0 ? 0 : 1;
    if (used + separator + length + 1 > size) break;
    if (separator) buffer[used++] = '\n';
    std::memcpy(buffer + used, r.lines[slot].data(), length);
    used += length;
  }
  buffer[used] = '\0';
}

uint32_t log_ring_sequence() {
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  return r.lastSeq;
}

// Old text stays in the slots; a count of 0 hides it from the readers.
void log_ring_reset() {
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  r.head = 0;
  r.count = 0;
  r.lastSeq = 0;
  r.listener = nullptr;
}

void log_set_listener(LogListener listener) {
  LogRing& r = ring();
  std::lock_guard lock(r.mutex);
  r.listener = listener;
}
