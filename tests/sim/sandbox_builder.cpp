/*
 * Builds the sandbox tree the station runs in and gives helpers for its one-value files.
 * build_sandbox() creates the folders, then seeds the GPIO, PWM and ADC files only where they are
 * missing, so a sandbox reused across runs keeps values the tests wrote. The path helpers name the
 * same GPIO value and ADC files that it seeds.
 */
#include "sim/sandbox_builder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sim {
namespace {

// Every GPIO line the board exports.
constexpr int kGpioLines[] = {75, 97, 42, 5, 7, 196, 205, 4, 40, 77, 41, 43, 6,
                              8, 194, 206, 78, 33, 207, 105, 64, 104};

// Creates missing parent folders, truncates the file, and throws std::runtime_error when the
// stream fails, so a build stops at the first unwritable file.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void seed(const fs::path& path, const std::string& text) {
  if (!fs::exists(path)) write_text(path, text);
}

}  // namespace

std::string gpio_value_path(const std::string& root, int number) {
  return root + "/sys/class/gpio/gpio" + std::to_string(number) + "/value";
}

std::string adc_raw_path(const std::string& root, int channel) {
  return root + "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
}

// A missing file, or text that doesn't start with a number, gives the fallback: "42\n" gives 42,
// while "" or "x" gives fallback.
int read_value_file(const std::string& path, int fallback) {
  std::ifstream in(path);
  int value = fallback;
  if (!(in >> value)) return fallback;
  return value;
}

void write_value_file(const std::string& path, int value) {
  write_text(path, std::to_string(value) + "\n");
}

void build_sandbox(const std::string& root) {
  fs::path base(root);
  for (const char* dir : {"dev", "etc/ssl/certs", "mnt/sdCard", "proc/net", "run", "tmp",
                          "var/Download", "var/Upload_log", "var/log", "var/ocpp_data"}) {
    fs::create_directories(base / dir);
  }
  seed(base / "sys/class/gpio/export", "");
  seed(base / "sys/class/gpio/unexport", "");
  // Each exported line starts as an input reading 0.
  for (int line : kGpioLines) {
    fs::path dir = base / ("sys/class/gpio/gpio" + std::to_string(line));
    seed(dir / "direction", "in\n");
    seed(dir / "value", "0\n");
  }
  // Only pwm0 of chips 2 and 3 is seeded, each disabled with period and duty 0.
  for (int chip : {2, 3}) {
    fs::path dir = base / ("sys/class/pwm/pwmchip" + std::to_string(chip));
    seed(dir / "export", "");
    seed(dir / "pwm0/period", "0\n");
    seed(dir / "pwm0/enable", "0\n");
    seed(dir / "pwm0/duty_cycle", "0\n");
  }
  // Eight ADC channels, 0..7, each reading 0, under the same names adc_raw_path builds.
  for (int channel = 0; channel < 8; ++channel) {
    seed(base / ("sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw"),
         "0\n");
  }
}

}  // namespace sim
