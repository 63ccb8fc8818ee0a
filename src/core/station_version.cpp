/*
 * Defines the version texts; BuildBoardVersionText formats the board number and a version, then
 * stores the result under its guard.
 */
#include "core/station_version.h"

#include <cstdio>

namespace {

// Printed into BoardVersionText; nothing changes it.
constexpr uint8_t BoardNumber = 0;

}  // namespace

const char* const AppVersion = "0.1.3.97_OCPP";
GuardedText<30> BoardVersionText;

void BuildBoardVersionText(const char* version, uint32_t limit) {
  char text[decltype(BoardVersionText)::kCapacity + 1] = {};
  // A limit past the buffer, end included, is cut to it, so snprintf never writes beyond text.
  if (limit > sizeof text) limit = sizeof text;
  std::snprintf(text, limit, "v%d.%s", BoardNumber, version);
  BoardVersionText.set(text);
}
