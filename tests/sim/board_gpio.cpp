#include "sim/board_gpio.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "sim/sandbox_builder.h"
#include "sim/sim_commands.h"

namespace sim {
namespace {
constexpr int kLeakTestLine[2] = {40, 33};
constexpr int kLeakReadyInput[2] = {4, 78};
constexpr int kContactorOutput[2] = {7, 8};
constexpr int kContactorFeedback[2] = {97, 41};
// Outputs are watched for changes; the poll only catches what a watch missed.
constexpr int kRefreshMs = 100;

bool parse_mode(const std::string& word, BoardGpio::InputMode& mode) {
  if (word == "follow") {
    mode = BoardGpio::InputMode::Follow;
  } else if (word == "stuck0") {
    mode = BoardGpio::InputMode::Stuck0;
  } else if (word == "stuck1") {
    mode = BoardGpio::InputMode::Stuck1;
  } else {
    return false;
  }
  return true;
}
}  // namespace

BoardGpio::BoardGpio(std::string root, SimLoop& loop, ControlServer& control)
    : root_(std::move(root)) {
  refresh();
  loop.every(kRefreshMs, [this] { refresh(); });
  // The station writes its outputs in place; each write wakes the loop.
  outputWatch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (outputWatch_.valid()) {
    for (int gun = 0; gun < 2; ++gun) {
      for (int output : {kLeakTestLine[gun], kContactorOutput[gun]}) {
        inotify_add_watch(outputWatch_.get(), gpio_value_path(root_, output).c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE);
      }
    }
    loop.watch(outputWatch_.get(), [this] {
      char events[4096];
      while (read(outputWatch_.get(), events, sizeof events) > 0) {
      }
      refresh();
    });
  }

  // gpio get N | gpio set N LEVEL
  control.add("gpio", [this](const CommandWords& w) -> std::string {
    int number = 0;
    int level = 0;
    if (w.size() == 3 && w[1] == "get" && parse_int(w[2], 0, 1023, number)) {
      return std::to_string(read_value_file(gpio_value_path(root_, number)));
    }
    if (w.size() == 4 && w[1] == "set" && parse_int(w[2], 0, 1023, number) &&
        parse_int(w[3], 0, 1, level)) {
      write_value_file(gpio_value_path(root_, number), level);
      return "ok";
    }
    return "error: usage gpio get N | gpio set N LEVEL";
  });

  // leak GUN follow|stuck0|stuck1 and feedback GUN follow|stuck0|stuck1
  auto modeCommand = [this](InputMode (&modes)[2], const std::string& name) {
    return [this, &modes, name](const CommandWords& w) -> std::string {
      int gun = 0;
      InputMode mode;
      if (w.size() != 3 || !parse_int(w[1], 0, 1, gun)) {
        return "error: usage " + name + " GUN follow|stuck0|stuck1";
      }
      if (!parse_mode(w[2], mode)) return "error: unknown mode " + w[2];
      modes[gun] = mode;
      refresh();
      return "ok";
    };
  };
  control.add("leak", modeCommand(leakMode_, "leak"));
  control.add("feedback", modeCommand(feedbackMode_, "feedback"));
}

void BoardGpio::drive(int input, int source, InputMode mode) {
  int level;
  switch (mode) {
    case InputMode::Stuck0: level = 0; break;
    case InputMode::Stuck1: level = 1; break;
    default: level = read_value_file(gpio_value_path(root_, source)) ? 0 : 1; break;
  }
  std::string path = gpio_value_path(root_, input);
  if (read_value_file(path, -1) != level) write_value_file(path, level);
}

void BoardGpio::refresh() {
  for (int gun = 0; gun < 2; ++gun) {
    drive(kLeakReadyInput[gun], kLeakTestLine[gun], leakMode_[gun]);
    drive(kContactorFeedback[gun], kContactorOutput[gun], feedbackMode_[gun]);
  }
}

}  // namespace sim
