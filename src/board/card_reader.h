// The MIFARE Classic (M1) card reader on "S2" (9600 baud, 8N1) and the
// card flow. M1CardTask polls the reader every 100 ms: it waits for a card
// by verifying the card key, reads block 0, turns the card's UID into an
// idTag, hands it to the authorization of the gun selected on the display,
// gives LED and buzzer feedback, and waits for the card to be taken away.
// While the card-binding page is open (CARD_ENROL_MODE of gun 0) it binds
// cards to the station instead. A reader silent for 51 passes in a row
// raises M1CardLinkFault until it speaks again. A port that fails (the
// reader gone: a write fails, the line hangs up) is opened again with a
// backoff (board/serial_link.h); its passes meanwhile count as silent.
//
// Frames to the reader: 20 00 CMD LEN DATA... CHK 03, with CHK the NOT of
// the XOR of CMD through the last data byte. Answers: 20 .. 03 with the
// status at byte 2 (0 = success), the data (or, after a failure, an error
// code) from byte 4, and their check byte second to last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/guarded_text.h"

inline constexpr uint8_t kM1CardNoGun = 2;        // the selected gun when none is
inline constexpr size_t kM1CardAnswerMax = 100;   // bytes read from the port per pass
inline constexpr size_t kM1CardBlockSize = 16;

inline constexpr uint8_t kM1CardCmdVerifyKey = 0x2A;
inline constexpr uint8_t kM1CardCmdReadBlock = 0x22;

// The last command sent for a slot (gun 0, gun 1, no gun), which tells the
// answer parser what the answer is about.
// (The reader can also write blocks; the station never asks it to.)
enum M1CardPending : uint8_t { M1CardPendingVerify = 0, M1CardPendingRead = 1 };

// Outcome of an answer.
enum M1CardResult : uint8_t {
  M1CardResultNone = 0,      // not understood, or the key was refused
  M1CardResultDone = 1,      // done (key verified, block read)
  M1CardResultError1 = 2,    // the reader's error code 1
  M1CardResultNoCard = 3,    // no card in the field
};

// One answer as read from the port, zero past its length: every check
// reads inside the buffer, whatever the length.
struct M1CardAnswer {
  uint8_t bytes[kM1CardAnswerMax] = {};
  size_t length = 0;

  // Takes at most kM1CardAnswerMax bytes.
  static M1CardAnswer of(const uint8_t* data, size_t length);
};

// What the card flow needs from the layers above the board. The app wires
// it before M1CardTask starts; what is not wired refuses (no gun selected,
// card refused). A card read while binding goes to the store of bound
// cards (storage/bound_card_store.h).
struct CardFlowLinks {
  // The gun selected on the display: 0, 1, or 2 for none.
  uint8_t (*selected_gun)() = nullptr;
  // Authorizes the idTag for gun number gunNumber (1-based) and starts or
  // stops its session: 0 accepted, -1 refused. May take about 5 s.
  int (*authorize)(uint8_t gunNumber, const char* idTag) = nullptr;
};
void M1Card_Wire(const CardFlowLinks& links);

// 1 while the reader link counts as lost (written by the card task only).
extern std::atomic<uint8_t> M1CardLinkFault;
// The card-binding page's view of a binding: 0 waiting for a card, 1 card
// read, 2 bound, 3 binding failed; and the UID text of the card.
extern std::atomic<uint8_t> M1CardEnrolResult;
extern GuardedText<15> M1CardEnrolUid;

// The codec, one operation each: check an answer, build the two request
// frames, and the verify and read results.
struct M1CardOperations {
  bool (*check)(const M1CardAnswer& answer);
  std::vector<uint8_t> (*build_verify)(const uint8_t key[6]);
  std::vector<uint8_t> (*build_read)(uint8_t block);
  M1CardResult (*verify_result)(const M1CardAnswer& answer);
  M1CardResult (*read_result)(const M1CardAnswer& answer, uint8_t block[kM1CardBlockSize]);
};
extern const M1CardOperations M1CardOps;

// NOT of the XOR of the bytes.
uint8_t M1Card_CalcBcc(const uint8_t* data, size_t length);
// 20 00 command length data check 03 (answers carry the status in the
// command's place).
std::vector<uint8_t> M1Card_BuildFrame(uint8_t command, const uint8_t* data, size_t length);
// First byte 0x20, last 0x03, the second to last the check of the bytes
// from index 2 to the third to last.
bool M1Card_CheckFrame(const M1CardAnswer& answer);
// A 22-byte answer passes on the check of bytes 1..19 in byte 20, any other
// length on XOR(bytes 4..7) == byte 8; then the 16 bytes from byte 4 are
// the block. Otherwise the error code at byte 4 decides.
M1CardResult M1Card_ParseReadBlock(const M1CardAnswer& answer, uint8_t block[kM1CardBlockSize]);

// The UID a block 0 carries, as the idTag: two upper-case hex digits per
// byte; 7 bytes (block bytes 1..7) when byte 15 says 7, else 4 (bytes 0..3).
std::string M1Card_UidText(const uint8_t block[kM1CardBlockSize]);

// Parses one answer for a slot (0, 1, or 2 for no gun): a frame that fails
// its check logs "Verify error" (WARN, once for answers failing in a row)
// and is ignored; otherwise the result of the slot's pending command sets
// the flags and counters.
void M1Card_RecvHandle(uint8_t slot, const M1CardAnswer& answer);
// What one read brought, with what the read before left: each answer in it
// by its length byte goes to M1Card_RecvHandle (a reader that answered late
// leaves two in one read); an answer the read ended inside waits for the
// next read, and with none (length 0) is judged as it is. Bytes that start
// no answer are judged whole.
void M1Card_TakeRead(uint8_t slot, const uint8_t* bytes, size_t length);
// The same for an answer that passed its check, by the command it answers.
void M1Card_TakeAnswer(M1CardPending pending, const M1CardAnswer& answer);

// Back to the start: every state, flag and counter cleared, no link fault
// (tests, and each start of the task).
void M1Card_Reset();
// A gun's card state: 0 wait for a card, 1 read and authorize, 7 wait for
// the card to leave.
uint32_t M1Card_GunState(uint8_t gun);

// Opens "S2" and resets the card state; logs "M1CardTask" (DEBUG).
void M1Card_Init();
// One pass of the task: read the reader's answer, then the card flow of the
// selected gun (or the binding flow). True when it waited on the way (an
// authorization, the feedback pause), so the caller restarts its cadence.
bool M1Card_Pass();
// Task body: M1Card_Init, then a pass every 100 ms until asked to stop.
void M1CardTask(void* argument);
