/*
 * Checks installing board and display images. It covers the board image rule, the checksum and
 * synced copy helpers, execute_upgrade_files, and whole pack installs through
 * sd_upgrade_execute_pack_file with their result codes. Each case is judged by the staged image,
 * the saved versions, the gun event bits, the log lines and the notices. In execute_upgrade_files
 * the display goes first, a board image is only staged after it passes validation twice, and
 * trusted keys make a signature beside each image a requirement.
 */
#include "upgrade/upgrade_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/station_version.h"
#include "storage/configuration.h"
#include "storage/transfer_store.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_files.h"
#include "upgrade/upgrade_names.h"
#include "upgrade_test_support.h"

using namespace upgrade_test;

namespace {

class UpgradeInstall : public UpgradeSandbox {
 protected:
  // The sandbox must be set up before the display starts and the configuration loads, and the load
  // has to succeed. The running board version is built from AppVersion; later checks read it back
  // as "v0.0.1.3.97_OCPP". Both event groups are cleared with an all-ones mask, so the bit checks
  // only see this test's upgrades.
  void SetUp() override {
    UpgradeSandbox::SetUp();
    start_display();
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    BuildBoardVersionText(AppVersion, 20);
    GunEventClearBits(0, GunEventBoardUpgrade, 0xFFFFFFFF);
    GunEventClearBits(0, GunEventDisplay, 0xFFFFFFFF);
  }
  static std::string disp_version() { return parameter_conf_snapshot().DispVersion; }
  // A missing staged image reads as "", the same as an empty one.
  std::string staged() { return exists(root(kStagedImagePath)) ? testing_support::read_file(root(kStagedImagePath)) : ""; }
  // Versions come from the file names. An empty path, or a name without a version, gives "".
  UpgradeResult execute(const std::string& display, const std::string& board, ImageOrigin origin = ImageOrigin::Checked) {
    return execute_upgrade_files(display, board, display.empty() ? "" : extract_version_from_name(display).value_or(""),
                                 board.empty() ? "" : extract_version_from_name(board).value_or(""), origin);
  }
  // boardStaged_ receives whether the pack staged a board image.
  int install_pack(const std::vector<PackMember>& members, const std::string& name = "/var/Download/ocpp_pack.tar") {
    write_pack(root(name), members);
    return sd_upgrade_execute_pack_file(name, boardStaged_);
  }
  bool boardStaged_ = false;
};

}  // namespace

// A board image needs at least 131072 bytes, and one byte less is refused. It must also begin with
// the four ELF magic bytes, and a wrong header is logged in hex. The second argument labels the
// log line.
TEST_F(UpgradeInstall, TheBoardImageRule) {
  struct Case {
    std::string bytes;
    bool ok;
    const char* line;
  };
  const std::string elf = "\x7f" "ELF";
  const std::vector<Case> cases = {
      {elf_image(131071), false, "Board upgrade source validate failed: invalid size=131071 file=/mnt/sdCard/v.bin"},
      {elf_image(131072), true, "Board upgrade source validate ok: file=/mnt/sdCard/v.bin size=131072"},
      {"\x7f" "ELG" + std::string(131068, 'x'), false,
       "Board upgrade source validate failed: header 7f 45 4c 47 is not ELF: /mnt/sdCard/v.bin"},
  };
  for (const Case& c : cases) {
    write_file(root("/mnt/sdCard/v.bin"), c.bytes);
    EXPECT_EQ(validate_board_upgrade_file("/mnt/sdCard/v.bin", "source"), c.ok) << c.line;
    EXPECT_EQ(log_.count(c.line), 1u) << c.line;
  }
  // The largest sizes, as sparse files.
  for (const off_t size : {kBoardImageMaxBytes, kBoardImageMaxBytes + 1}) {
    write_file(root("/mnt/sdCard/big.bin"), elf);
    ASSERT_EQ(::truncate(root("/mnt/sdCard/big.bin").c_str(), size), 0);
    EXPECT_EQ(validate_board_upgrade_file("/mnt/sdCard/big.bin", "copied"), size == kBoardImageMaxBytes) << size;
  }
  EXPECT_EQ(log_.count("Board upgrade copied validate failed: invalid size=67108865"), 1u);
  // A null label is logged as "unknown". A directory fails as "not regular file" and a missing
  // path fails as "stat error".
  EXPECT_FALSE(validate_board_upgrade_file("/mnt/sdCard", nullptr));
  EXPECT_EQ(log_.count("Board upgrade unknown validate failed: not regular file: /mnt/sdCard"), 1u);
  EXPECT_FALSE(validate_board_upgrade_file("/mnt/sdCard/missing", "source"));
  EXPECT_EQ(log_.count("Board upgrade source validate failed: stat error: /mnt/sdCard/missing"), 1u);
}

TEST_F(UpgradeInstall, FnvChecksumAndSyncedCopy) {
  write_file(root("/tmp/empty"), "");
  write_file(root("/tmp/abc"), "abc");
  // An empty file gives the 32-bit FNV-1a offset basis unchanged. A missing file gives no value.
  EXPECT_EQ(file_fnv1a32("/tmp/empty"), 0x811c9dc5u);
  EXPECT_EQ(file_fnv1a32("/tmp/abc"), 0x1a47e90bu);
  EXPECT_EQ(file_fnv1a32("/tmp/missing"), std::nullopt);
  // The size is not a multiple of 4096, so a short last chunk must be copied too. A directory is
  // neither sized nor copied.
  const std::string big = elf_image(3 * 4096 + 17, 'q');
  write_file(root("/tmp/big"), big);
  ASSERT_TRUE(copy_file_synced("/tmp/big", "/tmp/copy"));
  EXPECT_EQ(testing_support::read_file(root("/tmp/copy")), big);
  EXPECT_EQ(get_regular_file_size("/tmp/copy"), static_cast<int64_t>(big.size()));
  EXPECT_EQ(get_regular_file_size("/tmp"), std::nullopt);
  EXPECT_FALSE(copy_file_synced("/tmp", "/tmp/copy2"));
}

// The image is validated at its source, copied to kStagingCopyPath and validated again, then
// staged, after which the copy is gone. The update-log marker and the success table are written,
// and the reported version becomes the new one. The event bits end as START and OK without FAIL.
TEST_F(UpgradeInstall, ABoardImageIsStagedWithItsMarkersAndItsVersionReported) {
  const std::string image = elf_image();
  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin"), image);
  EXPECT_EQ(execute("", "/mnt/sdCard/v0.1.3.98_OCPP.bin"), UpgradeResult::Done);
  EXPECT_EQ(staged(), image);
  EXPECT_FALSE(exists(root(kStagingCopyPath)));
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog));
  EXPECT_TRUE(board_upgrade_success_table_exists());
  EXPECT_EQ(BoardVersionText.get(), "v0.0.1.3.98_OCPP");
  EXPECT_EQ(bits(GunEventBoardUpgrade) & (BOARD_FW_START | BOARD_FW_OK | BOARD_FW_FAIL), BOARD_FW_START | BOARD_FW_OK);
  EXPECT_EQ(log_.count("Board upgrade source validate ok: file=/mnt/sdCard/v0.1.3.98_OCPP.bin size=131072"), 1u);
  EXPECT_EQ(log_.count("Board upgrade copied validate ok: file=/var/Download/app.tmp size=131072"), 1u);
  EXPECT_EQ(notices(), std::vector<std::string>{"Table UPdate_log prete"});
  EXPECT_TRUE(drop_board_upgrade_success_table());
  EXPECT_EQ(log_.count("Board_Upgrade_Success table dropped"), 1u);
  // Dropping the table again still returns true but logs nothing more.
  EXPECT_TRUE(drop_board_upgrade_success_table()) << "gone already";
  EXPECT_EQ(log_.count("Board_Upgrade_Success table dropped"), 1u);
}

// A refused image leaves the running image, a staged one and the versions.
TEST_F(UpgradeInstall, AFailedBoardImageLeavesEverythingAsItWas) {
  // An image staged earlier must survive the refusal of the new one.
  write_file(root(kStagedImagePath), "staged before");
  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin"), elf_image(131071));
  EXPECT_EQ(execute("", "/mnt/sdCard/v0.1.3.98_OCPP.bin"), UpgradeResult::BoardFailed);
  EXPECT_EQ(staged(), "staged before");
  EXPECT_EQ(BoardVersionText.get(), "v0.0.1.3.97_OCPP");
  EXPECT_FALSE(board_upgrade_success_table_exists());
  EXPECT_EQ(bits(GunEventBoardUpgrade) & BOARD_FW_FAIL, BOARD_FW_FAIL);
  EXPECT_EQ(notices(), (std::vector<std::string>{"Fich. carte inval.", "Echec prep. fich. MAJ carte"}));
}

// When the display answers false, the result is DisplayFailed. Nothing is staged for the board,
// the saved display version and kDisplayImagePath stay untouched, and START and FAIL are set.
TEST_F(UpgradeInstall, TheDisplayGoesFirstAndItsFailureKeepsTheBoardImageUnstaged) {
  write_file(root("/mnt/sdCard/V1.0.0.5_DISP.bin"), "display image");
  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin"), elf_image());
  display_answers(false);
  EXPECT_EQ(execute("/mnt/sdCard/V1.0.0.5_DISP.bin", "/mnt/sdCard/v0.1.3.98_OCPP.bin"), UpgradeResult::DisplayFailed);
  EXPECT_EQ(display_got(), images({"display image"}));
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(disp_version(), "V1.0.0.4_DISP");
  EXPECT_FALSE(exists(root(kDisplayImagePath)));
  EXPECT_EQ(bits(GunEventDisplay) & (DISPLAY_FW_START | DISPLAY_FW_FAIL), DISPLAY_FW_START | DISPLAY_FW_FAIL);
  EXPECT_EQ(notices(), std::vector<std::string>{"Echec MAJ de l'ecran"});

  display_answers(true);
  GunEventClearBits(0, GunEventDisplay, 0xFFFFFFFF);
  EXPECT_EQ(execute("/mnt/sdCard/V1.0.0.5_DISP.bin", "/mnt/sdCard/v0.1.3.98_OCPP.bin"), UpgradeResult::Done);
  EXPECT_EQ(disp_version(), "V1.0.0.5_DISP");
  EXPECT_EQ(bits(GunEventDisplay) & DISPLAY_FW_OK, DISPLAY_FW_OK);
  EXPECT_EQ(staged(), elf_image());
  // Both now carry the running versions: nothing is done again.
  forget_notices();
  // Images that already carry the running versions return Unchanged. They are not sent to the
  // display again, which still holds just two images, and two empty paths give NoPath.
  EXPECT_EQ(execute("/mnt/sdCard/V1.0.0.5_DISP.bin", ""), UpgradeResult::Unchanged);
  write_file(root("/mnt/sdCard/v0.1.3.97_OCPP.bin"), elf_image());
  EXPECT_EQ(execute("", "/mnt/sdCard/v0.1.3.97_OCPP.bin"), UpgradeResult::Unchanged);
  EXPECT_EQ(notices(), (std::vector<std::string>{"Version ecran inchangee", "Version carte inchangee"}));
  EXPECT_EQ(display_got().size(), 2u);
  EXPECT_EQ(execute("", ""), UpgradeResult::NoPath);
}

// With no version in the name, the saved display version is the file name itself.
TEST_F(UpgradeInstall, ADisplayImageWithoutAVersionSavesItsName) {
  write_file(root("/tmp/web_upgrade/1/display/image.bin"), "display");
  EXPECT_EQ(execute("/tmp/web_upgrade/1/display/image.bin", ""), UpgradeResult::Done);
  EXPECT_EQ(disp_version(), "image.bin");
}

// With a trusted key and SignatureBeside, both images are refused before anything is copied,
// staged or sent. Valid ".sig" files beside them let the whole upgrade through.
TEST_F(UpgradeInstall, WithTrustedKeysAnImageNeedsItsSignatureBeside) {
  const std::string key = trust_new_key();
  const std::string image = elf_image();
  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin"), image);
  write_file(root("/mnt/sdCard/V1.0.0.5_DISP.bin"), "display");
  EXPECT_EQ(execute("", "/mnt/sdCard/v0.1.3.98_OCPP.bin", ImageOrigin::SignatureBeside), UpgradeResult::BoardFailed);
  EXPECT_EQ(execute("/mnt/sdCard/V1.0.0.5_DISP.bin", "", ImageOrigin::SignatureBeside), UpgradeResult::DisplayFailed);
  EXPECT_EQ(staged(), "");
  EXPECT_TRUE(display_got().empty());
  EXPECT_FALSE(exists(root(kStagingCopyPath)));
  EXPECT_FALSE(exists(root(kDisplayImagePath)));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Signature MAJ refusee", "Signature MAJ refusee"}));

  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin.sig"), sign(key, image));
  write_file(root("/mnt/sdCard/V1.0.0.5_DISP.bin.sig"), sign(key, "display"));
  EXPECT_EQ(execute("/mnt/sdCard/V1.0.0.5_DISP.bin", "/mnt/sdCard/v0.1.3.98_OCPP.bin", ImageOrigin::SignatureBeside),
            UpgradeResult::Done);
  EXPECT_EQ(staged(), image);
  EXPECT_EQ(display_got(), images({"display"}));
}

// When both versions match the running ones, the result is 1. Nothing is sent or staged, and the
// unpack folder is still removed.
TEST_F(UpgradeInstall, APackWithTheRunningVersionsChangesNothing) {
  EXPECT_EQ(install_pack({{"v0.1.3.97_OCPP.bin", elf_image()}, {"V1.0.0.4_DISP.bin", "display"}},
                         "/var/Download/ocpp_pack.tar"),
            1);
  EXPECT_EQ(log_.count("Skip OCPP package upgrade, board/display unchanged: board=0.1.3.97_OCPP display=V1.0.0.4_DISP"),
            1u);
  EXPECT_TRUE(display_got().empty());
  EXPECT_EQ(staged(), "");
  EXPECT_FALSE(boardStaged_);
  EXPECT_EQ(notices(), std::vector<std::string>{"Carte et ecran inchanges"});
  EXPECT_FALSE(exists(root(kUnpackFolder))) << "the unpack folder goes after use";
}

// New versions give 0. The display is updated and the board image is staged, which the
// boardStaged_ flag reports.
TEST_F(UpgradeInstall, APackWithNewVersionsUpdatesTheDisplayAndStagesTheBoardImage) {
  EXPECT_EQ(install_pack({{"v0.1.3.98_OCPP.bin", elf_image()}, {"V1.0.0.5_DISP.bin", "display"}}), 0);
  EXPECT_TRUE(boardStaged_);
  EXPECT_EQ(display_got(), images({"display"}));
  EXPECT_EQ(disp_version(), "V1.0.0.5_DISP");
  EXPECT_EQ(staged(), elf_image());
  EXPECT_EQ(log_.count("OCPP package resolved: board_file=/tmp/sd_upgrade_unpack/v0.1.3.98_OCPP.bin "
                       "board_version=0.1.3.98_OCPP display_file=/tmp/sd_upgrade_unpack/V1.0.0.5_DISP.bin "
                       "display_version=V1.0.0.5_DISP"),
            1u);
  EXPECT_EQ(notices().front(), "Paquet OCPP pret");
  EXPECT_FALSE(exists(root(kUnpackFolder)));
}

TEST_F(UpgradeInstall, PacksThatCannotBeInstalled) {
  struct Case {
    std::vector<PackMember> members;
    int result;
    const char* notice;
  };
  // The result codes are as follows. A member escaping with "../" gives -1. No usable image, such
  // as only an inner archive or a missing pack, gives -2. A board image without a version gives
  // -3, even when a display image is present. -4 comes from a.bin, taken as the display image
  // since the ".sig" is skipped, because it has no version. Every case leaves nothing staged and
  // no unpack folder.
  const std::vector<Case> cases = {
      {{{"../v0.1.3.98_OCPP.bin", elf_image()}}, -1, "Echec decomp. paquet OCPP"},
      {{{"inner.tar", "an archive is no image"}}, -2, "Aucun fichier OCPP valide"},
      {{{"app", elf_image()}}, -3, "Ver. carte inconnue"},
      {{{"app", elf_image()}, {"display.bin", "display"}}, -3, "Ver. carte inconnue"},
      {{{"screen.bin.sig", "x"}, {"a.bin", "display?"}}, -4, "Version ecran inconnue"},
  };
  for (const Case& c : cases) {
    forget_notices();
    EXPECT_EQ(install_pack(c.members), c.result) << c.notice;
    EXPECT_EQ(notices(), std::vector<std::string>{c.notice});
    EXPECT_FALSE(boardStaged_);
    EXPECT_EQ(staged(), "");
    EXPECT_FALSE(exists(root("/var/x"))) << "nothing outside the unpack folder";
    EXPECT_FALSE(exists(root(kUnpackFolder)));
  }
  EXPECT_EQ(sd_upgrade_execute_pack_file("/var/Download/missing.tar", boardStaged_), -2);
}

// A pack named "PACK_factory", in any case, runs factory_defaults_restore after a good install. A
// failed restore turns the result into -6, while a failed display install gives -5 and skips the
// restore.
TEST_F(UpgradeInstall, AFactoryPackRestoresTheFactorySettingsAfterItsInstall) {
  EXPECT_EQ(install_pack({{"V1.0.0.5_DISP.bin", "display"}}, "/var/Download/PACK_FACTORY.tar"), 0);
  EXPECT_EQ(factoryRestores_, 1);
  EXPECT_EQ(display_got().size(), 1u);
  factoryResult_ = -1;
  EXPECT_EQ(install_pack({{"V1.0.0.5_DISP.bin", "display"}}, "/var/Download/PACK_factory.tar"), -6);
  EXPECT_EQ(log_.count("Update Factory parameter restore failed"), 1u);
  EXPECT_EQ(notices().back(), "Echec reinit. param. usine");
  display_answers(false);
  EXPECT_EQ(install_pack({{"V1.0.0.6_DISP.bin", "display"}}, "/var/Download/PACK_factory.tar"), -5);
  EXPECT_EQ(factoryRestores_, 2) << "a failed install restores nothing";
}
