// The station's version texts.
#pragma once

#include <cstdint>

#include "core/guarded_text.h"

// The application version, compared with upgrade versions.
extern const char* const AppVersion;
// "v%d.%s" of the board number (0) and AppVersion; the BootNotification
// firmwareVersion.
// Built at start-up, before any task starts, and again with the version of
// a board image once it is staged. Any thread.
extern GuardedText<30> BoardVersionText;

// Builds BoardVersionText from the board number and the version within
// `limit` bytes (its end included).
void BuildBoardVersionText(const char* version, uint32_t limit);
