// The rules by which the OCPP configuration keys read their values
// (config_keys.h): booleans, 32-bit integers, measurand lists, and the
// clean-ups a value goes through first. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "true" or "1" / "false" or "0", any case, white space around ignored;
// none for anything else (the empty text too).
std::optional<bool> parse_bool_config(std::string_view value);

// A base-10 number as the station's 32-bit conversion reads it: leading
// white space and one sign are taken, nothing may follow (trailing white
// space included), a value outside the signed 32-bit range is refused,
// and the empty text reads 0. The result as an unsigned 32-bit number, so
// a negative value lies above every range.
std::optional<uint32_t> parse_int_config(std::string_view value);

// The measurands a configured list may name, exact case.
inline constexpr std::array<std::string_view, 7> allowed_measurands = {
    "Energy.Active.Import.Register", "Power.Offered", "Power.Active.Import", "Current.Import",
    "Current.Offered",               "Voltage",       "Temperature",
};
inline constexpr size_t kMeasurandListField = 500;  // bytes, with the terminating NUL

// A comma-separated list of allowed_measurands: under 500 characters, no
// empty item, no name twice, at most maxItems names (0: no limit). A list
// of white space only is valid when allowEmpty.
bool validate_measurand_list(std::string_view value, uint32_t maxItems, bool allowEmpty);

// White space (blank, tab, CR, LF, VT, FF) cut at both ends.
std::string_view trim_spaces(std::string_view value);

// "&amp;", "&lt;" and "&gt;" replaced by "&", "<" and ">" in one pass from
// the left ("&amp;lt;" gives "&lt;").
std::string unescape_html_entities(std::string_view value);

// Every white-space character removed and letters upper-cased.
std::string copy_upper_no_spaces(std::string_view value);

// The longest prefix of at most maxBytes bytes that does not end inside a
// UTF-8 character.
std::string_view utf8_prefix(std::string_view value, size_t maxBytes);
