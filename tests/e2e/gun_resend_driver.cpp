// Runs the station's OCPP stack on a sandbox and places StartTransaction
// CALLs on gun 1's resend list, for the end-to-end test of the gun resend
// list (the charging flow that puts them there in operation comes later):
//   STATION_ROOT=DIR gun-resend-driver
// The simulator must run on the same sandbox. Beside the OCPP client
// start-up it runs the two station tasks the connection waits for: the
// coprocessor link (link words) and the network manager (address and
// default route). Once the session is running (state 6) it places one
// StartTransaction; every SIGUSR1 places one more. SIGTERM or SIGINT stops
// it (exit status 0). Log lines go to standard error; each placement logs
//   "gun-resend-driver: placed StartTransaction <messageId> on gun 1".
#include <signal.h>

#include <cstdio>
#include <string>

#include "app/ocpp_client.h"
#include "app/wiring.h"
#include "board/at32_link.h"
#include "charging/charge_point.h"
#include "charging/gun_requests.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "net/network_manager.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/session_state.h"
#include "storage/configuration.h"

namespace {

constexpr int kGun = 1;
constexpr const char* kIdTag = "E2E-RESEND";

// Builds the CALL and puts it on the gun's list, on the gun thread (a
// request applied at the start of its next cycle, so the resend pass at
// the end of that cycle sends it).
void place_start_transaction() {
  int posted = post_gun_request(kGun, "e2e StartTransaction", [](int gun) {
    ocpp_gun_channel* channel = gun_channel(gun);
    if (channel == nullptr) {
      LOGE("gun-resend-driver: no channel for gun %d", gun);
      return;
    }
    OcppFramePtr frame = generateOCPPStartTransaction(
        static_cast<uint8_t>(gun), static_cast<int32_t>(channel->connectorId), kIdTag, 0, 0, nullptr);
    if (!frame) {
      LOGE("gun-resend-driver: no StartTransaction frame");
      return;
    }
    std::string messageId = frame->messageID;
    int result = add_ocpp_resend_node_by_gun(gun, frame);
    if (result == GUN_RESEND_ADDED) {
      LOGN("gun-resend-driver: placed StartTransaction %s on gun %d", messageId.c_str(), gun);
    } else {
      LOGE("gun-resend-driver: add_ocpp_resend_node_by_gun refused %s on gun %d (%d)",
           messageId.c_str(), gun, result);
    }
  });
  if (posted != 0) LOGE("gun-resend-driver: request for gun %d refused", kGun);
}

void run_ocpp_client(void*) { Ocpp_Client_main(); }

// Waits for the running session, then places the first CALL.
void place_when_running(void*) {
  while (!xTaskStopRequested()) {
    if (ocpp_session_state.load() == OCPP_RUNNING) {
      place_start_transaction();
      return;
    }
    vTaskDelay(100);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (!host::init_sandbox_root()) return 2;
  wire_modules();
  if (load_configuration_at_power_on() != 0) {
    std::fprintf(stderr, "gun-resend-driver: cannot load Storage.db\n");
    return 1;
  }

  TaskHandle at32, net, client, placer;
  if (xTaskCreate(AT32Task, "AT32Task", nullptr, 0, &at32) != 0 ||
      xTaskCreate(NETTask, "NETTask", nullptr, 0, &net) != 0 ||
      xTaskCreate(run_ocpp_client, "Ocpp_Client_main", nullptr, 0, &client) != 0 ||
      xTaskCreate(place_when_running, "placer", nullptr, 0, &placer) != 0) {
    return 1;
  }

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGUSR1) break;
    place_start_transaction();
  }
  LOGN("gun-resend-driver: stopping");
  vTaskDelete(&placer);
  vTaskDelete(&client);
  vTaskDelete(&net);
  vTaskDelete(&at32);
  return 0;
}
