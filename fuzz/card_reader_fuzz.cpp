// Fuzz target: whatever the card reader sends, the answer decoder stays
// inside its buffer and a block read always yields an idTag of 8 or 14
// upper-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/card_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  M1CardAnswer answer = M1CardAnswer::of(data, size);
  M1Card_CheckFrame(answer);
  uint8_t block[kM1CardBlockSize] = {};
  if (M1Card_ParseReadBlock(answer, block) == M1CardResultDone) {
    std::string idTag = M1Card_UidText(block);
    if (idTag.size() != 8 && idTag.size() != 14) std::abort();
    for (char c : idTag) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
    }
  }
  // The answer as the task takes it, whatever command it answers.
  M1Card_RecvHandle(static_cast<uint8_t>(size % 4), answer);
  M1Card_TakeAnswer(M1CardPendingVerify, answer);
  M1Card_TakeAnswer(M1CardPendingRead, answer);
  return 0;
}
