#include "sim/board_gpio.h"

#include "sim/sandbox_builder.h"

namespace sim {
namespace {
constexpr int kLeakTestLine[2] = {40, 33};
constexpr int kLeakReadyInput[2] = {4, 78};
constexpr int kRefreshMs = 5;
}  // namespace

BoardGpio::BoardGpio(std::string root, SimLoop& loop, ControlServer& control)
    : root_(std::move(root)) {
  refresh();
  loop.every(kRefreshMs, [this] { refresh(); });

  // gpio get N | gpio set N LEVEL
  control.add("gpio", [this](const CommandWords& w) -> std::string {
    if (w.size() == 3 && w[1] == "get") {
      return std::to_string(read_value_file(gpio_value_path(root_, std::stoi(w[2]))));
    }
    if (w.size() == 4 && w[1] == "set") {
      write_value_file(gpio_value_path(root_, std::stoi(w[2])), std::stoi(w[3]));
      return "ok";
    }
    return "error: usage gpio get N | gpio set N LEVEL";
  });

  // leak GUN follow|stuck0|stuck1
  control.add("leak", [this](const CommandWords& w) -> std::string {
    if (w.size() != 3 || (w[1] != "0" && w[1] != "1")) return "error: usage leak GUN follow|stuck0|stuck1";
    LeakMode mode;
    if (w[2] == "follow") {
      mode = LeakMode::Follow;
    } else if (w[2] == "stuck0") {
      mode = LeakMode::Stuck0;
    } else if (w[2] == "stuck1") {
      mode = LeakMode::Stuck1;
    } else {
      return "error: unknown mode " + w[2];
    }
    leakMode_[std::stoi(w[1])] = mode;
    refresh();
    return "ok";
  });
}

void BoardGpio::refresh() {
  for (int gun = 0; gun < 2; ++gun) {
    int ready;
    switch (leakMode_[gun]) {
      case LeakMode::Stuck0: ready = 0; break;
      case LeakMode::Stuck1: ready = 1; break;
      default: ready = read_value_file(gpio_value_path(root_, kLeakTestLine[gun])) ? 0 : 1; break;
    }
    std::string input = gpio_value_path(root_, kLeakReadyInput[gun]);
    if (read_value_file(input, -1) != ready) write_value_file(input, ready);
  }
}

}  // namespace sim
