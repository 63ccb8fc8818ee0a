// The display's admin menu and the charge password.
//
// The operator opens the menu by typing the operator password (VP 0x5000):
// it must match whole; after a failed try the next one is refused for a
// while (1 s, doubling up to 60 s). A display password that is not set
// (empty) has its factory value in force, so the menu always opens with
// some password. The menu edits a working copy of the
// configuration that the admin pages show; leaving it (back key on page
// 11) with nothing changed returns home, and with changes writes the
// changed fields over the live configuration, saves it and restarts the
// station. A save that fails shows a notice and keeps the menu open.
// Keys and texts that change settings count only while the menu is open.
//
// Settings follow the same checks as everywhere the operator sets them:
// the OCPP keys (the central system's URL, the charge-box id, the QR
// texts, the OCPP entries and toggles) through their own rules, saved at
// once; addresses, netmasks and current limits by ui/settings; the
// operator password may not be emptied.
//
// The charge password (VP 0x5010) starts a charge on the selected gun: it
// records an authorization as a card does (record_authorized_id_tag).
//
// Everything here runs on MonitorTask's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

inline constexpr uint16_t kVpAdminPassword = 0x5000;
inline constexpr uint16_t kVpChargePassword = 0x5010;

// Text handlers of the text table, each called with the input's VP (type 3
// already reduced by 0x1000) and its text (at most 254 bytes).
void StrAdminPwdFunction(uint16_t vp, const std::string& text);
void StrChargePwdFunction(uint16_t vp, const std::string& text);
void StrSetParamFunction(uint16_t vp, const std::string& text);
// Runs every row of the text table whose VP is this one; false for none.
bool monitor_string_table_run(uint16_t vp, const std::string& text);

// Key handlers of the key table.
void BackKeyFunction(uint16_t key);
void SetPapgFunction(uint16_t key);
void ToggleParamFunction(uint16_t key);
void CycleParamFunction(uint16_t key);

// The authentication-mode rule (settings::apply_auth_mode).
void MonitorApplyAuthMode(PARAMETER_STRUCT& conf, OCPP_CONFIG_STRUCT& ocpp);
// A whole dotted IPv4 address, nothing before or after it.
bool MonitorCheckIpFormat(std::string_view text);
// Clears the field, drops every trailing 0xFF of the text and copies at
// most size - 1 bytes, so the field stays terminated.
void MonitorCopyInput(char* field, size_t size, std::string_view text);

// Once a cycle, before the page is chosen: the save that leaving the menu
// asked for, once its notice has gone out, and the outcome of a charge
// password start.
void admin_cycle();

// Back to a closed menu (tests, and each start of MonitorTask).
void admin_reset();
