// The configuration as the web console reads and changes it: copies of
// the station's configuration records, and changes applied and saved as
// one step (storage/configuration.h).
#pragma once

#include <functional>

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

namespace web {

struct ConfigSnapshot {
  PARAMETER_STRUCT params;
  OCPP_CONFIG_STRUCT ocpp;
};

ConfigSnapshot read_live_configuration();

// Applies `change` to copies of the current records and saves them
// (change_configuration); readers see the values only once saved, and a
// save that fails changes nothing. True when saved.
bool change_live_configuration(const std::function<void(PARAMETER_STRUCT&, OCPP_CONFIG_STRUCT&)>& change);

}  // namespace web
