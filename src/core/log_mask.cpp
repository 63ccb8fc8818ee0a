#include "core/log_mask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr std::array<std::string_view, 6> kSecretParts = {"idtag",  "password", "passwd",
                                                          "pwd",    "secret",   "token"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The position of the quote that ends the JSON string opened at `open`,
// or npos when it is not ended.
size_t string_end(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// One JSON string member found in the text: its name, and its value when
// that is a string ("valueOpen" the value's opening quote, npos otherwise).
struct Member {
  std::string_view name;
  size_t valueOpen = std::string_view::npos;
  size_t valueClose = std::string_view::npos;  // npos: unterminated
  size_t next = 0;                             // where scanning goes on
};

// The member whose name starts with the quote at `open`, or nullopt when
// that string is no member name (a value, or cut before its colon).
bool read_member(std::string_view text, size_t open, Member& member) {
  size_t close = string_end(text, open);
  if (close == std::string_view::npos) {
    member.next = text.size();
    return false;
  }
  member.name = text.substr(open + 1, close - open - 1);
  member.next = close + 1;
  size_t i = close + 1;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return false;
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  member.next = i;
  if (i < text.size() && text[i] == '"') {
    member.valueOpen = i;
    member.valueClose = string_end(text, i);
    member.next = member.valueClose == std::string_view::npos ? text.size() : member.valueClose + 1;
  }
  return true;
}

// True when the flat object around `at` has a "key" member naming a secret.
bool pair_key_is_secret(std::string_view text, size_t at) {
  size_t begin = text.rfind('{', at);
  size_t end = text.find('}', at);
  if (begin == std::string_view::npos) begin = 0;
  if (end == std::string_view::npos) end = text.size();
  std::string_view object = text.substr(begin, end - begin);
  for (size_t i = object.find('"'); i != std::string_view::npos; i = object.find('"', i)) {
    Member member;
    if (read_member(object, i, member) && member.name == "key" &&
        member.valueOpen != std::string_view::npos && member.valueClose != std::string_view::npos) {
      std::string_view value =
          object.substr(member.valueOpen + 1, member.valueClose - member.valueOpen - 1);
      if (is_secret_name(value)) return true;
    }
    i = member.next;
  }
  return false;
}

// The JSON members whose values are secret, masked.
std::string mask_json_members(std::string_view text) {
  std::string masked;
  size_t copied = 0;
  size_t pos = text.find('"');
  while (pos != std::string_view::npos && pos < text.size()) {
    Member member;
    bool isMember = read_member(text, pos, member);
    if (isMember && member.valueOpen != std::string_view::npos &&
        (is_secret_name(member.name) ||
         (member.name == "value" && pair_key_is_secret(text, member.valueOpen)))) {
      if (masked.empty()) masked.reserve(text.size());
      masked.append(text.substr(copied, member.valueOpen + 1 - copied));
      masked.append(kMaskedValue);
      if (member.valueClose == std::string_view::npos) {
        copied = text.size();  // an unterminated value: hide the rest
        break;
      }
      copied = member.valueClose;
    }
    pos = text.find('"', member.next);
  }
  if (copied == 0) return std::string(text);
  masked.append(text.substr(std::min(copied, text.size())));
  return masked;
}

bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Whether the scheme that ends at `separator` is "ftp" or "ftps" (any
// case): the file transfers take its user information up to the last "@"
// of the URL, so a password may hold "/" or "@" there.
bool ftp_scheme_before(std::string_view text, size_t separator) {
  size_t start = separator;
  while (start > 0 && scheme_char(text[start - 1])) --start;
  const std::string scheme = lower(text.substr(start, separator - start));
  return scheme == "ftp" || scheme == "ftps";
}

// Where the authority that starts at `from` ends: at the path, query,
// fragment, a quote, a blank, a bracket or the end of the text.
size_t authority_end(std::string_view text, size_t from) {
  size_t end = text.find_first_of("/?#\"' \t\r\n<>\\[]{},", from);
  return end == std::string_view::npos ? text.size() : end;
}

// Where the URL that starts at `from` ends: at a quote, a blank, a bracket
// or the end of the text.
size_t url_end(std::string_view text, size_t from) {
  size_t end = text.find_first_of("\"' \t\r\n<>{}", from);
  return end == std::string_view::npos ? text.size() : end;
}

// The user and password of every "scheme://" (or JSON's "scheme:\/\/")
// authority in the text as "***".
std::string mask_url_users(std::string_view text) {
  static constexpr std::string_view kSeparators[] = {"://", ":\\/\\/"};
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  for (;;) {
    size_t found = std::string_view::npos;
    size_t length = 0;
    for (std::string_view separator : kSeparators) {
      size_t at = text.find(separator, pos);
      if (at < found) {
        found = at;
        length = separator.size();
      }
    }
    if (found == std::string_view::npos) break;
    const size_t start = found + length;
    const size_t end = ftp_scheme_before(text, found) ? url_end(text, start) : authority_end(text, start);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      out.append(kMaskedValue);
      copied = start + at;
    }
    // On after the separator (another one may start inside what was read),
    // never back into what was masked.
    pos = std::max(start, copied);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string url_for_log(std::string_view url) {
  const size_t separator = url.find("://");
  const std::string scheme = separator == std::string_view::npos ? "" : lower(url.substr(0, separator));
  if (scheme == "ftp" || scheme == "ftps") {
    // The whole text is the URL: blanks may be part of the password too.
    const size_t start = separator + 3;
    const size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(kMaskedValue) + std::string(url.substr(at));
  }
  if (separator != std::string_view::npos || url.find(":\\/\\/") != std::string_view::npos) return mask_url_users(url);
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(kMaskedValue) + std::string(url.substr(at));
}

std::string mask_log_text(std::string_view text) {
  if (text.find("/") != std::string_view::npos) return mask_url_users(mask_json_members(text));
  return mask_json_members(text);
}

const char* masked_value(const char* value) {
  if (value == nullptr) return "NULL";
  return *value == '\0' ? "" : kMaskedValue.data();
}

std::string shown_card_id(std::string_view id, size_t width) {
  size_t visible = std::min<size_t>(4, id.size() / 2);
  visible = std::min(visible, width);
  size_t stars = std::min(id.size() - visible, width - visible);
  return std::string(stars, '*') + std::string(id.substr(id.size() - visible));
}

bool is_secret_name(std::string_view name) {
  std::string text = lower(name);
  for (std::string_view part : kSecretParts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return text.size() > 3 && text.ends_with("key");
}
