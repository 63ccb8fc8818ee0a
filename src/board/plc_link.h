// The link to the PLC boards, which handle the high-level communication
// with the vehicle over the control pilot: one board per gun, on "S9"
// (gun 0) and "S7" (gun 1, RS-485 with GPIO 64 as its direction line),
// 115200 8N1, frames as in board/plc_frame.h.
//
// The station does not start the link (nothing calls PLC_Start), so no
// byte goes to either port, every session state stays 0 and
// PLC_IsHandshakeReady answers 0: the charging flow always takes basic PWM
// charging. A product that carries PLC boards starts it with PLC_Start.
//
// Once started, the task "plc_comm" runs a pass every 10 ms: it reads
// what each board sent into the gun's ring and takes the messages out,
// then runs each configured gun's session (PLC_ServerSta). The timer
// "PlcSendCountTimerName" advances five tick counters per gun every 10 ms.
// Only the task touches the ports and the rings. The session records and
// work data are guarded by one mutex that is never held across a port
// write, a pilot write or a log line, so the gun threads' queries never
// wait on a board, silent or broken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/plc_frame.h"
#include "board/serial_port.h"

// Per gun: the port's name and its direction callback (none for "S9").
struct PlcPortRow {
  const char* name;
  UartDirCallback dirCallback;
};
extern const PlcPortRow PlcPortTable[2];

// The status block sent in message 301: preset when the task starts to
// bytes {0, 2, 0, 0, 0}, halves {2200, 320}, words {21120, 0, 0}. The
// fields' meanings belong to the board's firmware.
struct PlcRec301 {
  uint8_t bytes[5] = {};
  uint16_t halves[2] = {};
  uint32_t words[3] = {};
};
// Message 302, the board's work data.
struct PlcRec302 {
  uint8_t gun = 0;
  uint32_t flags = 0;         // bytes 8-11; kPlcBoardHasTime: no message 305 needed
  uint8_t comm_state = 0;     // byte 20; 0 allows a start
  uint8_t signal_atten = 0;   // byte 22
  uint8_t raw[kPlcWorkDataSize] = {};
};
inline constexpr uint32_t kPlcBoardHasTime = 0x2;
// Message 304: the two words acknowledging a command.
struct PlcRec304 {
  uint32_t words[2] = {};
};
// Message 306, kept as the board sends it: gun number, a byte, two words,
// two 6-byte fields, a byte, a 36-byte field, a word.
struct PlcRec306 {
  uint8_t gun = 0;
  uint8_t byte1 = 0;
  uint32_t words[2] = {};
  uint8_t fields6[2][6] = {};
  uint8_t byte22 = 0;
  uint8_t field36[36] = {};
  uint32_t lastWord = 0;
};
struct PlcWorkData {
  PlcRec301 Rec301;
  PlcRec302 Rec302;
  PlcRec304 Rec304;
  PlcRec306 Rec306;
};

// A gun's session with its board.
enum class PlcSessionState : uint32_t {
  TimeSync = 0,   // message 1 every 0.5 s until the board answers with 2
  WaitStart = 1,  // waits for a session to start
  PowerOn = 2,    // power-on command (303) until acknowledged (304), 3 tries
  Charging = 3,   // until a stop request or the pilot at 12 V
  PowerOff = 4,   // power-off command until acknowledged, 3 tries
};

// What the link did on a gun's port, counted since the link started.
struct PlcLinkCounts {
  uint64_t bytes = 0;     // bytes read
  uint32_t frames = 0;    // frames that passed every check
  uint32_t dropped = 0;   // whole frames dropped (CRC, byte 4)
  uint32_t skipped = 0;   // bytes skipped one at a time
  uint32_t ignored = 0;   // good frames whose message was ignored (id, size, gun number)
  uint32_t taken = 0;     // messages used
  uint32_t sent = 0;      // frames written
};

// Opens the ports of guns 0 .. guns-1 (at most 2) and starts "plc_comm".
// 0, or -1 when the task cannot be created or already runs. Nothing in
// the station calls it.
int PLC_Start(uint8_t guns);
// Stops the task and its timer and closes the ports (tests).
void PLC_Stop();
// Task body: presets Rec301 of each configured gun, starts the tick timer
// ("[ERR] PlcSendCountTimerName create fail" when it cannot), then every
// 10 ms plc_data_Rec_Dispose and PLC_ServerSta of each configured gun,
// until asked to stop.
void PLC_CommTask(void* argument);

// Opens the gun's port when it is closed and its backoff has passed
// (board/serial_link.h, which logs a port that fails once per episode).
// 0, or -1 ("PLC uart init invalid gun=%u"); success logs "PLC uart init
// success, gun=%u port=%s". Task only, as every function down to
// PLC_ServerSta.
int PLC_SerialInit(uint8_t gun);
// Writes a frame, opening the port first when needed. 1 on success, else
// 0; a write that fails closes the port until its backoff has passed.
int PLC_SerialSend(uint8_t gun, const uint8_t* frame, size_t length);
// Frames the payload with the next sequence number and sends it. 1 or 0.
int PLC_SendFrame(uint8_t gun, uint16_t id, const uint8_t* payload, size_t length);
// Message 1: u32 gun number, p1, p2, p3, data length, then the data when
// p1 is 1 (a length past the frame's room sends nothing: 0).
int PLC_SendSetQuery(uint8_t gun, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t dataLength,
                     const uint8_t* data);
// Message 301 from the gun's Rec301.
int PLC_SendStatus(uint8_t gun);
// Message 303: gun number, BCD time, code, sequence, parameter, zeros.
int PLC_SendCommand(uint8_t gun, uint16_t code, uint32_t parameter, uint32_t sequence);
// Message 305: gun number and BCD time.
int PLC_SendTime(uint8_t gun);

// One receive pass over the configured guns: reads what waits on each port
// (at most 511 bytes, never more than the ring's room, without waiting),
// then takes the frames out of the ring.
void plc_data_Rec_Dispose();
// Applies one received frame to gun (0 or 1): the message is checked
// against PlcRxTable and stored. True when it was used.
bool PLC_HandleMessage(uint8_t gun, const PlcFrame& frame);
// One 10 ms step of a gun's session: the link-alive rule, then its state.
void PLC_ServerSta(uint8_t gun);
// One 10 ms tick of the five tick counters of both guns (the timer's
// callback).
struct TimerHandle;
void PLC_SendCountTimerCallback(TimerHandle* timer);

// Asked by the gun threads; never wait on a board.
// 1 when the gun's link is alive (a message 302 within the last 5 s) and
// its session has left TimeSync; 0 otherwise and for guns above 1.
int PLC_IsHandshakeReady(uint8_t gun);
// The charging flow chose basic charging: a session in PowerOn or Charging
// returns to WaitStart, the acknowledgement flag is cleared and the
// power-on and power-off tick counters are set to 50 (the next command
// goes at once). The link does not start a PLC session on this gun until
// its SESSION_STARTING has cleared.
void PLC_ResetHandshake(uint8_t gun);
// Session in PowerOn or Charging and the pilot level 6 or 9.
int PLC_IsChargingWithVehicle(uint8_t gun, uint32_t cpLevel);
// The pilot level is 6 or 9.
int PLC_IsVehicleConnected(uint32_t cpLevel);

// Copies for diagnostics and tests (gun 0 or 1; others read as gun 1).
PlcSessionState PLC_SessionState(uint8_t gun);
PlcLinkCounts PLC_GetLinkCounts(uint8_t gun);
PlcWorkData PLC_GetWorkData(uint8_t gun);
// Every session, record, count, ring and tick back to its start (with the
// link stopped).
void PLC_ResetLink();
