/*
 * Parses a transfer URL with libcurl's URL API into a TransferLocation. The location holds the
 * parsed handle, the lowercased scheme and the host. Before parsing, the user info is
 * percent-escaped. The URL is then parsed twice so the stored host is the one libcurl will use,
 * and only http, https, ftp and ftps with a plain host name or bracketed IPv6 host are kept.
 * Accessors read parts back from the handle, and for_log strips the credentials on a duplicate.
 */
#include "net/transfer_location.h"

#include <algorithm>
#include <array>

namespace {

// Compared after the scheme has been lowercased in parse.
constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "ftp", "ftps"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A host name (letters, digits, "-", ".", "_") or a bracketed IPv6
// address: libcurl leaves through hosts no resolver takes (a "%", a
// control character), and those name no host.
bool is_plain_host(std::string_view host) {
  // "[]" alone is not bracketed IPv6 and then fails the host-name check on '['.
  const bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (ipv6) host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = ipv6 ? is_hex(c) || c == ':' || c == '.'
                         : is_unreserved(c) && c != '~';
    if (!ok) return false;
  }
  return true;
}

// A part of the URL as libcurl gives it; none when it has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string escape_location_user_info(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::string(text);
  const size_t start = separator + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = start; i < start + at; ++i) {
    const char c = text[i];
    // The two hex digits must lie inside the user info, so a trailing "%4" is escaped as "%254".
    const bool escape = c == '%' && i + 2 < start + at && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (is_unreserved(c) || c == ':' || escape) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  out.append(text.substr(start + at));
  return out;
}

std::optional<TransferLocation> TransferLocation::parse(std::string_view text) {
  // An embedded NUL would cut the text passed on through c_str.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TransferLocation location;
  location.url_.reset(curl_url());
  if (!location.url_) return std::nullopt;
  const std::string escaped = escape_location_user_info(text);
  if (curl_url_set(location.url_.get(), CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl decodes an escaped host after it has put numeric hosts in
  // their dotted form ("%39" stays "9", read again "0.0.0.9"): the URL read
  // once more is the host it connects to and logs.
  const std::optional<std::string> whole = part(location.url_.get(), CURLUPART_URL);
  if (!whole || curl_url_set(location.url_.get(), CURLUPART_URL, whole->c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = part(location.url_.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(location.url_.get(), CURLUPART_HOST);
  if (!scheme || !host || !is_plain_host(*host)) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::find(kSchemes.begin(), kSchemes.end(), *scheme) == kSchemes.end()) return std::nullopt;
  location.scheme_ = std::move(*scheme);
  location.host_ = std::move(*host);
  return location;
}

TransferLocation::TransferLocation(const TransferLocation& other)
    : url_(curl_url_dup(other.url_.get())), scheme_(other.scheme_), host_(other.host_) {}

TransferLocation& TransferLocation::operator=(const TransferLocation& other) {
  if (this != &other) *this = TransferLocation(other);
  return *this;
}

std::string TransferLocation::path() const { return part(url_.get(), CURLUPART_PATH).value_or("/"); }

// Text after the last '/'; "/a/b.bin" gives "b.bin", and "/dir/" gives "".
std::string TransferLocation::last_segment() const {
  const std::string whole = path();
  return whole.substr(whole.rfind('/') + 1);
}

bool TransferLocation::has_credentials() const {
  return part(url_.get(), CURLUPART_USER).has_value() || part(url_.get(), CURLUPART_PASSWORD).has_value();
}

// Only the copy's path is set; this location is unchanged, and a path with a NUL is refused.
std::optional<TransferLocation> TransferLocation::with_path(std::string_view path) const {
  TransferLocation copy(*this);
  const std::string text(path);
  if (!copy.url_ || text.find('\0') != std::string::npos ||
      curl_url_set(copy.url_.get(), CURLUPART_PATH, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return copy;
}

std::string TransferLocation::url() const { return part(url_.get(), CURLUPART_URL).value_or(""); }

// libcurl clears a part set to null, so the duplicate loses its user, password and login options,
// while the stored URL keeps them.
std::string TransferLocation::for_log() const {
  std::unique_ptr<CURLU, Free> shown(curl_url_dup(url_.get()));
  if (!shown) return "";
  curl_url_set(shown.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(shown.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(shown.get(), CURLUPART_OPTIONS, nullptr, 0);
  return part(shown.get(), CURLUPART_URL).value_or("");
}
