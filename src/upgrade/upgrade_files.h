// Finding the files of an upgrade: loose files on the SD card, a PACK
// archive on the card, or a pack downloaded by OCPP, unpacked into the
// unpack folder; which file is the display image and which the board
// image, and the versions their names carry.
//
// Paths are platform paths ("/mnt/sdCard/...", "/tmp/sd_upgrade_unpack/...").
// Walks visit a folder's entries in name order, depth first, never
// following a link and never deeper than kMaxWalkDepth; hidden entries
// (a leading '.', as the "._" files other systems leave on a card) and
// signatures (".sig") are not upgrade files. The caller holds the upgrade
// lock (upgrade_lock.h) while it uses the unpack folder, and the card's
// lock (sd_card.h) while it reads the card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kUnpackFolder = "/tmp/sd_upgrade_unpack";
inline constexpr int kMaxWalkDepth = 16;
// A path longer than this is not taken.
inline constexpr size_t kUpgradePathMax = 1023;

// The resolved files of one upgrade.
struct UpgradeFileSet {
  std::string pack;             // the pack in use, or "/mnt/sdCard" for the card's loose files
  std::string board_version;    // "" when the name carries none
  std::string display_version;  // "" when the name carries none
  std::string display;          // the display image; "" for none
  std::string board;            // the board image; "" for none
  std::string fallback;         // the first candidate met
  uint32_t files = 0;           // the candidates met
};

enum class ResolveResult : int {
  Found = 0,          // a display or a board image
  NoFile = -1,        // neither (or no such pack file)
  UnpackFailed = -2,  // the pack could not be unpacked, or was refused
  Refused = -3,       // the pack's signature is verified by no trusted key
};

// The SD card: a PACK archive on it (its signature "<pack>.sig" checked
// first) is unpacked and searched; without one, the whole card.
// Logs "SD upgrade extract failed: %s" (ERR) when unpacking fails.
ResolveResult resolve_upgrade_files(UpgradeFileSet& set);
// A downloaded pack (its origin already checked by the download), unpacked
// and searched. Logs "OCPP pack extract failed: %s" (ERR).
ResolveResult resolve_upgrade_files_from_pack(const std::string& pack, UpgradeFileSet& set);

// The first regular file below the folder whose name begins with "PACK"
// (any case, any suffix); none, with "resolve_result=-11111" logged for
// each folder searched without a find.
std::optional<std::string> find_pack_archive(const std::string& folder);

// Empties the folder (made again) and unpacks the archive into it
// (pack_archive.h). A path holding ".zip" (any case) counts as unpacked
// only when the folder's top holds an entry whose name holds "OCPP"
// (unpack_has_ocpp_entry). False when it failed; the reason is logged.
bool extract_pack_archive(const std::string& archive, const std::string& folder);

// Scans the folder's tree for candidates (regular files without an archive
// suffix) and keeps the first display and the first board image, the
// first candidate and their count. Logs each candidate ("SD upgrade scan
// file: %s (display=%d, board=%d)").
void select_upgrade_files(const std::string& folder, UpgradeFileSet& set);

// Logs the result, takes a single unnamed candidate as the board image on
// the card and as the display image in a pack, and reads the versions.
// True when a display or a board image is set.
bool finalize_resolved_upgrade_files(UpgradeFileSet& set);

// The running versions: the application's and the saved DispVersion.
bool is_same_board_version(std::string_view version);
bool is_same_display_version(std::string_view version);

// True when the top of the folder holds an entry whose name holds "OCPP"
// (this case only).
bool unpack_has_ocpp_entry(const std::string& folder = kUnpackFolder);

// A digest of the folder's tree as lstat sees it (names, kinds, sizes,
// change times), so that an unchanged card is not searched again.
uint64_t tree_fingerprint(const std::string& folder);

// Removes the path (a host path) with everything below it, never following
// a link (a link is removed itself). True when it is gone.
bool remove_path_recursive(const std::string& hostPath);
// Creates the folder (a host path) when it is missing.
bool make_dir_if_missing(const std::string& hostPath);

// Removes the unpack folder with what it holds (after each use; each
// unpacking empties it before too).
bool clear_unpack_folder();
