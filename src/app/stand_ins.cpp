// Bodies of the station tasks whose modules are not built yet: each keeps
// its task's rhythm and does nothing else. A module that brings a body
// removes its line here.
#include <chrono>
#include <cstdint>

#include "app/stand_ins.h"
#include "app/station_tasks.h"
#include "board/card_reader.h"
#include "core/logger.h"
#include "core/task.h"

namespace {
// Returns only once a stop is requested; between checks it waits periodMs through vTaskDelayUntil,
// which is handed the same `next` on every pass.
void idle_every(uint32_t periodMs) {
  // Starts at the default time point, the clock's epoch.
  std::chrono::steady_clock::time_point next{};
  while (!xTaskStopRequested()) vTaskDelayUntil(next, periodMs);
}
}  // namespace

void CalTask(void*) { idle_every(1000); }
// Waits 2000 ms once, then idles every 10 ms like the other bodies.
void ErrorChecKTask(void*) {
  vTaskDelay(2000);
  idle_every(10);
}
void MonitorTask(void*) { idle_every(100); }
void LogsTask(void*) { idle_every(100); }
void SDUpgradeTask(void*) { idle_every(1000); }
void Curl_handler(void*) { idle_every(1000); }

uint8_t stand_in_selected_gun() { return kM1CardNoGun; }

// Logs and refuses with -1; the id tag is not looked at.
int stand_in_card_authorize(uint8_t gunNumber, const char*) {
  LOGW("card on gun %u refused: card authorization is not built yet", gunNumber);
  return -1;
}

int stand_in_bind_card(const char*) {
  LOGW("card not bound: the store of bound cards is not built yet");
  return -1;
}

JsonPtr stand_in_get_all_configuration() { return nullptr; }

// Each key is answered with the OCPP status text "Rejected", logged each time.
std::string stand_in_change_configuration(const cJSON*) {
  LOGW("configuration key refused: the configuration keys are not built yet");
  return "Rejected";
}

int stand_in_restore_ocpp_factory_defaults() {
  LOGW("factory values of the OCPP keys not restored: the configuration keys are not built yet");
  return -1;
}

int stand_in_stop_all_active_transactions(StopReason) { return -1; }

int stand_in_schedule_uploaded_upgrade(const char*, const char*) {
  LOGW("uploaded upgrade not scheduled: upgrades are not built yet");
  return -1;
}

// No SD upgrade can start: -1 on every call, without a log.
int stand_in_request_sd_upgrade() { return -1; }

uint8_t stand_in_net_status() { return 0; }
