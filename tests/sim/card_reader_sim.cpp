/*
 * Simulates a card reader on a pseudo-terminal. Bytes read from the master side collect in
 * received_; serve_frames cuts them into checked request frames, logs each one, and writes back
 * the reply that answer_to builds for the card currently presented. The `card` control command
 * sets or removes the UID, switches between answering and silence, and shows or clears the request
 * log. A silent reader still takes in and logs every request.
 */
#include "sim/card_reader_sim.h"

#include <unistd.h>

#include <algorithm>

#include "board/card_reader.h"

namespace sim {
namespace {

constexpr size_t kKeptRequests = 400;
constexpr uint8_t kStatusFailed = 1;
constexpr uint8_t kErrorKeyRefused = 1;
constexpr uint8_t kErrorNoCard = 2;
constexpr uint8_t kCascadeTag = 0x88;
constexpr const char* kUsage = "error: usage card present UID | remove | silent|answer | frames [clear]";

// 8 or 14 hex digits.
bool parse_uid(const std::string& text, std::vector<uint8_t>& uid) {
  if (text.size() != 8 && text.size() != 14) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = text[j];
      int digit = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                            : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  uid = std::move(bytes);
  return true;
}

}  // namespace

CardReaderSim::CardReaderSim(PtyLink& port, SimLoop& loop, ControlServer& control)
    : port_(port), requests_(kKeptRequests) {
  loop.watch(port_.master(), [this] { on_readable(); });
  control.add("card", [this](const CommandWords& w) { return command(w); });
}

std::vector<uint8_t> CardReaderSim::block_zero(const std::vector<uint8_t>& uid) {
  std::vector<uint8_t> block(kM1CardBlockSize, 0);
  uint8_t check = 0;
  // A 7-byte UID follows the cascade tag and gets no check byte. A 4-byte UID is followed by its
  // XOR: 01 02 03 04 gives check 04. In both cases byte 15 holds the length.
  if (uid.size() == 7) {
    block[0] = kCascadeTag;
    std::copy(uid.begin(), uid.end(), block.begin() + 1);
  } else {
    std::copy(uid.begin(), uid.end(), block.begin());
    for (uint8_t byte : uid) check ^= byte;
    block[4] = check;  // the UID's check byte
  }
  block[15] = static_cast<uint8_t>(uid.size());
  return block;
}

std::vector<uint8_t> CardReaderSim::answer(uint8_t status, const std::vector<uint8_t>& data) {
  // Answers are laid out as requests are, with the status in the command's place.
  return M1Card_BuildFrame(status, data.data(), data.size());
}

std::vector<uint8_t> CardReaderSim::answer_to(uint8_t command, const uint8_t* data, size_t length) const {
  const std::vector<uint8_t> noCard = answer(kStatusFailed, {kErrorNoCard});
  if (uid_.empty()) return noCard;
  if (command == kM1CardCmdVerifyKey) {
    // Only a six-byte key of all 0xFF is accepted; any other length or value is refused.
    bool factoryKey = length == 6 && std::all_of(data, data + 6, [](uint8_t b) { return b == 0xFF; });
    return factoryKey ? answer(0, {}) : answer(kStatusFailed, {kErrorKeyRefused});
  }
  if (command == kM1CardCmdReadBlock && length == 1 && data[0] == 0) return answer(0, block_zero(uid_));
  // Any other command, and a read of any block but 0, gets the key-refused error.
  return answer(kStatusFailed, {kErrorKeyRefused});
}

void CardReaderSim::on_readable() {
  read_all(port_.master(), received_);
  serve_frames();
}

void CardReaderSim::serve_frames() {
  while (received_.size() >= 6) {
    const uint8_t* f = received_.data();
    // Example: length byte 5 gives an 11-byte frame. The check covers size - 4 bytes from offset
    // 2, that is the command, the length and the data.
    size_t size = 6 + static_cast<size_t>(f[3]);
    // A bad start, check or end byte drops only the first byte, so a real frame that starts inside
    // the junk is found on a later pass.
    if (f[0] != 0x20 || f[1] != 0x00) {
      received_.erase(received_.begin());
      continue;
    }
    if (received_.size() < size) return;  // the rest is on its way
    if (f[size - 1] != 0x03 || f[size - 2] != M1Card_CalcBcc(f + 2, size - 4)) {
      received_.erase(received_.begin());
      continue;
    }
    // The request is logged before the silence check, so the log keeps requests even while the
    // reader is silent.
    requests_.add(f, size);
    std::vector<uint8_t> reply = answer_to(f[2], f + 4, f[3]);
    received_.erase(received_.begin(), received_.begin() + static_cast<long>(size));
    if (silent_) continue;
    ssize_t written = write(port_.master(), reply.data(), reply.size());
    (void)written;
  }
}

std::string CardReaderSim::command(const CommandWords& w) {
  if (w.size() == 3 && w[1] == "present") {
    return parse_uid(w[2], uid_) ? "ok" : kUsage;
  }
  if (w.size() == 2 && w[1] == "remove") {
    uid_.clear();
    return "ok";
  }
  if (w.size() == 2 && (w[1] == "silent" || w[1] == "answer")) {
    silent_ = w[1] == "silent";
    return "ok";
  }
  if (w.size() == 2 && w[1] == "frames") return requests_.text();
  if (w.size() == 3 && w[1] == "frames" && w[2] == "clear") {
    requests_.clear();
    return "ok";
  }
  return kUsage;
}

}  // namespace sim
