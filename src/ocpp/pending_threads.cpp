// Bodies of the OCPP threads whose modules are not built yet: each idles
// until it is asked to stop. A module that brings a body removes its line.
#include "ocpp/ocpp_threads.h"
#include "platform/task.h"

namespace {
void idle_until_stopped() {
  while (!xTaskStopRequested()) vTaskDelay(1000);
}
}  // namespace

void Curl_handler(void*) { idle_until_stopped(); }
