/*
 * Makes the message ids of the station's CALLs and reads the gun number back out of them.
 * generate_message_uuid reads the atomic pointer on every call and uses the generator installed
 * there, or else a RandomMessageIdGenerator that is built on first use. That generator makes three
 * 64-bit draws while holding its mutex. format_message_id prints the draws as 36 UUID-shaped
 * characters and overwrites the last one with the gun's hex digit. get_gun_id_from_message_id
 * turns that last character back into a number.
 */
#include "ocpp/message_id.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace {

MessageIdGenerator& station_generator() {
  static RandomMessageIdGenerator instance;
  return instance;
}

std::atomic<MessageIdGenerator*> g_installed{nullptr};

}  // namespace

RandomMessageIdGenerator::RandomMessageIdGenerator() {
  std::random_device entropy;
  std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
  engine_.seed(seed);
}

RandomMessageIdGenerator::RandomMessageIdGenerator(uint64_t seed) : engine_(seed) {}

std::string RandomMessageIdGenerator::next(uint8_t gun) {
  uint64_t first, middle, last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = engine_();
    middle = engine_();
    last = engine_();
  }
  // first gives 32 bits. The low 48 bits of middle give the three 16-bit groups. last gives the
  // final 48 bits, which format_message_id masks. So middle = 0x0000AAAABBBBCCCC gives
  // "cccc-bbbb-aaaa".
  return format_message_id(static_cast<uint32_t>(first), static_cast<uint16_t>(middle),
                           static_cast<uint16_t>(middle >> 16), static_cast<uint16_t>(middle >> 32),
                           last, gun);
}

std::string format_message_id(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e,
                              uint8_t gun) {
  char text[kMessageIdLength + 1];
  // The 48-bit mask keeps the last group at exactly 12 digits. The printed text is therefore
  // 8+1+4+1+4+1+4+1+12 = 36 characters and fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "%08" PRIx32 "-%04x-%04x-%04x-%012" PRIx64, a, b, c, d,
                static_cast<uint64_t>(e & 0xFFFFFFFFFFFFull));
  // Index 35 is the last character. For gun 18, 18 & 0x0F = 2, so the id ends in '2'.
  text[kMessageIdLength - 1] = "0123456789abcdef"[gun & 0x0F];
  return std::string(text, kMessageIdLength);
}

void set_message_id_generator(MessageIdGenerator* generator) { g_installed.store(generator); }

std::string generate_message_uuid(uint8_t gun) {
  MessageIdGenerator* installed = g_installed.load();
  return (installed != nullptr ? *installed : station_generator()).next(gun);
}

int get_gun_id_from_message_id(std::string_view id) {
  // A 35-character text gives -1 even when its last character is a hex digit.
  if (id.size() != kMessageIdLength) return -1;
  const char last = id.back();
  if (last >= '0' && last <= '9') return last - '0';
  if (last >= 'a' && last <= 'f') return last - 'a' + 10;
  if (last >= 'A' && last <= 'F') return last - 'A' + 10;
  return -1;
}

int get_gun_id_from_message_id(const char* id) {
  return id == nullptr ? -1 : get_gun_id_from_message_id(std::string_view(id));
}
