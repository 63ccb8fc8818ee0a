// Entry functions of the twelve station tasks, each defined by the module
// that owns its body.
#pragma once

void LedTask(void* argument);
void CalTask(void* argument);
void ErrorChecKTask(void* argument);
void AdcTask(void* argument);
void AT32Task(void* argument);
void MeterTask(void* argument);
void MonitorTask(void* argument);
void M1CardTask(void* argument);
void Sqlite3KTask(void* argument);
void LogsTask(void* argument);
void SDUpgradeTask(void* argument);
void NETTask(void* argument);

// File transfers, started by the OCPP client start-up.
void Curl_handler(void* argument);
