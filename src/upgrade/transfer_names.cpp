#include "upgrade/transfer_names.h"

#include <array>
#include <cctype>

#include "ocpp/server_url.h"  // percent_encode_id

namespace {

constexpr std::array<std::string_view, 6> kArchiveSuffixes = {".zip", ".tar", ".gz", ".tgz", ".bz2", ".xz"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%XX" escape at `at`, or -1.
int escape_at(std::string_view text, size_t at) {
  if (at + 3 > text.size() || text[at] != '%') return -1;
  const int high = hex_value(text[at + 1]);
  const int low = hex_value(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The archive suffix of the name (from its last dot), or none.
std::optional<std::string_view> archive_suffix(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = name.substr(dot);
  for (std::string_view known : kArchiveSuffixes) {
    if (equal_ignoring_case(suffix, known)) return suffix;
  }
  return std::nullopt;
}

// Percent-encodes the text, keeping the "%XX" escapes it already holds.
std::string encode_keeping_escapes(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i) < 0) continue;
    out += url_encode(text.substr(start, i - start));
    out.append(text.substr(i, 3));
    i += 2;
    start = i + 1;
  }
  out += url_encode(text.substr(start));
  return out;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string_view url_last_segment(std::string_view url) {
  const std::string_view path = url_without_query(url);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool name_would_climb(std::string_view name) {
  std::string decoded;
  for (size_t i = 0; i < name.size(); ++i) {
    const int escaped = escape_at(name, i);
    const unsigned char c = escaped >= 0 ? static_cast<unsigned char>(escaped) : static_cast<unsigned char>(name[i]);
    if (escaped >= 0) i += 2;
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return true;
    decoded += static_cast<char>(c);
  }
  return decoded == "." || decoded == ".." || name == "." || name == "..";
}

std::optional<std::string> url_file_name(std::string_view url) {
  const std::string_view name = url_last_segment(url);
  if (name.empty() || name.size() > kUrlNameMax || name_would_climb(name)) return std::nullopt;
  return std::string(name);
}

std::string get_file_name(std::string_view path) {
  if (url_without_query(path).find('/') == std::string_view::npos) return kDefaultFileName;
  return url_file_name(path).value_or(kDefaultFileName);
}

bool is_archive_file(std::string_view name) { return archive_suffix(name).has_value(); }

bool is_pack_name(std::string_view name) { return name.size() >= 4 && equal_ignoring_case(name.substr(0, 4), "PACK"); }

bool is_ocpp_pack_url(std::string_view url) {
  const std::optional<std::string> name = url_file_name(url);
  return name && is_pack_name(*name) && is_archive_file(*name);
}

std::string build_ocpp_pack_path(std::string_view url) {
  std::string path = kOcppPackBase;
  if (!is_ocpp_pack_url(url)) return path;
  path += *archive_suffix(*url_file_name(url));
  return path;
}

std::string url_encode(std::string_view text) { return percent_encode_id(text); }

bool is_ftp_url(std::string_view url) { return url.starts_with("ftp://") || url.starts_with("ftps://"); }

std::string encode_ftp_url(std::string_view url) {
  if (!is_ftp_url(url)) return std::string(url);
  const size_t start = url.find("://") + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::string_view userInfo = url.substr(start, at - start);
  const size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += encode_keeping_escapes(userInfo.substr(0, colon));
  out += ':';
  out += encode_keeping_escapes(userInfo.substr(colon + 1));
  out += url.substr(at);
  return out;
}

std::string signature_url(std::string_view url) {
  const std::string_view path = url_without_query(url);
  std::string out(path);
  out += ".sig";
  out += url.substr(path.size());
  return out;
}
