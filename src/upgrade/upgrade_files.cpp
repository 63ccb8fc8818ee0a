/*
 * Finds and prepares upgrade files on the SD card or in a downloaded pack. folder_entries lists
 * one folder, sorted and through lstat. Three depth-limited walks build on it: one finds a PACK
 * archive, one picks display and board candidates, one builds a digest. Resolving checks a card
 * pack's signature, empties kUnpackFolder and unpacks into it, scans it, then lets
 * finalize_resolved_upgrade_files settle a lone candidate and read versions. Removal works through
 * directory descriptors, so a link is removed, never followed.
 */
#include "upgrade/upgrade_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/logger.h"
#include "core/station_version.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "upgrade/image_signature.h"
#include "upgrade/pack_archive.h"
#include "upgrade/sd_card.h"
#include "upgrade/transfer_engine.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_names.h"

namespace {

// Holds lstat's result, so a link keeps its own mode and counts as neither a directory nor a
// regular file for the walks.
struct Entry {
  std::string name;
  std::string path;  // platform path
  struct stat st {};
};

// The entries of a folder (platform path) in name order, hidden ones and
// those whose path is too long left out, each as lstat sees it.
std::vector<Entry> folder_entries(const std::string& folder) {
  std::vector<Entry> entries;
  const std::string hostFolder = host::platform_path(folder);
  if (hostFolder.empty()) return entries;
  DIR* dir = ::opendir(hostFolder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    Entry entry{item->d_name, folder + "/" + item->d_name};
    if (entry.path.size() > kUpgradePathMax) continue;
    // The length limit applies to the platform path, while lstat uses the host path. An entry that
    // vanished after readdir is dropped.
    if (::lstat((hostFolder + "/" + entry.name).c_str(), &entry.st) != 0) continue;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Sorting makes the first pack or image taken independent of readdir order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::optional<std::string> find_pack_below(const std::string& folder, int depth) {
  for (const Entry& entry : folder_entries(folder)) {
    if (S_ISDIR(entry.st.st_mode)) {
      // Depth is 0 at the starting folder, so folders at depth kMaxWalkDepth are listed but not
      // entered. Folders and files share one name order: a pack inside folder "A" is found before
      // a top-level "PACK.zip".
      if (depth >= kMaxWalkDepth) continue;
      if (auto found = find_pack_below(entry.path, depth + 1)) return found;
    } else if (S_ISREG(entry.st.st_mode) && is_pack_name(entry.name)) {
      return entry.path;
    }
  }
  LOGI("resolve_result=-11111");
  return std::nullopt;
}

bool is_signature_name(std::string_view name) {
  const std::string_view suffix = kSignatureSuffix;
  return name.size() >= suffix.size() && equal_ignoring_case(name.substr(name.size() - suffix.size()), suffix);
}

void select_below(const std::string& folder, int depth, UpgradeFileSet& set) {
  for (const Entry& entry : folder_entries(folder)) {
    if (S_ISDIR(entry.st.st_mode)) {
      if (depth < kMaxWalkDepth) select_below(entry.path, depth + 1, set);
      continue;
    }
    // Every other regular file is counted, and the first one becomes the fallback.
    if (!S_ISREG(entry.st.st_mode) || is_archive_file(entry.name) || is_signature_name(entry.name)) continue;
    ++set.files;
    if (set.fallback.empty()) set.fallback = entry.path;
    // A file larger than any board image is not searched for the marker.
    const bool board = is_board_file_name(entry.name) ||
                       (static_cast<uint64_t>(entry.st.st_size) <= kMaxDownloadBytes &&
                        check_ocpp_marker(host::platform_path(entry.path)) == 1);
    const bool display = is_display_file_name(entry.name);
    LOGI("SD upgrade scan file: %s (display=%d, board=%d)", entry.path.c_str(), display ? 1 : 0, board ? 1 : 0);
    // One file can fill both slots when its name and marker allow. Only the first of each kind is
    // kept.
    if (display && set.display.empty()) set.display = entry.path;
    if (board && set.board.empty()) set.board = entry.path;
  }
}

constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

void mix(uint64_t& hash, const void* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const unsigned char*>(bytes)[i]) * kFnv64Prime;
}

void fingerprint_below(const std::string& folder, int depth, uint64_t& hash) {
  for (const Entry& entry : folder_entries(folder)) {
    const int64_t fields[] = {static_cast<int64_t>(entry.st.st_mode), static_cast<int64_t>(entry.st.st_size),
                              static_cast<int64_t>(entry.st.st_mtim.tv_sec), entry.st.st_mtim.tv_nsec,
                              static_cast<int64_t>(entry.st.st_ctim.tv_sec), entry.st.st_ctim.tv_nsec};
    // The size + 1 takes in the std::string's terminating NUL, so "a" then "bc" hashes unlike "ab"
    // then "c". Nanosecond times catch a file rewritten with the same size.
    mix(hash, entry.path.data(), entry.path.size() + 1);
    mix(hash, fields, sizeof fields);
    if (S_ISDIR(entry.st.st_mode) && depth < kMaxWalkDepth) fingerprint_below(entry.path, depth + 1, hash);
  }
}

const char* shown(const std::string& path) { return path.empty() ? "(none)" : path.c_str(); }

bool is_regular(const std::string& hostPath) {
  struct stat st {};
  return !hostPath.empty() && ::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes everything below the open folder, never following a link.
bool remove_below(int folder) {
  // fdopendir takes ownership of the descriptor it gets, so a duplicate is handed over and the
  // caller's folder stays open for the *at calls.
  UniqueFd listing(::dup(folder));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return false;
  listing.release();  // closedir closes it
  // Names are collected and the listing closed before anything is removed, so unlinking cannot
  // disturb readdir.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(dir)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
  }
  ::closedir(dir);
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st {};
    // An entry that can no longer be stat'ed is skipped without counting as a failure.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes openat fail on a link put in place of the folder after fstatat, instead
      // of entering it.
      UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Writing "step && ok" runs each step even after an earlier failure, so one stuck entry does
      // not stop the rest.
      ok = below.valid() && remove_below(below.get()) && ok;
      ok = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    } else {
      ok = ::unlinkat(folder, name.c_str(), 0) == 0 && ok;
    }
  }
  return ok;
}

}  // namespace

std::optional<std::string> find_pack_archive(const std::string& folder) { return find_pack_below(folder, 0); }

bool extract_pack_archive(const std::string& archive, const std::string& folder) {
  const std::string hostFolder = host::platform_path(folder);
  // Removing and recreating the folder keeps files from an earlier unpacking out of this one.
  if (!remove_path_recursive(hostFolder) || !make_dir_if_missing(hostFolder)) {
    LOGE("The unpack folder %s cannot be emptied", folder.c_str());
    return false;
  }
  const UnpackOutcome outcome = unpack_archive(host::platform_path(archive), hostFolder);
  if (!outcome.ok) {
    LOGE("Pack %s refused: %s", archive.c_str(), outcome.reason.c_str());
    return false;
  }
  LOGI("Pack %s unpacked: %zu members, %llu bytes", archive.c_str(), outcome.members,
       static_cast<unsigned long long>(outcome.bytes));
  // Only an archive path holding ".zip" must show the top-level OCPP entry; other archive kinds
  // pass on unpacking alone.
  if (str_contains_nocase(archive, ".zip") && !unpack_has_ocpp_entry(folder)) {
    LOGE("Pack %s holds no entry named with OCPP at its top", archive.c_str());
    return false;
  }
  return true;
}

void select_upgrade_files(const std::string& folder, UpgradeFileSet& set) { select_below(folder, 0, set); }

bool finalize_resolved_upgrade_files(UpgradeFileSet& set) {
  LOGI("SD upgrade resolve result: files=%u display=%s board=%s fallback=%s", set.files, shown(set.display),
       shown(set.board), shown(set.fallback));
  // A lone candidate that is neither named nor marked is still taken. For example, one "x.bin" on
  // the card becomes the board image, while one in the unpack folder becomes the display image.
  if (set.display.empty() && set.board.empty() && set.files == 1 && !set.fallback.empty()) {
    (is_under_sd_mount(set.fallback) ? set.board : set.display) = set.fallback;
  }
  if (!set.board.empty()) set.board_version = extract_version_from_name(set.board).value_or("");
  if (!set.display.empty()) set.display_version = extract_version_from_name(set.display).value_or("");
  return !set.display.empty() || !set.board.empty();
}

ResolveResult resolve_upgrade_files(UpgradeFileSet& set) {
  // Cleared first so nothing from an earlier resolve survives.
  set = UpgradeFileSet{};
  if (std::optional<std::string> pack = find_pack_archive(kSdMountPoint)) {
    set.pack = *pack;
    const std::string hostPack = host::platform_path(*pack);
    // The signature is checked before unpacking, so a pack no trusted key verifies is never
    // unpacked.
    if (!signature_file_allows(hostPack, hostPack + kSignatureSuffix)) {
      LOGE("SD upgrade pack refused: no trusted signature: %s", pack->c_str());
      return ResolveResult::Refused;
    }
    if (!extract_pack_archive(*pack, kUnpackFolder)) {
      LOGE("SD upgrade extract failed: %s", pack->c_str());
      return ResolveResult::UnpackFailed;
    }
    select_upgrade_files(kUnpackFolder, set);
  } else {
    // pack holds kSdMountPoint for loose files; the whole card is scanned, with archives skipped
    // by select_below.
    set.pack = kSdMountPoint;
    select_upgrade_files(kSdMountPoint, set);
  }
  return finalize_resolved_upgrade_files(set) ? ResolveResult::Found : ResolveResult::NoFile;
}

ResolveResult resolve_upgrade_files_from_pack(const std::string& pack, UpgradeFileSet& set) {
  // A missing or non-regular pack returns NoFile before the set is cleared, leaving the caller's
  // set as it was.
  if (!is_regular(host::platform_path(pack))) return ResolveResult::NoFile;
  set = UpgradeFileSet{};
  set.pack = pack;
  if (!extract_pack_archive(pack, kUnpackFolder)) {
    LOGE("OCPP pack extract failed: %s", pack.c_str());
    return ResolveResult::UnpackFailed;
  }
  select_upgrade_files(kUnpackFolder, set);
  return finalize_resolved_upgrade_files(set) ? ResolveResult::Found : ResolveResult::NoFile;
}

bool is_same_board_version(std::string_view version) { return is_same_version(version, AppVersion); }

bool is_same_display_version(std::string_view version) {
  const PARAMETER_STRUCT conf = parameter_conf_snapshot();
  // strnlen keeps the read inside the array even when DispVersion fills it without a NUL.
  return is_same_version(version, std::string_view(conf.DispVersion, strnlen(conf.DispVersion, sizeof conf.DispVersion)));
}

bool unpack_has_ocpp_entry(const std::string& folder) {
  const std::string hostFolder = host::platform_path(folder);
  DIR* dir = hostFolder.empty() ? nullptr : ::opendir(hostFolder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  // Only the top level is read, and strstr matches "OCPP" with its case. Hidden names, "." and
  // ".." are looked at too.
  while (const dirent* item = ::readdir(dir)) {
    if (std::strstr(item->d_name, "OCPP") != nullptr) found = true;
  }
  ::closedir(dir);
  return found;
}

uint64_t tree_fingerprint(const std::string& folder) {
  uint64_t hash = kFnv64Basis;
  fingerprint_below(folder, 0, hash);
  return hash;
}

bool remove_path_recursive(const std::string& hostPath) {
  if (hostPath.empty()) return false;
  struct stat st {};
  // A path that does not exist counts as removed; any other lstat error is a failure.
  if (::lstat(hostPath.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(hostPath.c_str()) == 0;
  UniqueFd folder(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool emptied = folder.valid() && remove_below(folder.get());
  // rmdir is tried even when emptying failed; true only when both succeeded.
  return ::rmdir(hostPath.c_str()) == 0 && emptied;
}

bool make_dir_if_missing(const std::string& hostPath) {
  if (hostPath.empty()) return false;
  return ::mkdir(hostPath.c_str(), 0777) == 0 || errno == EEXIST;
}

// The folder itself goes too; extract_pack_archive makes it again.
bool clear_unpack_folder() { return remove_path_recursive(host::platform_path(kUnpackFolder)); }
