/*
 * Reads what the station drives on the simulated board without driving anything itself. The GPIO
 * and PWM files are opened once in the constructor and read again with pread at offset 0 on each
 * query. Pilot level, locks and residual-current state come from the coprocessor's registers. One
 * inotify descriptor watches the contactor, duty, period and breaker files and, like the
 * coprocessor's input callback, ends in changed(), which calls every listener in the order it was
 * registered. No value is cached, so each answer shows the state at the time of the call.
 */
#include "sim/board_view.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>

#include "board/adc_measure.h"
#include "sim/sandbox_builder.h"

namespace sim {
namespace {

constexpr int kPwmChip[2] = {3, 2};
constexpr int kBreakerInput[2] = {42, 43};
constexpr int kRegInputs = 1;
constexpr int kRegCp[2] = {12, 17};
constexpr uint16_t kRcdTripBit[2] = {1u << 2, 1u << 3};
constexpr uint16_t kLockFeedbackBit[2] = {1u << 8, 1u << 9};

// Pilot bands as the EV's pilot circuit produces them (volts x 100).
struct PilotBand {
  int low;
  int high;
  int volts;
};
constexpr PilotBand kPilotBands[] = {{1100, 1350, 12}, {800, 1020, 9}, {500, 750, 6}};

// An invalid descriptor, an empty or failed read, or text with no leading digits gives `fallback`.
// At most 23 bytes are read, which leaves the zero terminator that strtol needs.
long read_number(const UniqueFd& fd, long fallback) {
  if (!fd.valid()) return fallback;
  char text[24] = {};
  ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
  if (n <= 0) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return end == text ? fallback : value;
}

std::string pwm_file(const std::string& root, int gun, const char* name) {
  return root + "/sys/class/pwm/pwmchip" + std::to_string(kPwmChip[gun]) + "/pwm0/" + name;
}

UniqueFd open_read(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

}  // namespace

BoardView::BoardView(const std::string& root, At32Slave& at32, SimLoop& loop)
    : root_(root), at32_(at32) {
  outputWatch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (int gun = 0; gun < 2; ++gun) {
    contactor_[gun] = open_read(contactor_path(gun));
    duty_[gun] = open_read(duty_path(gun));
    period_[gun] = open_read(pwm_file(root_, gun, "period"));
    const std::string breaker = gpio_value_path(root_, kBreakerInput[gun]);
    breaker_[gun] = open_read(breaker);
    // Without inotify the files are still opened, so queries work; only change notification is
    // lost.
    if (!outputWatch_.valid()) continue;
    for (const std::string& path : {contactor_path(gun), duty_path(gun), pwm_file(root_, gun, "period"), breaker}) {
      inotify_add_watch(outputWatch_.get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    }
  }
  if (outputWatch_.valid()) {
    loop.watch(outputWatch_.get(), [this] {
      char events[4096];
      // The non-blocking descriptor is drained so the loop does not fire again for the same
      // events. The events themselves are not parsed, because listeners read everything again.
      while (read(outputWatch_.get(), events, sizeof events) > 0) {
      }
      changed();
    });
  }
  at32.on_inputs_changed([this] { changed(); });
}

void BoardView::changed() {
  for (const auto& listener : listeners_) listener();
}

std::string BoardView::contactor_path(int gun) const { return gpio_value_path(root_, gun == 0 ? 7 : 8); }

std::string BoardView::duty_path(int gun) const { return pwm_file(root_, gun, "duty_cycle"); }

bool BoardView::contactor_closed(int gun) const { return read_number(contactor_[gun], 0) == 1; }

// Example: period 1000000 and duty 530000 give 530. A duty at or above the period reads 1000, and
// a zero or unreadable period reads 0.
int BoardView::duty_permille(int gun) const {
  long period = read_number(period_[gun], 0);
  long duty = read_number(duty_[gun], 0);
  if (period <= 0 || duty < 0) return 0;
  if (duty >= period) return 1000;
  return static_cast<int>(duty * 1000 / period);
}

int BoardView::pilot_volts(int gun) const {
  int volts100 = CP_RawToVolts100(at32_.get_register(kRegCp[gun]));
  for (const auto& band : kPilotBands) {
    if (volts100 >= band.low && volts100 <= band.high) return band.volts;
  }
  return 0;
}

bool BoardView::locked(int gun) const {
  return (at32_.get_register(kRegInputs) & kLockFeedbackBit[gun]) != 0;
}

bool BoardView::rcd_tripped(int gun) const {
  return (at32_.get_register(kRegInputs) & kRcdTripBit[gun]) != 0;
}

bool BoardView::breaker_tripped(int gun) const { return read_number(breaker_[gun], 0) != 0; }

// From 80 to 99 per mille the offer is 6 A. Up to 850 it is 0.6 A per percent (530 gives 31.8 A).
// Above 850 it is (percent - 64) x 2.5 A (900 gives 65 A).
double BoardView::offered_amps(int permille) {
  if (permille < 80 || permille > 970) return 0;  // no offer, or digital communication only
  if (permille < 100) return 6.0;
  if (permille <= 850) return permille * 0.06;
  return (permille / 10.0 - 64.0) * 2.5;
}

}  // namespace sim
