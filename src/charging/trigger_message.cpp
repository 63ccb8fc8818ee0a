/*
 * Answers the central system's TriggerMessage: it checks requestedMessage and connectorId, works
 * out the guns asked for, and then picks a branch by message name. BootNotification and Heartbeat
 * are answered "Accepted" and then triggered from the session. StatusNotification and MeterValues
 * are posted as requests to each gun's own queue, and the answer depends on whether every gun took
 * the request. send_triggered_status_notification is what such a StatusNotification request runs:
 * it builds the message from the gun's current state and queues its JSON text.
 * GetCompositeSchedule is always answered "Rejected".
 */
#include "charging/trigger_message.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/meter.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/meter_values.h"
#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/gun_channel.h"
#include "ocpp/json_ptr.h"
#include "ocpp/message_builders.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/station_handlers.h"
#include "ocpp/time_text.h"

namespace {

// Gun numbers start at 1 and MeterRecord starts at 0, so gun 1 reads MeterRecord[0]; a gun outside
// 1..kMaxGuns counts as offline.
bool meter_online(int gun) { return gun >= 1 && gun <= static_cast<int>(kMaxGuns) && !MeterRecord[gun - 1].offline(); }

// Posts the gun's triggered message; false when the gun's queue refused it.
bool post_trigger(int gun, std::string_view requested) {
  if (requested == "StatusNotification") {
    return post_gun_request(gun, "trigger StatusNotification", send_triggered_status_notification) == 0;
  }
  // Any name other than StatusNotification lands here, so the caller must pass only the two names
  // it has already checked.
  return post_gun_request(gun, "trigger MeterValues", report_triggered_meter_values) == 0;
}

}  // namespace

void answer_trigger_message(const ocpp_frame& call) {
  // A null result means the call has no usable requestedMessage text; that is a type error,
  // answered before the connectorId is looked at.
  const char* requested = text_of(member(call, "requestedMessage"));
  const cJSON* connector = member(call, "connectorId");
  if (requested == nullptr) {
    LOGW("TriggerMessage without a requestedMessage text");
    answer_error(call, "TypeConstraintViolation");
    return;
  }
  LOGI("TriggerMessage %s", requested);
  // The guns asked for: the connectorId's, or every gun.
  std::vector<int> guns;
  if (connector != nullptr) {
    const std::optional<int32_t> id = integer_of(connector);
    // A negative or non-integer connectorId is a type error, not a rejection.
    if (!id || *id < 0) {
      LOGW("TriggerMessage connectorId is not a connector number");
      answer_error(call, "TypeConstraintViolation");
      return;
    }
    // A connectorId of 0 adds no gun, so the empty list below widens to every gun.
    if (*id > 0) {
      const std::optional<int> gun = getGunIdByConnectorId(*id);
      // An integer connectorId that maps to no gun is a well-formed call, so it gets the status
      // "Rejected" rather than an error.
      if (!gun) {
        LOGW("TriggerMessage: no connector %d", *id);
        answer_status(call, "Rejected");
        return;
      }
      guns.push_back(*gun);
    }
  }
  if (guns.empty()) {
    // Gun numbers run 1..gun_channel_count(), the same 1-based numbering that meter_online and
    // post_trigger use.
    for (int gun = 1; gun <= static_cast<int>(gun_channel_count()); ++gun) guns.push_back(gun);
  }

  const std::string_view what(requested);
  if (what == "BootNotification" || what == "Heartbeat") {
    // The answer goes out before the trigger call, so the confirmation is sent ahead of the
    // triggered message.
    answer_status(call, "Accepted");
    if (what == "BootNotification") {
      trigger_boot_notification();
    } else {
      trigger_heartbeat();
    }
    return;
  }
  // This check comes before any posting, so no gun is asked for values it would not send.
  if (what == "MeterValues" && ocpp_session_state.load() != OCPP_RUNNING) {
    // The guns send MeterValues only while the session runs.
    LOGW("TriggerMessage MeterValues before the session runs: rejected");
    answer_status(call, "Rejected");
    return;
  }
  if (what == "StatusNotification" || what == "MeterValues") {
    // Guns whose meter is offline are dropped; if none is left, posted starts false and the call
    // is "Rejected".
    if (what == "MeterValues") std::erase_if(guns, [](int gun) { return !meter_online(gun); });
    // The gun sends its message after this pass has sent the answer.
    bool posted = !guns.empty();
    // post_trigger comes first so the && never skips a gun. With guns {1, 2}, if gun 1's queue
    // refuses, gun 2 is still posted, but the answer is "Rejected".
    for (int gun : guns) posted = post_trigger(gun, what) && posted;
    if (!posted) LOGW("TriggerMessage %s: no gun took it", requested);
    answer_status(call, posted ? "Accepted" : "Rejected");
    return;
  }
  if (what == "DiagnosticsStatusNotification" || what == "FirmwareStatusNotification") {
    answer_status(call, "NotImplemented");
    return;
  }
  LOGW("TriggerMessage of an unknown message: %s", requested);
  // A name outside the known set is answered with an error, not with a status.
  answer_error(call, "PropertyConstraintViolation");
}

void answer_get_composite_schedule(const ocpp_frame& call) {
  LOGI("handleGetCompositeSchedule");
  // The payload is not read; every request gets the same answer.
  answer_status(call, "Rejected");
}

void send_triggered_status_notification(int gun) {
  const OCPP_CONNECTOR_STATE* cs = gun_state(gun);
  const ocpp_gun_channel* channel = gun_channel(gun);
  // If either lookup yields null, nothing is built and nothing is sent, and the caller is not
  // told.
  if (cs == nullptr || channel == nullptr) return;
  OcppFramePtr frame = generateOCPPStatusNotification(static_cast<uint8_t>(gun),
                                                      static_cast<int32_t>(channel->connectorId),
                                                      static_cast<ChargePointStatus>(cs->status),
                                                      static_cast<ChargePointErrorCode>(cs->errorCode));
  // A failed build returns without queuing anything.
  if (!frame) return;
  // Behind the statuses the gun queued before it, never ahead of a later
  // one; it may go while the log-in is pending.
  std::optional<std::string> text = generate_ocpp_json_string(frame.get());
  // If serialising fails, nothing is queued.
  if (text) queue_gun_text(gun, std::move(*text), "[trigger StatusNotification]", OcppSendKind::BeforeLogin);
}

