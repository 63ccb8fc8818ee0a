/*
 * Plays one PLC board per gun on its pseudo-terminal master and routes the "plc" control command
 * to them. Bytes arriving on the master are read, counted and pushed through a ring into the frame
 * parser. Each parsed frame is logged and answered by on_frame() through reply(), which applies
 * the board's mode and stamps the board's own sequence number. PlcBoards owns both boards and
 * picks one by the gun number in the command's second word.
 */
#include "sim/plc_board_sim.h"

#include <unistd.h>

#include "sim/sim_commands.h"

namespace sim {
namespace {

constexpr size_t kKeptFrames = 200;
constexpr uint8_t kCommStateReady = 0;
constexpr uint8_t kSignalAtten = 30;
constexpr const uint8_t kNoise[] = {0x00, 0x55, 0xAA};
constexpr const char* kUsage = "error: usage plc GUN answer|silent|garbage | show | clear | raw HEX";

// The count written is discarded, so a short or failed write, as while the port is pulled out,
// goes unreported.
void write_bytes(int fd, const std::vector<uint8_t>& bytes) {
  ssize_t written = write(fd, bytes.data(), bytes.size());
  (void)written;
}

}  // namespace

// The watch lambda captures this, so the board must outlive its registration with the loop.
PlcBoardSim::PlcBoardSim(uint8_t gun, PtyLink& port, SimLoop& loop)
    : gun_(gun), port_(port), frames_(kKeptFrames) {
  loop.watch(port_.master(), [this] { on_readable(); });
}

void PlcBoardSim::on_readable() {
  std::vector<uint8_t> received;
  read_all(port_.master(), received);
  bytes_ += received.size();
  size_t offset = 0;
  // ring_.append may take only part of the bytes. The loop relies on each parse taking frames out
  // of the ring so that the next append can take more, until every received byte has gone in.
  while (offset < received.size()) {
    offset += ring_.append(received.data() + offset, received.size() - offset);
    PLC_ParseRing(ring_, counts_, [this](const PlcFrame& frame) { on_frame(frame); });
  }
}

void PlcBoardSim::on_frame(const PlcFrame& frame) {
  // The frame is rebuilt from its parsed fields so the log holds it whole, as on the line.
  std::vector<uint8_t> whole = PLC_BuildFrame(frame.sequence, frame.id, frame.payload, frame.length);
  frames_.add(whole.data(), whole.size());
  // Boards number guns from 1, so gun 0 answers as 1.
  const uint8_t number = static_cast<uint8_t>(gun_ + 1);
  switch (frame.id) {
    case kPlcMsgSetQuery: {
      std::vector<uint8_t> answer(kPlcSetAnswerMin, 0);
      plc_put32(&answer[0], number);
      plc_put32(&answer[4], 1);
      plc_put32(&answer[8], 1);  // done
      reply(kPlcMsgSetAnswer, answer);
      return;
    }
    case kPlcMsgStatus: {
      std::vector<uint8_t> work(kPlcWorkDataSize, 0);
      work[0] = number;
      // The work data carries 2 at offset 8 once a time frame has arrived, and 0 before.
      plc_put32(&work[8], hasTime_ ? 0x2 : 0x0);
      work[20] = kCommStateReady;
      work[22] = kSignalAtten;
      reply(kPlcMsgWorkData, work);
      return;
    }
    case kPlcMsgCommand: {
      // The code is read at payload offsets 9..10 and the sequence at 11..14, so a payload shorter
      // than 15 bytes is ignored without an answer.
      if (frame.length < 15) return;
      std::vector<uint8_t> ack(kPlcCommandAckSize, 0);
      ack[0] = number;
      plc_put32(&ack[1], plc_le16(frame.payload + 9));      // the command's code
      plc_put32(&ack[5], plc_le32(frame.payload + 11));     // and sequence
      reply(kPlcMsgCommandAck, ack);
      return;
    }
    // A time frame only changes state; it gets no answer.
    case kPlcMsgTime:
      hasTime_ = true;
      return;
    default:
      return;
  }
}

void PlcBoardSim::reply(uint16_t id, const std::vector<uint8_t>& payload) {
  // Silent returns before a sequence number is taken, so silent periods leave no gaps, while
  // garbage answers do use one.
  if (mode_ == Mode::Silent) return;
  std::vector<uint8_t> frame = PLC_BuildFrame(sequence_++, id, payload.data(), payload.size());
  if (mode_ == Mode::Garbage) {
    // The last byte is inverted and three noise bytes are prepended, so every byte of the frame is
    // still sent, behind the noise.
    frame.back() ^= 0xFF;
    frame.insert(frame.begin(), std::begin(kNoise), std::end(kNoise));
  }
  write_bytes(port_.master(), frame);
}

std::string PlcBoardSim::show() const {
  // bad adds the parser's dropped and skipped counts together.
  std::string text = "bytes=" + std::to_string(bytes_) + " frames=" + std::to_string(counts_.frames) +
                     " bad=" + std::to_string(counts_.dropped + counts_.skipped);
  std::string frames = frames_.text();
  return frames.empty() ? text : text + " " + frames;
}

std::string PlcBoardSim::command(const CommandWords& w) {
  if (w.size() == 3 && (w[2] == "answer" || w[2] == "silent" || w[2] == "garbage")) {
    mode_ = w[2] == "answer" ? Mode::Answer : w[2] == "silent" ? Mode::Silent : Mode::Garbage;
    return "ok";
  }
  if (w.size() == 3 && w[2] == "show") return show();
  // Clearing resets the byte count, the parse counts and the log only; the mode, the ring, the
  // time flag and the sequence carry on.
  if (w.size() == 3 && w[2] == "clear") {
    bytes_ = 0;
    counts_ = {};
    frames_.clear();
    return "ok";
  }
  if (w.size() == 4 && w[2] == "raw") {
    std::vector<uint8_t> bytes;
    if (!parse_hex(w[3], bytes)) return kUsage;
    write_bytes(port_.master(), bytes);
    return "ok";
  }
  return kUsage;
}

PlcBoards::PlcBoards(PtyLink& s9, PtyLink& s7, SimLoop& loop, ControlServer& control) {
  boards_[0] = std::make_unique<PlcBoardSim>(0, s9, loop);
  boards_[1] = std::make_unique<PlcBoardSim>(1, s7, loop);
  control.add("plc", [this](const CommandWords& w) -> std::string {
    int gun = 0;
    // w[1] must be 0 or 1; the chosen board then reads its verb from w[2].
    if (w.size() < 3 || !parse_int(w[1], 0, 1, gun)) return kUsage;
    return boards_[static_cast<size_t>(gun)]->command(w);
  });
}

}  // namespace sim
