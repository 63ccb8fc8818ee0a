// Unpacking an upgrade pack (tar, possibly gzip, bzip2 or xz compressed,
// or zip) with libarchive, in the process: no shell, no outside program.
//
// The archive is read twice. The first pass lists every member and refuses
// the whole pack before anything is written when one member is hostile:
// an absolute name, a ".." step, a symbolic or hard link, a device, FIFO
// or socket, a name too long for the unpack folder, more than
// kMaxPackMembers members, or member sizes adding up to more than
// kMaxUnpackedBytes. The second pass writes the regular files and folders
// below the destination folder only: each folder is opened without
// following links, each file created without following one, modes 0644
// and 0755, no owner, time or special bit taken from the archive; the
// bytes actually written are counted against the same bound. A name is
// only a name: quotes, "$(", blanks and newlines in it mean nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A pack holds a board image (at most 64 MiB) and a display image; twice
// the largest image is the most it may unpack to.
inline constexpr uint64_t kMaxUnpackedBytes = 128ull * 1024 * 1024;
inline constexpr size_t kMaxPackMembers = 256;

struct UnpackLimits {
  uint64_t maxBytes = kMaxUnpackedBytes;
  size_t maxMembers = kMaxPackMembers;
};

struct UnpackOutcome {
  bool ok = false;
  std::string reason;  // why it was refused: the member and what is wrong with it
  size_t members = 0;  // members written
  uint64_t bytes = 0;  // bytes written
};

// Unpacks the archive (a host path) into the folder (a host path, which
// must exist and should be empty). On a refusal, what the second pass
// already wrote stays in the folder for the caller to empty.
UnpackOutcome unpack_archive(const std::string& archiveHostPath, const std::string& folderHostPath,
                             const UnpackLimits& limits = {});
