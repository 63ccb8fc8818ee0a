// The station's version texts.
#pragma once

#include <cstdint>

// The application version, compared with upgrade versions.
extern const char* const AppVersion;
// Printed into BoardVersionText; nothing assigns it.
extern uint8_t BoardNumber;
// "v%d.%s" of BoardNumber and AppVersion; the BootNotification firmwareVersion.
// Built once at start-up, before any task starts.
extern char BoardVersionText[30];

// Builds BoardVersionText from BoardNumber and AppVersion within `limit` bytes.
void BuildBoardVersionText(const char* version, uint32_t limit);
