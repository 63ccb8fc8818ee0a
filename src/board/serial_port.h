// Serial ports over termios: raw, non-blocking, with an optional RS-485
// direction callback driven around each write. The layer logs nothing
// when a device fails: it keeps the failure in the port record, and the
// link that owns the port (board/serial_link.h) logs and recovers. A
// wrong call (invalid settings or arguments, a read of a closed port) is
// logged at ERR; nothing is printed outside the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Called with 1 before and 0 after each transmission.
using UartDirCallback = void (*)(uint8_t level);

// One record per link, owned by the module that uses the link. The
// descriptor is closed with the record.
struct UartPort {
  int fd = -1;
  char device[32] = {};
  uint32_t baud = 0;
  uint32_t dataBits = 8;
  uint32_t parity = 'N';
  uint32_t stopBits = 1;
  UartDirCallback dirCallback = nullptr;
  // The errno of the failure that lost the line since it was opened: a
  // write that failed, a read that met the line hung up (end of file:
  // EIO), a port that could not be opened. 0 while the line works.
  int lostError = 0;

  UartPort() = default;
  UartPort(const UartPort&) = delete;
  UartPort& operator=(const UartPort&) = delete;
  ~UartPort();
  void close();
};

// Opens "/dev/tty" + name (through the platform path mapping) and sets it
// raw with the given settings. 0, or -1 with errno and lostError set and
// nothing logged. An invalid data bit count or parity is logged and ends
// the process with status 1, as a wrong build would.
int UART_Open(UartPort* port, const char* name, uint32_t baud, uint32_t dataBits, char parity,
              uint32_t stopBits, UartDirCallback dirCallback);

// One read on the non-blocking descriptor: bytes read, -1 when nothing is
// waiting or the read failed, 0 at end of file (the line hung up) and for
// a port that is not open. A failure or an end of file sets lostError.
int UART_Read(UartPort* port, uint8_t* buffer, size_t length);

// Writes every byte (waiting while the line is busy) and holds the
// direction line for the frame's transmit time. 0, or -1: a write that
// fails or a line that takes nothing for a second sets lostError; a port
// that is not open is refused without a write.
int UART_Write(UartPort* port, const uint8_t* buffer, size_t length);

// Tells whether the bytes read so far hold the whole reply.
using UartReplyComplete = std::function<bool(const uint8_t* bytes, size_t length)>;

// Reads one reply: waits up to 100 ms for its first byte, then reads until
// silenceMs pass with nothing new, the buffer is full, or `complete` (when
// given) finds the reply whole. Returns the number of bytes (0 when nothing
// came) or -1 on an error, a line that hung up (end of file, EIO, a
// hang-up) included; those set lostError.
int UART_ReadTimeout(UartPort* port, uint32_t silenceMs, uint8_t* buffer, size_t size,
                     const UartReplyComplete& complete = {});

// The transmit time of a frame in microseconds: length x (dataBits +
// stopBits + 1) bit times of 1000000 / baud microseconds.
uint32_t UART_TransmitTimeUs(const UartPort& port, size_t length);
