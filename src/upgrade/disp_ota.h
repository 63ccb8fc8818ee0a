// The display firmware update over the display's update port "S8"
// (115200 8N1, raw): the image is cut into packets of up to 1024 bytes,
// each sent as
//   AA 55, packet index (u32, big-endian), last packet index (u32,
//   big-endian, the same in every packet), the data, CRC-16/MODBUS of all
//   that (low byte first)
// and answered by the display's loader before the next one goes: any
// answer of one byte or more counts, whatever its bytes (the loader's
// answer is not examined). A packet that gets no answer is sent again,
// three tries in all, 100 ms apart; then the update fails.
//
// Two callers (the OCPP display-firmware download and the pack installer)
// use install_display_image; Update_Disp_OTA is the sending alone. Both
// block the calling thread (a 1 MiB image takes over five minutes: each
// answer ends with 300 ms of silence) and are serialised with each other:
// the port is opened by the first update and kept open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

inline constexpr const char* kDisplayUpdatePort = "S8";
inline constexpr size_t kDispOtaChunk = 1024;
inline constexpr size_t kDispOtaOverhead = 12;  // start, two indexes, CRC
// The display's loader counts packets in 16 bits: 65536 packets of 1024 bytes.
inline constexpr uint64_t kDispOtaMaxImage = uint64_t{65536} * kDispOtaChunk;
inline constexpr int kDispOtaTries = 3;
inline constexpr uint32_t kDispOtaSilenceMs = 300;
inline constexpr uint32_t kDispOtaRetryPauseMs = 100;

enum class DispOtaResult : int {
  Done = 0,          // every packet was answered
  NoPath = -1,       // "File path is NULL"
  CannotOpen = -2,   // "Failed to open file: %s"
  Empty = -3,        // "File is empty: %s" (checked before the port is opened)
  ShortRead = -5,    // the file gave fewer bytes than its size said
  Unanswered = -6,   // a packet stayed unanswered after three tries
  PortFailed = -7,   // "UART initialization failed"
  TooLarge = -8,     // above kDispOtaMaxImage (checked before the port is opened)
  Stopped = -10,     // the station is stopping
};

// Sends the image at a platform path ("/var/Download/app_disp") to the
// display's loader and returns how it went. Writes DispOtaProgress
// (core/gun_events.h, 0..100) after packet 0, every tenth packet and the
// last; a one-packet image shows 100. Logs each step and the outcome. A
// later call starts again from packet 0.
DispOtaResult Update_Disp_OTA(const char* path);

// The display firmware step of an upgrade: the display shows its update
// page and the progress (DISPLAY_FW_START), the image is sent, and then:
// Done: `version` (cut to 29 characters) is saved as DispVersion and the
// display says the update succeeded (DISPLAY_FW_OK); anything else: the
// display says it failed (DISPLAY_FW_FAIL) and DispVersion stays as it was.
// The result `send` gave is logged and returned as it is. The caller
// reports it on its own road: for OCPP, "Installed" only for Done, else
// "InstallationFailed". `send` sends the image (tests give their own
// loader).
using DispOtaSender = std::function<DispOtaResult(const char* path)>;
DispOtaResult install_display_image(const char* path, std::string_view version,
                                    const DispOtaSender& send = Update_Disp_OTA);

// One packet on the wire.
std::vector<uint8_t> disp_ota_packet(uint32_t index, uint32_t lastIndex, const uint8_t* data, size_t length);

// CRC-16/MODBUS of the bytes; 0xFFFF for none. ota_crc16 gives 0 for none.
uint16_t ota_crc16_modbus(const uint8_t* data, size_t length);
uint16_t ota_crc16(const uint8_t* data, size_t length);
