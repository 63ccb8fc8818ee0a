// One log line about an OCPP text crossing the connection.
#pragma once

#include <string_view>

#include "ocpp/ocpp_frame.h"

// Logs "<label>: code=%d action=%s messageId=%s connectorId=%d len=%zu
// preview=%s%s" at `level`, from the text and its frame as already read
// (nullptr: it gave none): the code (-1 without a frame), the action and
// id ("unknown" when absent), the payload's "connectorId" when it is a
// number (else -1), the text's length and its first 511 bytes, with "..."
// when it is longer. Card ids and secrets are masked (log_mask.h).
void log_ocpp_frame_summary(int level, const char* label, std::string_view text,
                            const ocpp_frame* frame);

// The same for a text not read yet (it is read here, quietly). A missing
// text logs "<label>: payload is NULL".
void log_ocpp_payload_summary(int level, const char* label, const char* text);
