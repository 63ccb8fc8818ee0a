// What the upgrade tests share: packs written with libarchive (any member
// name or kind, hostile ones too), ELF images, a sandbox with the
// station's folders and an SD card, and the notices shown.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/gun_events.h"
#include "host/sandbox.h"
#include "support/kept_state.h"
#include "support/test_ca.h"
#include "support/test_support.h"
#include "upgrade/upgrade_seams.h"

namespace upgrade_test {

namespace fs = std::filesystem;

enum class PackFormat { Tar, TarGz, Zip };

struct PackMember {
  PackMember(std::string memberName, std::string bytes = "", mode_t kind = AE_IFREG)
      : name(std::move(memberName)), data(std::move(bytes)), type(kind) {}
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  std::string link;           // a symbolic link's target, or a hard link's member
  bool hardLink = false;
  int64_t declaredSize = -1;  // -1: the data's size
};

inline PackMember folder(const std::string& name) { return {name, "", AE_IFDIR}; }
inline PackMember symlink_member(const std::string& name, const std::string& target) {
  PackMember member(name, "", AE_IFLNK);
  member.link = target;
  return member;
}
inline PackMember hard_link_member(const std::string& name, const std::string& target) {
  PackMember member(name);
  member.link = target;
  member.hardLink = true;
  return member;
}
// A member whose header says `size` bytes (the writer fills them with zeros).
inline PackMember sized_member(const std::string& name, int64_t size) {
  PackMember member(name);
  member.declaredSize = size;
  return member;
}

// Writes the pack (a host path) with the members as given.
inline void write_pack(const std::string& path, const std::vector<PackMember>& members,
                       PackFormat format = PackFormat::Tar) {
  fs::create_directories(fs::path(path).parent_path());
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  if (format == PackFormat::Zip) {
    archive_write_set_format_zip(writer.get());
  } else {
    archive_write_set_format_pax_restricted(writer.get());
    if (format == PackFormat::TarGz) {
      archive_write_add_filter_gzip(writer.get());
      archive_write_set_options(writer.get(), "gzip:compression-level=1");
    }
  }
  ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
  for (const PackMember& m : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), m.name.c_str());
    archive_entry_set_perm(entry.get(), m.type == AE_IFDIR ? 0755 : 0644);
    if (m.hardLink) {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_hardlink(entry.get(), m.link.c_str());
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_filetype(entry.get(), m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), m.link.c_str());
      if (m.type == AE_IFCHR) archive_entry_set_rdev(entry.get(), 0x0103);
      archive_entry_set_size(entry.get(), m.type == AE_IFREG ? (m.declaredSize >= 0 ? m.declaredSize
                                                                                  : static_cast<int64_t>(m.data.size()))
                                                              : 0);
    }
    ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << m.name;
    if (!m.data.empty()) archive_write_data(writer.get(), m.data.data(), m.data.size());
  }
  ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

// An image that passes the board rule: 7F 'E' 'L' 'F', the marker, `size` bytes.
inline std::string elf_image(size_t size = 131072, char fill = 'x') {
  std::string image = "\x7f" "ELF";
  image += "_OCPP";
  image.resize(size, fill);
  return image;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Every file and folder below a folder, relative, sorted (links too).
inline std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh sandbox with the station's folders and an SD card mounted as a
// folder (sandbox paths: root("/mnt/sdCard/x")), the upgrades' seams
// wired to fakes: the factory restore (its result, its calls); the notices
// shown, in order. A fixture whose upgrades reach the display starts the
// simulated display (start_display), whose loader takes the images.
class UpgradeSandbox : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    for (const char* folder : {"/var/ocpp_data", "/var/Download", "/tmp", "/mnt/sdCard", "/proc", "/dev"}) {
      fs::create_directories(root(folder));
    }
    GunEventGroupInit();
    UpgradeSeams seams;
    seams.factory_defaults_restore = [this] {
      ++factoryRestores_;
      return factoryResult_;
    };
    seams.show_notice = [this](const char* text) {
      std::lock_guard lock(mutex_);
      notices_.emplace_back(text);
    };
    wire_upgrades(seams);
  }

  std::string root(const std::string& platformPath) const { return dir_.path() + platformPath; }

  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  void forget_notices() {
    std::lock_guard lock(mutex_);
    notices_.clear();
  }
  // The station's display and its update loader on "S8", in the sandbox.
  void start_display() { display_.emplace(dir_.path()); }
  // The loader answers every packet (as at start), or stops answering:
  // an update then fails.
  void display_answers(bool answers) {
    ASSERT_TRUE(display_);
    ASSERT_EQ(display_->command(answers ? "display loader answer" : "display loader silent"), "ok");
  }
  // The images sent to the display, in order, as images() names them.
  std::vector<std::string> display_got() {
    if (!display_) return {};
    const std::string listed = display_->command("display loader images");
    std::vector<std::string> out;
    std::istringstream words(listed);
    for (std::string word; words >> word;) {
      if (word != "none") out.push_back(word);
    }
    return out;
  }
  // The loader's names of these images: size and CRC-16/MODBUS.
  static std::vector<std::string> images(const std::vector<std::string>& contents) {
    std::vector<std::string> out;
    for (const std::string& bytes : contents) {
      char crc[8];
      std::snprintf(crc, sizeof crc, "%04X",
                    crc16_modbus(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      out.push_back(std::to_string(bytes.size()) + ":" + crc);
    }
    return out;
  }
  static uint32_t bits(uint8_t kind) { return GunEventWaitBits(0, kind, 0xFFFFFFFF, 0, 0); }

  // An EC key whose public half the station trusts (firmware_keys.pem),
  // and signatures made with it (openssl dgst -sha256 -sign).
  std::string trust_new_key() {
    const testing_support::SigningKey made = testing_support::make_signing_key(dir_.path(), "trusted");
    write_file(root("/var/ocpp_data/firmware_keys.pem"), testing_support::read_file(made.pub));
    return made.key;
  }
  std::string sign(const std::string& key, const std::string& bytes) {
    return testing_support::sign_bytes(key, bytes, dir_.path());
  }

  testing_support::TempDir dir_;
  testing_support::LogLines log_;
  int factoryResult_ = 0;
  int factoryRestores_ = 0;

 private:
  std::mutex mutex_;
  std::vector<std::string> notices_;
  std::optional<testing_support::Simulator> display_;
};

}  // namespace upgrade_test
