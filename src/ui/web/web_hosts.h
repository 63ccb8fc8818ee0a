// Which Host and Origin headers the console's WebSocket upgrade and upload
// routes take, so that a page of another site cannot reach the station
// through a name that resolves to it (DNS rebinding) or from its own
// origin.
#pragma once

#include <string_view>

namespace web {

// The Host header names the station: the address the client connected to
// (`localAddress`), a loopback name (localhost, 127.0.0.0/8, ::1), or one
// of `extraNames` (host names separated by "," or blanks; any letter
// case). Its port is not looked at.
bool host_header_allowed(std::string_view host, std::string_view localAddress, std::string_view extraNames);

// The Origin header ("http://host[:port]" or "https://...") names the same
// host and port as the Host header (default ports left out; any case).
bool origin_matches_host(std::string_view origin, std::string_view host);

}  // namespace web
