/*
 * Writes and reads POSIX ustar archives with plain file calls. A TarWriter is used in the order
 * open, then add_file for each member, then finish. add_file emits a 512-byte header built by
 * write_header, then the file's bytes padded to a block boundary. finish writes two zero blocks,
 * syncs and closes. Any failed step sets failed_, which makes every later write a no-op returning
 * false, so one check of finish() covers the whole archive. read_tar_members walks an archive's
 * headers the same way, checking each checksum and skipping each member's padded data until the
 * two end blocks.
 */
#include "upgrade/tar_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The ustar header fields the station writes, at their offsets.
struct Header {
  std::array<char, kBlock> block{};
  // Copies at most `size` bytes and adds no NUL; the block starts zeroed, so a shorter value is
  // NUL-padded and one of exactly `size` bytes fills the field.
  void text(size_t offset, size_t size, const std::string& value) {
    std::memcpy(block.data() + offset, value.data(), std::min(size, value.size()));
  }
  // An octal number in a field of `size` bytes: size - 1 digits and a NUL.
  void octal(size_t offset, size_t size, uint64_t value) {
    // snprintf never writes past `size`, so the field holds values below 8^(size-1): 0644 in 8
    // bytes becomes "0000644" and a NUL, and the 12-byte size field takes 11 digits.
    std::snprintf(block.data() + offset, size, "%0*llo", static_cast<int>(size - 1),
                  static_cast<unsigned long long>(value));
  }
};

// The ustar checksum: every byte counted unsigned, with the eight checksum bytes (148 to 155)
// counted as spaces. Whatever that field holds, the sum is the same, so writing (field still
// empty) and reading (field filled) agree.
uint64_t header_checksum(const std::array<char, kBlock>& block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Digits run until a NUL, a space or the field's end. Any other non-octal character, or no digit
// at all, yields nothing; "0000644" gives 420.
std::optional<uint64_t> read_octal(const char* field, size_t size) {
  uint64_t value = 0;
  bool digits = false;
  for (size_t i = 0; i < size && field[i] != '\0' && field[i] != ' '; ++i) {
    if (field[i] < '0' || field[i] > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

// Refuses empty, absolute, over-long (the 100-byte name field is the only one used) or NUL-holding
// names, and any name containing "..", even "a..b".
bool plain_member_name(const std::string& name) {
  return !name.empty() && name.size() <= kNameField && name.front() != '/' &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

TarWriter::~TarWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool TarWriter::open(const std::string& hostPath) {
  // O_NOFOLLOW refuses a symbolic link as the archive, and O_TRUNC empties an existing file.
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) ::close(fd);
  // A successful open clears an earlier failure.
  failed_ = file_ == nullptr;
  return !failed_;
}

bool TarWriter::write_bytes(const void* data, size_t size) {
  if (failed_ || file_ == nullptr || std::fwrite(data, 1, size, file_) != size) failed_ = true;
  return !failed_;
}

bool TarWriter::write_header(const std::string& name, uint64_t size) {
  Header h;
  h.text(0, kNameField, name);
  h.octal(100, 8, 0644);
  h.octal(108, 8, 0);
  h.octal(116, 8, 0);
  h.octal(124, 12, size);
  h.octal(136, 12, static_cast<uint64_t>(std::time(nullptr)));
  h.block[156] = '0';  // a regular file
  h.text(257, 6, std::string("ustar\0", 6));
  h.text(263, 2, "00");
  // The checksum goes in as six digits and a NUL, and byte 155 then becomes a space, giving the
  // customary "dddddd", NUL, space layout.
  h.octal(148, 7, header_checksum(h.block));
  h.block[155] = ' ';
  return write_bytes(h.block.data(), kBlock);
}

bool TarWriter::add_file(const std::string& memberName, const std::string& hostPath) {
  // A refused name spoils the whole archive, not only this member.
  if (failed_ || !plain_member_name(memberName)) return failed_ = true, false;
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<std::FILE, FileClose> in(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
  struct stat st {};
  // fstat on the opened descriptor takes type and size from the very file that will be read;
  // directories and devices are refused.
  if (!in || ::fstat(fileno(in.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    // When fdopen failed, the descriptor is not owned by `in` and is closed here.
    if (fd >= 0 && !in) ::close(fd);
    return failed_ = true, false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!write_header(memberName, size)) return false;
  std::array<char, 64 * 1024> buffer;
  uint64_t copied = 0;
  // Reads never go past the size in the header, so a file that grew since fstat adds only that
  // many bytes.
  for (size_t n; copied < size && (n = std::fread(buffer.data(), 1, std::min<uint64_t>(buffer.size(), size - copied),
                                                    in.get())) > 0;) {
    if (!write_bytes(buffer.data(), n)) return false;
    copied += n;
  }
  // A file that shrank while it was read would break the archive's frame.
  if (copied != size) return failed_ = true, false;
  const std::array<char, kBlock> zeros{};
  // Size 1000 gives (512 - 488) % 512 = 24 zero bytes, while size 1024 gives none.
  const size_t padding = (kBlock - size % kBlock) % kBlock;
  return write_bytes(zeros.data(), padding);
}

bool TarWriter::finish() {
  const std::array<char, 2 * kBlock> zeros{};
  // The end blocks are attempted even after a failure; the file is still flushed and closed either
  // way.
  write_bytes(zeros.data(), zeros.size());
  if (file_ != nullptr) {
    if (std::fflush(file_) != 0 || ::fsync(fileno(file_)) != 0) failed_ = true;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
  }
  return !failed_;
}

std::optional<std::vector<TarMember>> read_tar_members(const std::string& hostPath) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(hostPath.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::vector<TarMember> members;
  std::array<char, kBlock> block{};
  for (;;) {
    // A short read means a truncated archive, including a header missing before the end blocks.
    if (std::fread(block.data(), 1, kBlock, file.get()) != kBlock) return std::nullopt;
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
      // The second end block.
      if (std::fread(block.data(), 1, kBlock, file.get()) != kBlock) return std::nullopt;
      if (!std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) return std::nullopt;
      return members;
    }
    const std::optional<uint64_t> checksum = read_octal(block.data() + 148, 8);
    const std::optional<uint64_t> size = read_octal(block.data() + 124, 12);
    // The checksum field is read only up to its NUL or space, and must match the sum recomputed
    // from this block.
    if (!checksum || !size || *checksum != header_checksum(block)) return std::nullopt;
    TarMember member;
    // The name may fill all 100 bytes without a NUL; strnlen bounds it.
    member.name.assign(block.data(), strnlen(block.data(), kNameField));
    member.size = *size;
    // Rounds the data up to whole blocks: 1000 bytes skip 1024.
    const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    // Bounds the offset for fseek's long. Seeking past the end does not fail by itself; the next
    // short read catches it.
    if (padded > static_cast<uint64_t>(INT64_MAX) ||
        std::fseek(file.get(), static_cast<long>(padded), SEEK_CUR) != 0) {
      return std::nullopt;
    }
    members.push_back(std::move(member));
  }
}
