#include "app/ocpp_client.h"

#include <array>
#include <cstring>
#include <thread>

#include "app/wiring.h"
#include "charging/charge_point.h"
#include "charging/gun_thread.h"
#include "charging/gun_state.h"
#include "charging/transactions.h"
#include "core/decimal_id.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/session.h"
#include "ocpp/station_work.h"
#include "ocpp/websocket.h"
#include "storage/configuration.h"

namespace {

constexpr uint32_t kMaxConnectorId = 999999999;

enum ThreadSlot : size_t { kConnection = 0, kSession, kFileTransfer, kFirstGun };
constexpr size_t kThreadSlots = kFirstGun + kMaxOcppGuns;

struct ThreadEntry {
  TaskHandle handle;
  bool started = false;
};

// The threads started by the start-up. They outlive a refused start-up;
// a finished one stops and joins them.
std::array<ThreadEntry, kThreadSlots> g_threads;

void run_gun_thread(void* argument) { charge_point_thread(static_cast<ocpp_gun_channel*>(argument)); }

bool start_thread(size_t slot, TaskFunction entry, const char* name, void* argument) {
  ThreadEntry& entryRef = g_threads[slot];
  if (xTaskCreate(entry, name, argument, 0, &entryRef.handle) != 0) return false;
  entryRef.started = true;
  return true;
}

uint32_t connector_id_of(const char* text, size_t size) {
  char copy[32] = {};
  size_t length = strnlen(text, size);
  if (length >= sizeof copy) length = sizeof copy - 1;
  std::memcpy(copy, text, length);
  return static_cast<uint32_t>(parse_decimal_id(copy));
}

}  // namespace

void init_ocpp_runtime_defaults() {
  init_gun_states();
  // Not saved: Storage.db keeps what it has.
  change_configuration_unsaved([](ConfigRecords& c) {
    c.Ocpp_Client.OCPP_Usability_status = 1;
    for (uint32_t& availability : c.Ocpp_Client.connectorAvailability) availability = 1;
  });
}

void init_connector_ids(uint32_t ids[kMaxOcppGuns]) {
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  ids[0] = connector_id_of(conf.PileNum1, sizeof conf.PileNum1);
  ids[1] = connector_id_of(conf.PileNum2, sizeof conf.PileNum2);
  if (ids[0] == ids[1]) {
    if (ids[0] == kMaxConnectorId) {
      ids[0] = kMaxConnectorId - 1;
    } else {
      ids[1] = ids[0] + 1;
    }
  }
}

int init_gun_queues(ocpp_gun_channel* channel, uint32_t gun, uint32_t connectorId) {
  if (channel == nullptr || gun < 1 || gun > kMaxOcppGuns) {
    LOGE("Failed to create send_queue for gun %u", gun);
    return -1;
  }
  channel->gunId = gun;
  channel->connectorId = connectorId;
  channel->send_queue.clear();
  channel->recv_queue.clear();
  return 0;
}

int Ocpp_Client_main() {
  init_ocpp_runtime_defaults();

  const ConfigRecords config = configuration_snapshot();
  const uint32_t gunCount = config.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors;
  const int netType = config.ParameterConf.NetType;
  // The per-gun records exist for two guns.
  if (gunCount < 1 || gunCount > kMaxOcppGuns) {
    LOGE("Maximum supported gun count is %d, current configuration is %d, limit exceeded",
         static_cast<int>(kMaxOcppGuns), static_cast<int>(gunCount));
    return 1;
  }
  const bool ocppEnabled = netType != 0;

  // The channels exist before any thread that uses them starts. Without
  // OCPP nothing would drain the guns' send queues, so they take no text.
  uint32_t connectorIds[kMaxOcppGuns] = {};
  init_connector_ids(connectorIds);
  init_gun_channels(gunCount, connectorIds, ocppEnabled);

  // The work that waits on a file (the session's answers, the guns' reads
  // of their profiles and local lists) has its thread, OCPP on or off.
  station_work_start();
  // The orders the last run left open are closed before a gun can open one.
  if (ocppEnabled) ocpp_session_start();
  if (ocppEnabled && !start_thread(kConnection, ocpp_client_thread, "ocpp_client", nullptr)) {
    LOGE("Failed to create ocpp_client_thread: %m");
    return 1;
  }
  vTaskDelay(1000);
  if (ocppEnabled && !start_thread(kSession, ocpp_handler, "ocpp_handler", nullptr)) {
    LOGE("Failed to create ocpp_handler thread: %m");
    return 1;
  }
  if (!start_thread(kFileTransfer, file_transfer_task(), "Curl_handler", nullptr)) {
    LOGE("Failed to create Curl_handler thread: %m");
    return 1;
  }
  for (uint32_t gun = 1; gun <= gunCount; ++gun) {
    ocpp_gun_channel* channel = gun_channel(static_cast<int>(gun));
    if (init_gun_queues(channel, gun, connectorIds[gun - 1]) != 0) return 1;
    if (!start_thread(kFirstGun + gun - 1, run_gun_thread, "charge_point", channel)) {
      LOGE("Failed to create thread for gun %u: %m", gun);
      return 1;
    }
    LOGI("Thread created successfully for gun %u", gun);
  }
  LOGI("Started %d threads in total (including base threads and gun threads)",
       static_cast<int>(gunCount + 3));

  // None of the threads ends in operation: the start-up waits here for the
  // life of the process, or until its own task is asked to stop.
  vTaskWaitForStop();
  // The console's server notices a stop only at its next poll (up to 2 s):
  // it stops meanwhile.
  std::thread consoleStop(WebServerStop);
  // A charge the stop cut is closed with the moment its contactor opened,
  // while the guns still run.
  close_charges_cut_by_station_stop();
  consoleStop.join();
  for (auto& thread : g_threads) {
    if (thread.started) vTaskDelete(&thread.handle);
    thread.started = false;
  }
  station_work_stop();
  for (uint32_t gun = 1; gun <= gunCount; ++gun) {
    if (ocpp_gun_channel* channel = gun_channel(static_cast<int>(gun))) {
      channel->send_queue.clear();
      channel->recv_queue.clear();
    }
  }
  LOGI("Main program exiting");
  return 0;
}
