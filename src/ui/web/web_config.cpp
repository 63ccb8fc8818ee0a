#include "ui/web/web_config.h"

#include <mutex>

#include "storage/config_store.h"

namespace web {

ConfigSnapshot read_live_configuration() {
  std::lock_guard lock(configuration_mutex());
  return ConfigSnapshot{ParameterConf, Ocpp_Client.DEFAULT_CONFIG};
}

}  // namespace web
