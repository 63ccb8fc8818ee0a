/*
 * Maps the OCPP measurand names of measurand.h to bits of a MeasurandMask, and parses and checks
 * the comma-separated lists of the MeterValues keys. Every list operation splits with
 * for_each_item, trims each item and looks it up through set_bit_of. set_bit_of finds the index
 * with measurand_index and sets the bit only when a mask is given, so the same lookup serves both
 * parsing and validation.
 */
#include "ocpp/measurand.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Bound for strnlen in parse_measurand_list: characters past the 511th are never read, so a name
// cut at that point does not match.
constexpr size_t kListCopyLimit = 511;

bool is_trimmed_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The item without its leading and trailing blanks.
std::string_view trimmed(std::string_view item) {
  while (!item.empty() && is_trimmed_char(item.front())) item.remove_prefix(1);
  while (!item.empty() && is_trimmed_char(item.back())) item.remove_suffix(1);
  return item;
}

// Calls visit with each item of a comma-separated text, trimmed.
template <typename Visit>
void for_each_item(std::string_view text, Visit&& visit) {
  // An empty text still yields one empty item. For "a, b" the visits are "a", then "b", which is
  // the last item and is taken when find gives npos.
  while (true) {
    const size_t comma = text.find(',');
    visit(trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

int measurand_index(std::string_view name, bool ignoreCase) {
  for (size_t i = 0; i < Measurand.size(); ++i) {
    const std::string_view entry(Measurand[i]);
    // Lengths are compared first, so strncasecmp over name.size() compares whole names and never
    // matches a prefix.
    if (entry.size() != name.size()) continue;
    const bool same =
        ignoreCase ? strncasecmp(entry.data(), name.data(), name.size()) == 0 : entry == name;
    if (same) return static_cast<int>(i);
  }
  return -1;
}

bool set_bit_of(std::string_view name, bool ignoreCase, MeasurandMask* mask) {
  const int index = measurand_index(name, ignoreCase);
  if (index < 0) return false;
  if (mask != nullptr) *mask |= MeasurandMask{1} << index;
  return true;
}

}  // namespace

void parse_measurand_list(const char* list, MeasurandMask* mask) {
  if (list == nullptr || mask == nullptr) {
    std::fputs("Input is NULL\n", stderr);
    return;
  }
  *mask = 0;
  const std::string_view text(list, strnlen(list, kListCopyLimit));
  for_each_item(text, [mask](std::string_view item) {
    if (!item.empty()) set_bit_of(item, true, mask);
  });
}

bool measurand_name_to_mask_nocase(const char* name, MeasurandMask* mask) {
  if (name == nullptr || mask == nullptr) return false;
  return set_bit_of(name, true, mask);
}

bool measurand_name_to_mask(const char* name, MeasurandMask* mask) {
  if (name == nullptr) return false;
  return set_bit_of(name, false, mask);
}

void trim_in_place(char* text) {
  if (text == nullptr) return;
  const std::string_view kept = trimmed(text);
  // memmove and not memcpy: the kept part lies inside the same buffer and may overlap its new
  // place.
  std::memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
}

bool equals_ignore_case(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

size_t count_csv_items(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  size_t items = 1;
  // Counts commas, not names: "a,,b" is 3 items, the same items for_each_item visits.
  for (const char* p = text; *p != '\0'; ++p) items += *p == ',' ? 1 : 0;
  return items;
}

bool copy_measurand_list_if_valid(const char* list, char* destination, size_t destinationSize,
                                  size_t itemLimit) {
  if (list == nullptr || destination == nullptr) return false;
  const size_t length = std::strlen(list);
  if (length >= destinationSize) return false;
  size_t known = 0;
  if (length > 0) {
    for_each_item(list, [&known](std::string_view item) {
      known += set_bit_of(item, false, nullptr) ? 1 : 0;
    });
  }
  const size_t items = count_csv_items(list);
  // An empty or unknown item keeps known below items. "Voltage,,SoC" gives known 2 and items 3, so
  // it is refused. An empty list has 0 of each and passes whenever itemLimit is above 0.
  if (known != items || items >= itemLimit) return false;
  std::memset(destination, 0, destinationSize);
  std::memcpy(destination, list, length);
  return true;
}
