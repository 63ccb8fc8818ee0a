// The name rules of the upgrades, which read the names of files on an SD
// card, in an upgrade pack and of web uploads: display or board image,
// the version a name carries, the suffixes taken off before it.
//
// Input: a file name or path (cut at its first NUL, as a file name is).
// Checked beside running: a version is never empty, never longer than
// kVersionMax, printable ASCII only and found in the base name; suffixes
// only shorten a name; the base name holds no separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upgrade/upgrade_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));

  const std::string_view base = get_base_name(path);
  if (base.find('/') != std::string_view::npos) std::abort();
  const std::string stripped = strip_archive_suffixes(base);
  if (stripped.size() > base.size() || base.compare(0, stripped.size(), stripped) != 0) std::abort();
  is_display_file_name(base);
  is_board_file_name(base);
  is_under_sd_mount(path);
  if (const std::optional<std::string> version = extract_version_from_name(path)) {
    if (version->empty() || version->size() > kVersionMax || base.find(*version) == std::string_view::npos) {
      std::abort();
    }
    for (char c : *version) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
    if (!is_same_version(*version, *version) || !str_contains_nocase(path, *version)) std::abort();
  }
  return 0;
}
