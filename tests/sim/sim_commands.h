// Small helpers for the simulator's control commands.
#pragma once

#include <charconv>
#include <string>

namespace sim {

// Parses a whole decimal word within [low, high]; false otherwise.
inline bool parse_int(const std::string& word, int low, int high, int& out) {
  int value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace sim
