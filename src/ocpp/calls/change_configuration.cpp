#include <cstring>
#include <string>

#include "core/logger.h"
#include "ocpp/calls/station_call.h"
#include "ocpp/config_keys.h"
#include "ocpp/station_handlers.h"
#include "storage/configuration.h"

namespace {

// The central system's URL as the reboot rule compares it: 99 characters.
std::string backend_url() {
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  return std::string(conf.OcppURL, strnlen(conf.OcppURL, 99));
}

// On the OCPP writer: "Accepted" once saved. A change of the central
// system's URL takes effect through a reboot once the answer is out;
// nothing else reboots.
void change_and_answer(const ocpp_frame& call) {
  const std::string before = backend_url();
  const std::string status = processConfigItem(call.jsonPacket.get(), ConfigSource::CentralSystem);
  answer_status(call, status.c_str());
  if (status == "Accepted" && backend_url() != before && !start_url_change_reboot()) {
    LOGE("The reboot to the new central system URL could not be started");
  }
}

}  // namespace

static void handleChangeConfiguration(const ocpp_frame& call) { answer_after_storage(call, change_and_answer); }

constexpr Field kFields[] = {{"key", FieldType::String, true, true},
                             {"value", FieldType::String, true, true}};

StationCall ChangeConfiguration_row() { return {"ChangeConfiguration", handleChangeConfiguration, kFields}; }
