#include <strings.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "core/logger.h"
#include "core/task.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/station_handlers.h"
#include "ocpp/websocket_queue.h"

namespace {

struct ResetFlow {
  std::mutex mutex;  // guards the members below
  TaskHandle task;
  ResetFlowTiming timing;
  std::optional<StopReason> reason;  // none: a reboot after a changed URL
  std::atomic<bool> running{false};
};

ResetFlow& flow() {
  static ResetFlow instance;
  return instance;
}

// False when the flow was asked to stop meanwhile.
bool pause_for(std::chrono::milliseconds wait) {
  vTaskDelay(static_cast<uint32_t>(wait.count()));
  return !xTaskStopRequested();
}

// Stops every open transaction at once, keeping its final record.
void stop_all(const StationHandlerSeams& seams, StopReason reason) {
  if (seams.stop_all_active_transactions(reason) != 0) {
    LOGE("[Reset] the open transactions were not stopped before the reboot");
  }
}

// Polls until every stop asked has been reported (with `askLate`, asking
// the sessions begun meanwhile too); stops them all at once when that does
// not come in time. False when the flow was asked to stop meanwhile.
bool await_stops(const StationHandlerSeams& seams, StopReason reason, const ResetFlowTiming& timing, bool askLate) {
  for (int poll = 0; poll < timing.polls; ++poll) {
    if (seams.all_reset_stops_reported() &&
        (!askLate || seams.request_active_transactions_reset_stop(reason) == 0)) {
      return true;
    }
    if (!pause_for(timing.poll)) return false;
  }
  LOGW("[Reset] stop flow timeout, persist final snapshots before reboot");
  stop_all(seams, reason);
  return true;
}

// Stops the open transactions with the reason, and says so; false when the
// flow was asked to stop meanwhile. A session that begins while the flow
// runs (a resume after a power loss, a card, a remote start) is asked to
// stop too, up to the last pause before the reboot.
bool stop_transactions(StopReason reason, const ResetFlowTiming& timing) {
  const std::shared_ptr<const StationHandlerSeams> seams = station_seams();
  const int asked = seams->request_active_transactions_reset_stop(reason);
  if (asked < 0) {
    LOGW("[Reset] the open transactions could not be asked to stop (%d)", asked);
    stop_all(*seams, reason);
  } else if (!pause_for(timing.pause) || !await_stops(*seams, reason, timing, true)) {
    return false;
  }
  if (!pause_for(timing.pause)) return false;
  if (asked >= 0 && seams->request_active_transactions_reset_stop(reason) > 0) {
    LOGW("[Reset] a session began during the reset, stopping it before the reboot");
    if (!await_stops(*seams, reason, timing, false)) return false;
  }
  LOGI("[Reset] %s flow complete, rebooting", reason == StopReason::HardReset ? "Hard" : "Soft");
  return true;
}

// Lets the answer that asked for the reboot leave first; false when the
// flow was asked to stop meanwhile.
bool let_answer_out(const ResetFlowTiming& timing) {
  for (int wait = 0; wait < 200 && webSocketSendPending(); ++wait) {
    if (!pause_for(std::chrono::milliseconds(10))) return false;
  }
  if (!pause_for(timing.answerPause)) return false;
  LOGI("OcppURL changed, rebooting system!");
  return true;
}

// The reset flow, or the reboot after a changed URL.
void reset_flow_reboot_thread(void*) {
  ResetFlow& f = flow();
  ResetFlowTiming timing;
  std::optional<StopReason> reason;
  {
    std::lock_guard lock(f.mutex);
    timing = f.timing;
    reason = f.reason;
  }
  if (reason ? !stop_transactions(*reason, timing) : !let_answer_out(timing)) return;
  station_seams()->reboot();
  f.running = false;
}

bool start_flow(std::optional<StopReason> reason) {
  ResetFlow& f = flow();
  std::lock_guard lock(f.mutex);
  if (f.running) {
    LOGW("[Reset] a reboot is already under way");
    return false;
  }
  if (f.task.thread.joinable()) vTaskDelete(&f.task);  // a flow that ended without reboot (tests)
  f.reason = reason;
  f.running = true;
  if (xTaskCreate(reset_flow_reboot_thread, "reset_flow_reboot_thread", nullptr, 0, &f.task) != 0) {
    f.running = false;
    return false;
  }
  return true;
}

}  // namespace

bool start_reset_flow(StopReason reason) { return start_flow(reason); }

bool start_url_change_reboot() { return start_flow(std::nullopt); }

void set_reset_flow_timing(std::optional<ResetFlowTiming> timing) {
  std::lock_guard lock(flow().mutex);
  flow().timing = timing.value_or(ResetFlowTiming{});
}

void stop_reset_flow() {
  ResetFlow& f = flow();
  vTaskDelete(&f.task);  // without the lock: the flow takes it as it starts
  f.running = false;
}

static void handleReset(const ocpp_frame& call) {
  const char* type = text_of(member(call, "type"));
  StopReason reason;
  if (type != nullptr && strcasecmp(type, "Hard") == 0) {
    reason = StopReason::HardReset;
  } else if (type != nullptr && strcasecmp(type, "Soft") == 0) {
    reason = StopReason::SoftReset;
  } else {
    LOGW("Unsupported Reset type: %s", type != nullptr ? type : "NULL");
    answer_status(call, "Rejected");
    return;
  }
  answer_status(call, "Accepted");
  if (!start_reset_flow(reason)) LOGE("Failed to start Reset flow thread");
}

constexpr Field kFields[] = {{"type", FieldType::String, true}};

StationCall Reset_row() { return {"Reset", handleReset, kFields}; }
