// Tar archives (POSIX ustar) written and checked by the station itself,
// without a shell or an outside program: the diagnostics archive, and
// the exports that come later.
//
//   TarWriter tar;
//   if (!tar.open(hostPath)) ...;
//   tar.add_file("Orders.db", stagedCopy);   // names of at most 100 bytes
//   if (!tar.finish()) ...;                  // end blocks, synced, closed
//   std::optional<std::vector<TarMember>> members = read_tar_members(hostPath);
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TarWriter {
 public:
  TarWriter() = default;
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Creates the archive file (mode 0600), replacing one of that name.
  bool open(const std::string& hostPath);
  // Adds a regular file's bytes under the member name (a plain relative
  // name of at most 100 bytes, no "..", mode 0644). False on any failure
  // (the archive is then unusable).
  bool add_file(const std::string& memberName, const std::string& hostPath);
  // Writes the two end blocks, syncs and closes. False on any failure.
  bool finish();

 private:
  bool write_header(const std::string& name, uint64_t size);
  bool write_bytes(const void* data, size_t size);
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

struct TarMember {
  std::string name;
  uint64_t size = 0;
};

// The members of the archive at a host path, each header's checksum and
// the data's extent checked, ending in the end blocks; none when the file
// is not such an archive.
std::optional<std::vector<TarMember>> read_tar_members(const std::string& hostPath);
