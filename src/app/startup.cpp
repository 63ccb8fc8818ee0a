#include "app/startup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/ocpp_client.h"
#include "app/stop_signals.h"
#include "app/wiring.h"
#include "board/adc_measure.h"
#include "board/cp_pwm.h"
#include "board/fault_scan.h"
#include "board/gpio.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "core/task.h"
#include "storage/configuration.h"
#include "storage/storage_queue.h"
#include "upgrade/transfer_engine.h"

namespace {

std::array<TaskHandle, kStationTaskCount> StationTaskHandles;

constexpr int kSelfTestMaxReads = 1000;

// Counts consecutive reads of the ready input equal to `level`, up to 1000.
int count_ready_reads(uint8_t gun, uint8_t level) {
  int count = 0;
  while (count < kSelfTestMaxReads && GPIO_ReadLeakage(gun) == level) ++count;
  return count;
}

// The LogLevel setting, unless the environment's STATION_LOG_LEVEL (a
// number, 1 ERR to 5 DEBUG) is set: the test harnesses log everything.
int configured_log_level(const PARAMETER_STRUCT& conf) {
  const char* text = std::getenv("STATION_LOG_LEVEL");
  return text != nullptr && *text != '\0' ? std::atoi(text) : conf.LogLevel;
}

}  // namespace

uint8_t configured_gun_count() {
  const unsigned guns = parameter_conf_snapshot().GunNum;
  if (guns >= 1 && guns <= kMaxGuns) return static_cast<uint8_t>(guns);
  LOGE("GunNum %u refused: this station runs 1 or %u guns; running with %u", guns, kMaxGuns, kMaxGuns);
  return kMaxGuns;
}

void LeakSelfTest(uint32_t phaseWaitMs, uint32_t finalWaitMs) {
  for (uint8_t gun = 0; gun < kMaxGuns; ++gun) {
    int count[2] = {0, 0};
    GPIO_SetLeakageTest(gun, 1);
    vTaskDelay(phaseWaitMs);
    count[0] = count_ready_reads(gun, 1);
    std::printf("%d gunid set 0 LEAK_DC_READY(gunid) :%d  count[0]:%d\n", gun,
                GPIO_ReadLeakage(gun), count[0]);
    GPIO_SetLeakageTest(gun, 0);
    vTaskDelay(phaseWaitMs);
    count[1] = count_ready_reads(gun, 0);
    std::printf("%d gunid set 1 LEAK_DC_READY(gunid) :%d count[1]:%d\n", gun,
                GPIO_ReadLeakage(gun), count[1]);
    GPIO_SetLeakageTest(gun, 1);
    bool failed = count[0] >= kSelfTestMaxReads || count[1] >= kSelfTestMaxReads;
    std::printf("%d gunid BLeak %s io=%d\n", gun, failed ? "failed" : "success",
                GPIO_ReadLeakage(gun));
  }
  vTaskDelay(finalWaitMs);
}

void TaskStart() {
  size_t started = 0;
  const auto tasks = station_tasks();
  for (size_t i = 0; i < tasks.size(); ++i) {
    // A failed creation is printed by xTaskCreate; the others still start.
    if (xTaskCreate(tasks[i].entry, tasks[i].name, nullptr, 0, &StationTaskHandles[i]) == 0) {
      ++started;
    } else {
      LOGE("%s could not be started", tasks[i].name);
    }
  }
  LOGI("%zu of %zu station tasks started", started, tasks.size());
  WebServerStart();
  // Waits here for the OCPP threads for the life of the process.
  Ocpp_Client_main();
}

void TaskStopAll(std::optional<std::chrono::steady_clock::time_point> deadline) {
  WebServerStop();
  // The storage writer stops last, once nothing can post to it any more,
  // and writes what its queue still holds.
  const auto tasks = station_tasks();
  auto isWriter = [&tasks](size_t i) { return std::string_view(tasks[i].name) == "Sqlite3KTask"; };
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!isWriter(i) && StationTaskHandles[i].thread.joinable()) {
      StationTaskHandles[i].thread.request_stop();
    }
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!isWriter(i)) vTaskDelete(&StationTaskHandles[i]);
  }
  if (deadline) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(*deadline - kStopMargin - steady_clock::now());
    SqliteQueue().stop(std::clamp(left, milliseconds::zero(), kStorageStopBudget));
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (isWriter(i)) vTaskDelete(&StationTaskHandles[i]);
  }
}

namespace {

// Runs the station until a signal has stopped it and every loop has ended.
void run_until_stopped() {
  // Before any other thread: SIGTERM and SIGINT stop every loop from here.
  StopSignals signals;
  TaskStopScope stopOnSignal(signals.token());
  // The factory level until the configuration is read.
  log_set_level(configured_log_level(PARAMETER_STRUCT{}));
  wire_modules();
  // Once, before any thread can start a transfer.
  transfer_engine_global_init();
  GPIO_Init();
  CP_PWM_Init();
  LeakSelfTest();
  load_configuration_at_power_on();
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  log_set_level(configured_log_level(conf));
  std::printf("versionNum=%s\n", AppVersion);
  std::printf("ParameterConf.sn=%.*s\n", static_cast<int>(sizeof conf.Sn), conf.Sn);
  std::printf("ParameterConf.QRqodeID1=%.*s\n", static_cast<int>(sizeof conf.QRqodeID1),
              conf.QRqodeID1);
  std::printf("ParameterConf.QRqodeID2=%.*s\n", static_cast<int>(sizeof conf.QRqodeID2),
              conf.QRqodeID2);
  BuildBoardVersionText(AppVersion, 20);
  const uint8_t guns = configured_gun_count();
  ADC_SetGunCount(guns);
  FaultScan_SetGunCount(guns);
  GunEventGroupInit();
  // A signal during the bring-up above ends its waits early; nothing is
  // started then.
  if (!xTaskStopRequested()) TaskStart();
  vTaskWaitForStop();
  TaskStopAll(signals.deadline());
}

}  // namespace

int station_main() {
  run_until_stopped();
  // Said once no signal can end the station at once any more.
  LOGN("Station stopped in order");
  return 0;
}
