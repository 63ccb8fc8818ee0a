/*
 * Plays a loss of the board's supply through the `power cut` control command. cut() drops every
 * output the station drives to 0 in three steps: the GPIO value files, then both PWM channels'
 * duty, enable and period files, then the coprocessor's output registers. Only the GPIO lines are
 * read first; the PWM files and the registers are written unconditionally.
 */
#include "sim/board_power.h"

#include "sim/sandbox_builder.h"

namespace sim {
namespace {

// The GPIO lines the station drives, the contactors first.
constexpr int kOutputs[] = {7, 8, 5, 6, 33, 40, 64, 104, 105, 194, 196, 205, 206};
constexpr int kPwmChips[] = {3, 2};
constexpr int kAt32FirstOutput = 2;  // register 2: lock motors, buzzer; 3-8: LEDs
constexpr int kAt32LastOutput = 8;

}  // namespace

BoardPower::BoardPower(std::string root, At32Slave& at32, ControlServer& control)
    : root_(std::move(root)), at32_(at32) {
  // power cut
  control.add("power", [this](const CommandWords& w) -> std::string {
    if (w.size() != 2 || w[1] != "cut") return "error: usage power cut";
    cut();
    return "ok";
  });
}

void BoardPower::cut() {
  for (int line : kOutputs) {
    std::string path = gpio_value_path(root_, line);
    // A line that already reads 0 gets no write, so watchers on its file see no change. An
    // unreadable file gives -1 and is written.
    if (read_value_file(path, -1) != 0) write_value_file(path, 0);
  }
  for (int chip : kPwmChips) {
    std::string base = root_ + "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm0/";
    for (const char* file : {"duty_cycle", "enable", "period"}) write_value_file(base + file, 0);
  }
  for (int reg = kAt32FirstOutput; reg <= kAt32LastOutput; ++reg) at32_.set_register(reg, 0);
}

}  // namespace sim
