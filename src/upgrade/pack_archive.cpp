/*
 * Unpacks a tar or zip archive (optionally gzip, bzip2, xz or lzma compressed) into a folder in
 * two passes. The first pass, list_members, checks every member's kind and name and sums the
 * declared sizes, without writing anything. Only then does the second pass reopen the archive,
 * check each member again and write it. Every folder step is entered through openat from a
 * descriptor of the unpack folder, with O_NOFOLLOW, so no member can land outside that folder
 * through a name or a link. The count and the bytes actually read are held to UnpackLimits.
 */
#include "upgrade/pack_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/unique_fd.h"

namespace {

// "/tmp/sd_upgrade_unpack/" leaves this much of a 1023-character path.
constexpr size_t kMaxMemberPath = 1000;
constexpr size_t kMaxNameComponent = 255;
constexpr size_t kBlockSize = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Null with error set when the reader cannot be made or the file is neither tar nor zip after any
// of the listed compressions.
ArchivePtr open_reader(const std::string& path, std::string& error) {
  ArchivePtr reader(archive_read_new());
  if (!reader) {
    error = "no memory for the archive reader";
    return nullptr;
  }
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_lzma(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), kBlockSize) != ARCHIVE_OK) {
    error = std::string("not a readable tar or zip archive: ") + archive_error_string(reader.get());
    return nullptr;
  }
  return reader;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// A member that may be written: a regular file or a folder with a plain
// relative name, as its name's steps ("." and empty steps left out).
struct Member {
  bool folder = false;
  std::vector<std::string> steps;
};

// The member, or why it is refused.
std::optional<Member> check_member(archive_entry* entry, std::string& refusal) {
  // A member is refused, in this order, for an unreadable name, a hard link, a symbolic link, any
  // kind other than regular file or folder, or a leading slash.
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) {
    refusal = "a member whose name cannot be read";
    return std::nullopt;
  }
  const mode_t type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr) {
    refusal = "member " + quoted(name) + " is a hard link";
  } else if (type == AE_IFLNK) {
    refusal = "member " + quoted(name) + " is a symbolic link";
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    refusal = "member " + quoted(name) + " is a device, FIFO or socket";
  } else if (name[0] == '/') {
    refusal = "member " + quoted(name) + " has an absolute name";
  }
  if (!refusal.empty()) return std::nullopt;
  Member member;
  member.folder = type == AE_IFDIR;
  const std::string text = name;
  if (text.size() > kMaxMemberPath) {
    refusal = "member " + quoted(name) + " has a name too long";
    return std::nullopt;
  }
  // Splits at slashes, skipping empty and "." steps. "a//./b/c" gives a, b, c; "dir/" gives just
  // dir, because the final empty step is skipped. A ".." anywhere refuses the whole member, even
  // where it would not leave the folder.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string step = text.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      refusal = "member " + quoted(name) + " climbs out with \"..\"";
      return std::nullopt;
    }
    if (step.size() > kMaxNameComponent) {
      refusal = "member " + quoted(name) + " has a name too long";
      return std::nullopt;
    }
    member.steps.push_back(step);
  }
  // "./" as a folder names the unpack folder itself and is accepted with no steps; as a file, it
  // names nothing.
  if (member.steps.empty() && !member.folder) {
    refusal = "member " + quoted(name) + " names no file";
    return std::nullopt;
  }
  return member;
}

// Reads the next header: 1 with one, 0 at the end, -1 on an error.
int next_header(archive* reader, archive_entry** entry, std::string& error) {
  const int rc = archive_read_next_header(reader, entry);
  if (rc == ARCHIVE_EOF) return 0;
  // ARCHIVE_WARN still yields a usable header, so it counts as a member.
  if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return 1;
  error = std::string("the archive cannot be read: ") + archive_error_string(reader);
  return -1;
}

// The first pass: every member checked before anything is written.
bool list_members(const std::string& path, const UnpackLimits& limits, std::string& refusal) {
  ArchivePtr reader = open_reader(path, refusal);
  if (!reader) return false;
  size_t members = 0;
  uint64_t declared = 0;
  archive_entry* entry = nullptr;
  for (int rc; (rc = next_header(reader.get(), &entry, refusal)) != 0;) {
    if (rc < 0 || !check_member(entry, refusal)) return false;
    if (++members > limits.maxMembers) {
      refusal = "more than " + std::to_string(limits.maxMembers) + " members";
      return false;
    }
    // Sizes that are missing or not positive add nothing. The second pass still counts the bytes
    // actually read, so an understated size cannot get past maxBytes.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      declared += static_cast<uint64_t>(archive_entry_size(entry));
    }
    if (declared > limits.maxBytes) {
      refusal = "its members hold more than " + std::to_string(limits.maxBytes) + " bytes";
      return false;
    }
    // Skips the member's data so the next header can be read without decompressing into memory.
    if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
      refusal = std::string("the archive cannot be read: ") + archive_error_string(reader.get());
      return false;
    }
  }
  return true;
}

// The folder below `parent` of that name, made when missing, never a link.
UniqueFd enter_folder(int parent, const std::string& name) {
  // An existing entry is accepted here. openat with O_DIRECTORY and O_NOFOLLOW then fails if that
  // entry is a symbolic link or not a folder.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Loops over short writes and retries on EINTR. A write of zero bytes counts as a failure, so the
// loop cannot spin.
bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes one checked member below the folder; false with the reason.
bool write_member(archive* reader, const Member& member, int root, const char* name, const UnpackLimits& limits,
                  UnpackOutcome& outcome) {
  // Starts from a copy of the root descriptor, so entering folders never closes root. Each step
  // replaces folder with the child's descriptor.
  UniqueFd folder(::dup(root));
  // For the file "a/b/c" (3 steps), a and b are entered and c is written in b. For the folder
  // "a/b/" (2 steps), both are entered and nothing is written.
  const size_t folders = member.folder ? member.steps.size() : member.steps.size() - 1;
  for (size_t i = 0; i < folders && folder.valid(); ++i) folder = enter_folder(folder.get(), member.steps[i]);
  if (!folder.valid()) {
    outcome.reason = "member " + quoted(name) + ": its folder cannot be made: " + std::strerror(errno);
    return false;
  }
  if (member.folder) return true;
  // O_NOFOLLOW refuses a symbolic link already at the file's name. O_TRUNC overwrites an existing
  // regular file instead of appending to it.
  UniqueFd file(::openat(folder.get(), member.steps.back().c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) {
    outcome.reason = "member " + quoted(name) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  std::vector<char> block(kBlockSize);
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      outcome.reason = "member " + quoted(name) + " cannot be read: " + archive_error_string(reader);
      return false;
    }
    // Bytes are counted across all members, so the limit applies to the whole unpack, not to each
    // file.
    outcome.bytes += static_cast<uint64_t>(n);
    if (outcome.bytes > limits.maxBytes) {
      outcome.reason = "its members hold more than " + std::to_string(limits.maxBytes) + " bytes";
      return false;
    }
    if (!write_all(file.get(), block.data(), static_cast<size_t>(n))) {
      outcome.reason = "member " + quoted(name) + " cannot be written: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

UnpackOutcome unpack_archive(const std::string& archiveHostPath, const std::string& folderHostPath,
                             const UnpackLimits& limits) {
  UnpackOutcome outcome;
  if (!list_members(archiveHostPath, limits, outcome.reason)) return outcome;
  // Opened only after the whole archive passed the first check, so a refused archive creates
  // nothing in the folder.
  UniqueFd root(::open(folderHostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    outcome.reason = "the unpack folder cannot be opened: " + std::string(std::strerror(errno));
    return outcome;
  }
  ArchivePtr reader = open_reader(archiveHostPath, outcome.reason);
  if (!reader) return outcome;
  archive_entry* entry = nullptr;
  for (int rc; (rc = next_header(reader.get(), &entry, outcome.reason)) != 0;) {
    if (rc < 0) return outcome;
    // Checked again: the file may have changed since the first pass.
    const std::optional<Member> member = check_member(entry, outcome.reason);
    if (!member || !write_member(reader.get(), *member, root.get(), archive_entry_pathname(entry), limits, outcome)) {
      return outcome;
    }
    // Counted again in this pass because the archive is read a second time from disk and may
    // differ from what the first pass listed.
    if (++outcome.members > limits.maxMembers) {
      outcome.reason = "more than " + std::to_string(limits.maxMembers) + " members";
      return outcome;
    }
  }
  // ok is set only when every header was read to the end without a refusal; each earlier return
  // leaves it false, with reason set.
  outcome.ok = true;
  return outcome;
}
