/*
 * Reads what upgrade file names say: whether a name marks a display or a board image, and which
 * version it carries. extract_version_from_name chains the helpers: base name, length cut, archive
 * suffixes stripped, pack prefix dropped, then a version kept only for names with a display word
 * or "_ocpp". All matching ignores case through equal_ignoring_case.
 */
#include "upgrade/upgrade_names.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "upgrade/sd_card.h"
#include "upgrade/transfer_names.h"

namespace {

constexpr std::array<std::string_view, 7> kStripSuffixes = {".zip", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".bin"};
constexpr std::array<std::string_view, 4> kDisplayWords = {"disp", "screen", "lcd", "monitor"};
constexpr std::array<std::string_view, 4> kBoardWords = {"_ocpp", "ocpp", "board", "mainboard"};
constexpr std::string_view kBoardVersionWord = "_ocpp";

bool holds_any(std::string_view text, const auto& words) {
  for (std::string_view word : words) {
    if (str_contains_nocase(text, word)) return true;
  }
  return false;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

bool str_contains_nocase(std::string_view text, std::string_view word) {
  // An empty word matches any text, even an empty one.
  if (word.empty()) return true;
  for (size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (equal_ignoring_case(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

std::string_view get_base_name(std::string_view path) {
  size_t cut = path.rfind('/');
  // A backslash counts only when the path has no '/': "a\b/c" gives "c", while "a/b\c" gives
  // "b\c".
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string strip_archive_suffixes(std::string_view name) {
  // Full passes repeat until none strips anything: "x.tar.gz.bin" loses ".bin", then ".gz", then
  // ".tar", leaving "x".
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view suffix : kStripSuffixes) {
      if (ends_with_nocase(name, suffix)) {
        name.remove_suffix(suffix.size());
        stripped = true;
      }
    }
  }
  return std::string(name);
}

bool is_display_file_name(std::string_view name) { return holds_any(name, kDisplayWords); }

bool is_board_file_name(std::string_view name) { return equal_ignoring_case(name, "app") || holds_any(name, kBoardWords); }

bool is_under_sd_mount(std::string_view platformPath) {
  const std::string_view mount = kSdMountPoint;
  // The boundary check keeps a sibling such as "/mnt/sdCard2" out.
  return platformPath.starts_with(mount) && (platformPath.size() == mount.size() || platformPath[mount.size()] == '/');
}

std::optional<std::string> extract_version_from_name(std::string_view path) {
  std::string_view base = get_base_name(path);
  if (base.size() > kBaseNameMax) base = base.substr(0, kBaseNameMax);
  const std::string stripped = strip_archive_suffixes(base);
  std::string_view rest = stripped;
  if (is_pack_name(rest)) {
    // Drops the four pack letters and the separators after them, so "PACK_V2_DISP" leaves
    // "V2_DISP".
    rest.remove_prefix(4);
    while (!rest.empty() && (rest[0] == '_' || rest[0] == '-' || rest[0] == '.' || rest[0] == ' ')) rest.remove_prefix(1);
  }
  std::string_view version;
  // Display names keep a leading 'v'; only board names lose it.
  if (holds_any(rest, kDisplayWords)) {
    version = rest;
  } else if (str_contains_nocase(rest, kBoardVersionWord)) {
    version = rest;
    while (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  }
  // The cut comes after the 'v' removal, so up to 63 characters of the version remain.
  version = version.substr(0, kVersionMax);
  // It goes into the BootNotification and onto the display: printable ASCII only.
  if (version.empty() || std::any_of(version.begin(), version.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
    return std::nullopt;
  }
  return std::string(version);
}

bool is_same_version(std::string_view version, std::string_view running) {
  // An empty version never matches, not even an empty running one.
  return !version.empty() && equal_ignoring_case(version, running);
}
