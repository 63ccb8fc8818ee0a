#include "host/sd_slot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/command_runner.h"
#include "host/sandbox.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;

namespace {

class SdSlot : public testing::Test {
 protected:
  void SetUp() override {
    host::set_sandbox_root(dir_.path());
    fs::create_directories(dir_.path() + "/mnt/sdCard");
    fs::create_directories(dir_.path() + "/proc");
    host::sd_install_stand_ins();
  }
  void TearDown() override { host::reset_command_stand_ins(); }
  // Maps a platform path such as /mnt/sdCard to its place in the sandbox.
  std::string path(const char* platformPath) const { return dir_.path() + platformPath; }
  int mount() { return host::run_command({"mount", "/dev/mmcblk0p1", "/mnt/sdCard"}); }
  int umount() { return host::run_command({"umount", "/mnt/sdCard"}); }
  testing_support::TempDir dir_;
};

}  // namespace

// The card is a folder of the sandbox; mounting links the mount point to
// it and lists it in /proc/mounts; what was written to the bare mount
// point stays there, hidden while the card is mounted.
TEST_F(SdSlot, MountingLinksTheMountPointToTheCardsFolder) {
  // Before the card's folder exists, the mount fails.
  EXPECT_NE(mount(), 0) << "no card in the slot";
  fs::create_directories(path("/dev/mmcblk0p1"));
  std::ofstream(path("/dev/mmcblk0p1/on_card.bin")) << "card";
  std::ofstream(path("/mnt/sdCard/on_flash")) << "flash";
  // /proc/mounts starts with another line, so the test can check that mounting appends its line
  // and unmounting removes only that line.
  std::ofstream(path("/proc/mounts")) << "proc /proc proc rw 0 0\n";

  ASSERT_EQ(mount(), 0);
  EXPECT_EQ(read_file(path("/mnt/sdCard/on_card.bin")), "card");
  EXPECT_FALSE(fs::exists(path("/mnt/sdCard/on_flash")));
  EXPECT_EQ(read_file(path("/proc/mounts")),
            "proc /proc proc rw 0 0\n/dev/mmcblk0p1 /mnt/sdCard vfat rw,relatime 0 0\n");
  EXPECT_NE(mount(), 0) << "mounted already";

  ASSERT_EQ(umount(), 0);
  EXPECT_EQ(read_file(path("/mnt/sdCard/on_flash")), "flash");
  EXPECT_FALSE(fs::exists(path("/mnt/sdCard/on_card.bin")));
  EXPECT_EQ(read_file(path("/proc/mounts")), "proc /proc proc rw 0 0\n");
  EXPECT_NE(umount(), 0) << "not mounted";
  EXPECT_NE(read_file(host::command_log_path()).find("mount /dev/mmcblk0p1 /mnt/sdCard\n"), std::string::npos);
}
