/*
 * Builds a tar archive of a record source in /tmp, copies it to the mounted SD card under a hidden
 * ".<name>.part" name, compares the copy byte for byte, and only then renames it and syncs the
 * card's root folder. Export_SDcard checks its arguments, takes the card lock, remounts the card
 * and runs export_to_mounted_card; it then unmounts and deletes the staged archive whatever the
 * result. Platform paths become host paths through host::platform_path, and an empty host path
 * counts as a failure throughout.
 */
#include "upgrade/record_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/logger.h"
#include "core/unique_fd.h"
#include "host/sandbox.h"
#include "host/sd_slot.h"
#include "ocpp/time_text.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/logs_task.h"
#include "upgrade/sd_card.h"
#include "upgrade/upgrade_install.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kArrow = "→";
// Margin in KB that the card must keep free beyond the archive: a 3000 KB archive needs 4024 KB
// free.
constexpr int64_t kSpareKb = 1024;
// Bytes read per step when comparing the archive with its copy on the card.
constexpr size_t kCopyChunk = 64 * 1024;
constexpr const char* kStagingFolder = "/tmp";

std::string host_path(std::string_view platformPath) { return host::platform_path(platformPath); }

// False when the platform path maps to no host path or stat fails; stat follows links, so a link
// to a folder counts as a folder in the checks below.
bool stat_of(const std::string& platformPath, struct stat& st) {
  const std::string path = host_path(platformPath);
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool path_exists(const std::string& platformPath) {
  struct stat st {};
  return stat_of(platformPath, st);
}

bool is_directory(const std::string& platformPath) {
  struct stat st {};
  return stat_of(platformPath, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& platformPath) {
  struct stat st {};
  return stat_of(platformPath, st) && S_ISREG(st.st_mode);
}

// Text after the last slash: "a/b.tar" gives "b.tar", a name without a slash comes back whole, and
// "dir/" gives "".
std::string path_basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Text before the last slash: "a/b" gives "a", "/b" gives "/", "b" gives ".".
std::string path_dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Takes a host path, not a platform one; gives -1 for anything that is not a regular file, a
// folder included.
int64_t host_file_size(const std::string& hostPath) {
  struct stat st {};
  if (hostPath.empty() || ::stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Host paths on the card of a file name: its copy while it is written and
// checked, and its final name.
std::string card_temporary_path(const std::string& name) { return std::string(kSdMountPoint) + "/." + name + ".part"; }
// card_temporary_path stays a platform path because copy_file_synced is given one; these two map
// the final and temporary names to host paths for rename, remove and compare.
std::string card_file(const std::string& name) { return host_path(std::string(kSdMountPoint) + "/" + name); }
std::string card_temporary(const std::string& name) { return host_path(card_temporary_path(name)); }

// Errors, a missing file among them, are ignored, so this can be called on a path that was never
// created.
void remove_host_file(const std::string& hostPath) {
  std::error_code ec;
  if (!hostPath.empty()) fs::remove(hostPath, ec);
}

// Archives a directory's content at the top ("./<file>"), or a single file
// under its own name. True when the archive was made and checked.
bool compress_data(const std::string& source, const std::string& archive) {
  if (source.empty() || archive.empty()) {
    std::fprintf(stderr, "compress_data: invalid path\n");
    return false;
  }
  // A folder is archived whole with members prefixed "./"; a regular file is archived alone as
  // onlyFile, taken from its parent folder.
  DataFolderArchive what;
  if (is_directory(source)) {
    what.folder = source;
    what.memberPrefix = "./";
  } else if (is_regular_file(source)) {
    what.folder = path_dirname(source);
    what.onlyFile = path_basename(source);
  } else {
    std::fprintf(stderr, "compress_data: source path not found: %s\n", source.c_str());
    return false;
  }
  const std::string hostArchive = host_path(archive);
  // The host archive path with ".staging" appended is passed as make_data_folder_archive's second
  // argument.
  return !hostArchive.empty() && make_data_folder_archive(hostArchive, hostArchive + ".staging", what);
}

// Copies the archive to the card under its temporary name and syncs it;
// false leaves no temporary file (while the card is there).
bool copy_to_sd(const std::string& archive) {
  if (archive.empty()) {
    std::fprintf(stderr, "copy_to_sd: invalid path\n");
    return false;
  }
  const std::string name = path_basename(archive);
  // The simulator's card faults (full, pulled) strike once the bytes are written.
  const bool copied = copy_file_synced(archive, card_temporary_path(name)) && !host::sd_write_fails();
  // Removing on every failure, the injected card fault after a good copy included, keeps the
  // promise that false leaves no temporary file.
  if (!copied) remove_host_file(card_temporary(name));
  return copied;
}

// Each read of A (up to 64 KiB) is matched by reading exactly as many bytes of B, looping over
// short reads; an open or read error, or B ending first, gives false.
bool same_bytes(const std::string& hostA, const std::string& hostB) {
  UniqueFd a(::open(hostA.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open(hostB.c_str(), O_RDONLY | O_CLOEXEC));
  if (!a.valid() || !b.valid()) return false;
  std::vector<char> chunkA(kCopyChunk);
  std::vector<char> chunkB(kCopyChunk);
  for (;;) {
    const ssize_t gotA = ::read(a.get(), chunkA.data(), chunkA.size());
    if (gotA < 0) return false;
    size_t gotB = 0;
    while (gotB < static_cast<size_t>(gotA)) {
      const ssize_t more = ::read(b.get(), chunkB.data() + gotB, static_cast<size_t>(gotA) - gotB);
      if (more <= 0) return false;
      gotB += static_cast<size_t>(more);
    }
    // A has ended: the files are equal only if B has no byte left either, so a longer B is a
    // mismatch.
    if (gotA == 0) return ::read(b.get(), chunkB.data(), 1) == 0;
    if (!std::equal(chunkA.begin(), chunkA.begin() + gotA, chunkB.begin())) return false;
  }
}

// True when the card is still in and mounted and its copy holds the
// archive's bytes (more than none).
bool verify_copy(const std::string& archive) {
  // Checked again because the card may have been pulled or unmounted between copying and checking.
  if (!sd_card_present() || !sd_is_mounted()) return false;
  const std::string local = host_path(archive);
  const std::string copy = card_temporary(path_basename(archive));
  const int64_t size = host_file_size(local);
  // Sizes are compared first, so a copy of another length fails without reading; an empty or
  // missing archive (0 or -1) never verifies.
  return size > 0 && host_file_size(copy) == size && same_bytes(local, copy);
}

// Gives the checked copy its final name, for good.
bool name_copy(const std::string& archive) {
  const std::string name = path_basename(archive);
  // rename replaces a file already on the card under the final name.
  if (::rename(card_temporary(name).c_str(), card_file(name).c_str()) != 0) return false;
  // Syncing the card's root folder makes the rename itself durable, not just the file's bytes.
  UniqueFd folder(::open(host_path(kSdMountPoint).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid() && ::fsync(folder.get()) == 0) return true;
  remove_host_file(card_file(name));  // a name that may not last is no export
  return false;
}

// The steps of an export on the mounted card. The caller unmounts and
// removes the archive.
bool export_to_mounted_card(const std::string& source, const std::string& archive) {
  // Every failure below returns without unmounting; Export_SDcard unmounts and deletes the staged
  // archive once this returns.
  if (!compress_data(source, archive)) {
    std::fprintf(stderr, "Export_SDcard: compress failed\n");
    return false;
  }
  LOGD("compress_data OK");
  const int64_t size = file_size(archive);
  // Rounded down, and 0 when the size is -1: a 5000-byte archive counts as 4 KB and so needs 1028
  // KB free.
  const int64_t sizeKb = size > 0 ? size / 1024 : 0;
  const int64_t freeKb = sd_free_kb();
  // -1 means the card is not mounted or its file system could not be asked.
  if (freeKb < 0) {
    std::fprintf(stderr, "SD filesystem maybe corrupted or read-only!\n");
    return false;
  }
  LOGD("tar_size_kb = %lld KB, sd_free = %lld KB", static_cast<long long>(sizeKb), static_cast<long long>(freeKb));
  if (freeKb < sizeKb + kSpareKb) {
    std::fprintf(stderr, "SD free space insufficient\n");
    return false;
  }
  if (!copy_to_sd(archive)) {
    std::fprintf(stderr, "copy_to_sd failed\n");
    return false;
  }
  LOGD("copy_to_sd OK");
  // Taken once so each later failure removes the same temporary file on the card.
  const std::string temporary = card_temporary(path_basename(archive));
  if (!verify_copy(archive)) {
    std::fprintf(stderr, "verify_copy failed\n");
    remove_host_file(temporary);
    return false;
  }
  LOGD("verify_copy OK");
  if (!name_copy(archive)) {
    std::fprintf(stderr, "copy_to_sd failed\n");
    remove_host_file(temporary);
    return false;
  }
  return true;
}

}  // namespace

// A free-space figure supplied by the host layer is used as is; otherwise statvfs is asked. A
// statvfs figure above kSdFreeKbCap is first set to cap + 1, so the single clamp below logs it and
// returns the cap.
int64_t sd_free_kb() {
  if (!sd_is_mounted()) {
    std::printf("sd_free_kb: SD not mounted!\n");
    return -1;
  }
  int64_t freeKb = 0;
  if (const std::optional<int64_t> given = host::sd_free_kb_stand_in()) {
    freeKb = *given;
  } else {
    struct statvfs vfs {};
    const std::string point = host_path(kSdMountPoint);
    if (point.empty() || ::statvfs(point.c_str(), &vfs) != 0) {
      std::perror("sd_free_kb: statvfs failed");
      return -1;
    }
    // f_bavail counts blocks open to unprivileged writers, leaving out reserved ones: 1000 free
    // blocks of 4096 bytes give 4000 KB.
    const unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    freeKb = bytes / 1024 > static_cast<unsigned long long>(kSdFreeKbCap) ? kSdFreeKbCap + 1
                                                                           : static_cast<int64_t>(bytes / 1024);
  }
  if (freeKb > kSdFreeKbCap) {
    std::printf("sd_free_kb: free space too large, cap to LONG_MAX KB\n");
    return kSdFreeKbCap;
  }
  return freeKb;
}

int64_t file_size(const std::string& path) {
  if (path.empty()) {
    std::fprintf(stderr, "file_size: invalid path\n");
    return -1;
  }
  return host_file_size(host_path(path));
}

// The arguments and the type are checked before the lock is taken; the lock is then held to the
// end, so no other card user mounts or unmounts meanwhile.
int Export_SDcard(const std::string& source, const std::string& serial, const std::string& time, int type) {
  if (source.empty() || time.empty()) {
    std::fprintf(stderr, "Export_SDcard: invalid parameters\n");
    return -1;
  }
  if (!path_exists(source)) {
    std::fprintf(stderr, "Export_SDcard: src_path does not exist %s %s\n", kArrow, source.c_str());
    return -1;
  }
  // Only kExportLogs and kExportOrders name an archive; any other type is refused before the card
  // is touched.
  const char* kind = type == kExportLogs ? "Logs" : type == kExportOrders ? "Orders" : nullptr;
  if (kind == nullptr) {
    std::fprintf(stderr, "Export_SDcard: invalid export type\n");
    return -1;
  }
  // The serial and the time go through serial_number_part and file_time_part before they become
  // part of the name, e.g. "/tmp/Orders_<serial>_<time>.tar".
  const std::string archive = std::string(kStagingFolder) + "/" + kind + "_" + serial_number_part(serial) + "_" +
                              file_time_part(time) + ".tar";
  LOGD("Export file will be: %s", archive.c_str());

  std::unique_lock card = sd_card_lock();
  if (!sd_card_present()) {
    std::fprintf(stderr, "Export_SDcard: SD card not detected\n");
    return -1;
  }
  // A mount left by another user is dropped so this export mounts the card itself.
  if (sd_is_mounted()) sd_umount();
  if (!sd_mount()) {
    std::fprintf(stderr, "Export_SDcard: mount failed\n");
    // sd_umount treats a card that is not mounted as no failure, so it may follow a failed mount.
    sd_umount();
    return -1;
  }
  LOGD("mount_sdcard OK");
  std::error_code ec;
  // Any error creating the staging folder is ignored here.
  fs::create_directories(host_path(kStagingFolder), ec);
  const bool exported = export_to_mounted_card(source, archive);
  // Unmounting and deleting the staged archive happen whatever the outcome, so /tmp keeps no
  // archive.
  sd_umount();
  remove_host_file(host_path(archive));
  if (!exported) return -1;
  LOGD("SD card unmounted");
  LOGD("Temporary file removed: %s", archive.c_str());
  LOGD("Export_SDcard SUCCESS %s %s", kArrow, archive.c_str());
  return 0;
}

int export_records_to_sd_card(int type) {
  // Every type other than kExportOrders takes the logs source here; Export_SDcard still refuses a
  // type that is neither.
  const char* source = type == kExportOrders ? kOrdersExportSource : kLogsExportSource;
  return Export_SDcard(source, archive_serial_number(), std::string(get_file_timestamp().view()), type);
}
