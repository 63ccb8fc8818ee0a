// Message ids of the station's CALLs.
//
// An id is 36 characters shaped like a lower-case UUID
// ("%08x-%04x-%04x-%04x-%012x"), whose last character is replaced by the
// lower-case hex digit of the gun number (0 = the station as a whole, 1 and
// 2 the guns; only the low four bits of larger numbers count). Answers are
// routed back by that digit, so it must survive in every answer.
//
// All ids come from one process-wide generator that is safe across threads.
// Tests install a generator of their own to fix the ids.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

inline constexpr size_t kMessageIdLength = 36;

// A source of message ids. next() is called from several threads at once.
class MessageIdGenerator {
 public:
  virtual ~MessageIdGenerator() = default;
  // A new id for the gun; its last character is the gun's hex digit.
  virtual std::string next(uint8_t gun) = 0;
};

// The station's generator: five pseudo-random draws from one engine behind
// a mutex. Seeded from the system's entropy by default, so ids do not
// repeat after a restart; a fixed seed gives a fixed sequence.
class RandomMessageIdGenerator final : public MessageIdGenerator {
 public:
  RandomMessageIdGenerator();
  explicit RandomMessageIdGenerator(uint64_t seed);
  std::string next(uint8_t gun) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// The id of the five draws (32, 16, 16, 16 and 48 bits used), its last
// character replaced by the gun's digit.
std::string format_message_id(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e,
                              uint8_t gun);

// Replaces the process-wide generator; nullptr restores the station's own.
// The caller keeps an installed generator alive until it is replaced.
// Install before the threads that make ids start (tests).
void set_message_id_generator(MessageIdGenerator* generator);

// A new id from the process-wide generator. May throw std::bad_alloc.
std::string generate_message_uuid(uint8_t gun);

// The gun number carried by the last character of a 36-character id: "0"-"9"
// give 0-9, "a"-"f" or "A"-"F" give 10-15; -1 for a missing text, a text of
// another length or another last character.
int get_gun_id_from_message_id(std::string_view id);
int get_gun_id_from_message_id(const char* id);
