/*
 * Tests unpack_archive against packs built with write_pack in tar, tar.gz and zip form, unpacked
 * into work/unpack under a fresh temporary folder. Each test checks the returned UnpackOutcome
 * (ok, reason, members, bytes) and the listing that tree() gives of the unpack folder. Hostile
 * packs must leave the unpack folder, its sibling outside folder and the folders above it empty.
 * UnpackLimits lowers the byte and member bounds so that small packs can reach them.
 */
#include "upgrade/pack_archive.h"

#include <gtest/gtest.h>

#include "upgrade_test_support.h"

using namespace upgrade_test;

namespace {

class PackArchive : public testing::Test {
 protected:
  // Both folders exist from the start, so an empty tree() means nothing was written.
  void SetUp() override {
    fs::create_directories(unpack());
    fs::create_directories(outside());
  }
  std::string pack(const char* name) const { return dir_.path() + "/" + name; }
  std::string unpack() const { return dir_.path() + "/work/unpack"; }
  // A folder beside the unpack folder: nothing may ever land there.
  std::string outside() const { return dir_.path() + "/work/outside"; }

  testing_support::TempDir dir_;
};

}  // namespace

TEST_F(PackArchive, RegularFilesAndFoldersOfEachFormatAreUnpacked) {
  for (PackFormat format : {PackFormat::Tar, PackFormat::TarGz, PackFormat::Zip}) {
    fs::remove_all(unpack());
    fs::create_directories(unpack());
    // The doubled slash in "a//b/c.bin" and the "./" prefixes must still unpack to plain paths,
    // and a and a/b are created as folders along the way.
    write_pack(pack("p"), {folder("./"), folder("dir/"), {"dir/v0.1.3.98_OCPP.bin", "board"},
                           {"./V1.0.0.5_DISP.bin", "display"}, {"a//b/c.bin", "deep"}},
               format);
    const UnpackOutcome outcome = unpack_archive(pack("p"), unpack());
    ASSERT_TRUE(outcome.ok) << static_cast<int>(format) << ": " << outcome.reason;
    // Five members: the two folders and the three files.
    EXPECT_EQ(outcome.members, 5u);
    // 16 bytes: 5 for "board", 7 for "display" and 4 for "deep".
    EXPECT_EQ(outcome.bytes, 16u);
    EXPECT_EQ(tree(unpack()), (std::vector<std::string>{"V1.0.0.5_DISP.bin", "a", "a/b", "a/b/c.bin", "dir",
                                                        "dir/v0.1.3.98_OCPP.bin"}));
    EXPECT_EQ(testing_support::read_file(unpack() + "/dir/v0.1.3.98_OCPP.bin"), "board");
    struct stat st {};
    ASSERT_EQ(::stat((unpack() + "/a/b/c.bin").c_str(), &st), 0);
    // 07133 covers the set-id and sticky bits, all three execute bits and the group and others
    // write bits.
    EXPECT_EQ(st.st_mode & 07133, 0u) << "no execute, set-id or sticky bit";
  }
}

// Each hostile pack is refused as a whole before anything is written, and
// says which member and why.
TEST_F(PackArchive, HostilePacksAreRefusedWholeAndWriteNothing) {
  const std::string good = "a good member first";
  struct Case {
    const char* what;
    std::vector<PackMember> members;
    const char* reason;
  };
  const PackMember symlink = symlink_member("link", "/etc");
  const PackMember hardLink = hard_link_member("hard", "/etc/passwd");
  const PackMember device("dev", "", AE_IFCHR);
  const std::vector<Case> cases = {
      {"a member climbing out", {{"ok.bin", good}, {"../x", "escaped"}}, "member \"../x\" climbs out with \"..\""},
      {"a deeper climb", {{"ok.bin", good}, {"a/../../outside/x", "escaped"}}, "climbs out"},
      {"an absolute member", {{"ok.bin", good}, {"/etc/x", "escaped"}}, "member \"/etc/x\" has an absolute name"},
      {"a symbolic link", {{"ok.bin", good}, symlink, {"link/x", "through the link"}}, "member \"link\" is a symbolic link"},
      {"a hard link", {{"ok.bin", good}, hardLink}, "member \"hard\" is a hard link"},
      {"a device", {{"ok.bin", good}, device}, "member \"dev\" is a device, FIFO or socket"},
      {"a name too long", {{std::string(300, 'n'), "x"}}, "has a name too long"},
  };
  for (const Case& c : cases) {
    for (PackFormat format : {PackFormat::Tar, PackFormat::Zip}) {
      // Hard links and character devices are only tried in tar; zip runs just the other cases.
      if (format == PackFormat::Zip && (c.members.back().hardLink || c.members.back().type == AE_IFCHR)) continue;
      fs::remove_all(unpack());
      fs::create_directories(unpack());
      write_pack(pack("hostile"), c.members, format);
      const UnpackOutcome outcome = unpack_archive(pack("hostile"), unpack());
      EXPECT_FALSE(outcome.ok) << c.what;
      EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << c.what << ": " << outcome.reason;
      EXPECT_TRUE(tree(unpack()).empty()) << c.what << ": the first pass refuses before writing";
      EXPECT_TRUE(tree(outside()).empty()) << c.what;
      // Where "../x" would land when climbing out of work/unpack, and where a second climb would
      // land.
      EXPECT_FALSE(exists(dir_.path() + "/work/x")) << c.what;
      EXPECT_FALSE(exists(dir_.path() + "/x")) << c.what;
    }
  }
}

// A quote, "$(...)" and a newline in a name are only characters: the
// member lands under that name and nothing runs.
TEST_F(PackArchive, ANameWithShellCharactersIsJustAName) {
  const std::string name = "it's $(touch x) `touch y`\nz.bin";
  write_pack(pack("PACK'$(touch x).tar"), {{name, "data"}});
  const std::string cwd = fs::current_path();
  // With the working folder at the test folder, a relative "touch x" run by a shell would leave x
  // there for the check below.
  fs::current_path(dir_.path());
  const UnpackOutcome outcome = unpack_archive(pack("PACK'$(touch x).tar"), unpack());
  fs::current_path(cwd);
  ASSERT_TRUE(outcome.ok) << outcome.reason;
  EXPECT_EQ(tree(unpack()), std::vector<std::string>{name});
  for (const char* made : {"x", "y", "work/x", "work/unpack/x"}) EXPECT_FALSE(exists(dir_.path() + "/" + made)) << made;
}

// The bound of an archive bomb: members adding up to more than
// kMaxUnpackedBytes (128 MiB) are refused in the first pass, before one
// byte is written; a small bound counts the bytes written too.
TEST_F(PackArchive, AnArchiveBombIsRefusedAtItsBound) {
  write_pack(pack("bomb.tar.gz"),
             {sized_member("v0.1.3.98_OCPP.bin", static_cast<int64_t>(kMaxUnpackedBytes) + 1)},
             PackFormat::TarGz);
  // The pack stays under 1 MiB although it declares more than 128 MiB.
  EXPECT_LT(fs::file_size(pack("bomb.tar.gz")), 1024u * 1024u) << "a bomb: small packed";
  UnpackOutcome outcome = unpack_archive(pack("bomb.tar.gz"), unpack());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.reason, "its members hold more than 134217728 bytes");
  EXPECT_TRUE(tree(unpack()).empty());

  write_pack(pack("two.tar"), {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}});
  // 600 + 600 = 1200 bytes is over the bound of 1000, so the pack is refused.
  outcome = unpack_archive(pack("two.tar"), unpack(), UnpackLimits{1000, kMaxPackMembers});
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(tree(unpack()).empty());

  std::vector<PackMember> many;
  for (int i = 0; i < 4; ++i) many.push_back({"f" + std::to_string(i), "x"});
  write_pack(pack("many.tar"), many);
  // Four members against a bound of three.
  outcome = unpack_archive(pack("many.tar"), unpack(), UnpackLimits{kMaxUnpackedBytes, 3});
  EXPECT_EQ(outcome.reason, "more than 3 members");
}

TEST_F(PackArchive, WhatIsNoArchiveIsRefused) {
  write_file(pack("PACK_readme.txt"), "just some text, no archive\n");
  UnpackOutcome outcome = unpack_archive(pack("PACK_readme.txt"), unpack());
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.reason.find("not a readable tar or zip archive"), std::string::npos) << outcome.reason;
  // A pack that does not exist is refused too.
  outcome = unpack_archive(pack("missing.tar"), unpack());
  EXPECT_FALSE(outcome.ok);
  // A member that would go through a link planted in the unpack folder.
  fs::create_directory_symlink(outside(), unpack() + "/planted");
  write_pack(pack("through.tar"), {{"planted/x", "escaped"}});
  outcome = unpack_archive(pack("through.tar"), unpack());
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(tree(outside()).empty());
}
