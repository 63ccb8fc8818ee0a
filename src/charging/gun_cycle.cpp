/*
 * Runs one control cycle of a gun, calling each step in its fixed order. Within the cycle it takes
 * at most one received frame and passes it to the CALL handler or the answer handler.
 */
#include "charging/gun_cycle.h"

#include <memory>
#include <optional>

#include "charging/charge_point.h"
#include "charging/gun_commands.h"
#include "charging/gun_control.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "charging/profile_evaluation.h"
#include "core/logger.h"
#include "ocpp/gun_channel.h"

void handle_single_gun_recv_message(int gun) {
  ocpp_gun_channel* channel = gun_channel(gun);
  if (channel == nullptr) {
    LOGE("handle_single_gun_recv_message: invalid gun id %d", gun);
    return;
  }
  // Only one frame is taken per cycle, and any others wait for later cycles.
  OcppFramePtr frame = channel->recv_queue.pop();
  if (!frame) return;
  // A CALL is an event; an answer to the gun's own CALL is traced.
  const int level = frame->messageCode == OCPP_CALL ? LOG_INFO : LOG_DEBUG;
  log_ocpp_frame_summary_by_gun(level, gun, "received message", frame.get(), std::nullopt);
  switch (frame->messageCode) {
    case OCPP_CALL:
      handle_gun_command(gun, frame.get());
      break;
    case OCPP_CALLRESULT:
    case OCPP_CALLERROR:
      handle_gun_answer(gun, *frame, gun_cycle_now(gun));
      break;
    // Any other message code is dropped after it is logged.
    default:
      break;
  }
}

void run_charge_point_cycle(int gun, GunCycleClock::time_point now) {
  // A gun out of range gets no begin_gun_cycle or end_gun_cycle either.
  if (!is_valid_gun(gun)) return;
  // Begins the cycle before any step reads gun_cycle_now, so every step sees the same `now`.
  begin_gun_cycle(gun, now);
  // Requests from other threads come first, so the later steps see them.
  apply_gun_requests(gun);
  evaluateChargingStrategy(gun);
  handle_single_gun_recv_message(gun);
  updateSampledValueByConnector(gun);
  report_clock_aligned_data_interval(gun);
  report_meter_value_sample_interval(gun);
  UpdateConnectorAvailabilityStatus(gun);
  handle_connector_status(gun);
  update_status_and_notify_if_changed(gun);
  process_ocpp_resend_list_by_gun(gun, now);
  publish_gun_state(gun);
  end_gun_cycle(gun);
}
