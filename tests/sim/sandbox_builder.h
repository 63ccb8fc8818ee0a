// Lays out a sandbox root: the folders the station expects and the board's
// sysfs files seeded as a freshly booted board shows them.
#pragma once

#include <string>

namespace sim {

// Creates (or completes) the tree under root; throws on failure.
void build_sandbox(const std::string& root);

// Reads and writes a sandbox file holding one decimal value.
int read_value_file(const std::string& path, int fallback = 0);
void write_value_file(const std::string& path, int value);

std::string gpio_value_path(const std::string& root, int number);
std::string adc_raw_path(const std::string& root, int channel);

}  // namespace sim
