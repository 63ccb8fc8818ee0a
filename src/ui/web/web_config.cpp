#include "ui/web/web_config.h"

#include "storage/configuration.h"

namespace web {

ConfigSnapshot read_live_configuration() {
  const ConfigRecords records = configuration_snapshot();
  return ConfigSnapshot{records.ParameterConf, records.Ocpp_Client.DEFAULT_CONFIG};
}

}  // namespace web
