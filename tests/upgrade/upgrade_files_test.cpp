/*
 * Checks how resolve_upgrade_files picks the board and display images from the sandboxed card,
 * either as loose files or from the first pack archive, which it unpacks into
 * /tmp/sd_upgrade_unpack. One UpgradeFileSet is reused, so a later resolve in the same test
 * overwrites the earlier result. The tree helpers are also checked: pack search, removal without
 * following links, and the fingerprint.
 */
#include "upgrade/upgrade_files.h"

#include <gtest/gtest.h>

#include "upgrade_test_support.h"

using namespace upgrade_test;

namespace {

class UpgradeFiles : public UpgradeSandbox {
 protected:
  // Goes through root() so the card path lands inside the sandbox, creating folders as needed.
  void card(const std::string& name, const std::string& bytes) { write_file(root("/mnt/sdCard/" + name), bytes); }
  ResolveResult resolve() { return resolve_upgrade_files(set_); }
  UpgradeFileSet set_;
};

}  // namespace

// Both images are found by their names. The board version loses its leading 'v', while the display
// version keeps its 'V'. Two candidate files are counted, and the whole choice is logged once.
TEST_F(UpgradeFiles, LooseBoardAndDisplayImagesOnTheCard) {
  card("v0.1.3.98_OCPP.bin", elf_image());
  card("V1.0.0.5_DISP.bin", "display image");
  ASSERT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(set_.pack, "/mnt/sdCard");
  EXPECT_EQ(set_.board, "/mnt/sdCard/v0.1.3.98_OCPP.bin");
  EXPECT_EQ(set_.board_version, "0.1.3.98_OCPP");
  EXPECT_EQ(set_.display, "/mnt/sdCard/V1.0.0.5_DISP.bin");
  EXPECT_EQ(set_.display_version, "V1.0.0.5_DISP");
  EXPECT_EQ(set_.files, 2u);
  EXPECT_EQ(log_.count("SD upgrade resolve result: files=2 display=/mnt/sdCard/V1.0.0.5_DISP.bin "
                       "board=/mnt/sdCard/v0.1.3.98_OCPP.bin fallback=/mnt/sdCard/V1.0.0.5_DISP.bin"),
            1u);
}

// A zip only counts as unpacked when an OCPP entry, here the folder "OCPP_files/", sits at its
// top. Otherwise the result is UnpackFailed, while set_.pack still names the archive.
TEST_F(UpgradeFiles, AZipPackWithoutAnOcppEntryAtItsTopCountsAsNotUnpacked) {
  write_pack(root("/mnt/sdCard/PACK-V2.zip"), {{"screen_v2.bin", "display"}}, PackFormat::Zip);
  EXPECT_EQ(resolve(), ResolveResult::UnpackFailed);
  EXPECT_EQ(set_.pack, "/mnt/sdCard/PACK-V2.zip");
  EXPECT_EQ(log_.count("SD upgrade extract failed: /mnt/sdCard/PACK-V2.zip"), 1u);
  // With one, the same zip is a good pack.
  write_pack(root("/mnt/sdCard/PACK-V2.zip"), {{"screen_v2.bin", "display"}, folder("OCPP_files/")},
             PackFormat::Zip);
  EXPECT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(set_.display, "/tmp/sd_upgrade_unpack/screen_v2.bin");
}

// A file with neither marker is still taken. On the card it becomes the board image with an empty
// version. From a pack it becomes the display image and leaves the board empty.
TEST_F(UpgradeFiles, ASingleUnnamedFileIsTheBoardImageOnTheCardAndTheDisplayImageInAPack) {
  card("notes.txt", "hello");
  ASSERT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(log_.count("SD upgrade scan file: /mnt/sdCard/notes.txt (display=0, board=0)"), 1u);
  EXPECT_EQ(set_.board, "/mnt/sdCard/notes.txt");
  EXPECT_EQ(set_.board_version, "");
  EXPECT_EQ(set_.display, "");

  write_pack(root("/var/Download/ocpp_pack.tar"), {{"x.bin", "data"}});
  ASSERT_EQ(resolve_upgrade_files_from_pack("/var/Download/ocpp_pack.tar", set_), ResolveResult::Found);
  EXPECT_EQ(set_.display, "/tmp/sd_upgrade_unpack/x.bin");
  EXPECT_EQ(set_.board, "");
}

// Archives that are not packs, dot-prefixed files and ".sig" files are never scanned at all. That
// gives NoFile, no scan line and a count of zero.
TEST_F(UpgradeFiles, ArchivesSignaturesAndHiddenFilesAreNeverCandidates) {
  card("Logs_X_1.tar", "an export");
  card(".V1.0.0.5_DISP.bin", "another system's shadow file");
  card("v0.1.3.98_OCPP.bin.sig", "a signature");
  EXPECT_EQ(resolve(), ResolveResult::NoFile);
  EXPECT_EQ(log_.count("SD upgrade scan file:"), 0u);
  EXPECT_EQ(set_.files, 0u);
}

// A pack wins over loose files next to it. "app" becomes the board image without a version, and
// clear_unpack_folder removes what was unpacked.
TEST_F(UpgradeFiles, APackOfBoardAndDisplayImages) {
  write_pack(root("/mnt/sdCard/PACK_V2.tar.gz"), {{"app", elf_image()}, {"disp_2.0.bin", "display"}},
             PackFormat::TarGz);
  card("v0.1.3.99_OCPP.bin", elf_image());  // loose files beside a pack stay out of it
  ASSERT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(set_.pack, "/mnt/sdCard/PACK_V2.tar.gz");
  EXPECT_EQ(set_.board, "/tmp/sd_upgrade_unpack/app");
  EXPECT_EQ(set_.board_version, "");
  EXPECT_EQ(set_.display, "/tmp/sd_upgrade_unpack/disp_2.0.bin");
  EXPECT_EQ(set_.display_version, "disp_2.0");
  EXPECT_TRUE(clear_unpack_folder());
  EXPECT_FALSE(exists(root("/tmp/sd_upgrade_unpack")));
}

// A "PACK" name is enough to treat the file as a pack. When it is not a tar or zip, the refusal is
// logged and the result is UnpackFailed.
TEST_F(UpgradeFiles, AFileNamedLikeAPackThatIsNoArchiveFailsToUnpack) {
  card("PACK_readme.txt", "read me");
  EXPECT_EQ(resolve(), ResolveResult::UnpackFailed);
  EXPECT_EQ(log_.count("Pack /mnt/sdCard/PACK_readme.txt refused: not a readable tar or zip archive"), 1u);
}

TEST_F(UpgradeFiles, ADisplayImageHoldingTheMarkerIsBothAndFoldersAreSearchedInNameOrder) {
  card("b/screen.bin", "a display image with _OCPP inside");
  card("a/z/V1.0.0.6_DISP.bin", "display");
  card("a/y.bin", "neither");
  ASSERT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(set_.files, 3u);
  EXPECT_EQ(set_.display, "/mnt/sdCard/a/z/V1.0.0.6_DISP.bin");
  EXPECT_EQ(set_.board, "/mnt/sdCard/b/screen.bin");
  EXPECT_EQ(set_.fallback, "/mnt/sdCard/a/y.bin");
  EXPECT_EQ(log_.count("SD upgrade scan file: /mnt/sdCard/b/screen.bin (display=1, board=1)"), 1u);
  // The first PACK of the tree, depth first in name order.
  write_pack(root("/mnt/sdCard/b/PACK_2.tar"), {{"v0.1.3.98_OCPP.bin", elf_image()}});
  write_pack(root("/mnt/sdCard/a/z/PACK_1.tar"), {{"v0.1.3.98_OCPP.bin", elf_image()}});
  // The depth-first search in name order reaches a/z before b, so PACK_1 is found although PACK_2
  // was written first.
  EXPECT_EQ(find_pack_archive("/mnt/sdCard"), "/mnt/sdCard/a/z/PACK_1.tar");
}

// Neither the directory link nor the file link is taken, so nothing is found.
TEST_F(UpgradeFiles, LinksOnTheCardAreNeitherFollowedNorTaken) {
  write_file(dir_.path() + "/elsewhere/v0.1.3.98_OCPP.bin", elf_image());
  fs::create_directory_symlink(dir_.path() + "/elsewhere", root("/mnt/sdCard/folder"));
  fs::create_symlink(dir_.path() + "/elsewhere/v0.1.3.98_OCPP.bin", root("/mnt/sdCard/v0.1.3.98_OCPP.bin"));
  EXPECT_EQ(resolve(), ResolveResult::NoFile);
}

// Once a key is trusted, a card pack is refused unless a ".sig" beside it verifies the pack's own
// bytes. The check happens before any unpacking, and a signature over other bytes is refused too.
TEST_F(UpgradeFiles, WithTrustedKeysACardPackNeedsItsSignature) {
  const std::string key = trust_new_key();
  write_pack(root("/mnt/sdCard/PACK_V3.tar"), {{"v0.1.3.98_OCPP.bin", elf_image()}});
  EXPECT_EQ(resolve(), ResolveResult::Refused);
  EXPECT_FALSE(exists(root("/tmp/sd_upgrade_unpack"))) << "not unpacked";
  write_file(root("/mnt/sdCard/PACK_V3.tar.sig"), sign(key, "another file"));
  EXPECT_EQ(resolve(), ResolveResult::Refused);
  write_file(root("/mnt/sdCard/PACK_V3.tar.sig"), sign(key, testing_support::read_file(root("/mnt/sdCard/PACK_V3.tar"))));
  EXPECT_EQ(resolve(), ResolveResult::Found);
  EXPECT_EQ(set_.board, "/tmp/sd_upgrade_unpack/v0.1.3.98_OCPP.bin");
}

TEST_F(UpgradeFiles, RemovingATreeNeverFollowsItsLinks) {
  write_file(dir_.path() + "/keep/precious", "keep me");
  write_file(root("/tmp/sd_upgrade_unpack/a/b/c"), "x");
  fs::create_directory_symlink(dir_.path() + "/keep", root("/tmp/sd_upgrade_unpack/a/to_keep"));
  fs::create_symlink(dir_.path() + "/keep/precious", root("/tmp/sd_upgrade_unpack/precious"));
  // Links inside the tree are removed as links, so their targets survive. A path that is already
  // missing counts as success.
  EXPECT_TRUE(remove_path_recursive(root("/tmp/sd_upgrade_unpack")));
  EXPECT_FALSE(exists(root("/tmp/sd_upgrade_unpack")));
  EXPECT_EQ(testing_support::read_file(dir_.path() + "/keep/precious"), "keep me");
  EXPECT_TRUE(remove_path_recursive(root("/tmp/sd_upgrade_unpack"))) << "a missing path is gone already";
  // The unpack folder itself a planted link: the link goes, not its target.
  fs::create_directory_symlink(dir_.path() + "/keep", root("/tmp/sd_upgrade_unpack"));
  write_pack(root("/var/Download/ocpp_pack.tar"), {{"x.bin", "data"}});
  EXPECT_EQ(resolve_upgrade_files_from_pack("/var/Download/ocpp_pack.tar", set_), ResolveResult::Found);
  EXPECT_EQ(tree(dir_.path() + "/keep"), std::vector<std::string>{"precious"});
}

// The same tree gives the same value each time. Changing one file's size, or adding a file in a
// subfolder, changes the value.
TEST_F(UpgradeFiles, TheTreesFingerprintFollowsItsChanges) {
  card("a.bin", "1");
  const uint64_t first = tree_fingerprint("/mnt/sdCard");
  EXPECT_EQ(tree_fingerprint("/mnt/sdCard"), first);
  card("a.bin", "12");
  const uint64_t second = tree_fingerprint("/mnt/sdCard");
  EXPECT_NE(second, first);
  card("sub/b.bin", "1");
  EXPECT_NE(tree_fingerprint("/mnt/sdCard"), second);
}
