/*
 * Writes whole new values to sysfs attribute files: sysfs_write opens, writes and closes the file
 * on each call, while sysfs_rewrite overwrites a descriptor kept open from offset 0 and, on host
 * builds, also cuts the plain file to the new text.
 */
#include "board/sysfs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/unique_fd.h"
#include "host/sandbox.h"

bool sysfs_write(const std::string& platformPath, const char* text) {
  UniqueFd fd(::open(host::platform_path(platformPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return false;
  ssize_t written = ::write(fd.get(), text, std::strlen(text));
  (void)written;
  return true;
}

void sysfs_rewrite(int fd, const char* text, std::atomic<size_t>* held) {
  size_t length = std::strlen(text);
  ssize_t written = ::pwrite(fd, text, length, 0);
  (void)written;
  (void)held;
#ifdef STATION_HOST_BUILD
  // A plain file keeps the tail of a longer earlier value; sysfs has none.
  if (written < 0 || (held != nullptr && held->load() <= length)) return;
  // Example: held 5 and text "1" cuts the file to 1 byte and stores 1; a later "0" finds held 1 <=
  // 1 and skips the cut.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return;
  if (held != nullptr) held->store(length);
#endif
}
