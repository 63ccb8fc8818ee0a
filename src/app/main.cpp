#include <cstdio>

#include "app/startup.h"
#include "host/sandbox.h"

int main() {
  // Standard output may be a pipe; keep its lines coming as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!host::init_sandbox_root()) return 2;
  return station_main();
}
