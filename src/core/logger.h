// The station's one logging call and the ring of the last 128 lines.
//
// Each line reads "%s [%s] %s:%s:%d - %s": local time, level name, source
// path, function, line number and message. It goes to standard error and
// into the ring, which the web console reads with log_read_since.
#pragma once

#include <cstddef>
#include <cstdint>

enum LogLevel : int {
  LOG_ERR = 1,
  LOG_WARN = 2,
  LOG_NOTICE = 3,
  LOG_INFO = 4,
  LOG_DEBUG = 5,
};

inline constexpr size_t kLogRingLines = 128;
inline constexpr size_t kLogLineSize = 2048;    // a kept line is at most 2047 characters
inline constexpr size_t kLogMessageSize = 1728;  // a message is cut to 1727 characters

// Formats and emits one line; returns the result of the write to standard
// error, or 0 for a line above the level set (log_set_level). Card ids and secrets in the message are masked (log_mask.h).
// Carriage returns and line feeds inside the message are written as "\r"
// and "\n" so that one call is always one line.
int log_write(int level, const char* path, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Lines above `level` (LOG_ERR .. LOG_DEBUG) are dropped from here on; a
// level out of that range sets LOG_INFO. Every level is logged until set.
void log_set_level(int level);
int log_level();

// The level's name: "ERR", "WARN", "NOTICE", "INFO", else "DEBUG".
const char* log_level_name(int level);

// Appends a finished line to the ring; an absent or empty line is ignored.
void log_ring_append(const char* line);

// Copies the lines newer than `since` into buffer, oldest first, joined by
// "\n", stopping at the first that does not fit. Returns the sequence
// number of the last line copied, or the newest sequence number when
// nothing was copied. With no buffer or size 0 returns since.
uint32_t log_read_since(uint32_t since, char* buffer, size_t size);

// Copies every held line, oldest first, joined by "\n".
void log_ring_dump(char* buffer, size_t size);

// The sequence number of the newest line (0 before the first).
uint32_t log_ring_sequence();

// Tests: empties the ring as the process started it (the next line is
// number 1) and removes the listener.
void log_ring_reset();

// Called outside the ring's lock with each new line's sequence number.
using LogListener = void (*)(uint32_t sequence, const char* line);
void log_set_listener(LogListener listener);

// Logs with the caller's source path, function and line.
#define LOG_AT(level, ...) ::log_write((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOGE(...) LOG_AT(LOG_ERR, __VA_ARGS__)
#define LOGW(...) LOG_AT(LOG_WARN, __VA_ARGS__)
#define LOGN(...) LOG_AT(LOG_NOTICE, __VA_ARGS__)
#define LOGI(...) LOG_AT(LOG_INFO, __VA_ARGS__)
#define LOGD(...) LOG_AT(LOG_DEBUG, __VA_ARGS__)
