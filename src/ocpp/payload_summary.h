// One log line about an OCPP text crossing the connection.
#pragma once

#include <string>
#include <string_view>

// Logs "<label>: code=%d action=%s messageId=%s connectorId=%d len=%zu
// preview=%s%s" at `level`: the first 511 bytes of the text, with "..."
// when it is longer. Card ids ("idTag", "parentIdTag") are masked in the
// preview. A missing text logs "<label>: payload is NULL".
void log_ocpp_payload_summary(int level, const char* label, const char* text);

// The text with the value of every "idTag" and "parentIdTag" string
// replaced by "***".
std::string mask_id_tags(std::string_view text);
