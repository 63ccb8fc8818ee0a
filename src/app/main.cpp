#include <cstdio>
#include <exception>

#include "app/safe_stop.h"
#include "app/startup.h"
#include "core/logger.h"
#include "host/sandbox.h"

int main() {
  // Standard output may be a pipe; keep its lines coming as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!host::init_sandbox_root()) return 2;
  install_fatal_outputs_off();
  try {
    return station_main();
  } catch (const std::exception& e) {
    station_outputs_off("Fatal error");
    LOGE("Fatal error: %s", e.what());
  } catch (...) {
    station_outputs_off("Fatal error");
    LOGE("Fatal error");
  }
  return 1;
}
