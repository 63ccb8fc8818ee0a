// Bodies of the station tasks whose modules are not built yet: each keeps
// its task's rhythm and does nothing else. A module that brings a body
// removes its line here.
#include <chrono>
#include <cstdint>

#include "app/station_tasks.h"
#include "core/task.h"

namespace {
void idle_every(uint32_t periodMs) {
  std::chrono::steady_clock::time_point next{};
  while (!xTaskStopRequested()) vTaskDelayUntil(next, periodMs);
}
}  // namespace

void CalTask(void*) { idle_every(1000); }
void ErrorChecKTask(void*) {
  vTaskDelay(2000);
  idle_every(10);
}
void MonitorTask(void*) { idle_every(100); }
void M1CardTask(void*) { idle_every(100); }
void Sqlite3KTask(void*) { idle_every(1000); }
void LogsTask(void*) { idle_every(100); }
void SDUpgradeTask(void*) { idle_every(1000); }
void Curl_handler(void*) { idle_every(1000); }
