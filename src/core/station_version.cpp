#include "core/station_version.h"

#include <cstdio>

const char* const AppVersion = "0.1.3.97_OCPP";
uint8_t BoardNumber = 0;
char BoardVersionText[30] = {};

void BuildBoardVersionText(const char* version, uint32_t limit) {
  if (limit > sizeof BoardVersionText) limit = sizeof BoardVersionText;
  std::snprintf(BoardVersionText, limit, "v%d.%s", BoardNumber, version);
}
