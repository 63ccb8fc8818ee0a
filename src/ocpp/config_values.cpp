/*
 * Turns configuration texts into the values the keys store: booleans, 32-bit integers read as the
 * station's conversion reads them, checked measurand lists, and trimmed, unescaped, upper-cased or
 * UTF-8-safe copies. The functions share no state; trim_spaces and utf8_prefix return views into
 * the caller's text, so that text must outlive them.
 */
#include "ocpp/config_values.h"

#include <algorithm>
#include <cctype>
#include <vector>


namespace {

// The cast keeps bytes above 0x7F from reaching std::isspace as negative values, which it does not
// accept.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_spaces(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

std::optional<bool> parse_bool_config(std::string_view value) {
  const std::string_view word = trim_spaces(value);
  auto is = [word](std::string_view text) {
    return word.size() == text.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
             // Only the word's character is lowered, because the texts it is compared with are
             // already lower case; "TRUE" and " 1 " both read true.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (is("true") || is("1")) return true;
  if (is("false") || is("0")) return false;
  return std::nullopt;
}

std::optional<uint32_t> parse_int_config(std::string_view value) {
  // Only the empty text reads 0; a text of white space only has no digit and is refused below.
  if (value.empty()) return 0;
  size_t i = 0;
  while (i < value.size() && is_space(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  const size_t digits = i;
  int64_t magnitude = 0;
  constexpr int64_t kLimit = int64_t{1} << 31;  // one more than INT32_MAX
  for (; i < value.size() && is_digit(value[i]); ++i) {
    // Capping at kLimit + 1 keeps the product far inside int64_t however many digits follow, and
    // the capped value still fails the range check.
    magnitude = std::min<int64_t>(magnitude * 10 + (value[i] - '0'), kLimit + 1);
  }
  if (i == digits || i != value.size()) return std::nullopt;  // no number, or something follows
  // A negative value may reach kLimit, so "-2147483648" is taken while "2147483648" is refused;
  // "-1" comes back as 4294967295.
  if (magnitude > (negative ? kLimit : kLimit - 1)) return std::nullopt;
  const int64_t number = negative ? -magnitude : magnitude;
  return static_cast<uint32_t>(static_cast<int32_t>(number));
}

bool validate_measurand_list(std::string_view value, uint32_t maxItems, bool allowEmpty) {
  // This is measured before trimming, so white space around the list counts toward the field's 500
  // bytes.
  if (value.size() >= kMeasurandListField) return false;
  const std::string_view list = trim_spaces(value);
  if (list.empty()) return allowEmpty;
  std::vector<std::string_view> seen;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // When no comma is left, comma - start is huge and substr takes the rest of the list.
    const std::string_view item = trim_spaces(list.substr(start, comma - start));
    if (item.empty()) return false;  // a leading, doubled or trailing comma
    if (std::find(allowed_measurands.begin(), allowed_measurands.end(), item) == allowed_measurands.end() ||
        std::find(seen.begin(), seen.end(), item) != seen.end()) {
      return false;
    }
    seen.push_back(item);
    if (maxItems != 0 && seen.size() > maxItems) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string unescape_html_entities(std::string_view value) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    bool replaced = false;
    for (const auto& [entity, character] : kEntities) {
      if (value.substr(i, entity.size()) == entity) {
        out += character;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += value[i++];
  }
  return out;
}

std::string copy_upper_no_spaces(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_space(c)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view utf8_prefix(std::string_view value, size_t maxBytes) {
  if (value.size() <= maxBytes) return value;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}
