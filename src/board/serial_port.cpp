/*
 * Gives raw, non-blocking access to /dev/tty ports. A broken line is recorded in
 * UartPort::lostError rather than acted on: reads, writes and timed reads set it, and only a
 * successful UART_Open clears it. UART_Write drives an optional direction callback around each
 * write and holds it until the bytes should be on the wire. UART_ReadTimeout gathers a reply until
 * silence.
 */
#include "board/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/logger.h"
#include "host/sandbox.h"

namespace {

constexpr int kFirstByteWaitMs = 100;
constexpr int kWriteStallMs = 1000;  // a line that takes nothing for this long has failed

// Any rate not listed, 115200 included, falls back to B115200 without notice.
speed_t speed_of(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
  }
}

// poll() on one descriptor, retried on EINTR: >0 ready, 0 time-out, <0 error.
int wait_for(int fd, short events, int timeoutMs) {
  pollfd pfd{fd, events, 0};
  int result;
  do {
    result = poll(&pfd, 1, timeoutMs);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

UartPort::~UartPort() { close(); }

// lostError is left untouched, and a second call does nothing.
void UartPort::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int UART_Open(UartPort* port, const char* name, uint32_t baud, uint32_t dataBits, char parity,
              uint32_t stopBits, UartDirCallback dirCallback) {
  if (port == nullptr || name == nullptr) return -1;
  port->close();
  // The name "S3" becomes "/dev/ttyS3", then host::platform_path maps it to the path that is
  // opened.
  std::snprintf(port->device, sizeof port->device, "/dev/tty%s", name);
  std::string path = host::platform_path(port->device);
  // O_NONBLOCK makes UART_Read return at once when no byte waits.
  port->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) {
    port->lostError = errno;
    return -1;
  }
  port->lostError = 0;
  port->baud = baud;
  port->dataBits = dataBits;
  port->parity = static_cast<unsigned char>(parity);
  port->stopBits = stopBits;

  termios options{};
  cfmakeraw(&options);
  options.c_cflag |= CREAD;
  options.c_cflag &= ~CLOCAL;
  cfsetispeed(&options, speed_of(baud));
  cfsetospeed(&options, speed_of(baud));

  options.c_cflag &= ~CSIZE;
  switch (dataBits) {
    case 6: options.c_cflag |= CS6; break;
    case 7: options.c_cflag |= CS7; break;
    case 8: options.c_cflag |= CS8; break;
    // A bad data-bit count or parity ends the whole process instead of returning -1.
    default:
      LOGE("Invalid data bit length: %u", dataBits);
      std::exit(1);
  }
  switch (parity) {
    case 'N': case 'n': options.c_cflag &= ~PARENB; break;
    case 'O': case 'o': options.c_cflag |= PARENB | PARODD; break;
    case 'E': case 'e':
      options.c_cflag |= PARENB;
      options.c_cflag &= ~PARODD;
      break;
    default:
      LOGE("Invalid parity: %c", parity);
      std::exit(1);
  }
  if (stopBits == 2) {
    options.c_cflag |= CSTOPB;
  } else {
    options.c_cflag &= ~CSTOPB;
  }

  // Drops any bytes left from before this open.
  tcflush(port->fd, TCIOFLUSH);
  if (tcsetattr(port->fd, TCSANOW, &options) != 0) {
    // errno is saved first because port->close() may change it before the caller reads it.
    const int error = errno;
    port->close();
    port->lostError = error;
    errno = error;
    return -1;
  }
  port->dirCallback = dirCallback;
  return 0;
}

int UART_Read(UartPort* port, uint8_t* buffer, size_t length) {
  if (port == nullptr || port->fd < 0) {
    LOGE("fd[port] = %d error", port ? port->fd : -1);
    return 0;
  }
  ssize_t n = ::read(port->fd, buffer, length);
  // End of file on a real request means the line hung up. EAGAIN and its kin only mean no data on
  // a non-blocking port, so they are not failures.
  if (n == 0 && length > 0) {
    port->lostError = EIO;  // end of file: the line hung up
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    port->lostError = errno;
  }
  return static_cast<int>(n);
}

uint32_t UART_TransmitTimeUs(const UartPort& port, size_t length) {
  // Worked example: at 115200 baud the integer division gives 8 µs per bit. For 8N1 that is 10
  // bits per byte, so 64 bytes take 5120 µs.
  uint32_t bitUs = port.baud ? 1000000u / port.baud : 0;
  return static_cast<uint32_t>(length) * (port.dataBits + port.stopBits + 1) * bitUs;
}

int UART_Write(UartPort* port, const uint8_t* buffer, size_t length) {
  if (port == nullptr || buffer == nullptr || length == 0) {
    LOGE("Invalid parameters");
    return -1;
  }
  if (port->fd < 0) return -1;
  if (port->dirCallback) port->dirCallback(1);
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(port->fd, buffer + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // A write that takes nothing without setting an error is treated as EIO.
    int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A full output buffer gets up to 1 s to drain, and a time-out counts as ETIMEDOUT.
      const int ready = wait_for(port->fd, POLLOUT, kWriteStallMs);
      if (ready > 0) continue;
      error = ready == 0 ? ETIMEDOUT : errno;
    }
    port->lostError = error;
    if (port->dirCallback) port->dirCallback(0);
    return -1;
  }
  if (port->dirCallback) {
    // write() returns once the kernel holds the bytes, so the direction line is held for the
    // computed wire time before it is released.
    std::this_thread::sleep_for(std::chrono::microseconds(UART_TransmitTimeUs(*port, length)));
    port->dirCallback(0);
  }
  return 0;
}

// Waits 100 ms for the first byte, then silenceMs after each chunk. It stops at size bytes, on
// silence, or when complete() accepts the buffer. It returns the byte count, which is 0 if nothing
// came, or -1 with lostError set.
int UART_ReadTimeout(UartPort* port, uint32_t silenceMs, uint8_t* buffer, size_t size,
                     const UartReplyComplete& complete) {
  if (port == nullptr || port->fd < 0 || buffer == nullptr || size == 0) return -1;
  size_t total = 0;
  int waitMs = kFirstByteWaitMs;
  while (total < size) {
    int ready = wait_for(port->fd, POLLIN, waitMs);
    if (ready < 0) {
      port->lostError = errno;
      return -1;
    }
    if (ready == 0) break;  // the first byte never came, or the silence passed
    ssize_t n = ::read(port->fd, buffer + total, size - total);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      port->lostError = errno;
      return -1;
    }
    if (n == 0) {
      port->lostError = EIO;  // end of file: the line hung up
      return -1;
    }
    total += static_cast<size_t>(n);
    if (complete && complete(buffer, total)) break;
    waitMs = static_cast<int>(silenceMs);
  }
  return static_cast<int>(total);
}
