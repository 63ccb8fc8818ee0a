// Helpers of the OCPP tests: the log lines written since a point, a fixed
// clock and fixed message ids for golden texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/logger.h"
#include "host/wall_clock.h"
#include "ocpp/message_id.h"
#include "ocpp/session.h"
#include "ocpp/station_handlers.h"
#include "ocpp/time_text.h"
#include "ocpp/websocket_queue.h"

namespace ocpp_test {

// The log lines written after sequence number `since`, joined by "\n".
inline std::string log_since(uint32_t since) {
  std::vector<char> buffer(kLogRingLines * kLogLineSize);
  log_read_since(since, buffer.data(), buffer.size());
  return std::string(buffer.data());
}

// How often `needle` occurs in `haystack` (a log).
inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The lines of `log` that hold `needle`.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(begin, end - begin);
    if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
    begin = end + 1;
  }
  return lines;
}

// The text read as the session reads a received one: its frame carries the
// number of the connection established last, as if the text came on it.
inline ReceivedMessage received_message(const std::string& text) {
  ReceivedMessage message = read_ocpp_message(text.c_str());
  if (message.frame) message.frame->connection = ocpp_connection_number();
  return message;
}

// Hands the CALL [2,"t1",action,payload] to the station's handlers as the
// session does; the text the station sent back, "" when none.
inline std::string station_answer(const std::string& action, const std::string& payload) {
  const std::string text = "[2,\"t1\",\"" + action + "\"," + payload + "]";
  ReceivedMessage message = received_message(text);
  if (!message.frame) return "";
  dispatchOcppCall(*message.frame);
  OcppText sent = webSocketDequeueSend();
  return sent ? *sent : "";
}

// Sets the process's time zone (a test that does holds a KeptTimeZone,
// support/kept_state.h).
inline void set_time_zone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// A civil UTC time as a wall-clock instant.
inline host::WallClock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                                       int second, int millis = 0) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
         seconds{second} + milliseconds{millis};
}

// The instant every golden test reads: 2024-05-01 12:34:56.789 UTC.
inline host::WallClock::time_point fixed_now() { return utc(2024, 5, 1, 12, 34, 56, 789); }

// Ids 00000001-abcd-ef01-2345-00000000678<gun>, 00000002-..., in call order.
class CountingIds final : public MessageIdGenerator {
 public:
  std::string next(uint8_t gun) override {
    return format_message_id(++count_, 0xabcd, 0xef01, 0x2345, 0x6789, gun);
  }

 private:
  std::atomic<uint32_t> count_{0};
};

}  // namespace ocpp_test
