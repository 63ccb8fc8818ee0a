/*
 * Answers GetConfiguration with the configuration payload, after refusing a request that asks for
 * too many keys or names a key that is not a text.
 */
#include <cjson/cJSON.h>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/config_keys.h"
#include "storage/configuration.h"

// "key", when present, is an array (the dispatch checked it) of at most
// GetConfigurationMaxKeys texts.
static void handleGetConfiguration(const ocpp_frame& call) {
  const cJSON* keys = exact_member(call, "key");
  const uint32_t most = ocpp_client_snapshot().DEFAULT_CONFIG.GetConfigurationMaxKeys;
  // With no "key" member the size is 0 and the loop below runs no times, so such a request goes
  // straight to processConfigRequest.
  const int asked = cJSON_GetArraySize(keys);
  // With GetConfigurationMaxKeys at 5, a request for six keys is refused, while one for five
  // passes.
  if (static_cast<uint32_t>(asked) > most) {
    LOGW("GetConfiguration of %d keys, more than GetConfigurationMaxKeys (%u): answered "
         "OccurenceConstraintViolation",
         asked, most);
    answer_error(call, "OccurenceConstraintViolation");
    return;
  }
  const cJSON* key = nullptr;
  cJSON_ArrayForEach(key, keys) {
    if (!cJSON_IsString(key)) {
      LOGW("GetConfiguration: a key that is not a text: answered TypeConstraintViolation");
      answer_error(call, "TypeConstraintViolation");
      return;
    }
  }
  answer_payload(call, processConfigRequest(call.jsonPacket.get()));
}

constexpr Field kFields[] = {{"key", FieldType::Array, false, true}};

StationCall GetConfiguration_row() { return {"GetConfiguration", handleGetConfiguration, kFields}; }
