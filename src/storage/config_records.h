// Both configuration records, as one load fills them and one save writes
// them: the device record (STORAGE_File_Url_Table) and the OCPP record
// (OCPP_Configuration). The members bear the records' names.
#pragma once

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

struct ConfigRecords {
  PARAMETER_STRUCT ParameterConf;
  OCPP_CLIENT Ocpp_Client;
};
