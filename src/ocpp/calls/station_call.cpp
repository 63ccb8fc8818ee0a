/*
 * Holds the helpers the station's request handlers share: the wired seams, the three answer forms,
 * readers of payload members, location checks, and the hand-over of a copied CALL to the OCPP
 * writer or to a gun's thread. The JSON payload is duplicated recursively, so handed-over work
 * does not depend on the dispatch's frame. forward_to_gun_holding ties these together: it reads an
 * id, finds the gun whose connector holds it, then forwards the CALL or answers "Rejected".
 */
#include "ocpp/calls/station_call.h"

#include <cmath>
#include <new>
#include <string>

#include "core/logger.h"
#include "core/seam_slot.h"
#include "net/transfer_location.h"
#include "ocpp/gun_channel.h"
#include "ocpp/message_builders.h"
#include "ocpp/server_url.h"
#include "ocpp/station_work.h"

namespace {

SeamSlot<StationHandlerSeams> g_seams("station request handlers");

}  // namespace

void wire_station_handlers(StationHandlerSeams seams) { g_seams.wire(std::move(seams)); }

std::shared_ptr<const StationHandlerSeams> station_seams() { return g_seams.get(); }

void answer_status(const ocpp_frame& call, const char* status) {
  send_ocpp_frame_and_free(generateOCPPResponse(OCPP_CALLRESULT, call, status, nullptr));
}

void answer_payload(const ocpp_frame& call, JsonPtr payload) {
  if (!payload) {
    LOGE("No payload for the answer to %s; answered InternalError", call.messageID.c_str());
    answer_error(call, "InternalError");
    return;
  }
  send_ocpp_frame_and_free(generateOCPPResponse(OCPP_CALLRESULT, call, nullptr, std::move(payload)));
}

void answer_error(const ocpp_frame& call, const char* errorCode) {
  send_ocpp_frame_and_free(generateOCPPCallError(call, errorCode));
}

const cJSON* member(const ocpp_frame& call, const char* key) {
  return cJSON_GetObjectItem(call.jsonPacket.get(), key);
}

const cJSON* exact_member(const ocpp_frame& call, const char* key) {
  return cJSON_GetObjectItemCaseSensitive(call.jsonPacket.get(), key);
}

const char* text_of(const cJSON* item) { return cJSON_IsString(item) ? item->valuestring : nullptr; }

std::optional<int32_t> integer_of(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return std::nullopt;
  const double value = item->valuedouble;
  // Refuses NaN, infinities, fractions and values outside int32: 3.0 gives 3, 3.5 gives none, and
  // 2147483648 gives none.
  if (!std::isfinite(value) || std::floor(value) != value || value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

bool is_transfer_location(const char* location) {
  if (location == nullptr) return false;
  if (TransferLocation::parse(location)) return true;
  LOGW("Unsupported URL scheme: %s (no http, https, ftp or ftps location that can be taken apart)",
       url_for_log(location).c_str());
  return false;
}

const char* transfer_location(const ocpp_frame& call) {
  const char* location = text_of(exact_member(call, "location"));
  if (location == nullptr) {
    LOGE("Invalid or missing location field");
    answer_error(call, "TypeConstraintViolation");
    return nullptr;
  }
  if (!is_transfer_location(location)) {
    answer_error(call, "PropertyConstraintViolation");
    return nullptr;
  }
  return location;
}

OcppFramePtr copy_call(const ocpp_frame& call) {
  // A nothrow new gives null on failure instead of throwing; the string copies below can still
  // throw, which the catch turns into no copy.
  OcppFramePtr copy(new (std::nothrow) ocpp_frame());
  try {
    if (copy) {
      copy->messageCode = call.messageCode;
      copy->messageID = call.messageID;
      copy->action = call.action;
      copy->connection = call.connection;
      if (call.jsonPacket) copy->jsonPacket.reset(cJSON_Duplicate(call.jsonPacket.get(), 1));
    }
  } catch (const std::bad_alloc&) {
    copy.reset();
  }
  // When cJSON_Duplicate could not copy the payload, the whole copy is dropped, so callers never
  // get a frame without its payload.
  if (copy && call.jsonPacket && !copy->jsonPacket) copy.reset();
  return copy;
}

void answer_after_storage(const ocpp_frame& call, void (*work)(const ocpp_frame& call)) {
  // Holding the copy in a shared_ptr lets the posted lambda be copied and still frees the frame
  // once the last holder is done.
  std::shared_ptr<const ocpp_frame> copy(copy_call(call));
  bool posted = false;
  if (copy) {
    try {
      // Building the task's closure can throw bad_alloc; that counts as not posted, so the CALL is
      // still answered below.
      posted = station_work_post([copy, work] { work(*copy); });
    } catch (const std::bad_alloc&) {
    }
  }
  if (!posted) {
    LOGE("%s %s could not be handed to the OCPP writer: answered InternalError",
         call.action ? call.action->c_str() : "CALL", call.messageID.c_str());
    answer_error(call, "InternalError");
  }
}

bool forward_to_gun(int gun, const ocpp_frame& call) {
  OcppFramePtr copy = copy_call(call);
  const char* action = call.action ? call.action->c_str() : "CALL";
  if (!copy) {
    LOGE("Failed to generate %s JSON string", action);
    return false;
  }
  // A nonzero result means the gun's queue refused the copy; the caller then answers the refusal.
  if (enqueue_gun_recv_message(gun, std::move(copy)) != 0) {
    LOGE("%s %s not handed to gun %d", action, call.messageID.c_str(), gun);
    return false;
  }
  return true;
}

std::optional<int> gun_holding(uint32_t SessionConnectorView::*field, uint32_t value) {
  // A connector holding no such id shows 0, so matching 0 would pick an idle gun; it is refused up
  // front.
  if (value == 0) return std::nullopt;
  const std::shared_ptr<const StationHandlerSeams> seams = station_seams();
  const int guns = static_cast<int>(gun_channel_count());
  // Guns are searched in order from 1, and the first match wins, so an id held twice goes to the
  // lower gun.
  for (int gun = 1; gun <= guns; ++gun) {
    if (seams->connector_view(gun).*field == value) return gun;
  }
  return std::nullopt;
}

void forward_to_gun_holding(const ocpp_frame& call, const char* key,
                            uint32_t SessionConnectorView::*field, const char* invalid) {
  const std::optional<int32_t> id = integer_of(member(call, key));
  if (!id) {
    LOGE("%s", invalid);
    answer_status(call, "Rejected");
    return;
  }
  // An id of 0 passes integer_of but gets no gun here, so it is answered "Rejected" with the
  // no-match log.
  const std::optional<int> gun = gun_holding(field, static_cast<uint32_t>(*id));
  if (!gun) {
    LOGW("No matching %s found: %d", key, *id);
    answer_status(call, "Rejected");
    return;
  }
  LOGI("%s matched connector %d", key, *gun);
  if (!forward_to_gun(*gun, call)) answer_status(call, "Rejected");
}
