// The display's serial link: port "S1" (115200 8N1, raw, non-blocking),
// the send queue of 100 frames and MonitorSendTask, which writes one frame
// every 10 ms. Frame writers may be called from any thread (MonitorTask,
// and AdcTask on a vehicle plug-in); their frames leave in the order they
// were queued. Only MonitorSendTask writes the port and only MonitorTask
// reads it. A port that fails (the display gone: a write fails, the line
// hangs up) is opened again by either with a backoff (board/serial_link.h);
// the frames met meanwhile are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/display/display_frame.h"

inline constexpr uint32_t kMonitorSendQueueSlots = 100;
inline constexpr uint32_t kMonitorSendPauseMs = 10;
inline constexpr size_t kMonitorReadBytes = 128;

// One frame to send; the queue carries its ownership to MonitorSendTask.
struct MonitorFrameItem {
  std::vector<uint8_t> bytes;
};
using MonitorFrameItemPtr = std::unique_ptr<MonitorFrameItem>;

// Posts without waiting: 0, or -1 when the queue is missing ("[ERR]
// MonitorSendQueueHandle doesn`t exist") or full ("[ERR]
// MonitorSendQueueHandle send failed"); a refused item is freed.
int MonitorSend(MonitorFrameItemPtr item);

// The display type the writers use (0 before MonitorInit: they send
// nothing but the backlight frames).
uint8_t monitor_type();

// Frame writers; each queues the frames of the current display type.
void MonitorSetPage(uint16_t page);
// min(strlen(text), maxLength) bytes of the text, and never more than one
// frame holds (248). A null text prints "data input error!!!".
void MonitorWriteText(uint16_t vp, const char* text, size_t maxLength);
void MonitorWriteText(uint16_t vp, std::string_view text, size_t maxLength);
// value / 10^decimals as a text; longer than maxLength: "woring: " and cut.
void MonitorWriteFloat(uint16_t vp, uint32_t value, uint8_t decimals, size_t maxLength);
void MonitorWriteWord(uint16_t vp, uint16_t value);
void MonitorSimulateKey(uint8_t key);
void MonitorBacklightConfig();
// Counts its calls; the first and then every 10th sends the page read.
void MonitorPollPage(uint8_t type);

// Vehicle plug-in on a gun (AdcTask): the backlight frames and simulated key 11.
void monitor_plug_in(uint8_t gun);

// Stores the display type, opens "S1", creates the send queue and starts
// MonitorSendTask. Called once by MonitorTask; MonitorStop undoes it.
void MonitorInit(uint8_t gunCount, uint8_t type);
// Stops MonitorSendTask, drops the queue and closes the port (tests and
// shutdown); writers then meet a missing queue.
void MonitorStop();

// One non-blocking read of at most `size` bytes: the count, or 0 / -1 for
// nothing (also while the port is failed or not in use).
int MonitorUartRead(uint8_t* buffer, size_t size);

// MonitorTask's receive step: one read of at most 128 bytes, added to what
// is held from earlier reads, and every whole frame taken so far handed to
// `handler` in order (frames cut by a read wait for their rest). Returns
// whether any byte came.
using MonitorFrameHandlerFn = void (*)(const DisplayFrame& frame);
bool MonitorReceive(MonitorFrameHandlerFn handler);

// Frames waiting in the send queue (tests).
uint32_t monitor_queued_frames();
