// The central system's address: the connection URL built from the
// configuration and its parts as the WebSocket connection needs them.
#pragma once

#include <string>
#include <string_view>

#include "core/log_mask.h"  // url_for_log

// TLS flags of a "wss://" connection: TLS with the peer's chain checked
// against the CA bundle and its host name checked.
inline constexpr int kOcppTlsFlags = 1;

struct ServerAddress {
  std::string address;  // the host name alone
  int port = 0;
  int tlsFlags = 0;     // 0 for "ws://"
  std::string path;     // from the first "/" or "?" on, or "/"
  std::string host;     // the whole authority, as the Host header
};

// Splits a "ws://" or "wss://" URL. 0, or -1 ("URL must start with ws://
// or wss://" and the other refusals are logged).
int parse_server_url(const char* url, ServerAddress* out);

// Characters outside RFC 3986 "unreserved" as %XX, so that an identity
// never changes the path or query it is appended to.
std::string percent_encode_id(std::string_view id);

// OcppURL followed by the encoded ChargeId, cut to limit - 1 characters.
std::string build_server_url(std::string_view ocppUrl, std::string_view chargeId, size_t limit);
