// LogsTask, the tenth station task: the event log's passes
// (storage/event_log.h) and the export of the station's records to an SD
// card once per insertion (sd_card.h, record_export.h).
//
// With a card in the slot it exports the orders ("/var/ocpp_data/Orders.db",
// type 2: "ORDER EXPORT SUCCESS" or "ORDER EXPORT fail") and the data
// folder ("/var/ocpp_data", type 1: "ERROR RECORD EXPORT SUCCESS" or
// "ERROR RECORD EXPORT fail") until each has succeeded once; removing the
// card re-arms both. A failed export is tried again kExportRetryPause
// later while the card stays, not on every pass. The archives are named
// after the station's serial number made safe for a file name
// (archive_serial_number, never empty) and the file time of the moment.
//
// The task wakes only for work: every 100 ms while the event log's gate is
// open, at the retry of a failed export, and when LogsTaskWakeup() is
// bumped (the gate opened, a card come or gone). With the gate closed and
// no card it sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

inline constexpr uint32_t kLogsTaskCycleMs = 100;
inline constexpr std::chrono::seconds kExportRetryPause{10};

// Export_SDcard's types.
inline constexpr int kExportLogs = 1;
inline constexpr int kExportOrders = 2;
inline constexpr const char* kOrdersExportSource = "/var/ocpp_data/Orders.db";
inline constexpr const char* kLogsExportSource = "/var/ocpp_data";

// One pass at `now`: the event log's, then the card's. When the next pass
// is due: 100 ms on while the gate is open, at the retry of a failed
// export while the card stays; none when only a wake-up brings work.
// LogsTask's thread (tests: one thread at a time).
std::optional<std::chrono::steady_clock::time_point> logs_task_cycle(std::chrono::steady_clock::time_point now);

// The task's body (its argument is not used); runs until its task is
// asked to stop.
void LogsTask(void* argument);

// The card passes run since the start or the last reset (each asks whether
// a card is in the slot).
uint64_t logs_task_passes();

// Tests: both exports re-armed and the event log back at its first steps.
void logs_task_reset();
