#include "ui/display/display_link.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/serial_link.h"
#include "core/bounded_queue.h"
#include "core/logger.h"
#include "core/task.h"

namespace {

using SendQueue = BoundedQueue<MonitorFrameItemPtr>;

struct LinkState {
  // The queue is reached through a shared pointer taken under the mutex,
  // so a writer on another thread never meets a queue being destroyed.
  std::mutex queueMutex;
  std::shared_ptr<SendQueue> queue;
  // The port is written by MonitorSendTask and read by MonitorTask; either
  // may find it failed and open it again, under the mutex.
  std::mutex portMutex;
  SerialLink serial{"display", "S1", 115200};
  bool portInUse = false;  // from MonitorInit to MonitorStop
  TaskHandle sendTask;
  bool started = false;
  std::atomic<uint8_t> type{0};
  std::atomic<uint8_t> gunCount{0};
  uint8_t pollCounter = 10;  // MonitorTask only
  std::unique_ptr<FrameAssembler> assembler;  // MonitorTask only
};

void print_fault(const FrameFault& fault) {
  switch (fault.kind) {
    case FrameFault::Kind::NoHeader:
      LOGD("monitor no effective data!!!");
      return;
    case FrameFault::Kind::Length: LOGD("rec lenth error!!!"); break;
    case FrameFault::Kind::Crc: LOGD("crc error!!!"); break;
  }
  LOGD("Verify error");
  LOGD("calCrc = %x", fault.calculatedCrc);
  LOGD("recCrc = %x", fault.receivedCrc);
  LOGD("recLenth = %zx", fault.received);
  LOGD("packLenth = %zx", fault.frameLength);
}

LinkState& link() {
  static LinkState state;
  return state;
}

std::shared_ptr<SendQueue> current_queue() {
  std::lock_guard lock(link().queueMutex);
  return link().queue;
}

// One frame to the display; dropped while the port is failed and waits
// out its backoff.
void write_frame(const std::vector<uint8_t>& bytes) {
  LinkState& s = link();
  std::lock_guard lock(s.portMutex);
  if (!s.portInUse || !s.serial.ready()) return;
  UART_Write(&s.serial.port(), bytes.data(), bytes.size());
  s.serial.end_turn();
}

void send_frames(std::vector<DisplayFrame> frames) {
  for (auto& frame : frames) {
    auto item = std::make_unique<MonitorFrameItem>();
    item->bytes = std::move(frame);
    MonitorSend(std::move(item));
  }
}

void MonitorSendTask(void*) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<SendQueue> queue = current_queue();
  Clock::time_point lastWrite{};
  while (!xTaskStopRequested()) {
    MonitorFrameItemPtr item;
    if (queue == nullptr || queue->receive(item, kWaitForever) != 0) {
      if (xTaskStopRequested()) break;
      LOGE("Error %s xQueueReceive error!!!", "MonitorSendQueueHandle");
      vTaskDelay(kMonitorSendPauseMs);
      continue;
    }
    // At most one frame every 10 ms; a frame after a quiet spell leaves at once.
    auto since = Clock::now() - lastWrite;
    if (since < std::chrono::milliseconds(kMonitorSendPauseMs)) {
      vTaskDelay(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(kMonitorSendPauseMs) - since)
              .count() + 1));
    }
    if (item && !item->bytes.empty()) write_frame(item->bytes);
    lastWrite = Clock::now();
  }
}

}  // namespace

int MonitorSend(MonitorFrameItemPtr item) {
  std::shared_ptr<SendQueue> queue = current_queue();
  if (queue == nullptr) {
    LOGE("[ERR] %s doesn`t exist", "MonitorSendQueueHandle");
    return -1;
  }
  if (queue->send(item, 0) != 0) {
    LOGE("[ERR] %s send failed", "MonitorSendQueueHandle");
    return -1;
  }
  return 0;
}

uint8_t monitor_type() { return link().type.load(); }

void MonitorSetPage(uint16_t page) { send_frames(page_switch_frames(monitor_type(), page)); }

void MonitorWriteText(uint16_t vp, const char* text, size_t maxLength) {
  if (text == nullptr) {
    LOGD("data input error!!!");
    return;
  }
  MonitorWriteText(vp, std::string_view(text, strnlen(text, maxLength)), maxLength);
}

void MonitorWriteText(uint16_t vp, std::string_view text, size_t maxLength) {
  if (text.size() > maxLength) text = text.substr(0, maxLength);
  send_frames(text_frames(monitor_type(), vp, text));
}

void MonitorWriteFloat(uint16_t vp, uint32_t value, uint8_t decimals, size_t maxLength) {
  std::string text = fixed_point_text(value, decimals);
  if (text.size() > maxLength) {
    LOGD("woring: ");
    text.resize(maxLength);
  }
  MonitorWriteText(vp, std::string_view(text), maxLength);
}

void MonitorWriteWord(uint16_t vp, uint16_t value) {
  send_frames(word_frames(monitor_type(), vp, value));
}

void MonitorSimulateKey(uint8_t key) { send_frames(simulate_key_frames(monitor_type(), key)); }

void MonitorBacklightConfig() { send_frames(backlight_frames()); }

void MonitorPollPage(uint8_t type) {
  LinkState& s = link();
  if (++s.pollCounter < 10) return;
  s.pollCounter = 0;
  send_frames(page_read_frames(type));
}

void monitor_plug_in(uint8_t) {
  MonitorBacklightConfig();
  MonitorSimulateKey(11);
}

void MonitorInit(uint8_t gunCount, uint8_t type) {
  LinkState& s = link();
  MonitorStop();
  s.gunCount.store(gunCount);
  s.type.store(type);
  s.pollCounter = 9;  // the first MonitorPollPage sends at once
  s.assembler = std::make_unique<FrameAssembler>(print_fault);
  // A port that does not open leaves the station without a display until
  // it does: the link tries again with its backoff, the frames meanwhile
  // are dropped.
  {
    std::lock_guard lock(s.portMutex);
    s.serial.reset();
    s.portInUse = true;
    s.serial.ready();
  }
  auto queue = xQueueCreate<MonitorFrameItemPtr>(kMonitorSendQueueSlots);
  if (queue == nullptr) {
    LOGE("[ERR] %s create failed", "MonitorSendQueueHandle");
    return;
  }
  {
    std::lock_guard lock(s.queueMutex);
    s.queue = std::shared_ptr<SendQueue>(std::move(queue));
  }
  s.started = xTaskCreate(MonitorSendTask, "MonitorSendTask", nullptr, 0, &s.sendTask) == 0;
}

void MonitorStop() {
  LinkState& s = link();
  std::shared_ptr<SendQueue> queue;
  {
    std::lock_guard lock(s.queueMutex);
    queue = std::move(s.queue);
  }
  // The task is told to stop before its queue closes under it: a closed
  // queue is no receive error then.
  if (s.started) s.sendTask.thread.request_stop();
  if (queue) queue->close();
  if (s.started) {
    vTaskDelete(&s.sendTask);
    s.started = false;
  }
  {
    std::lock_guard lock(s.portMutex);
    s.serial.reset();
    s.portInUse = false;
  }
  s.type.store(0);
}

int MonitorUartRead(uint8_t* buffer, size_t size) {
  LinkState& s = link();
  std::lock_guard lock(s.portMutex);
  if (!s.portInUse || !s.serial.ready()) return -1;
  const int count = UART_Read(&s.serial.port(), buffer, size);
  s.serial.end_turn();
  return count;
}

bool MonitorReceive(MonitorFrameHandlerFn handler) {
  LinkState& s = link();
  if (!s.assembler) return false;
  uint8_t buffer[kMonitorReadBytes];
  int count = MonitorUartRead(buffer, sizeof buffer);
  auto now = FrameAssembler::Clock::now();
  if (count > 0) s.assembler->push(buffer, static_cast<size_t>(count), now);
  while (auto frame = s.assembler->next(now)) {
    if (handler != nullptr) handler(*frame);
  }
  return count > 0;
}

uint32_t monitor_queued_frames() {
  std::shared_ptr<SendQueue> queue = current_queue();
  return queue ? queue->size() : 0;
}
