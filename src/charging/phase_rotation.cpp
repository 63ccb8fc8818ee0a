/*
 * Parses and prints the ConnectorPhaseRotation texts. Each text maps to a code by its index in
 * kTexts, so the table's order must match the PhaseRotation values 0 to 9.
 * parseConnectorPhaseRotation walks the comma-separated "n.CODE" items into a copy of the table
 * and writes the copy back only when the whole list is valid. A broken list instead fills every
 * entry with one code, taken from the text before the first item's dot.
 */
#include "charging/phase_rotation.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace {

// The index is the enum value; Unknown (10) lies past the end, which is why phaseRotationToString
// falls back to "UNKNOWN".
constexpr std::array<const char*, 10> kTexts = {"R",   "S",   "T",   "RST", "RTS",
                                                "SRT", "STR", "TRS", "TSR", "NOTAPPLICABLE"};
// The parser never reads past this many characters, so a longer list is judged only by its first
// 39.
constexpr size_t kMaxText = 39;

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Matching is exact and case-sensitive, so callers trim whitespace first.
PhaseRotation code_of(std::string_view text) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (text == kTexts[i]) return static_cast<PhaseRotation>(i);
  }
  return PhaseRotation::Unknown;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

void fill(PhaseRotationTable* table, PhaseRotation code) {
  if (table == nullptr) return;
  // Each entry's connectorId is set to its index n, so the table stays indexed by connector.
  for (size_t n = 0; n < table->size(); ++n) (*table)[n] = {static_cast<uint16_t>(n), code};
}

}  // namespace

PhaseRotation phaseRotationFromString(const char* text) {
  return text == nullptr ? PhaseRotation::Unknown : code_of(text);
}

const char* phaseRotationToString(PhaseRotation code) {
  const auto index = static_cast<size_t>(code);
  return index < kTexts.size() ? kTexts[index] : "UNKNOWN";
}

int parseConnectorPhaseRotation(const char* text, PhaseRotationTable* apply) {
  if (text == nullptr) {
    LOGE(" connectorPhaseRotation is NULL");
    return 0;
  }
  const std::string_view whole(text, strnlen(text, kMaxText));
  if (iequals(whole, "NOTAPPLICABLE")) {
    fill(apply, PhaseRotation::NotApplicable);
    LOGD("NOTAPPLICABLE");
    return 1;
  }
  // The walk fills a copy, so a list that breaks halfway leaves the caller's table as it was until
  // the fallback fill.
  PhaseRotationTable named = apply ? *apply : PhaseRotationTable{};
  // Empty text counts as broken, and its fallback code is then Unknown.
  bool broken = whole.empty();
  size_t position = 0;
  for (std::string_view rest = whole; !broken;) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    // Only empty items after the first are skipped: "0.RST,,1.STR" is valid, and so is a trailing
    // comma in "0.RST,". An empty first item has no dot and breaks the list.
    if (item.empty() && position > 0) {  // empty items between commas are skipped
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      continue;
    }
    const size_t dot = item.find('.');
    if (dot == std::string_view::npos) {
      broken = true;
      break;
    }
    const std::string_view number = trim(item.substr(0, dot));
    const PhaseRotation code = code_of(trim(item.substr(dot + 1)));
    // Requiring every character to be a digit stops from_chars from passing a number it read only
    // in part.
    const bool digits = !number.empty() && std::all_of(number.begin(), number.end(), [](char ch) {
      return std::isdigit(static_cast<unsigned char>(ch)) != 0;
    });
    size_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Items must be numbered 0, 1, 2 in order, so "1.RST" as the first item breaks. A sixth item
    // breaks because the table has five entries.
    if (!digits || error != std::errc{} || value != position || position >= named.size() ||
        code == PhaseRotation::Unknown) {
      broken = true;
      break;
    }
    named[position] = {static_cast<uint16_t>(position), code};
    ++position;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!broken) {
    if (apply) *apply = named;
    return 1;
  }
  // The first item as far as the walk cut it: at its "." when it has one.
  std::string_view first = whole.substr(0, whole.find(','));
  // "RST" has no dot and yields RST, while " 2.STR" yields "2" and so Unknown.
  first = trim(first.substr(0, first.find('.')));
  fill(apply, code_of(first));
  LOGD("UNKNOWN");
  return 0;
}
