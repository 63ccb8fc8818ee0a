// The vehicles and cables at the two guns: the EV's control-pilot state
// (through the coprocessor's raw readings), the cable's coding resistor on
// the proximity-pilot ADC channel and the PT1000 gun temperature.
#pragma once

#include <string>

#include "sim/at32_slave.h"
#include "sim/control_server.h"

namespace sim {

class EvModel {
 public:
  // Each start of the simulator fits this cable (0.1 A) and sets this gun
  // temperature (degC).
  static constexpr int kDefaultCable = 320;
  static constexpr double kDefaultTemperature = 25.0;

  EvModel(std::string root, At32Slave& at32, ControlServer& control);

  // Raw ADC value of a cable coding (0, 10, 130, 200, 320, 640); -1 for none.
  static int cable_raw(int coding);
  // Raw ADC value of a PT1000 at the given temperature.
  static int pt1000_raw(double celsius);

 private:
  std::string root_;
  At32Slave& at32_;
};

}  // namespace sim
