/*
 * Opens the contactors and holds the pilots at no offer on each call, logging only the first
 * reason; the terminate handler does this before std::abort.
 */
#include "app/safe_stop.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "board/contactor.h"
#include "board/cp_pwm.h"
#include "core/logger.h"

void station_outputs_off(const char* why) {
  Contactor_OpenAll();
  CP_PWM_HoldNoOffer();
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) LOGN("%s: contactors open, pilots offer nothing", why);
}

void install_fatal_outputs_off() {
  std::set_terminate([] {
    station_outputs_off("Fatal error");
    std::abort();
  });
}
