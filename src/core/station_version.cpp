#include "core/station_version.h"

#include <cstdio>

const char* const AppVersion = "0.1.3.97_OCPP";
uint8_t BoardNumber = 0;
GuardedText<30> BoardVersionText;

void BuildBoardVersionText(const char* version, uint32_t limit) {
  char text[decltype(BoardVersionText)::kCapacity + 1] = {};
  if (limit > sizeof text) limit = sizeof text;
  std::snprintf(text, limit, "v%d.%s", BoardNumber, version);
  BoardVersionText.set(text);
}
