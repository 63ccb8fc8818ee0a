/*
 * Connects the console to the station's configuration records: the parameter record and the OCPP
 * client's default configuration, read together as one pair.
 */
#include "ui/web/web_config.h"

#include "storage/configuration.h"

namespace web {

ConfigSnapshot read_live_configuration() {
  const ConfigRecords records = configuration_snapshot();
  return ConfigSnapshot{records.ParameterConf, records.Ocpp_Client.DEFAULT_CONFIG};
}

bool change_live_configuration(const std::function<void(PARAMETER_STRUCT&, OCPP_CONFIG_STRUCT&)>& change) {
  ConfigChange result = change_configuration([&](ConfigRecords& records) {
    change(records.ParameterConf, records.Ocpp_Client.DEFAULT_CONFIG);
    // Always returns true, so every change is offered for saving.
    return true;
  });
  return result == ConfigChange::Saved;
}

}  // namespace web
