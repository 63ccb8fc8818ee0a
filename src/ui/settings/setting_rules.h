// The checks that station settings pass wherever an operator sets them
// (the web console and the display's admin menu), so both refuse the same
// values. OCPP configuration keys are checked by their own rules
// (ocpp/config_keys.h); these cover the station's other fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/ocpp_client_config.h"
#include "storage/parameter_conf.h"

namespace settings {

// A whole dotted IPv4 address: four decimal numbers 0..255, digits and
// dots only, nothing before or after.
bool ipv4_address(std::string_view text);

// A dotted IPv4 netmask: an address whose ones are contiguous from the top
// (255.255.255.0; 0.0.0.0 and 255.255.255.255 included).
bool ipv4_netmask(std::string_view text);

// Printable ASCII (0x20..0x7E) only.
bool printable_ascii(std::string_view text);

// A connector id: a whole decimal number 1..999999999, digits only.
bool connector_id(std::string_view text);

// Letters, digits, ".", "_" and "-" only (texts that reach URLs and file
// names).
bool safe_identifier(std::string_view text);

// Host names for the web console (a list separated by "," or blanks, at
// most `longest` characters): each a DNS name of letters, digits, "-" and
// ".", at most 253 characters, labels of 1..63 characters.
bool host_name_list(std::string_view text, size_t longest);

// The authentication-mode rule, the same for the console and the display:
// OcppFreeModeEnabled follows AuthenticationType 1; types 1 and 2 clear the
// card, QR and EVM start modes, types 3 and 4 leave the card mode alone
// on; other types keep them.
void apply_auth_mode(PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp);

// The current limits of the power settings, in whole amperes.
enum class CurrentLimit { Charger, ConnectorA, ConnectorB };

// The most one gun can carry: its MaxCurrent (0.1 A) and never more than
// the 80 A any gun may offer. The station: that times its guns (1 or 2).
uint32_t gun_current_capacity(const PARAMETER_STRUCT& params);
uint32_t station_current_capacity(const PARAMETER_STRUCT& params);

inline constexpr uint32_t kMinCurrentLimit = 6;  // A, the least a pilot may offer

// The range a limit must lie in for a station with these parameters.
struct CurrentRange {
  uint32_t min = kMinCurrentLimit;
  uint32_t max = 0;
};
CurrentRange current_limit_range(CurrentLimit which, const PARAMETER_STRUCT& params);
bool current_limit_valid(CurrentLimit which, int64_t amperes, const PARAMETER_STRUCT& params);

}  // namespace settings
