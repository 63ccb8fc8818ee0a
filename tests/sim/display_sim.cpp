/*
 * Simulates a touch display on a pseudo-terminal. Frames start with 5A A5 and a length byte, and
 * end with a CRC-16/MODBUS over the body. on_readable resynchronises, checks and logs each frame;
 * handle_frame then answers page reads and records written pages, simulated keys and variables,
 * acknowledging writes unless type 1 is set. The `display` control command reports what was
 * written since the last `show`, reads single variables, sends key presses and text as the display
 * would, writes raw bytes, and passes `display loader` to the loader if there is one. Silence
 * stops every reply but recording continues.
 */
#include "sim/display_sim.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/crc16.h"
#include "sim/modem_at.h"
#include "sim/sim_commands.h"

namespace sim {
namespace {

constexpr const char* kUsage =
    "error: usage display show | display var VP | display key N [split] | display text VP TEXT | "
    "display raw HEX | display silent|answer | display type 1|2|3 | display frames [clear] | "
    "display loader answer|silent|refuse|show|images";
constexpr size_t kKeptFrames = 400;
constexpr size_t kMaxTextBytes = 246;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string hex_of(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

// A JSON string of raw bytes: each byte above 0x7E (and every control
// byte) as \u00XX, so the line stays ASCII.
std::string json_string(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_value(const DisplaySim::Variable& v) {
  return v.isText ? json_string(v.text) : std::to_string(v.word);
}

// A number word: decimal, or hexadecimal with 0x.
bool parse_number(const std::string& word, int low, int high, int& out) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    try {
      size_t used = 0;
      long value = std::stol(word.substr(2), &used, 16);
      if (used != word.size() - 2 || value < low || value > high) return false;
      out = static_cast<int>(value);
      return true;
    } catch (...) {
      return false;
    }
  }
  return parse_int(word, low, high, out);
}

// A VP word: hexadecimal, with or without 0x.
bool parse_vp(std::string word, uint16_t& out) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word = word.substr(2);
  if (word.empty() || word.size() > 4) return false;
  try {
    size_t used = 0;
    unsigned long value = std::stoul(word, &used, 16);
    if (used != word.size()) return false;
    out = static_cast<uint16_t>(value);
    return true;
  } catch (...) {
    return false;
  }
}

bool is_system_vp(uint16_t vp) {
  return vp == 0x0080 || vp == 0x0082 || vp == 0x0084 || vp == 0x00D4 || vp == 0x0014 ||
         vp == 0x0003;
}

// The length byte counts the body plus the two CRC bytes, and the CRC goes low byte first.
// Example: a 3-byte body gives 5A A5 05, the body, then the CRC, 8 bytes in all.
std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame;
  frame.reserve(body.size() + 5);
  frame.push_back(0x5A);
  frame.push_back(0xA5);
  frame.push_back(static_cast<uint8_t>(body.size() + 2));
  for (uint8_t b : body) frame.push_back(b);
  uint16_t crc = crc16_modbus(body.data(), body.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

}  // namespace

DisplaySim::DisplaySim(PtyLink& port, SimLoop& loop, ControlServer& control, DisplayLoaderSim* loader)
    : port_(port), loader_(loader) {
  // A read-only handle on the slave side lets send_split ask, through FIONREAD, how many bytes
  // still wait for the station.
  slaveProbe_.reset(open(port_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  loop.watch(port_.master(), [this] { on_readable(); });
  control.add("display", [this](const CommandWords& w) { return this->control(w); });
}

void DisplaySim::on_readable() {
  uint8_t buffer[512];
  ssize_t n;
  while ((n = read(port_.master(), buffer, sizeof buffer)) > 0) {
    pending_.insert(pending_.end(), buffer, buffer + n);
  }
  for (;;) {
    size_t start = 0;
    // Drops bytes until a 5A A5 pair starts the buffer. A trailing single byte is kept, since its
    // partner may follow.
    while (start + 1 < pending_.size() && !(pending_[start] == 0x5A && pending_[start + 1] == 0xA5)) {
      ++start;
    }
    if (start > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
    }
    if (pending_.size() < 3) return;
    // The total is the length byte plus the 3 header bytes. A length below 3 cannot hold a command
    // byte and the CRC, so the frame start is dropped.
    size_t total = static_cast<size_t>(pending_[2]) + 3;
    if (pending_[2] < 3) {
      ++badFrames_;
      pending_.erase(pending_.begin());
      continue;
    }
    if (pending_.size() < total) return;
    std::vector<uint8_t> body(pending_.begin() + 3, pending_.begin() + static_cast<std::ptrdiff_t>(total - 2));
    uint16_t crc = static_cast<uint16_t>(pending_[total - 2] | pending_[total - 1] << 8);
    // On a bad CRC only the first byte is dropped, so a real frame that starts inside this one is
    // still found.
    if (crc != crc16_modbus(body.data(), body.size())) {
      ++badFrames_;
      pending_.erase(pending_.begin());
      continue;
    }
    // Each frame is logged in full with a steady-clock millisecond stamp; only the newest 400 are
    // kept.
    frames_.push_back({now_ms(), hex_of(pending_.data(), total)});
    if (frames_.size() > kKeptFrames) frames_.pop_front();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(total));
    handle_frame(body);
  }
}

void DisplaySim::handle_frame(const std::vector<uint8_t>& body) {
  const uint8_t cmd = body[0];
  auto word_at = [&](size_t i) { return static_cast<uint16_t>(body[i] << 8 | body[i + 1]); };
  // The answer is 81 03 02 followed by the page as a big-endian word, or 0 when no page was ever
  // set.
  if (cmd == 0x81 && body.size() >= 3 && body[1] == 0x03) {  // type 1: read the page register
    if (answer_) send({0x81, 0x03, 0x02, static_cast<uint8_t>(page_.value_or(0) >> 8),
                       static_cast<uint8_t>(page_.value_or(0) & 0xFF)});
    return;
  }
  // Only a four-byte write to register 03 sets the page. Other 0x80 writes are ignored and get no
  // acknowledgement.
  if (cmd == 0x80) {  // type 1 registers: page (03) and simulated key (4F)
    if (body.size() == 4 && body[1] == 0x03) page_ = word_at(2);
    return;
  }
  // The reply repeats address 0014 with a count of one word.
  if (cmd == 0x83 && body.size() == 4 && word_at(1) == 0x0014) {  // read the page
    uint16_t page = page_.value_or(0);
    if (answer_) send({0x83, 0x00, 0x14, 0x01, static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page & 0xFF)});
    return;
  }
  if (cmd != 0x82 || body.size() < 3) return;
  // The acknowledgement is sent before the write is parsed, so any 0x82 write with an address is
  // acknowledged, system addresses included.
  if (answer_ && type_ != 1) send({0x82, 0x4F, 0x4B});  // the write is acknowledged
  uint16_t vp = word_at(1);
  std::vector<uint8_t> data(body.begin() + 3, body.end());
  // Example: 5A 01 00 03 written to 0084 sets page 3.
  if (vp == 0x0084 && data.size() == 4 && data[0] == 0x5A && data[1] == 0x01) {
    page_ = static_cast<uint16_t>(data[2] << 8 | data[3]);
    return;
  }
  // Eight bytes starting 5A A5 at 00D4 record a simulated key, taken from the sixth data byte.
  if (vp == 0x00D4 && data.size() == 8 && data[0] == 0x5A && data[1] == 0xA5) {
    simulatedKeys_.push_back(data[5]);
    return;
  }
  if (is_system_vp(vp)) return;
  Variable v;
  // Data ending in two FF bytes is text with its trailing FF padding removed. Exactly two bytes
  // make a word. Anything else is kept as raw text.
  if (data.size() >= 2 && data[data.size() - 1] == 0xFF && data[data.size() - 2] == 0xFF) {
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 0xFF) --end;
    v.isText = true;
    v.text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  } else if (data.size() == 2) {
    v.word = static_cast<uint16_t>(data[0] << 8 | data[1]);
  } else {
    v.isText = true;
    v.text.assign(data.begin(), data.end());
  }
  // written_ collects changes until the next show; variables_ keeps the latest value at each
  // address for `display var`.
  written_[vp] = v;
  variables_[vp] = v;
}

void DisplaySim::send(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame = framed(body);
  ssize_t written = write(port_.master(), frame.data(), frame.size());
  (void)written;
}

void DisplaySim::send_split(const std::vector<uint8_t>& body) {
  using namespace std::chrono;
  std::vector<uint8_t> frame = framed(body);
  // Half the frame is written now; the second half goes only after the station has read the first,
  // so the frame reaches the station in two separate pieces.
  size_t half = frame.size() / 2;
  ssize_t written = write(port_.master(), frame.data(), half);
  auto waiting = [this] {
    int count = 0;
    return ioctl(slaveProbe_.get(), FIONREAD, &count) == 0 ? count : 0;
  };
  // The bytes reach the line a moment after the write (unless the station
  // took them at once); then wait until the station has read them.
  auto deadline = steady_clock::now() + milliseconds(20);
  while (waiting() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // Waits up to 2 s for the station to empty the slave's input. At the deadline the second half is
  // sent anyway.
  deadline = steady_clock::now() + seconds(2);
  while (waiting() > 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  written = write(port_.master(), frame.data() + half, frame.size() - half);
  (void)written;
}

// The written variables and the keys are cleared after reporting, so each show returns only what
// arrived since the last one. variables_ and the bad-frame count are kept.
std::string DisplaySim::show() {
  std::string out = "{\"page\":" + (page_ ? std::to_string(*page_) : std::string("null")) + ",\"vars\":{";
  bool first = true;
  for (const auto& [vp, v] : written_) {
    char key[8];
    std::snprintf(key, sizeof key, "%04X", vp);
    out += std::string(first ? "" : ",") + "\"" + key + "\":" + json_value(v);
    first = false;
  }
  out += "},\"keys\":[";
  for (size_t i = 0; i < simulatedKeys_.size(); ++i) {
    out += (i ? "," : "") + std::to_string(simulatedKeys_[i]);
  }
  out += "],\"bad\":" + std::to_string(badFrames_) + "}";
  written_.clear();
  simulatedKeys_.clear();
  return out;
}

std::string DisplaySim::frames_text() const {
  std::string out;
  for (const auto& f : frames_) out += (out.empty() ? "" : " ") + std::to_string(f.atMs) + ":" + f.hex;
  return out.empty() ? "none" : out;
}

std::string DisplaySim::control(const CommandWords& w) {
  // The loader receives the full words, "display" included. Without a loader the usage text is
  // returned.
  if (w.size() >= 2 && w[1] == "loader") return loader_ != nullptr ? loader_->command(w) : kUsage;
  if (w.size() == 2 && w[1] == "show") return show();
  if (w.size() == 2 && (w[1] == "silent" || w[1] == "answer")) {
    answer_ = w[1] == "answer";
    return "ok";
  }
  if (w.size() == 3 && w[1] == "type") {
    int type = 0;
    if (!parse_int(w[2], 1, 3, type)) return kUsage;
    type_ = type;
    return "ok";
  }
  if (w.size() == 2 && w[1] == "frames") return frames_text();
  if (w.size() == 3 && w[1] == "frames" && w[2] == "clear") {
    frames_.clear();
    return "ok";
  }
  uint16_t vp = 0;
  if (w.size() == 3 && w[1] == "var" && parse_vp(w[2], vp)) {
    auto it = variables_.find(vp);
    return it == variables_.end() ? "none" : json_value(it->second);
  }
  int key = 0;
  // A key press is sent as the display's own 0x83 report of one word at key_vp(). With `split` it
  // goes out in two halves.
  if ((w.size() == 3 || (w.size() == 4 && w[3] == "split")) && w[1] == "key" &&
      parse_number(w[2], 0, 0xFFFF, key)) {
    uint16_t at = key_vp();
    std::vector<uint8_t> body{0x83, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at & 0xFF), 0x01,
                              static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key & 0xFF)};
    if (w.size() == 4) {
      send_split(body);
    } else {
      send(body);
    }
    return "ok";
  }
  if (w.size() >= 4 && w[1] == "text" && parse_vp(w[2], vp)) {
    std::string text;
    for (size_t i = 3; i < w.size(); ++i) text += (i > 3 ? " " : "") + w[i];
    // Escapes in the text are undone by unescape_reply before the length check, so the limit
    // applies to the bytes actually sent.
    text = unescape_reply(text);
    if (text.size() > kMaxTextBytes) return "error: a text holds at most 246 bytes";
    std::vector<uint8_t> data(text.begin(), text.end());
    // Two FF bytes end the text, plus one more when its length is odd, so the data is whole words.
    // Example: 5 text bytes give 8 data bytes and a word count of 4.
    data.push_back(0xFF);
    data.push_back(0xFF);
    if (text.size() % 2 != 0) data.push_back(0xFF);
    std::vector<uint8_t> body;
    body.reserve(data.size() + 4);
    body.push_back(0x83);
    body.push_back(static_cast<uint8_t>(vp >> 8));
    body.push_back(static_cast<uint8_t>(vp & 0xFF));
    body.push_back(static_cast<uint8_t>(data.size() / 2));
    for (uint8_t b : data) body.push_back(b);
    send(body);
    return "ok";
  }
  // Each pair of hex digits becomes one byte, written as it is with no framing or CRC, so a test
  // can send broken frames.
  if (w.size() == 3 && w[1] == "raw" && w[2].size() % 2 == 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < w[2].size(); i += 2) {
      uint16_t byte = 0;
      if (!parse_vp(w[2].substr(i, 2), byte)) return kUsage;
      bytes.push_back(static_cast<uint8_t>(byte));
    }
    ssize_t written = write(port_.master(), bytes.data(), bytes.size());
    (void)written;
    return "ok";
  }
  return kUsage;
}

}  // namespace sim
