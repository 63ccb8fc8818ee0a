/*
 * Runs an upgrade from image paths or from a downloaded pack. execute_upgrade_files drives it:
 * run_display_upgrade copies the display image, checks its origin and sends it, then
 * prepare_board_upgrade validates the board image, copies it, compares FNV-1a checksums, checks
 * its origin and renames the copy into the staged place. execute_pack resolves a pack into an
 * image set, rejects images without a version, skips unchanged ones and restores factory settings
 * for factory packs. The file helpers take platform paths and map them through host_path, and an
 * empty mapped path counts as a failure.
 */
#include "upgrade/upgrade_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/gun_events.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "storage/configuration.h"
#include "storage/transfer_store.h"
#include "upgrade/disp_ota.h"
#include "upgrade/image_signature.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_files.h"
#include "upgrade/upgrade_names.h"
#include "upgrade/upgrade_notices.h"

namespace {

// Block size for both copying and hashing.
constexpr size_t kCopyBlock = 4096;
constexpr size_t kDispVersionMax = 29;
// FNV-1a 32-bit offset basis and prime, used by file_fnv1a32.
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;

// How a step that may refuse an image's origin ended.
enum class Step { Done, Failed, Refused };

std::string host_path(const std::string& platformPath) { return host::platform_path(platformPath); }

void remove_file(const std::string& platformPath) {
  const std::string path = host_path(platformPath);
  // A path that does not map removes nothing, and unlink errors such as a file already gone are
  // ignored, so cleanup paths can call this freely.
  if (!path.empty()) ::unlink(path.c_str());
}

void set_bits(uint8_t kind, uint32_t bits) { GunEventSetBits(0, kind, bits); }

// The image's origin: its signature beside the original, checked on the copy.
bool origin_accepted(ImageOrigin origin, const std::string& original, const std::string& copy) {
  // Otherwise the signature is read from "<original>.sig" but the bytes verified are the copy's,
  // so what is sent or staged is what was checked.
  if (origin == ImageOrigin::Checked) return true;
  return signature_file_allows(host_path(copy), host_path(original) + kSignatureSuffix);
}

// The text saved as DispVersion for an image without a version: its name,
// printable ASCII only.
std::string version_or_name(const std::string& version, const std::string& path) {
  if (!version.empty()) return version;
  // The name comes from the original path. Each byte outside 0x20..0x7e is replaced, including
  // every byte of a non-ASCII character, whether char is signed or not.
  std::string name(get_base_name(path));
  for (char& c : name) {
    if (c < 0x20 || c > 0x7e) c = '_';
  }
  return name;
}

Step run_display_upgrade(const std::string& path, const std::string& version, ImageOrigin origin) {
  std::error_code ec;
  // Errors are ignored here; a missing folder shows up as the copy failing.
  std::filesystem::create_directories(host_path(kDownloadFolder), ec);
  if (!copy_file_synced(path, kDisplayImagePath)) {
    LOGE("SD display upgrade copy failed: %s", path.c_str());
    // Removes the partial copy that copy_file_synced may leave.
    remove_file(kDisplayImagePath);
    return Step::Failed;
  }
  if (!origin_accepted(origin, path, kDisplayImagePath)) {
    LOGE("Display upgrade refused: no trusted signature: %s", path.c_str());
    remove_file(kDisplayImagePath);
    show_display_notice(upgrade_notice::kSignatureRefused);
    return Step::Refused;
  }
  const DispOtaResult sent = install_display_image(kDisplayImagePath, version_or_name(version, path));
  // The copy is removed whatever the display answered.
  remove_file(kDisplayImagePath);
  return sent == DispOtaResult::Done ? Step::Done : Step::Failed;
}

// A failure of the board staging: its notice (when it has one), the copy removed.
Step board_failure(const char* notice) {
  show_display_notice(notice);
  remove_file(kStagingCopyPath);
  return Step::Failed;
}

Step prepare_board_upgrade(const std::string& path, ImageOrigin origin) {
  if (!validate_board_upgrade_file(path, "source")) {
    show_display_notice(upgrade_notice::kBoardInvalid);
    return Step::Failed;
  }
  // The source checksum is taken before copying so the copy can be compared with it.
  const std::optional<uint32_t> source = file_fnv1a32(path);
  if (!source) {
    LOGE("SD board upgrade checksum failed: %s", path.c_str());
    show_display_notice(upgrade_notice::kBoardChecksumFailed);
    return Step::Failed;
  }
  std::error_code ec;
  std::filesystem::create_directories(host_path(kDownloadFolder), ec);
  // Clears an app.tmp left by an earlier attempt.
  remove_file(kStagingCopyPath);
  if (!copy_file_synced(path, kStagingCopyPath)) {
    LOGE("SD board upgrade copy failed: %s", path.c_str());
    // An empty notice shows nothing, so a copy failure leaves the previous notice on the display.
    return board_failure("");
  }
  // The copy must pass the same rule as the source and then match its hash, so a short or altered
  // copy fails here rather than being staged.
  if (!validate_board_upgrade_file(kStagingCopyPath, "copied")) return board_failure(upgrade_notice::kBoardCopyInvalid);
  const std::optional<uint32_t> copied = file_fnv1a32(kStagingCopyPath);
  if (!copied || *copied != *source) {
    // value_or(0) only feeds the log when hashing the copy failed; source always holds a value at
    // this point.
    LOGE("SD board upgrade checksum mismatch: src=%08x dst=%08x", *source, copied.value_or(0));
    return board_failure(upgrade_notice::kBoardChecksumMismatch);
  }
  if (!origin_accepted(origin, path, kStagingCopyPath)) {
    LOGE("Board upgrade refused: no trusted signature: %s", path.c_str());
    // board_failure's Failed is dropped so the caller can tell a refusal, whose notice is already
    // shown, from a plain failure.
    board_failure(upgrade_notice::kSignatureRefused);
    return Step::Refused;
  }
  // Staging is a rename of the verified copy, so the staged name is never bound to a half-written
  // file; on failure the copy is removed.
  if (std::rename(host_path(kStagingCopyPath).c_str(), host_path(kStagedImagePath).c_str()) != 0) {
    LOGE("SD board upgrade rename failed: %s -> %s", kStagingCopyPath, kStagedImagePath);
    return board_failure(upgrade_notice::kBoardRenameFailed);
  }
  // The UPdate_log marker is created only once an image is staged, and sync flushes both the
  // rename and the marker.
  create_rename_log_table();
  ::sync();
  return Step::Done;
}

// Any base name that contains "factory" in any case, e.g. "PACK_Factory_V2.zip", marks a factory
// pack.
bool is_factory_pack(const std::string& pack) { return str_contains_nocase(get_base_name(pack), "factory"); }

bool restore_factory_settings() {
  // Zero from the seam means the restore succeeded.
  if (wired_upgrade_seams()->factory_defaults_restore() == 0) return true;
  LOGE("Update Factory parameter restore failed");
  show_display_notice(upgrade_notice::kFactoryRestoreFailed);
  return false;
}

// Keeps the log line readable for images the pack did not carry.
const char* or_text(const std::string& text, const char* none) { return text.empty() ? none : text.c_str(); }

int execute_pack(const std::string& pack, bool& boardStaged) {
  const bool factory = is_factory_pack(pack);
  UpgradeFileSet set;
  const ResolveResult resolved = resolve_upgrade_files_from_pack(pack, set);
  // These negative codes are the pack codes listed for sd_upgrade_execute_pack_file.
  if (resolved == ResolveResult::UnpackFailed) {
    LOGE("OCPP package unpack failed: %s", pack.c_str());
    show_display_notice(upgrade_notice::kPackUnpackFailed);
    return -1;
  }
  if (resolved != ResolveResult::Found) {
    LOGE("OCPP package has no valid upgrade file: %s", pack.c_str());
    show_display_notice(upgrade_notice::kPackNoFile);
    return -2;
  }
  LOGI("OCPP package resolved: board_file=%s board_version=%s display_file=%s display_version=%s",
       or_text(set.board, "(none)"), or_text(set.board_version, "(unknown)"), or_text(set.display, "(none)"),
       or_text(set.display_version, "(unknown)"));
  // An image without a version could never be judged unchanged and would be recorded with no
  // version, so the whole pack is rejected.
  if (!set.board.empty() && set.board_version.empty()) {
    LOGE("Board version extract failed from file: %s", set.board.c_str());
    show_display_notice(upgrade_notice::kBoardVersionUnknown);
    return -3;
  }
  if (!set.display.empty() && set.display_version.empty()) {
    LOGE("Display version extract failed from file: %s", set.display.c_str());
    show_display_notice(upgrade_notice::kDisplayVersionUnknown);
    return -4;
  }
  // Example: a pack with only a display image of the running version has an empty board version,
  // which never equals the running one, so this skip is not taken; execute_upgrade_files then
  // skips the display and returns Unchanged (1).
  if (is_same_board_version(set.board_version) && is_same_display_version(set.display_version)) {
    // A factory pack restores the settings even when no image changes.
    if (factory && !restore_factory_settings()) return -6;
    LOGI("Skip OCPP package upgrade, board/display unchanged: board=%s display=%s", set.board_version.c_str(),
         set.display_version.c_str());
    show_display_notice(upgrade_notice::kBothUnchanged);
    return 1;
  }
  show_display_notice(upgrade_notice::kPackReady);
  const UpgradeResult result =
      execute_upgrade_files(set.display, set.board, set.display_version, set.board_version, ImageOrigin::Checked);
  // Settings are restored only after an upgrade that did not fail; a failed restore turns the
  // result into -6.
  if ((result == UpgradeResult::Done || result == UpgradeResult::Unchanged) && factory && !restore_factory_settings()) {
    return -6;
  }
  if (result == UpgradeResult::Done && !set.board.empty() && !is_same_board_version(set.board_version)) {
    boardStaged = true;
  }
  if (result == UpgradeResult::DisplayFailed) LOGE("OCPP package display upgrade failed: %s", pack.c_str());
  if (result == UpgradeResult::BoardFailed) LOGE("OCPP package board upgrade failed: %s", pack.c_str());
  // The UpgradeResult values double as the pack codes: Done 0, Unchanged 1, DisplayFailed -5,
  // BoardFailed -6.
  return static_cast<int>(result);
}

}  // namespace

UpgradeResult execute_upgrade_files(const std::string& display, const std::string& board,
                                    const std::string& displayVersion, const std::string& boardVersion,
                                    ImageOrigin origin) {
  if (display.empty() && board.empty()) return UpgradeResult::NoPath;
  bool carriedOut = false;
  // The display goes first, and its failure returns before the board image is touched, so the
  // board stays as it was.
  if (!display.empty()) {
    if (is_same_display_version(displayVersion)) {
      LOGI("Skip display upgrade, same version: %s", displayVersion.c_str());
      show_display_notice(upgrade_notice::kDisplayUnchanged);
    } else {
      LOGI("Manual display upgrade file: %s", display.c_str());
      const Step step = run_display_upgrade(display, displayVersion, origin);
      if (step != Step::Done) {
        LOGE("Manual display upgrade failed");
        // A refusal already showed kSignatureRefused; showing kDisplayFailed would replace it.
        if (step == Step::Failed) show_display_notice(upgrade_notice::kDisplayFailed);
        return UpgradeResult::DisplayFailed;
      }
      carriedOut = true;
    }
  }
  if (!board.empty()) {
    if (is_same_board_version(boardVersion)) {
      LOGI("Skip board upgrade, same version: %s", boardVersion.c_str());
      show_display_notice(upgrade_notice::kBoardUnchanged);
    } else {
      // START is raised only when the board image is really tried, and each attempt then ends with
      // FAIL or OK.
      set_bits(GunEventBoardUpgrade, BOARD_FW_START);
      LOGI("Manual board upgrade file: %s", board.c_str());
      const Step step = prepare_board_upgrade(board, origin);
      if (step != Step::Done) {
        set_bits(GunEventBoardUpgrade, BOARD_FW_FAIL);
        // As for the display, a refusal keeps its signature notice.
        if (step == Step::Failed) show_display_notice(upgrade_notice::kBoardPrepareFailed);
        return UpgradeResult::BoardFailed;
      }
      set_bits(GunEventBoardUpgrade, BOARD_FW_OK);
      // The success marker and the new version are recorded only after staging succeeded.
      create_board_upgrade_success_table();
      update_board_version(boardVersion);
      carriedOut = true;
    }
  }
  // Example: a display of the same version plus a staged board gives Done; both skipped gives
  // Unchanged.
  return carriedOut ? UpgradeResult::Done : UpgradeResult::Unchanged;
}

int sd_upgrade_execute_pack_file(const std::string& pack, bool& boardStaged) {
  // Reset first so every return path, including early failures, reports false unless execute_pack
  // sets it.
  boardStaged = false;
  const int result = execute_pack(pack, boardStaged);
  // The unpack folder is cleared whatever the outcome.
  clear_unpack_folder();
  return result;
}

void update_board_version(const std::string& version) {
  if (version.empty()) return;
  BuildBoardVersionText(version.c_str(), decltype(BoardVersionText)::kCapacity + 1);
}

bool validate_board_upgrade_file(const std::string& path, const char* label) {
  // A null label is logged as "unknown".
  if (label == nullptr) label = "unknown";
  const std::string file = host_path(path);
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (file.empty() || ::lstat(file.c_str(), &st) != 0) {
    LOGE("Board upgrade %s validate failed: stat error: %s", label, path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    LOGE("Board upgrade %s validate failed: not regular file: %s", label, path.c_str());
    return false;
  }
  const long size = static_cast<long>(st.st_size);
  // Both bounds are included: 131072 and 67108864 bytes pass, 131071 fails.
  if (st.st_size < kBoardImageMinBytes || st.st_size > kBoardImageMaxBytes) {
    LOGE("Board upgrade %s validate failed: invalid size=%ld file=%s", label, size, path.c_str());
    return false;
  }
  // O_NOFOLLOW also refuses a link put in place between lstat and open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    LOGE("Board upgrade %s validate failed: open error: %s", label, path.c_str());
    return false;
  }
  unsigned char header[4] = {};
  // One read must return all four bytes; any shorter result, or an error, fails.
  if (::read(fd.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    LOGE("Board upgrade %s validate failed: short header: %s", label, path.c_str());
    return false;
  }
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
    LOGE("Board upgrade %s validate failed: header %02x %02x %02x %02x is not ELF: %s", label, header[0], header[1],
         header[2], header[3], path.c_str());
    return false;
  }
  LOGI("Board upgrade %s validate ok: file=%s size=%ld", label, path.c_str(), size);
  return true;
}

bool copy_file_synced(const std::string& from, const std::string& to) {
  const std::string source = host_path(from);
  const std::string destination = host_path(to);
  if (source.empty() || destination.empty()) return false;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // fstat checks the file actually opened, not just the name.
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_TRUNC replaces an older file at that name; mode 0644 applies only when the file is created.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return false;
  std::vector<char> block(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    // Interrupted reads and writes are retried; any other error stops the copy and leaves what was
    // written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(out.get(), block.data() + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      // A zero-byte write counts as failure, so the loop cannot spin.
      if (written <= 0) return false;
      done += written;
    }
  }
  // fsync makes the data durable before callers validate, hash or rename the copy; close is
  // checked too because write errors can surface there.
  return ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
}

std::optional<int64_t> get_regular_file_size(const std::string& path) {
  const std::string file = host_path(path);
  struct stat st {};
  if (file.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<uint32_t> file_fnv1a32(const std::string& path) {
  const std::string file = host_path(path);
  // A path that does not map becomes -1, which fails valid() like a failed open.
  UniqueFd fd(file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  uint32_t hash = kFnvBasis;
  std::vector<unsigned char> block(kCopyBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return hash;
    // Each byte is XORed in and then multiplied, wrapping modulo 2^32 through uint32_t; an empty
    // file hashes to the basis.
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ block[static_cast<size_t>(i)]) * kFnvPrime;
  }
}

bool board_upgrade_success_table_exists() { return marker_table_exists(TransferMarker::BoardUpgradeSuccess); }

void create_board_upgrade_success_table() {
  if (create_marker_table(TransferMarker::BoardUpgradeSuccess)) {
    LOGI("Board_Upgrade_Success table created");
  } else {
    LOGE("create Board_Upgrade_Success failed: %s", kUpdateFirmwareDbPath);
  }
}

bool drop_board_upgrade_success_table() {
  // Having nothing to drop counts as success.
  if (!board_upgrade_success_table_exists()) return true;
  if (drop_marker_table(TransferMarker::BoardUpgradeSuccess) != 0) {
    LOGE("drop Board_Upgrade_Success failed: %s", kUpdateFirmwareDbPath);
    return false;
  }
  LOGI("Board_Upgrade_Success table dropped");
  return true;
}
