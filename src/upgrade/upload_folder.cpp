/*
 * Keeps the upload folder within a file count and a byte bound, and checks free space before a
 * diagnostics archive is made. Both functions resolve their folders through host::platform_path.
 * bound_upload_folder lists the folder's visible regular files through visible_files, sorts them
 * newest first and deletes every file from the first one over the bound onward.
 * room_for_diagnostics_archive sums the sizes of the data folder's regular files and compares
 * twice that, plus the reserve, with the free space that statvfs reports.
 */
#include "upgrade/upload_folder.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/transfer_names.h"

namespace {

namespace fs = std::filesystem;

// One listed file, with its time and size read once, so the sort and the byte count use the same
// values.
struct Kept {
  fs::path path;
  fs::file_time_type modified;
  uint64_t size;
};

// The regular files of the folder whose names are not hidden.
std::vector<Kept> visible_files(const std::string& folder) {
  std::vector<Kept> files;
  // A single error code serves the listing and every per-entry query; a folder that cannot be
  // opened lists nothing.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    // A name starting with '.' is skipped before any status call is made on it.
    if (entry.path().filename().string().starts_with('.')) continue;
    // Symlinks are dropped first because is_regular_file follows links and would otherwise admit a
    // link to a regular file.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    const auto modified = entry.last_write_time(ec);
    const uintmax_t size = entry.file_size(ec);
    // An entry whose size could not be read is left out rather than counted as zero bytes.
    if (!ec) files.push_back({entry.path(), modified, static_cast<uint64_t>(size)});
  }
  return files;
}

}  // namespace

void bound_upload_folder(size_t keep, uint64_t bytes) {
  const std::string folder = host::platform_path(kUploadFolder);
  // An empty resolved path leaves the folder untouched.
  if (folder.empty()) return;
  std::vector<Kept> files = visible_files(folder);
  // Newest first.
  std::sort(files.begin(), files.end(), [](const Kept& a, const Kept& b) {
    // When two times are equal, the names are compared in reverse order, so the order is total and
    // repeated runs remove the same files.
    return a.modified != b.modified ? a.modified > b.modified : a.path.filename() > b.path.filename();
  });
  uint64_t held = 0;
  bool full = false;  // once a file is over the bound, every older one is too
  for (size_t i = 0; i < files.size(); ++i) {
    // Index 0 is never full, so the newest file stays. Example: keep 4, bytes 8 MiB, and sizes 5,
    // 2, 3, 1 MiB newest first. Files 0 and 1 hold 7 MiB, and file 2 would make 10 MiB, so file 2
    // is removed. Once full is set it sticks, so file 3 is removed too, even though its 1 MiB
    // alone would fit.
    full = full || (i > 0 && (i >= keep || held + files[i].size > bytes));
    if (!full) {
      held += files[i].size;
      continue;
    }
    std::error_code ec;
    // Only a removal that succeeded is logged; a failed one is left for the next call.
    if (fs::remove(files[i].path, ec)) {
      LOGW("Upload folder bound (%zu files, %llu bytes): %s removed without upload", keep,
           static_cast<unsigned long long>(bytes), files[i].path.filename().c_str());
    }
  }
}

bool room_for_diagnostics_archive(uint64_t reserve) {
  const std::string folder = host::platform_path(kUploadFolder);
  const std::string data = host::platform_path(kDiagnosticsDataFolder);
  std::error_code ec;
  // The upload folder is created first so that statvfs has an existing path to query on first use.
  fs::create_directories(folder, ec);
  uint64_t dataBytes = 0;
  // A data folder that is missing or unreadable counts as zero bytes.
  for (const fs::directory_entry& entry : fs::directory_iterator(data, ec)) {
    if (!entry.is_symlink(ec) && entry.is_regular_file(ec)) dataBytes += entry.file_size(ec);
  }
  struct statvfs fsInfo {};
  // An empty path or a failed statvfs refuses the archive.
  if (folder.empty() || ::statvfs(folder.c_str(), &fsInfo) != 0) {
    LOGE("No diagnostics archive: the free space of %s cannot be read", kUploadFolder);
    return false;
  }
  // f_bavail counts the blocks free to unprivileged processes, in units of f_frsize.
  const uint64_t free = static_cast<uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
  // Example: 3 MiB of data files and a 4 MiB reserve need 2*3+4 = 10 MiB free.
  const uint64_t needed = 2 * dataBytes + reserve;
  if (free < needed) {
    LOGE("No diagnostics archive: %llu bytes free in %s, %llu needed", static_cast<unsigned long long>(free),
         kUploadFolder, static_cast<unsigned long long>(needed));
    return false;
  }
  return true;
}
