/*
 * Sends a display firmware image over a serial port, packet by packet, and on success records the
 * new display version. Update_Disp_OTA checks the path and file size, takes g_updateMutex and
 * hands the open descriptor to send_image. send_image opens or reuses the port and drains stale
 * bytes. It then reads the file chunk by chunk, frames each chunk with disp_ota_packet and waits
 * for an answer through send_packet, publishing progress as it goes. install_display_image wraps
 * any sender with the display's start, fail and OK events and the DispVersion save.
 */
#include "upgrade/disp_ota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/serial_port.h"
#include "core/crc16.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "storage/configuration.h"

namespace {

constexpr uint32_t kBaud = 115200;
// Size of the buffer answers are read into; only the byte count of an answer matters.
constexpr size_t kAnswerBytes = 256;

// One update at a time: the port and the loader are shared by both callers.
std::mutex g_updateMutex;
// Both are touched only from send_image, which runs under g_updateMutex.
UartPort g_port;           // opened by the first update, kept open
std::string g_portDevice;  // the host path it was opened on

bool open_port() {
  std::string device = host::platform_path(std::string("/dev/tty") + kDisplayUpdatePort);
  // An open port is reused only while its host path is unchanged; g_portDevice is set only after a
  // successful open.
  if (g_port.fd >= 0 && device == g_portDevice) return true;
  if (UART_Open(&g_port, kDisplayUpdatePort, kBaud, 8, 'N', 1, nullptr) != 0) return false;
  g_portDevice = device;
  return true;
}

// Drops what the loader sent after an earlier update ended, so that it
// is not taken for the answer to packet 0.
void drain_port() {
  uint8_t sink[kAnswerBytes];
  // Reads until UART_Read gives 0 or less.
  while (UART_Read(&g_port, sink, sizeof sink) > 0) {
  }
}

uint64_t get_file_size(int fd) {
  struct stat info {};
  // A failed fstat or a file that is not regular gives 0, which Update_Disp_OTA reports as Empty.
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
}

// Reads exactly `length` bytes unless the file ends first; the count read.
ssize_t read_chunk(int fd, uint8_t* into, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, into + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    // At end of file or on an error, the bytes already read are returned (0 or -1 if none), so
    // send_image sees a short count and stops with ShortRead.
    if (n <= 0) return got > 0 ? static_cast<ssize_t>(got) : n;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void publish_progress(uint32_t index, uint32_t last) {
  // Percent of the last index reached, in 64 bits: index 10 of last 20 gives 50; last 0, a
  // one-packet image, gives 100.
  uint16_t percent = last == 0 ? 100 : static_cast<uint16_t>(std::min<uint64_t>(100, uint64_t{index} * 100 / last));
  DispOtaProgress.store(percent);
  LOGI("Montor_Ota_Progess:%hu%%)", percent);
  LOGI("Progress: %u/%u packets (%hu%%)", index, last, percent);
}

enum class PacketOutcome { Answered, Unanswered, Stopped };

// Sends one packet until the loader answers it, at most kDispOtaTries times.
PacketOutcome send_packet(const std::vector<uint8_t>& packet, uint32_t number, uint32_t last,
                          bool& writeFailed) {
  std::array<uint8_t, kAnswerBytes> answer{};
  for (int attempt = 1; attempt <= kDispOtaTries; ++attempt) {
    // Checked before every try, so a stop ends the update within one answer wait.
    if (xTaskStopRequested()) return PacketOutcome::Stopped;
    LOGD("Sending packet %u/%u (size=%zu, retry=%d/%d)", number, last, packet.size(), attempt, kDispOtaTries);
    if (UART_Write(&g_port, packet.data(), packet.size()) != 0) {
      LOGE("UART send failed for packet %u, retry %d", number, attempt);
      writeFailed = true;
      // A failed write is retried at once, without the retry pause; writeFailed tells send_image
      // to close the port afterwards.
      continue;
    }
    // Any positive count is an answer; 0 is silence for kDispOtaSilenceMs, below 0 a read error.
    int got = UART_ReadTimeout(&g_port, kDispOtaSilenceMs, answer.data(), answer.size());
    if (got > 0) {
      LOGD("Received response for packet %u, size: %d bytes", number, got);
      return PacketOutcome::Answered;
    }
    if (got == 0) {
      LOGW("Timeout waiting for response for packet %u, retry %d", number, attempt);
      if (attempt == kDispOtaTries) LOGE("No response after %d retries for packet %u", kDispOtaTries, number);
    } else {
      LOGE("UART receive error for packet %u, retry %d: error code %d", number, attempt, errno);
    }
    if (attempt < kDispOtaTries) vTaskDelay(kDispOtaRetryPauseMs);
  }
  return PacketOutcome::Unanswered;
}

DispOtaResult send_image(int fd, const char* path, uint64_t size) {
  // The index of the last packet, one less than the packet count: 2500 bytes give (2500 + 1023) /
  // 1024 = 3 packets, last 2; 1024 bytes give last 0. The caller guarantees size > 0, so this
  // never underflows.
  const uint32_t last = static_cast<uint32_t>((size + kDispOtaChunk - 1) / kDispOtaChunk - 1);
  LOGI("Starting OTA update: file=%s, size=%llu, total_packets=%u", path, static_cast<unsigned long long>(size),
       last);
  if (!open_port()) {
    LOGE("UART initialization failed");
    return DispOtaResult::PortFailed;
  }
  // Before packet 0, so leftovers from an earlier update are not taken for its answer.
  drain_port();
  std::array<uint8_t, kDispOtaChunk> data{};
  bool writeFailed = false;
  uint64_t remaining = size;
  DispOtaResult result = DispOtaResult::Done;
  uint32_t index = 0;
  // On Done, index ends as the number of packets sent, which the completion log prints.
  for (; remaining > 0; ++index) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(remaining, kDispOtaChunk));
    ssize_t got = read_chunk(fd, data.data(), length);
    if (got != static_cast<ssize_t>(length)) {
      LOGE("File read failed for packet %u: expected %zu, got %zd", index + 1, length, got);
      result = DispOtaResult::ShortRead;
      break;
    }
    // Packets carry 0-based indexes; the logs count them from 1.
    PacketOutcome outcome = send_packet(disp_ota_packet(index, last, data.data(), length), index + 1, last, writeFailed);
    if (outcome != PacketOutcome::Answered) {
      if (outcome == PacketOutcome::Stopped) {
        LOGW("OTA update stopped at packet %u: the station is stopping", index + 1);
        result = DispOtaResult::Stopped;
        break;
      }
      LOGE("Failed to send packet %u after %d retries", index + 1, kDispOtaTries);
      result = DispOtaResult::Unanswered;
      break;
    }
    remaining -= length;
    if (index % 10 == 0 || index == last) publish_progress(index, last);
  }
  // A port that failed a write or hung up is opened afresh by the next update.
  if (writeFailed || g_port.lostError != 0) g_port.close();
  if (result == DispOtaResult::Done) {
    LOGI("OTA update completed successfully! Sent %u packets", index);
  } else {
    LOGE("OTA update failed at packet %u with error: %d", index + 1, static_cast<int>(result));
  }
  return result;
}

}  // namespace

uint16_t ota_crc16_modbus(const uint8_t* data, size_t length) { return crc16_modbus(data, length); }

uint16_t ota_crc16(const uint8_t* data, size_t length) {
  // Null or empty input gives 0 rather than CRC-16/MODBUS's 0xFFFF.
  return data == nullptr || length == 0 ? 0 : ota_crc16_modbus(data, length);
}

std::vector<uint8_t> disp_ota_packet(uint32_t index, uint32_t lastIndex, const uint8_t* data, size_t length) {
  std::vector<uint8_t> packet;
  packet.reserve(length + kDispOtaOverhead);
  // Two start bytes, then both indexes as four bytes each with the high byte first (index 1 is 00
  // 00 00 01), then data and CRC: 12 bytes beyond the data.
  packet.push_back(0xAA);
  packet.push_back(0x55);
  for (uint32_t value : {index, lastIndex}) {
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(value >> shift));
  }
  packet.insert(packet.end(), data, data + length);
  // The CRC covers the start bytes and indexes as well as the data.
  uint16_t crc = ota_crc16_modbus(packet.data(), packet.size());
  packet.push_back(static_cast<uint8_t>(crc & 0xFF));
  packet.push_back(static_cast<uint8_t>(crc >> 8));
  return packet;
}

DispOtaResult Update_Disp_OTA(const char* path) {
  if (path == nullptr || *path == '\0') {
    LOGE("File path is NULL");
    return DispOtaResult::NoPath;
  }
  std::string hostPath = host::platform_path(path);
  UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    LOGE("Failed to open file: %s", path);
    return DispOtaResult::CannotOpen;
  }
  uint64_t size = get_file_size(fd.get());
  if (size == 0) {
    LOGE("File is empty: %s", path);
    return DispOtaResult::Empty;
  }
  // Both size checks come before the lock and the port, so a refused file never waits for another
  // update.
  if (size > kDispOtaMaxImage) {
    LOGE("File too large: %s (%llu bytes, at most %llu)", path, static_cast<unsigned long long>(size),
         static_cast<unsigned long long>(kDispOtaMaxImage));
    return DispOtaResult::TooLarge;
  }
  // The lock is held for the whole send; fd stays open until send_image returns.
  std::lock_guard lock(g_updateMutex);
  return send_image(fd.get(), path, size);
}

DispOtaResult install_display_image(const char* path, std::string_view version, const DispOtaSender& send) {
  // Zeroed before DISPLAY_FW_START, so the update page does not start from the last update's
  // percentage.
  DispOtaProgress.store(0);
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_START);
  DispOtaResult result = send(path);
  if (result != DispOtaResult::Done) {
    LOGE("display update failed (%d): the display keeps its version", static_cast<int>(result));
    GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_FAIL);
    return result;
  }
  constexpr size_t kVersionSize = sizeof(PARAMETER_STRUCT::DispVersion);
  // Cut to leave room for the terminator snprintf writes into DispVersion.
  std::string shown(version.substr(0, kVersionSize - 1));
  ConfigChange saved = change_configuration([&](ConfigRecords& records) {
    std::snprintf(records.ParameterConf.DispVersion, kVersionSize, "%s", shown.c_str());
    return true;
  });
  if (saved == ConfigChange::Saved) {
    LOGI("display updated to %s", shown.c_str());
  } else {
    LOGE("display updated to %s, but its version could not be saved", shown.c_str());
  }
  // Sent even when the save failed: the display already runs the new image, and the result stays
  // Done.
  GunEventSetBits(0, GunEventDisplay, DISPLAY_FW_OK);
  return result;
}
