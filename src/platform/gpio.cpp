/*
 * Drives the controller's sysfs GPIO lines from a fixed table of rows, each holding a line number,
 * its direction and its value file, which stays open after start-up. GPIO_Init must run first: it
 * exports every row, sets its direction, opens its value file and then drives the listed outputs
 * low. GPIO_SetOut and GPIO_ReadIn then find a row by number and write or read that open file at
 * offset 0. The leakage helpers map a gun to one fixed line.
 */
#include "platform/gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/sandbox.h"
#include "platform/unique_fd.h"

namespace {

// value stays invalid when the row's export failed; GPIO_SetOut and GPIO_ReadIn then print an
// error and return 0.
struct GpioRow {
  uint8_t number;
  uint8_t direction;  // 0 input, 1 output
  UniqueFd value;
};

// Some numbers appear in more than one row. Each such row exports, sets its direction and opens
// its own value file in table order, but find_row only ever reaches the first of them.
std::array<GpioRow, kGpioRows> GpioTable{{
    {75, 0, {}},  {97, 0, {}},  {97, 0, {}},  {42, 0, {}},  {5, 1, {}},   {7, 1, {}},
    {196, 1, {}}, {205, 1, {}}, {4, 0, {}},   {40, 1, {}},  {77, 0, {}},  {41, 0, {}},
    {41, 0, {}},  {43, 0, {}},  {6, 1, {}},   {8, 1, {}},   {194, 1, {}}, {206, 1, {}},
    {78, 0, {}},  {33, 1, {}},  {78, 0, {}},  {207, 0, {}}, {105, 1, {}}, {64, 1, {}},
    {104, 1, {}}, {6, 0, {}},
}};

// Outputs driven low once every row is set up, in this order.
constexpr uint8_t kLowAtStart[] = {5, 7, 196, 205, 6, 8, 194, 206, 105, 64, 104};

// Linear search that returns the first row with the number, or null; the callers turn null into a
// silent 0.
GpioRow* find_row(uint8_t number) {
  for (auto& row : GpioTable) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// Writes text to a sysfs file from its start; false when it cannot be opened.
bool write_file(const std::string& platformPath, const char* text) {
  UniqueFd fd(::open(host::platform_path(platformPath).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  ssize_t written = ::write(fd.get(), text, std::strlen(text));
  (void)written;  // exporting a line twice fails, and that is fine
  return true;
}

}  // namespace

void GPIO_Init() {
  for (auto& row : GpioTable) {
    char number[8];
    std::snprintf(number, sizeof number, "%d", row.number);
    if (!write_file("/sys/class/gpio/export", number)) {
      std::printf("Cannot open gpio export file.\n");
      // An export failure skips only this row; the direction and value failures below end the
      // process.
      continue;
    }
    std::string base = "/sys/class/gpio/gpio" + std::string(number);
    if (!write_file(base + "/direction", row.direction ? "out" : "in")) {
      std::printf("Cannot open direction file.\n");
      std::exit(1);
    }
    std::string valuePath = base + "/value";
    std::printf("%s\n", valuePath.c_str());
    row.value.reset(::open(host::platform_path(valuePath).c_str(), O_RDWR | O_CLOEXEC));
    if (!row.value.valid()) {
      std::printf("Cannot open value file %s.\n", valuePath.c_str());
      std::exit(1);
    }
  }
  // Runs after the loop, so every output's file is already open; a number whose row failed to
  // export only prints an error.
  for (uint8_t number : kLowAtStart) GPIO_SetOut(number, 0);
}

int GPIO_SetOut(uint8_t number, uint8_t level) {
  GpioRow* row = find_row(number);
  if (row == nullptr) return 0;
  if (!row->value.valid()) {
    std::printf("GPIO_SetOut error\n");
    return 0;
  }
  char text[8];
  // The level is written as decimal text, e.g. 1 gives "1" with length 1; pwrite at offset 0 needs
  // no seek between calls on the same descriptor.
  int length = std::snprintf(text, sizeof text, "%d", level);
  // sysfs takes the value from offset 0; the sandbox's plain file likewise.
  ssize_t written = ::pwrite(row->value.get(), text, static_cast<size_t>(length), 0);
  (void)written;
  return 0;
}

uint8_t GPIO_ReadIn(uint8_t number) {
  GpioRow* row = find_row(number);
  if (row == nullptr) return 0;
  if (!row->value.valid()) {
    std::printf("GPIO_ReadIn error\n");
    return 0;
  }
  char text[10] = {};
  // Reads at most nine bytes into a zeroed ten-byte buffer, so the text stays terminated; atoi
  // reads "1\n" as 1 and stops at the newline.
  ssize_t length = ::pread(row->value.get(), text, 9, 0);
  if (length <= 0) return 0;
  return static_cast<uint8_t>(std::atoi(text));
}

void GPIO_SetLeakageTest(uint8_t gun, uint8_t level) { GPIO_SetOut(gun == 0 ? 40 : 33, level); }

uint8_t GPIO_ReadLeakage(uint8_t gun) { return GPIO_ReadIn(gun == 0 ? 4 : 78); }
