/*
 * Defines the station's single Ocpp_Client, starting from the declared defaults.
 */
#include "storage/ocpp_client_config.h"

OCPP_CLIENT Ocpp_Client;
