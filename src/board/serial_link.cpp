/*
 * Keeps a serial port usable across its device vanishing. ready() opens a closed port once its
 * retry time has passed, and end_turn() closes a port whose UartPort::lostError was set during the
 * turn. Both feed fail(), which counts failed turns in a row, logs the first one of an episode and
 * pushes the retry time out by backoff().
 */
#include "board/serial_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logger.h"

SerialLink::SerialLink(const char* what, const char* portName, uint32_t baud, UartDirCallback dirCallback)
    : what_(what), portName_(portName), baud_(baud), dirCallback_(dirCallback) {}

// An open port counts as ready even if lostError is already set; only end_turn() acts on that. A
// failed open leaves errno in port_.lostError, which fail() reports.
bool SerialLink::ready(Clock::time_point now) {
  if (port_.fd >= 0) return true;
  if (now < retryAt_) return false;
  if (UART_Open(&port_, portName_, baud_, 8, 'N', 1, dirCallback_) == 0) return true;
  fail(port_.lostError, now);
  return false;
}

bool SerialLink::end_turn(Clock::time_point now) {
  if (port_.fd < 0) return false;
  // lostError stays set after close; the next successful UART_Open clears it.
  if (port_.lostError != 0) {
    const int error = port_.lostError;
    port_.close();
    fail(error, now);
    return false;
  }
  if (failedTurns_ > 0) {
    LOGN("serial port %s (%s) back after %u failed tries", port_.device, what_, failedTurns_);
    failedTurns_ = 0;
  }
  return true;
}

void SerialLink::close() { port_.close(); }

void SerialLink::reset() {
  port_.close();
  port_.lostError = 0;
  failedTurns_ = 0;
  retryAt_ = {};
}

std::chrono::milliseconds SerialLink::backoff() const {
  if (failedTurns_ == 0) return std::chrono::milliseconds(0);
  // 100 ms doubled per failed turn after the first; the shift stays small.
  const uint32_t doublings = std::min<uint32_t>(failedTurns_ - 1, 16);
  // With 1 failed turn this gives 100 ms, with 3 it gives 400 ms, and with 7 it gives 6400 ms,
  // capped to 5000 ms.
  return std::min(kFirstBackoff * (int64_t{1} << doublings), kMaxBackoff);
}

void SerialLink::fail(int error, Clock::time_point now) {
  if (failedTurns_ == 0) {
    LOGE("serial port %s (%s) failed: %s; reopening it, waiting %lld ms doubled up to %lld ms between tries",
         port_.device, what_, std::strerror(error != 0 ? error : EIO),
         static_cast<long long>(kFirstBackoff.count()), static_cast<long long>(kMaxBackoff.count()));
  }
  // retryAt_ uses the count after incrementing, so the first failure waits 100 ms rather than 0.
  if (failedTurns_ < UINT32_MAX) ++failedTurns_;
  retryAt_ = now + backoff();
}
