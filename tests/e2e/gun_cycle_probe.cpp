// The station itself, with a probe of its gun cycles for end-to-end tests:
//   STATION_ROOT=DIR gun-cycle-probe
// Runs the station as build/station does; every SIGUSR1 logs the cycles
// gun 1 has run so far with the probe's monotonic time:
//   "gun-cycle-probe: gun 1 cycles <count> at <ms> ms".
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/safe_stop.h"
#include "app/startup.h"
#include "charging/charge_point.h"
#include "core/logger.h"
#include "host/sandbox.h"

namespace {

std::atomic<bool> probeDone{false};

void probe(sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (probeDone.load()) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    LOGN("gun-cycle-probe: gun 1 cycles %llu at %lld ms", static_cast<unsigned long long>(gun_cycle_count(1)),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!host::init_sandbox_root()) return 2;
  // Every thread of the station inherits the blocked signal; the probe takes it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread prober(probe, signals);
  install_fatal_outputs_off();
  int status = 1;
  try {
    status = station_main();
  } catch (...) {
    station_outputs_off("Fatal error");
    LOGE("Fatal error");
  }
  probeDone = true;
  pthread_kill(prober.native_handle(), SIGUSR1);
  prober.join();
  return status;
}
