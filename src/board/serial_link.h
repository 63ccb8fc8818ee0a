// A serial link that outlives its device going away (a pulled USB adapter,
// a board that restarts): the port is closed and opened again by its path,
// backing off.
//
// The owner runs turns on the port at its own pace: ready() before using
// it, end_turn() after. A turn fails when the port cannot be opened, a
// write fails or a read finds the line hung up (UartPort::lostError). A
// failed turn closes the port, which ready() opens again no sooner than the
// backoff: 100 ms after the first failed turn, twice as long after each
// further one in a row, at most 5 s. The first failed turn of an episode
// logs one ERR line, the first good turn after it one NOTICE; nothing is
// logged in between. A device that is there but does not answer is no
// failure here: the protocol above judges silence.
//
// The link adds no thread and no wake-up: an owner with a cadence of its
// own skips its turns while ready() says no; one without sleeps until
// retry_at(). One thread runs a link's turns, or several under one mutex.
#pragma once

#include <chrono>
#include <cstdint>

#include "board/serial_port.h"

class SerialLink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  // `what` names the device in the log lines; the port ("S3" for
  // "/dev/ttyS3") is opened 8N1 at `baud`, with the direction callback.
  SerialLink(const char* what, const char* portName, uint32_t baud, UartDirCallback dirCallback = nullptr);
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // True when the port is open for a turn. A closed port is opened when
  // its backoff has passed; an open that fails is a failed turn.
  bool ready(Clock::time_point now = Clock::now());
  // Ends a turn on the port: true when it went well. A port that met a
  // failure is closed and backed off; a good turn ends an episode.
  bool end_turn(Clock::time_point now = Clock::now());
  // Closes the port without a failure: the next ready() opens it at once
  // unless a backoff runs.
  void close();
  // Closed, no episode, no backoff (each start of the owner, tests).
  void reset();

  UartPort& port() { return port_; }
  const UartPort& port() const { return port_; }
  // True from a failed turn until the next good one.
  bool failing() const { return failedTurns_ > 0; }
  // Failed turns in a row.
  uint32_t failed_turns() const { return failedTurns_; }
  // The wait after the last failed turn (0 while the link works).
  std::chrono::milliseconds backoff() const;
  // When a closed port may be opened again.
  Clock::time_point retry_at() const { return retryAt_; }

 private:
  void fail(int error, Clock::time_point now);

  const char* what_;
  const char* portName_;
  uint32_t baud_;
  UartDirCallback dirCallback_;
  UartPort port_;
  uint32_t failedTurns_ = 0;
  Clock::time_point retryAt_{};
};
