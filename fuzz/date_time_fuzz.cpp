// The one reader of date-times from outside (core/iso8601_time.h): every
// date a central system sends and the web console's times.
//
// Input: the text, NUL bytes and all (the reader takes a length). Checked
// beside running: a date read lies within the years the reader allows,
// and a text read again with a NUL cut off at its first one reads the same
// or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "core/iso8601_time.h"

namespace {

// The first and last instants the reader may give: its first year's start
// less a day, its last year's end plus a day (zones and offsets).
constexpr int64_t kEarliest = -86400;
constexpr int64_t kLatest = 7258118400 + 86400;  // 2200-01-01T00:00:00Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> when = parse_iso8601_time(text);
  if (when && (*when < kEarliest || *when > kLatest)) std::abort();
  if (when && text.find('\0') != std::string_view::npos) std::abort();  // a NUL is no part of a date
  const std::string cut(text.substr(0, text.find('\0')));
  if (text.find('\0') == std::string_view::npos && parse_iso8601_time(cut.c_str()) != when) std::abort();
  iso8601_time_passed(cut.c_str(), when.value_or(0));
  return 0;
}
