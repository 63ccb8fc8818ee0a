/*
 * Turns transfer locations and paths into file names and download paths. url_file_name parses the
 * text with TransferLocation and refuses an empty, overlong or climbing last segment.
 * get_file_name and the pack checks build on it, the pack checks together with the archive suffix
 * table. Each function works only on its arguments.
 */
#include "upgrade/transfer_names.h"

#include <array>
#include <cctype>

#include "ocpp/server_url.h"  // percent_encode_id

namespace {

// Compared without case against the text from a name's last dot, so only the final suffix counts:
// "a.tar.gz" matches ".gz".
constexpr std::array<std::string_view, 6> kArchiveSuffixes = {".zip", ".tar", ".gz", ".tgz", ".bz2", ".xz"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%XX" escape at `at`, or -1.
int escape_at(std::string_view text, size_t at) {
  // All three characters must be in range. For example, "%2f" at 0 gives 2*16+15 = 47, a '/'.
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

bool name_would_climb(std::string_view name) {
  std::string decoded;
  // Escapes are decoded once as the walk goes: an escape is read as its byte and its two hex
  // digits are skipped. So "a%2Fb" is refused like "a/b", and "%2e%2E" decodes to ".." and is
  // refused at the end. c < 0x20 covers NUL.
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
  const std::optional<TransferLocation> location = TransferLocation::parse(url);
  if (!location) return std::nullopt;
  std::string name = location->last_segment();
  if (name.empty() || name.size() > kUrlNameMax || name_would_climb(name)) return std::nullopt;
  return name;
}

std::string get_file_name(std::string_view path) {
  // A text holding "://" is read only as a location. A path such as "dir/" leaves an empty name
  // and gives kDefaultFileName.
  if (path.find("://") != std::string_view::npos) return url_file_name(path).value_or(kDefaultFileName);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return kDefaultFileName;
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name.size() > kUrlNameMax || name_would_climb(name)) return kDefaultFileName;
  return std::string(name);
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
  // The URL is parsed again; neither optional can be empty once is_ocpp_pack_url held. The suffix
  // view points into the temporary name, which lives until the statement ends. "PACK_1.tar.gz"
  // adds ".gz".
  path += *archive_suffix(*url_file_name(url));
  return path;
}

std::string url_encode(std::string_view text) { return percent_encode_id(text); }

std::optional<TransferLocation> signature_location(const TransferLocation& location) {
  return location.with_path(location.path() + ".sig");
}
