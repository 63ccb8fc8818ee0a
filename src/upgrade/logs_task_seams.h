// What LogsTask (logs_task.h) calls in the SD-card layer, which is not
// built yet. The app wires every member at start-up, before the station
// tasks start (src/app/wiring.cpp); the SD-card layer wires its own
// functions there and deletes the stand-ins. Every member is called on
// LogsTask's thread.
#pragma once

#include <functional>
#include <string>

struct LogsTaskSeams {
  // True while a card is in the slot. Asked on every pass; the SD-card
  // layer bumps LogsTaskWakeup() (storage/event_log.h) when a card comes
  // or goes, so that a pass follows.
  std::function<bool()> sd_card_present;
  // Exports to the card: `source` a platform path, `type` 1 the data folder
  // (logs), 2 the orders; the serial number and the time are parts of the
  // archive's name. 0 when the archive is on the card and checked, -1 on
  // any failure.
  std::function<int(const std::string& source, const std::string& serial, const std::string& time, int type)>
      Export_SDcard;
};

// Start-up, before the station tasks start (tests: between runs).
void wire_logs_task(LogsTaskSeams seams);
