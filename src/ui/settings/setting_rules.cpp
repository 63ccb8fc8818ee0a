/*
 * Checks operator-entered setting texts, derives the current-limit ranges from the gun parameters,
 * and applies the authentication-mode rule. Both address checks share one parser: it filters
 * length and characters first, then hands the text to inet_pton, and the netmask check reuses the
 * host-order value it returns. The station capacity and current_limit_range are both built on the
 * gun capacity.
 */
#include "ui/settings/setting_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>

#include "charging/gun_process.h"

namespace settings {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint32_t> ipv4_value(std::string_view text) {
  // Four one-digit numbers and three dots make 7 characters, and four three-digit numbers make 15,
  // so other lengths fail before any copy is made.
  if (text.size() < 7 || text.size() > 15) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || digit(c); })) return std::nullopt;
  // inet_pton needs a NUL-terminated string, and a string_view need not end in one.
  std::string copy(text);
  in_addr address{};
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  // The value is put in host order so its top bits hold the first number, which the netmask bit
  // count relies on.
  return ntohl(address.s_addr);
}

}  // namespace

bool ipv4_address(std::string_view text) { return ipv4_value(text).has_value(); }

bool ipv4_netmask(std::string_view text) {
  std::optional<uint32_t> mask = ipv4_value(text);
  if (!mask) return false;
  // Ones from the top, then zeros only.
  return std::countl_one(*mask) + std::countr_zero(*mask) >= 32;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool connector_id(std::string_view text) {
  // The leading-zero test gives each id one spelling, and nine digits cap the value at 999999999.
  if (text.empty() || text.size() > 9 || text[0] == '0') return false;
  return std::all_of(text.begin(), text.end(), digit);
}

bool safe_identifier(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '.' || c == '_' || c == '-';
  });
}

bool host_name_list(std::string_view text, size_t longest) {
  if (text.size() > longest) return false;
  size_t start = 0;
  while (start < text.size()) {
    // A comma or a blank ends a name, so "a, b" leaves an empty piece between the two; the empty
    // check skips it, so any run of separators is allowed.
    size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
      if (c == '.') {
        // A dot must follow at least one label character, so a leading dot or ".." fails; the
        // check after the loop also refuses a trailing dot.
        if (label == 0) return false;
        label = 0;
        continue;
      }
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-';
      // The label length counts only accepted characters, so a 64-character label fails on its
      // last character.
      if (!ok || ++label > 63) return false;
    }
    if (label == 0) return false;
  }
  return true;
}

uint32_t gun_current_capacity(const PARAMETER_STRUCT& params) {
  // MaxCurrent is in tenths of an ampere: 320 gives 32 A, and integer division drops the tenths,
  // so 325 also gives 32.
  return std::min(params.MaxCurrent, kMaxOfferCurrent) / 10;
}

uint32_t station_current_capacity(const PARAMETER_STRUCT& params) {
  // Any GunNum other than 1, including 0, counts as two guns.
  const uint32_t guns = params.GunNum == 1 ? 1 : 2;
  return guns * gun_current_capacity(params);
}

CurrentRange current_limit_range(CurrentLimit which, const PARAMETER_STRUCT& params) {
  return {kMinCurrentLimit, which == CurrentLimit::Charger ? station_current_capacity(params)
                                                            : gun_current_capacity(params)};
}

bool current_limit_valid(CurrentLimit which, int64_t amperes, const PARAMETER_STRUCT& params) {
  const CurrentRange range = current_limit_range(which, params);
  // The 64-bit input lets negative or very large requests compare without wrapping before they
  // meet the 32-bit bounds.
  return amperes >= range.min && amperes <= range.max;
}

void apply_auth_mode(PARAMETER_STRUCT& params, OCPP_CONFIG_STRUCT& ocpp) {
  // Every AuthenticationType other than 1 clears free mode, including 0 and values above 4, which
  // leave the three start modes untouched.
  ocpp.OcppFreeModeEnabled = params.AuthenticationType == 1 ? 1 : 0;
  AUTHENTICATION_METHOD& modes = params.Authentication_Method;
  if (params.AuthenticationType == 1 || params.AuthenticationType == 2) {
    modes.Rfid_Mode_Enable = modes.Qr_Code_Mode_Enable = modes.Evm_Mode_Enable = 0;
  } else if (params.AuthenticationType == 3 || params.AuthenticationType == 4) {
    modes.Rfid_Mode_Enable = 1;
    modes.Qr_Code_Mode_Enable = modes.Evm_Mode_Enable = 0;
  }
}

}  // namespace settings
