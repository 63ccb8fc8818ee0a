/*
 * Checks how upgrade file names are read: each table path is cut to its base name, which decides
 * whether it is a display file, a board file, both or neither, while the version is taken from the
 * whole path. A second test fixes the smaller helpers: base names after either slash kind, archive
 * suffix stripping, case-insensitive search, the SD mount prefix and version equality.
 */
#include "upgrade/upgrade_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(UpgradeNames, WhatANameSays) {
  // display and board are judged from the base name alone; version is read from the full path, and
  // nullopt means no version is found.
  struct Case {
    std::string path;
    bool display;
    bool board;
    std::optional<std::string> version;
  };
  // The cases show that a display word wins the version, that leading v's are dropped only before
  // an "_OCPP" version, that a "PACK" prefix is cut, and, in the last case, that a 103-character
  // stem yields only its first 63 characters.
  const std::vector<Case> cases = {
      {"v0.1.3.98_OCPP.bin", false, true, "0.1.3.98_OCPP"},
      {"/mnt/sdCard/V1.0.0.5_DISP.bin", true, false, "V1.0.0.5_DISP"},
      {"v0.1.3.97_ocpp.BIN", false, true, "0.1.3.97_ocpp"},
      {"disp_2.0.bin", true, false, "disp_2.0"},
      {"app", false, true, std::nullopt},
      {"APP", false, true, std::nullopt},
      {"apps.bin", false, false, std::nullopt},
      {"notes.txt", false, false, std::nullopt},
      {"screen_v2.bin", true, false, "screen_v2"},
      {"LCD-3", true, false, "LCD-3"},
      {"monitor", true, false, "monitor"},
      {"mainboard_fw.bin", false, true, std::nullopt},
      {"Board.bin", false, true, std::nullopt},
      {"ocpp.bin", false, true, std::nullopt},  // "ocpp" makes a board file, only "_ocpp" a version
      {"vVv1_OCPP", false, true, "1_OCPP"},
      {"PACK_V2.tar.gz.bin", false, false, std::nullopt},
      {"PACK_-. v0.2_OCPP.tar", false, true, "0.2_OCPP"},
      {"pack_V1.0.0.6_DISP.zip", true, false, "V1.0.0.6_DISP"},
      {"PACKdisp", true, false, "disp"},
      {"x_disp_OCPP.bin", true, true, "x_disp_OCPP"},  // a display word wins the version
      {"web_upgrade_display.bin", true, false, "web_upgrade_display"},
      {"web_upgrade_board.bin", false, true, std::nullopt},
      {"C:\\upgrades\\v0.9_OCPP.bin", false, true, "0.9_OCPP"},
      {".bin", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"v\xc3\xa9_OCPP.bin", false, true, std::nullopt},  // not printable ASCII: no version
      {std::string(100, 'd') + "isp", true, false, std::string(63, 'd')},
  };
  for (const Case& c : cases) {
    const std::string name(get_base_name(c.path));
    // Streaming the path names the failing case in the message.
    EXPECT_EQ(is_display_file_name(name), c.display) << c.path;
    EXPECT_EQ(is_board_file_name(name), c.board) << c.path;
    EXPECT_EQ(extract_version_from_name(c.path), c.version) << c.path;
  }
}

TEST(UpgradeNames, SmallRules) {
  EXPECT_EQ(get_base_name("/a/b/c.bin"), "c.bin");
  EXPECT_EQ(get_base_name("a\\b.bin"), "b.bin");
  // A trailing slash leaves an empty base name.
  EXPECT_EQ(get_base_name("/a/b/"), "");
  EXPECT_EQ(get_base_name("c"), "c");
  EXPECT_EQ(strip_archive_suffixes("PACK_V2.tar.gz.bin"), "PACK_V2");
  EXPECT_EQ(strip_archive_suffixes("x.TGZ.Zip.bz2.xz"), "x");
  // Suffixes are stripped only from the end, so the trailing ".txt" stops the stripping and ".bin"
  // stays.
  EXPECT_EQ(strip_archive_suffixes("x.bin.txt"), "x.bin.txt");
  EXPECT_TRUE(str_contains_nocase("abcDEF", "cde"));
  EXPECT_TRUE(str_contains_nocase("", ""));
  // An empty needle matches any text, even empty text.
  EXPECT_TRUE(str_contains_nocase("abc", ""));
  EXPECT_FALSE(str_contains_nocase("ab", "abc"));
  EXPECT_TRUE(is_under_sd_mount("/mnt/sdCard"));
  EXPECT_TRUE(is_under_sd_mount("/mnt/sdCard/a/b.bin"));
  // The mount must end at a path component, so "/mnt/sdCard2" is not under "/mnt/sdCard".
  EXPECT_FALSE(is_under_sd_mount("/mnt/sdCard2/b.bin"));
  EXPECT_FALSE(is_under_sd_mount("/tmp/sd_upgrade_unpack/b.bin"));
  EXPECT_TRUE(is_same_version("0.1.3.97_ocpp", "0.1.3.97_OCPP"));
  // Two empty versions never count as the same, although 70 shows that case is ignored.
  EXPECT_FALSE(is_same_version("", ""));
  EXPECT_FALSE(is_same_version("0.1.3.98_OCPP", "0.1.3.97_OCPP"));
}
