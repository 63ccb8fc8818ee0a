#include "ocpp/server_url.h"

#include <algorithm>
#include <charconv>

#include "core/log_mask.h"
#include "core/logger.h"

namespace {

constexpr std::string_view kWs = "ws://";
constexpr std::string_view kWss = "wss://";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

int parse_server_url(const char* url, ServerAddress* out) {
  if (url == nullptr || out == nullptr) return -1;
  std::string_view text(url);
  ServerAddress parsed;
  int defaultPort = 0;
  if (text.starts_with(kWs)) {
    text.remove_prefix(kWs.size());
    defaultPort = 80;
  } else if (text.starts_with(kWss)) {
    text.remove_prefix(kWss.size());
    parsed.tlsFlags = kOcppTlsFlags;
    defaultPort = 443;
  } else {
    LOGE("URL must start with ws:// or wss://");
    return -1;
  }
  size_t end = text.find_first_of("/?");
  std::string_view authority = text.substr(0, end);
  parsed.path = end == std::string_view::npos ? "/" : std::string(text.substr(end));
  if (parsed.path.front() == '?') parsed.path.insert(0, "/");
  parsed.host = std::string(authority);
  // Only the first ':' splits. For "h:80:90" the port text is "80:90", which from_chars stops
  // short of, so the URL is refused.
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    parsed.address = std::string(authority);
    parsed.port = defaultPort;
  } else {
    parsed.address = std::string(authority.substr(0, colon));
    std::string_view digits = authority.substr(colon + 1);
    int port = 0;
    auto [next, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // An empty port ("h:") fails from_chars. "h:0" and "h:70000" fail the range check.
    if (error != std::errc() || next != digits.data() + digits.size() || port <= 0 || port > 65535) {
      LOGE("Invalid port in server URL");
      return -1;
    }
    parsed.port = port;
  }
  if (parsed.address.empty()) {
    LOGE("Server URL has no host");
    return -1;
  }
  LOGI("Parsed address: host=%s address=%s port=%d path=%s", parsed.host.c_str(),
       parsed.address.c_str(), parsed.port, parsed.path.c_str());
  *out = std::move(parsed);
  return 0;
}

std::string percent_encode_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(id.size());
  for (unsigned char c : id) {
    if (unreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // A space (0x20) becomes "%20": the high nibble picks '2' and the low nibble picks '0'.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string build_server_url(std::string_view ocppUrl, std::string_view chargeId, size_t limit) {
  std::string url(ocppUrl);
  url += percent_encode_id(chargeId);
  // A limit of 0 leaves the URL whole. Otherwise the URL keeps at most limit - 1 characters, as a
  // buffer of limit bytes with its terminator would hold.
  if (limit > 0 && url.size() > limit - 1) url.resize(limit - 1);
  return url;
}
