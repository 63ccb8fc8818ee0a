#include "board/card_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "board/led_buzzer.h"
#include "board/serial_link.h"
#include "core/gun_events.h"
#include "core/hex_text.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "storage/bound_card_store.h"

std::atomic<uint8_t> M1CardLinkFault{0};
std::atomic<uint8_t> M1CardEnrolResult{0};
GuardedText<15> M1CardEnrolUid;

namespace {

constexpr uint32_t kPassMs = 100;
constexpr uint32_t kFeedbackMs = 500;
constexpr uint8_t kEmptyReadsForFault = 50;   // the 51st empty read in a row
constexpr uint8_t kNoCardAnswersForRemoval = 30;  // the 31st no-card answer
constexpr size_t kSlots = 3;
constexpr uint8_t kFast = 1;
constexpr uint8_t kPatternFast = 170;
constexpr uint8_t kFrameStart = 0x20;
constexpr uint8_t kFrameEnd = 0x03;
constexpr size_t kReadAnswerSize = 22;
constexpr uint8_t kErrorCode1 = 1;
constexpr uint8_t kErrorNoCard = 2;

// The key of every verify: MIFARE's factory transport key, which is public.
constexpr uint8_t kFactoryKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

enum CardState : uint32_t { StateWaitCard = 0, StateReadCard = 1, StateWaitRemoval = 7 };

// The answer parser sets these; the send operations consume them. Shared
// by every slot.
struct Flags {
  bool verifyAck = false;
  bool blockRead = false;
  bool cardRemoved = false;
  bool errorCode1 = false;
};

// Only the card task touches these (tests call the same functions on their
// own thread with the task stopped).
struct CardTaskState {
  SerialLink link{"card reader", "S2", 9600};
  CardFlowLinks links;
  M1CardPending pending[kSlots] = {};
  Flags flags;
  uint32_t state[2] = {};
  uint32_t enrolState = StateWaitCard;
  uint8_t block[kM1CardBlockSize] = {};
  uint8_t emptyReads = 0;
  uint8_t noCardAnswers = 0;
  // What the log was last told, so that a lasting state is told once: the
  // binding state logged (none outside the binding page), and answers
  // failing their check in a row.
  std::optional<uint32_t> enrolStateLogged;
  LastingState badAnswers;
  // The start of an answer a read ended inside; its rest comes with the
  // next read.
  uint8_t held[kM1CardAnswerMax] = {};
  size_t heldLength = 0;
};
CardTaskState g_card;

// Keeps the first and last two characters of an idTag, for logs.
std::string masked(const std::string& idTag) {
  if (idTag.size() <= 4) return std::string(idTag.size(), '*');
  return idTag.substr(0, 2) + std::string(idTag.size() - 4, '*') + idTag.substr(idTag.size() - 2);
}

// The size of the answer that starts `bytes` by its length byte, or 0 when
// they start no answer (or one longer than any the reader sends): such
// bytes are judged as they are.
size_t answer_size(const uint8_t* bytes, size_t length) {
  if (length == 0 || bytes[0] != kFrameStart) return 0;
  if (length < 4) return kM1CardAnswerMax;  // the length byte is yet to come
  const size_t size = 6 + static_cast<size_t>(bytes[3]);
  return size <= kM1CardAnswerMax ? size : 0;
}

uint8_t xor_of(const uint8_t* data, size_t from, size_t to) {  // bytes [from, to]
  uint8_t value = 0;
  for (size_t i = from; i <= to; ++i) value ^= data[i];
  return value;
}

std::vector<uint8_t> build_verify(const uint8_t key[6]) { return M1Card_BuildFrame(kM1CardCmdVerifyKey, key, 6); }

std::vector<uint8_t> build_read(uint8_t block) { return M1Card_BuildFrame(kM1CardCmdReadBlock, &block, 1); }

M1CardResult verify_result(const M1CardAnswer& answer) {
  return answer.bytes[2] == 0 ? M1CardResultDone : M1CardResultNone;
}

// Nothing goes to a port that is closed or failed this pass.
void send(const std::vector<uint8_t>& frame) {
  UartPort& port = g_card.link.port();
  if (port.fd < 0 || port.lostError != 0) return;
  UART_Write(&port, frame.data(), frame.size());
}

// 2: the card left (flag consumed); 1: the key was verified (flag
// consumed); 0: a verify went out.
int M1Card_SendVerifyKey() {
  if (std::exchange(g_card.flags.cardRemoved, false)) return 2;
  if (std::exchange(g_card.flags.verifyAck, false)) return 1;
  // Always the same key, so always the same frame: built once.
  static const std::vector<uint8_t> frame = M1CardOps.build_verify(kFactoryKey);
  send(frame);
  return 0;
}

// 2: the card left; 1: block 0 was read; 0: a read went out.
int M1Card_SendReadBlock() {
  if (std::exchange(g_card.flags.cardRemoved, false)) {
    LOGD("卡拿走");
    return 2;
  }
  if (std::exchange(g_card.flags.blockRead, false)) {
    LOGD("读%d块成功", 0);
    return 1;
  }
  static const std::vector<uint8_t> frame = M1CardOps.build_read(0);  // always block 0
  send(frame);
  return 0;
}

void set_card_bits(uint8_t gun, uint32_t bits) { GunEventSetBits(gun, GunEventCard, bits); }
void clear_card_bits(uint8_t gun, uint32_t bits) { GunEventClearBits(gun, GunEventCard, bits); }

// The UID of the block just read, as the idTag; logged masked.
std::string take_uid() {
  std::string idTag = M1Card_UidText(g_card.block);
  LOGD("CardUid:%s", masked(idTag).c_str());
  LOGD("idtag:%s", masked(idTag).c_str());
  return idTag;
}

unsigned uid_length() { return g_card.block[15] == 7 ? 7 : 4; }

// Accepted or not, the reader's LEDs and buzzer say so for 500 ms.
void give_feedback(uint8_t gun, bool accepted) {
  set_card_bits(gun, CARD_FEEDBACK_BUSY);
  if (accepted) {
    SetLedPattern(gun, 0, 0, kPatternFast, kFast);
    BuzzerBeepCount.store(1);
  } else {
    BuzzerBeepCount.store(3);
    SetLedPattern(gun, 0, kPatternFast, 0, kFast);
  }
}

void end_feedback(uint8_t gun) {
  vTaskDelay(kFeedbackMs);
  set_card_bits(gun, CARD_FEEDBACK_DONE);
  clear_card_bits(gun, CARD_FEEDBACK_BUSY);
}

int authorize(uint8_t gun, const std::string& idTag) {
  if (g_card.links.authorize == nullptr) {
    LOGE("card authorization is not wired: card refused");
    return -1;
  }
  return g_card.links.authorize(static_cast<uint8_t>(gun + 1), idTag.c_str());
}

// The card flow of one gun; true when it waited.
bool sendDataToM1Card(uint8_t gun) {
  if (gun >= kMaxGuns) {
    // No gun selected: keep the reader busy with verifies, ignore cards.
    g_card.pending[0] = M1CardPendingVerify;
    g_card.pending[kM1CardNoGun] = M1CardPendingVerify;
    M1Card_SendVerifyKey();
    return false;
  }
  uint32_t& state = g_card.state[gun];
  switch (state) {
    case StateWaitCard:
      g_card.pending[gun] = M1CardPendingVerify;
      if (M1Card_SendVerifyKey() == 1) state = StateReadCard;
      return false;
    case StateReadCard: {
      g_card.pending[gun] = M1CardPendingRead;
      int sent = M1Card_SendReadBlock();
      if (sent == 2) state = StateWaitCard;
      if (sent != 1) return false;
      set_card_bits(gun, CARD_PRESENTED);
      LOGD("CardUiddata_long:%u", uid_length());
      std::string idTag = take_uid();
      bool accepted = authorize(gun, idTag) == 0;
      if (accepted) {
        give_feedback(gun, true);
        set_card_bits(gun, CARD_ACCEPTED);
        LOGD("UID transfer succeeded");
      } else {
        LOGD("UID transfer failed");
        give_feedback(gun, false);
        clear_card_bits(gun, CARD_PRESENTED);
        set_card_bits(gun, CARD_REFUSED);
      }
      end_feedback(gun);
      state = StateWaitRemoval;
      return true;
    }
    default:
      g_card.pending[gun] = M1CardPendingRead;
      if (M1Card_SendReadBlock() == 2) {
        g_card.flags = Flags{};
        state = StateWaitCard;
      }
      return false;
  }
}

// Binding cards to the station, always on gun 0; true when it waited.
bool M1Card_OfflineCardProcess() {
  if (g_card.enrolStateLogged != g_card.enrolState) {
    LOGD("写密码55OfflineCardSta:%u", g_card.enrolState);
    g_card.enrolStateLogged = g_card.enrolState;
  }
  switch (g_card.enrolState) {
    case StateWaitCard:
      M1CardEnrolResult.store(0);
      g_card.pending[0] = M1CardPendingVerify;
      g_card.pending[kM1CardNoGun] = M1CardPendingVerify;
      if (M1Card_SendVerifyKey() == 1) g_card.enrolState = StateReadCard;
      return false;
    case StateReadCard: {
      M1CardEnrolResult.store(0);
      g_card.pending[0] = M1CardPendingRead;
      int sent = M1Card_SendReadBlock();
      if (sent == 2) g_card.enrolState = StateWaitCard;
      if (sent != 1) return false;
      M1CardEnrolResult.store(1);
      LOGD("CardUiddata_long:%u", uid_length());
      std::string uid = take_uid();
      M1CardEnrolUid.set(uid);
      bool bound = Write_offline_user_tag(uid.c_str()) == 0;
      give_feedback(0, bound);
      M1CardEnrolResult.store(bound ? 2 : 3);
      end_feedback(0);
      g_card.enrolState = StateWaitRemoval;
      return true;
    }
    default:
      g_card.pending[0] = M1CardPendingRead;
      if (M1Card_SendReadBlock() == 2) {
        LOGD("用户拿走卡并且清除数据");
        M1CardEnrolUid.set("");
        g_card.flags = Flags{};
        g_card.enrolState = StateWaitCard;
      }
      return false;
  }
}

}  // namespace

const M1CardOperations M1CardOps = {
    M1Card_CheckFrame, build_verify, build_read, verify_result, M1Card_ParseReadBlock,
};

M1CardAnswer M1CardAnswer::of(const uint8_t* data, size_t length) {
  M1CardAnswer answer;
  answer.length = std::min(length, kM1CardAnswerMax);
  if (data != nullptr && answer.length > 0) std::memcpy(answer.bytes, data, answer.length);
  return answer;
}

void M1Card_Wire(const CardFlowLinks& links) { g_card.links = links; }

uint8_t M1Card_CalcBcc(const uint8_t* data, size_t length) {
  return static_cast<uint8_t>(~(length == 0 ? 0 : xor_of(data, 0, length - 1)));
}

std::vector<uint8_t> M1Card_BuildFrame(uint8_t command, const uint8_t* data, size_t length) {
  std::vector<uint8_t> frame;
  frame.reserve(length + 6);
  frame.push_back(kFrameStart);
  frame.push_back(0x00);
  frame.push_back(command);
  frame.push_back(static_cast<uint8_t>(length));
  for (size_t i = 0; i < length; ++i) frame.push_back(data[i]);
  frame.push_back(M1Card_CalcBcc(frame.data() + 2, frame.size() - 2));
  frame.push_back(kFrameEnd);
  return frame;
}

bool M1Card_CheckFrame(const M1CardAnswer& answer) {
  size_t n = answer.length;
  if (n < 4 || answer.bytes[0] != kFrameStart || answer.bytes[n - 1] != kFrameEnd) return false;
  return answer.bytes[n - 2] == M1Card_CalcBcc(answer.bytes + 2, n - 4);
}

M1CardResult M1Card_ParseReadBlock(const M1CardAnswer& answer, uint8_t block[kM1CardBlockSize]) {
  const uint8_t* b = answer.bytes;
  bool accepted = answer.length == kReadAnswerSize
                      ? b[20] == static_cast<uint8_t>(~xor_of(b, 1, 19))
                      : xor_of(b, 4, 7) == b[8];  // short answers read zeros past their end
  if (accepted) {
    std::memcpy(block, b + 4, kM1CardBlockSize);
    return M1CardResultDone;
  }
  if (b[4] == kErrorCode1) return M1CardResultError1;
  if (b[4] == kErrorNoCard) return M1CardResultNoCard;
  return M1CardResultNone;
}

std::string M1Card_UidText(const uint8_t block[kM1CardBlockSize]) {
  bool seven = block[15] == 7;
  return seven ? hex_upper(block + 1, 7) : hex_upper(block, 4);
}

void M1Card_RecvHandle(uint8_t slot, const M1CardAnswer& answer) {
  const bool bad = !M1CardOps.check(answer);
  // A reader that keeps garbling is told once, not every pass.
  if (g_card.badAnswers.see(bad) == LastingState::Change::Began) LOGW("Verify error");
  if (bad) return;
  M1Card_TakeAnswer(g_card.pending[slot < kSlots ? slot : kM1CardNoGun], answer);
}

void M1Card_TakeRead(uint8_t slot, const uint8_t* bytes, size_t length) {
  uint8_t read[2 * kM1CardAnswerMax];
  size_t total = g_card.heldLength;
  std::memcpy(read, g_card.held, total);
  g_card.heldLength = 0;
  length = std::min(length, sizeof read - total);
  if (length > 0) std::memcpy(read + total, bytes, length);
  total += length;
  size_t at = 0;
  while (at < total) {
    const size_t rest = total - at;
    size_t size = answer_size(read + at, rest);
    if (size > rest && length > 0) {  // its rest comes with the next read
      std::memcpy(g_card.held, read + at, rest);
      g_card.heldLength = rest;
      return;
    }
    if (size == 0 || size > rest) size = rest;
    M1Card_RecvHandle(slot, M1CardAnswer::of(read + at, size));
    at += size;
  }
}

void M1Card_TakeAnswer(M1CardPending pending, const M1CardAnswer& answer) {
  if (pending == M1CardPendingVerify) {
    if (M1CardOps.verify_result(answer) == M1CardResultDone) g_card.flags.verifyAck = true;
    return;
  }
  M1CardResult result = M1CardOps.read_result(answer, g_card.block);
  if (result == M1CardResultDone) {
    g_card.flags.blockRead = true;
  } else if (result == M1CardResultError1) {
    g_card.flags.errorCode1 = true;
  } else if (result == M1CardResultNoCard && ++g_card.noCardAnswers > kNoCardAnswersForRemoval) {
    g_card.flags.cardRemoved = true;
    g_card.noCardAnswers = 0;
  }
}

void M1Card_Reset() {
  g_card.link.reset();
  std::fill(std::begin(g_card.pending), std::end(g_card.pending), M1CardPendingVerify);
  g_card.flags = Flags{};
  g_card.state[0] = g_card.state[1] = StateWaitCard;
  g_card.enrolState = StateWaitCard;
  std::fill(std::begin(g_card.block), std::end(g_card.block), 0);
  g_card.emptyReads = 0;
  g_card.noCardAnswers = 0;
  g_card.enrolStateLogged.reset();
  g_card.badAnswers.reset();
  g_card.heldLength = 0;
  M1CardLinkFault.store(0);
  M1CardEnrolResult.store(0);
  M1CardEnrolUid.set("");
}

uint32_t M1Card_GunState(uint8_t gun) { return gun < kMaxGuns ? g_card.state[gun] : 0; }

void M1Card_Init() {
  M1Card_Reset();
  g_card.link.ready();
  LOGD("M1CardTask");
}

bool M1Card_Pass() {
  bool enrol = (GunEventWaitBits(0, GunEventCard, CARD_ENROL_MODE, 0, 0) & CARD_ENROL_MODE) != 0;
  uint8_t gun = 0;
  if (!enrol) {
    gun = g_card.links.selected_gun != nullptr ? g_card.links.selected_gun() : kM1CardNoGun;
    if (gun > kM1CardNoGun) gun = kM1CardNoGun;
  }
  uint8_t buffer[kM1CardAnswerMax];
  // A port that failed is opened again after its backoff; until then the
  // passes read nothing, and the reader counts as silent.
  const bool open = g_card.link.ready();
  int length = open ? UART_Read(&g_card.link.port(), buffer, sizeof buffer) : -1;
  if (!enrol) g_card.enrolStateLogged.reset();
  if (length <= 0) {
    // An answer cut short and never ended is judged as it is.
    if (g_card.heldLength > 0) M1Card_TakeRead(gun, nullptr, 0);
    g_card.badAnswers.end();
    if (g_card.emptyReads < UINT8_MAX) ++g_card.emptyReads;
    if (g_card.emptyReads > kEmptyReadsForFault) M1CardLinkFault.store(1);
  } else {
    g_card.emptyReads = 0;
    M1CardLinkFault.store(0);
    M1Card_TakeRead(gun, buffer, static_cast<size_t>(length));
  }
  const bool waited = enrol ? M1Card_OfflineCardProcess() : sendDataToM1Card(gun);
  if (open) g_card.link.end_turn();
  return waited;
}

void M1CardTask(void*) {
  M1Card_Init();
  std::chrono::steady_clock::time_point next{};
  while (!xTaskStopRequested()) {
    // After a wait (an authorization, the feedback pause) the cadence
    // starts afresh rather than making the missed passes up.
    if (M1Card_Pass()) next = {};
    vTaskDelayUntil(next, kPassMs);
  }
  g_card.link.close();
}
