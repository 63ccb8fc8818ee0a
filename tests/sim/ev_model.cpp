/*
 * Models what the board's ADC and coprocessor see of each gun's vehicle, cable and temperature.
 * The constructor first writes the default cable coding and temperature, as raw values, into the
 * ADC files of both guns under root. It then registers three control commands. "ev" sets the
 * control-pilot raw reading through At32Slave. "cable" and "temp" rewrite one gun's ADC file,
 * either from a coding or degrees converted by the static helpers or from a raw value given
 * directly.
 */
#include "sim/ev_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/sandbox_builder.h"
#include "sim/sim_commands.h"

namespace sim {
namespace {

// Indexed by gun (0 or 1): the ADC channel of each gun's proximity pilot and of its PT1000.
constexpr int kPpChannel[2] = {6, 7};
constexpr int kPtChannel[2] = {3, 2};

struct CableCoding {
  int coding;
  int raw;  // the board's 12-bit reading of the coding resistor
};
// 1500, 680, 220 and 100 ohms; 1000 ohms codes nothing; an open line reads full scale.
constexpr CableCoding kCables[] = {{130, 2316}, {200, 1773}, {320, 935},
                                   {640, 509},  {0, 2055},   {10, 4095}};

bool parse_double(const std::string& word, double& out) {
  char* end = nullptr;
  out = std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0' && std::isfinite(out);
}

}  // namespace

// A linear search of kCables; a coding outside the table, such as 100, gives -1, which the "cable"
// command turns into its usage reply.
int EvModel::cable_raw(int coding) {
  for (const auto& cable : kCables) {
    if (cable.coding == coding) return cable.raw;
  }
  return -1;
}

int EvModel::pt1000_raw(double celsius) {
  // PT1000 (1000 ohms + 3.85 ohms/degC) under a 510 ohm pull-up from 5 V,
  // divided by 3/5 into a 12-bit ADC with a 3.3 V reference.
  double ohms = 1000.0 + 3.85 * celsius;
  double volts = 5.0 * ohms / (510.0 + ohms);
  // At 25 degC: 1096.25 ohms gives 3.412 V, then 2.047 V at the pin, then 2541 counts; the clamp
  // keeps extreme temperatures within 0..4095.
  double raw = volts * 3.0 / 5.0 * 4096.0 / 3.3;
  return static_cast<int>(std::lround(std::clamp(raw, 0.0, 4095.0)));
}

EvModel::EvModel(std::string root, At32Slave& at32, ControlServer& control)
    : root_(std::move(root)), at32_(at32) {
  for (int gun = 0; gun < 2; ++gun) {
    write_value_file(adc_raw_path(root_, kPpChannel[gun]), cable_raw(kDefaultCable));
    write_value_file(adc_raw_path(root_, kPtChannel[gun]), pt1000_raw(kDefaultTemperature));
  }

  // ev GUN plug|unplug | ev GUN state A|B|C | ev GUN cp RAW
  control.add("ev", [this](const CommandWords& w) -> std::string {
    const std::string usage = "error: usage ev GUN plug|unplug | state A|B|C | cp RAW";
    int gun = 0;
    if (w.size() < 3 || !parse_int(w[1], 0, 1, gun)) return usage;
    // Stays -1 unless one of the forms below matches, so an unknown verb or state letter falls
    // through to the usage reply.
    int raw = -1;
    if (w.size() == 3 && w[2] == "plug") raw = At32Slave::kCpPlugged;
    if (w.size() == 3 && w[2] == "unplug") raw = At32Slave::kCpUnplugged;
    if (w.size() == 4 && w[2] == "state") {
      if (w[3] == "A") raw = At32Slave::kCpUnplugged;
      if (w[3] == "B") raw = At32Slave::kCpPlugged;
      if (w[3] == "C") raw = At32Slave::kCpCharging;
    }
    if (w.size() == 4 && w[2] == "cp" && !parse_int(w[3], 0, 4095, raw)) return usage;
    if (raw < 0) return usage;
    at32_.set_cp_raw(gun, static_cast<uint16_t>(raw));
    return "ok";
  });

  // cable GUN CODING | cable GUN raw N
  control.add("cable", [this](const CommandWords& w) -> std::string {
    const std::string usage = "error: usage cable GUN 0|10|130|200|320|640 | cable GUN raw N";
    int gun = 0;
    int raw = -1;
    int coding = 0;
    if (w.size() < 3 || !parse_int(w[1], 0, 1, gun)) return usage;
    // A parsed number counts only if cable_raw knows it; any other value leaves raw at -1.
    if (w.size() == 3 && parse_int(w[2], 0, 640, coding)) raw = cable_raw(coding);
    if (w.size() == 4 && w[2] == "raw" && !parse_int(w[3], 0, 4095, raw)) return usage;
    if (raw < 0) return usage;
    write_value_file(adc_raw_path(root_, kPpChannel[gun]), raw);
    return "ok";
  });

  // temp GUN DEGC | temp GUN raw N
  control.add("temp", [this](const CommandWords& w) -> std::string {
    const std::string usage = "error: usage temp GUN DEGC | temp GUN raw N";
    int gun = 0;
    int raw = -1;
    double celsius = 0;
    if (w.size() < 3 || !parse_int(w[1], 0, 1, gun)) return usage;
    // A temperature that strtod rejects, or one with trailing characters, leaves raw at -1 and
    // yields the usage reply.
    if (w.size() == 3 && parse_double(w[2], celsius)) raw = pt1000_raw(celsius);
    if (w.size() == 4 && w[2] == "raw" && !parse_int(w[3], 0, 4095, raw)) return usage;
    if (raw < 0) return usage;
    write_value_file(adc_raw_path(root_, kPtChannel[gun]), raw);
    return "ok";
  });
}

}  // namespace sim
