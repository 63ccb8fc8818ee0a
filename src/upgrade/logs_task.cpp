/*
 * Runs LogsTask's passes: the event log's pass, then the SD card pass, which exports the orders
 * and then the data folder once per inserted card. The shared state sits behind one mutex, so
 * tests can read or reset it between passes. Each pass returns the earliest time the next pass is
 * due: 100 ms on while the event log asks for it, the export retry while a card stays, or nothing.
 */
#include "upgrade/logs_task.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/lasting_state.h"
#include "core/logger.h"
#include "core/task.h"
#include "ocpp/time_text.h"
#include "storage/event_log.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/record_export.h"
#include "upgrade/sd_card.h"

using std::chrono::steady_clock;

namespace {

// A sleep with nothing to wait for still looks at the stop this often.
constexpr auto kLongestSleep = std::chrono::hours(1);

// One export of the present card.
struct CardExport {
  int type;
  const char* source;
  const char* success;
  const char* failure;
  bool done = false;
  // failing.begin() is true only on the first failure of a run, so a card that keeps failing
  // prints its failure line once; a success or removing the card ends the run.
  LastingState failing{};  // printed when it begins: the retries fail quietly
};

struct LogsTaskState {
  EventLog eventLog;
  CardExport orders{kExportOrders, kOrdersExportSource, "ORDER EXPORT SUCCESS", "ORDER EXPORT fail"};
  CardExport logs{kExportLogs, kLogsExportSource, "ERROR RECORD EXPORT SUCCESS", "ERROR RECORD EXPORT fail"};
  // Shared by both exports: if either export fails, neither is tried again until the pause has
  // passed.
  std::optional<steady_clock::time_point> retryAt;  // after a failed export
  uint64_t passes = 0;  // card passes
};

std::mutex g_mutex;  // guards g_state: LogsTask, and tests between runs
LogsTaskState g_state;

std::optional<steady_clock::time_point> earliest(std::optional<steady_clock::time_point> a,
                                                 std::optional<steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The card's pass: when the next one is due for the card's sake.
std::optional<steady_clock::time_point> card_pass(LogsTaskState& s, steady_clock::time_point now) {
  ++s.passes;
  if (!sd_card_present()) {
    if (s.orders.done || s.logs.done || s.retryAt) LOGI("SD card gone: the next card is exported again");
    for (CardExport* each : {&s.orders, &s.logs}) {
      each->done = false;
      each->failing.reset();
    }
    s.retryAt.reset();
    return std::nullopt;
  }
  // Example: orders fail at t and logs succeed. A pass at t+5 s only returns t+10 s. At t+10 s the
  // orders alone are tried, because logs are already done.
  if (s.retryAt && now < *s.retryAt) return s.retryAt;
  s.retryAt.reset();
  const std::string serial = archive_serial_number();
  for (CardExport* each : {&s.orders, &s.logs}) {
    if (each->done) continue;
    const std::string time(get_file_timestamp().view());
    each->done = Export_SDcard(each->source, serial, time, each->type) == 0;
    if (each->done) {
      each->failing.end();
      std::printf("%s\n", each->success);
    } else {
      if (each->failing.begin()) std::printf("%s\n", each->failure);
      // Only a failure sets retryAt. When both exports succeed it stays reset, so the card asks
      // for no further pass.
      s.retryAt = now + kExportRetryPause;
    }
  }
  return s.retryAt;
}

}  // namespace

std::optional<steady_clock::time_point> logs_task_cycle(steady_clock::time_point now) {
  std::lock_guard lock(g_mutex);
  std::optional<steady_clock::time_point> next;
  // pass() returning true means the event log wants another pass soon. earliest then picks the
  // sooner of that time and the card's retry, ignoring whichever is absent.
  if (g_state.eventLog.pass()) next = now + std::chrono::milliseconds(kLogsTaskCycleMs);
  return earliest(next, card_pass(g_state, now));
}

void LogsTask(void*) {
  TaskWakeup& wakeup = LogsTaskWakeup();
  while (!xTaskStopRequested()) {
    // The wake-up count is read before the pass, so the wait is measured against the count from
    // before the pass's work.
    const uint64_t seen = wakeup.seen();
    const steady_clock::time_point now = steady_clock::now();
    const std::optional<steady_clock::time_point> next = logs_task_cycle(now);
    wakeup.wait(seen, next.value_or(now + kLongestSleep));
  }
}

uint64_t logs_task_passes() {
  std::lock_guard lock(g_mutex);
  return g_state.passes;
}

void logs_task_reset() {
  std::lock_guard lock(g_mutex);
  g_state = LogsTaskState{};
}
