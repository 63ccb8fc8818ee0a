#include "board/gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/at32_link.h"
#include "board/sysfs_file.h"
#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"

namespace {

struct GpioRow {
  uint8_t number;
  uint8_t direction;  // 0 input, 1 output
  UniqueFd value;
  std::atomic<size_t> held{SIZE_MAX};  // length of the value text the file holds (any thread)
  // Uses of a row whose file is not open, logged once per start (any thread).
  LastingState writeRefused{};
  LastingState readRefused{};
};

std::array<GpioRow, kGpioRows> GpioTable{{
    {75, 0, {}},  {97, 0, {}},  {97, 0, {}},  {42, 0, {}},  {5, 1, {}},   {7, 1, {}},
    {196, 1, {}}, {205, 1, {}}, {4, 0, {}},   {40, 1, {}},  {77, 0, {}},  {41, 0, {}},
    {41, 0, {}},  {43, 0, {}},  {6, 1, {}},   {8, 1, {}},   {194, 1, {}}, {206, 1, {}},
    {78, 0, {}},  {33, 1, {}},  {78, 0, {}},  {207, 0, {}}, {105, 1, {}}, {64, 1, {}},
    {104, 1, {}}, {6, 0, {}},
}};

// Outputs driven low once every row is set up, in this order.
constexpr uint8_t kLowAtStart[] = {5, 7, 196, 205, 6, 8, 194, 206, 105, 64, 104};

// Both locks run in the release direction this long at start.
constexpr uint32_t kStartReleaseMs = 500;

// The contactor lines of gun 0 and gun 1.
constexpr uint8_t kContactorLines[2] = {7, 8};

// Set once GPIO_Init has opened every row: the stop, which may come from
// another thread during the bring-up, touches the rows only then (the
// bring-up drives the contactor lines low itself).
std::atomic<bool> g_rowsReady{false};

GpioRow* find_row(uint8_t number) {
  for (auto& row : GpioTable) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// Writes the level to the row's value file; a row not in the table (null)
// is ignored, one whose file is not open is logged the first time.
void write_row(GpioRow* row, uint8_t level) {
  if (row == nullptr) return;
  if (!row->value.valid()) {
    if (row->writeRefused.begin()) LOGE("GPIO_SetOut error");
    return;
  }
  char text[4] = {};
  std::to_chars(text, text + sizeof text - 1, level);
  sysfs_rewrite(row->value.get(), text, &row->held);
}

}  // namespace

void GPIO_Init() {
  g_rowsReady.store(false);
  for (auto& row : GpioTable) {
    // A row opened by an earlier start is not kept when its export fails now.
    row.value.reset();
    row.held.store(SIZE_MAX);
    row.writeRefused.reset();
    row.readRefused.reset();
    char number[8];
    std::snprintf(number, sizeof number, "%d", row.number);
    if (!sysfs_write("/sys/class/gpio/export", number)) {
      LOGE("Cannot open gpio export file.");
      continue;
    }
    std::string base = "/sys/class/gpio/gpio" + std::string(number);
    if (!sysfs_write(base + "/direction", row.direction ? "out" : "in")) {
      LOGE("Cannot open direction file.");
      std::exit(1);
    }
    std::string valuePath = base + "/value";
    LOGD("%s", valuePath.c_str());
    row.value.reset(::open(host::platform_path(valuePath).c_str(), O_RDWR | O_CLOEXEC));
    row.held.store(SIZE_MAX);
    if (!row.value.valid()) {
      LOGE("Cannot open value file %s.", valuePath.c_str());
      std::exit(1);
    }
  }
  for (uint8_t number : kLowAtStart) write_row(find_row(number), 0);
  g_rowsReady.store(true);
  // The coprocessor link resets its images when it starts, so the release
  // pulse is handed to it and goes out with its first write.
  AT32_SetStartupPulse(kAt32OutUnlockGun0 | kAt32OutUnlockGun1, kStartReleaseMs);
}

int GPIO_SetOut(uint8_t number, uint8_t level) {
  if (number == kContactorLines[0] || number == kContactorLines[1]) {
    LOGE("GPIO_SetOut(%u): a contactor line, driven by the contactor module only", number);
    return 0;
  }
  write_row(find_row(number), level);
  return 0;
}

uint8_t GPIO_ReadIn(uint8_t number) {
  GpioRow* row = find_row(number);
  if (row == nullptr) return 0;
  if (!row->value.valid()) {
    // The fault scan reads every 10 ms: said once, not every pass.
    if (row->readRefused.begin()) LOGE("GPIO_ReadIn error");
    return 0;
  }
  char text[10] = {};
  ssize_t length = ::pread(row->value.get(), text, 9, 0);
  if (length <= 0) return 0;
  return static_cast<uint8_t>(std::atoi(text));
}

// The contactor module's own writer of its lines (gun 0: 7, gun 1: 8);
// no header declares it but contactor.cpp.
void GPIO_WriteContactorLine(uint8_t gun, uint8_t level) {
  if (gun < 2 && g_rowsReady.load()) write_row(find_row(kContactorLines[gun]), level);
}
void GPIO_SetConnectorSwitch0(uint8_t level) { GPIO_SetOut(205, level); }
void GPIO_SetConnectorSwitch1(uint8_t level) { GPIO_SetOut(206, level); }

void GPIO_SetLeakageTest(uint8_t gun, uint8_t level) { GPIO_SetOut(gun == 0 ? 40 : 33, level); }
uint8_t GPIO_ReadLeakage(uint8_t gun) { return GPIO_ReadIn(gun == 0 ? 4 : 78); }

uint8_t GPIO_ReadIn97() { return GPIO_ReadIn(97); }
uint8_t GPIO_ReadIn41() { return GPIO_ReadIn(41); }
uint8_t GPIO_ReadIn42() { return GPIO_ReadIn(42); }
uint8_t GPIO_ReadIn43() { return GPIO_ReadIn(43); }
uint8_t GPIO_ReadIn207() { return GPIO_ReadIn(207); }

void GPIO_MeterRs485Dir(uint8_t level) { GPIO_SetOut(105, level); }
void GPIO_PlcRs485Dir(uint8_t level) { GPIO_SetOut(64, level); }
void GPIO_Set4gPower(uint8_t level) { GPIO_SetOut(104, level); }

void ElectronicLock_Drive(uint8_t gun, uint8_t mode) {
  auto release = gun == 0 ? AT32_SetUnlockGun0 : AT32_SetUnlockGun1;
  auto lock = gun == 0 ? AT32_SetLockGun0 : AT32_SetLockGun1;
  switch (mode) {
    case LockOff:
      release(0);
      lock(0);
      break;
    case LockClose:
      release(0);
      lock(1);
      break;
    case LockRelease:
      lock(0);
      release(1);
      break;
    default:
      break;
  }
}
