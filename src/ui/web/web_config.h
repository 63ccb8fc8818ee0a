// The configuration as the web console reads it: copies of the station's
// configuration records (storage/configuration.h).
#pragma once

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

namespace web {

struct ConfigSnapshot {
  PARAMETER_STRUCT params;
  OCPP_CONFIG_STRUCT ocpp;
};

ConfigSnapshot read_live_configuration();

}  // namespace web
