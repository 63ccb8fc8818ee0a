// The configuration as the web console reads it: whole copies of the live
// records, taken under the configuration lock.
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
