/*
 * Checks the Host and Origin headers of console requests against the station's own names.
 * host_header_allowed reduces Host to its lower-case host with host_part and accepts the connected
 * address, a loopback name, or one of the extra names. origin_matches_host compares the Origin's
 * authority with the Host header after both drop the default port of the Origin's scheme. No state
 * is kept between calls.
 */
#include "ui/web/web_hosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower case;
// "" when malformed.
std::string host_part(std::string_view authority) {
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return "";
    std::string_view rest = authority.substr(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return "";
    return lower(authority.substr(1, end - 1));
  }
  size_t colon = authority.find(':');
  // A bare IPv6 address such as "::1" has more than one colon and is refused here, so only the
  // bracketed "[::1]" reaches the loopback test.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) return "";
  return lower(authority.substr(0, colon));
}

bool loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool listed(const std::string& host, std::string_view names) {
  size_t start = 0;
  while (start < names.size()) {
    // Commas and blanks both split, so "a, b" yields an empty name between them, which the next
    // check skips.
    size_t end = names.find_first_of(", ", start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    if (!name.empty() && lower(name) == host) return true;
    start = end + 1;
  }
  return false;
}

// "host[:port]" lower case without the scheme's default port.
std::string authority_without_default_port(std::string authority, std::string_view scheme) {
  authority = lower(authority);
  std::string_view defaultPort = scheme == "https" || scheme == "wss" ? ":443" : ":80";
  // The size test keeps a bare ":80" from being cut to an empty authority.
  if (authority.size() > defaultPort.size() && authority.ends_with(defaultPort)) {
    authority.resize(authority.size() - defaultPort.size());
  }
  return authority;
}

}  // namespace

bool host_header_allowed(std::string_view host, std::string_view localAddress, std::string_view extraNames) {
  std::string name = host_part(host);
  if (name.empty()) return false;
  return name == lower(localAddress) || loopback(name) || listed(name, extraNames);
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
  size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos || host.empty()) return false;
  std::string scheme = lower(origin.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = origin.substr(schemeEnd + 3);
  if (authority.find('/') != std::string_view::npos) authority = authority.substr(0, authority.find('/'));
  return authority_without_default_port(std::string(authority), scheme) ==
         authority_without_default_port(std::string(host), scheme);
}

}  // namespace web
