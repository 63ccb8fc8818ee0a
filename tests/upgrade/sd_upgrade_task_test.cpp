/*
 * These tests drive the SD-card upgrade task one turn at a time with sd_upgrade_turn and then
 * check what it staged, logged and showed on the display. Each test starts with a started display,
 * a loaded configuration and fresh gun states, and the task is reset before and after the test. A
 * card is a folder under /dev/mmcblk0p1 in the sandbox. Uploads are files under /tmp/web_upload
 * that schedule_uploaded_upgrade hands over to the task. The tests cover one run per insertion,
 * waiting while guns charge or while the upgrade lock or the card lock is held, hostile packs,
 * cards that do not mount, LogsTask wake-ups, and the real task thread sleeping at rest.
 */
#include "upgrade/sd_upgrade_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "charging/gun_state.h"
#include "core/task.h"
#include "ocpp/enum_tables.h"
#include "storage/configuration.h"
#include "storage/event_log.h"
#include "upgrade/sd_card.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_install.h"
#include "upgrade/upgrade_lock.h"
#include "upgrade_test_support.h"

using namespace upgrade_test;

namespace {

class SdUpgradeTask : public UpgradeSandbox {
 protected:
  void SetUp() override {
    UpgradeSandbox::SetUp();
    start_display();
    ASSERT_EQ(load_configuration_at_power_on(), 0);
    init_gun_states();
    // sd_upgrade_reset runs both at set-up and at tear-down, so no test sees the task state of
    // another.
    sd_upgrade_reset();
  }
  void TearDown() override { sd_upgrade_reset(); }

  // A card holding these files in the slot (the simulator's `sd insert`).
  void insert(const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder is created even for an empty list, which gives an empty card.
    fs::create_directories(root("/dev/mmcblk0p1"));
    for (const auto& [name, bytes] : files) write_file(root("/dev/mmcblk0p1/" + name), bytes);
  }
  void remove_card() { fs::remove_all(root("/dev/mmcblk0p1")); }
  static void set_status(int gun, ChargePointStatus status) {
    gun_state(gun)->status = static_cast<uint32_t>(status);
    // A status change reaches the task only once it is published.
    publish_gun_state(gun);
  }
  static void turns(int n) {
    for (int i = 0; i < n; ++i) sd_upgrade_turn();
  }
  // An empty string means nothing is staged, so the tests compare with "" for that case.
  std::string staged() { return exists(root(kStagedImagePath)) ? testing_support::read_file(root(kStagedImagePath)) : ""; }
  size_t seen(const std::string& text) const { return log_.count(text); }
  // An upload as the web console leaves it in its folder (a host path).
  std::string upload(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string path = root("/tmp/web_upload/" + target + "/" + name);
    write_file(path, bytes);
    return path;
  }
};

}  // namespace

TEST_F(SdUpgradeTask, ACardWithANewBoardImageIsCarriedOutOnceThenStandsStillUntilRemoved) {
  insert({{"v0.1.3.98_OCPP.bin", elf_image()}});
  // A single turn mounts the card, finds the board image and stages it together with its marker
  // table.
  sd_upgrade_turn();
  EXPECT_EQ(seen("SDUpgradeTask mouted"), 1u);
  EXPECT_EQ(seen("SDUpgradeTask inserted"), 1u);
  EXPECT_EQ(seen("SD upgrade package detected: /mnt/sdCard"), 1u);
  EXPECT_TRUE(sd_is_mounted());
  EXPECT_EQ(staged(), elf_image());
  EXPECT_TRUE(board_upgrade_success_table_exists());
  // Three more turns must not detect the package again; the count stays at 1.
  turns(3);
  EXPECT_EQ(seen("SD upgrade package detected"), 1u);
  // The notices come in order, and the last one says that the card's board upgrade was already
  // done.
  EXPECT_EQ(notices(), (std::vector<std::string>{"Carte SD inseree", "Fich. MAJ SD pret", "Table UPdate_log prete",
                                                 "MAJ carte par SD deja faite"}));
  remove_card();
  turns(3);
  // Taking the card out drops the success table, so the next insertion can run again.
  EXPECT_FALSE(board_upgrade_success_table_exists());
  EXPECT_EQ(seen("Board_Upgrade_Success table dropped"), 1u);
}

TEST_F(SdUpgradeTask, ACardWithoutUpgradeFilesIsSearchedOnceAndToldOnce) {
  insert({{"Logs_X_1.tar", "an export"}});
  turns(4);
  // Four turns, but only one search, because the card does not change.
  EXPECT_EQ(seen("resolve_result!=0"), 1u);
  EXPECT_EQ(seen("SD upgrade resolve result"), 1u) << "an unchanged card is not searched again";
  EXPECT_EQ(seen("SD upgrade package detected"), 0u);
  EXPECT_EQ(notices(), (std::vector<std::string>{"Carte SD inseree", "Aucun fich. MAJ val. sur SD"}));
  // Something new on the card: searched again, still told once.
  insert({{"readme.md", "no image"}, {"more/x.tar", "an archive"}});
  // readme.md is written, emptied and deleted, so what stays new on the card is the folder holding
  // x.tar.
  write_file(root("/dev/mmcblk0p1/readme.md"), "");
  fs::remove(root("/dev/mmcblk0p1/readme.md"));
  turns(2);
  EXPECT_EQ(seen("SD upgrade resolve result"), 2u);
  // The second search also finds no image, and no notice is added for it.
  EXPECT_EQ(notices().size(), 2u);
}

TEST_F(SdUpgradeTask, ADisplayOnlyCardUpdatesTheDisplayOncePerInsertion) {
  insert({{"V1.0.0.5_DISP.bin", "display"}});
  turns(3);
  EXPECT_EQ(display_got(), images({"display"}));
  // The version is the image's file name without ".bin".
  EXPECT_EQ(parameter_conf_snapshot().DispVersion, std::string("V1.0.0.5_DISP"));
  remove_card();
  // One turn with no card lets the task see the removal before the next card comes.
  sd_upgrade_turn();
  insert({{"V1.0.0.6_DISP.bin", "newer"}});
  turns(2);
  EXPECT_EQ(display_got(), images({"display", "newer"}));
  EXPECT_EQ(seen("SDUpgradeTask mouted"), 2u);
}

TEST_F(SdUpgradeTask, NothingIsInstalledWhileAGunCharges) {
  // insert creates the pack file empty, and write_pack then replaces it with a pack holding a
  // board image.
  insert({{"PACK_V5.tar", ""}});
  write_pack(root("/dev/mmcblk0p1/PACK_V5.tar"), {{"v0.1.3.98_OCPP.bin", elf_image()}});
  // All three busy states on gun 2 hold back the install; none stages anything.
  for (ChargePointStatus busy : {ChargePointStatus::Charging, ChargePointStatus::SuspendedEVSE,
                                 ChargePointStatus::SuspendedEV}) {
    set_status(2, busy);
    turns(2);
    EXPECT_EQ(staged(), "") << static_cast<int>(busy);
  }
  // The busy-gun line is logged once across all six turns, not once per turn.
  EXPECT_EQ(seen("SDUpgradeTask idle not"), 1u);
  EXPECT_EQ(seen("SDUpgradeTask inserted"), 1u);
  // Finishing counts as idle here, so the next turn installs.
  set_status(2, ChargePointStatus::Finishing);
  sd_upgrade_turn();
  EXPECT_EQ(seen("SD upgrade package detected: /mnt/sdCard/PACK_V5.tar"), 1u);
  EXPECT_EQ(staged(), elf_image());
  EXPECT_FALSE(exists(root("/tmp/sd_upgrade_unpack"))) << "the unpack folder goes after use";
}

TEST_F(SdUpgradeTask, AHostilePackOnTheCardIsToldOnceAndWritesNothingOutside) {
  insert({{"x", ""}});
  // The pack's only member has a path that climbs out of the unpack folder; the "x" file only
  // makes the card exist.
  write_pack(root("/dev/mmcblk0p1/PACK_evil.tar"), {{"../../var/Download/app", elf_image()}});
  turns(3);
  // The refusal is told once, even over three turns, and the unpack folder is removed after the
  // refusal.
  EXPECT_EQ(notices(), (std::vector<std::string>{"Carte SD inseree", "Echec decomp. paquet SD"}));
  EXPECT_EQ(seen("resolve_result=-2"), 1u);
  EXPECT_EQ(seen("Pack /mnt/sdCard/PACK_evil.tar refused: member \"../../var/Download/app\" climbs out"), 1u);
  EXPECT_EQ(staged(), "");
  EXPECT_FALSE(exists(root("/tmp/sd_upgrade_unpack")));
}

TEST_F(SdUpgradeTask, AnUploadWaitsForIdleGunsAndIsCarriedOutOnce) {
  const std::string display = upload("display", "V1.0.0.9_DISP.bin", std::string(3000, 'd'));
  insert({{"V1.0.0.5_DISP.bin", "card image"}});
  // Gun 1 charges, so the scheduled upload cannot run yet.
  set_status(1, ChargePointStatus::Charging);
  ASSERT_EQ(schedule_uploaded_upgrade(display.c_str(), nullptr), 0);
  // Scheduling moves the upload into the task's hand-over folder, so the upload path no longer
  // exists.
  EXPECT_FALSE(exists(display)) << "the task owns the file now";
  turns(3);
  EXPECT_EQ(seen("SDUpgradeTask2"), 1u);
  // The card is not even mounted while the upload is pending.
  EXPECT_EQ(seen("SDUpgradeTask mouted"), 0u) << "the card waits behind the upload";
  EXPECT_TRUE(display_got().empty());
  set_status(1, ChargePointStatus::Available);
  sd_upgrade_turn();
  // The upload runs on the first turn with all guns idle.
  EXPECT_EQ(seen("SDUpgradeTask3"), 1u);
  EXPECT_EQ(display_got(), images({std::string(3000, 'd')}));
  EXPECT_EQ(parameter_conf_snapshot().DispVersion, std::string("V1.0.0.9_DISP"));
  EXPECT_EQ(notices().front(), "MAJ manuelle fichier lancee");
  EXPECT_TRUE(tree(root(kUploadHandOverFolder)).empty()) << "its files are removed";
  // The next turn mounts the card, and the upload is not run a second time.
  sd_upgrade_turn();
  EXPECT_EQ(seen("SDUpgradeTask3"), 1u);
  EXPECT_EQ(seen("SDUpgradeTask mouted"), 1u);
}

TEST_F(SdUpgradeTask, AnUploadedBoardImageWithItsDefaultNameIsAlwaysStaged) {
  const std::string board = upload("board", "web_upgrade_board.bin", elf_image());
  ASSERT_EQ(schedule_uploaded_upgrade(nullptr, board.c_str()), 0);
  sd_upgrade_turn();
  EXPECT_EQ(staged(), elf_image());
  // The hand-over folder is numbered: this first scheduling uses folder 1, and the logged path is
  // inside it.
  EXPECT_EQ(seen("Manual board upgrade file: /tmp/web_upgrade/1/board/web_upgrade_board.bin"), 1u);
}

TEST_F(SdUpgradeTask, SchedulingRefusesWhatIsNoUploadedFileAndReplacesAnUpgradeNotCarriedOut) {
  // Each of these is refused: no paths, empty paths, a missing file, a directory, and a good
  // display file paired with a missing board file.
  EXPECT_EQ(schedule_uploaded_upgrade(nullptr, nullptr), -1);
  EXPECT_EQ(schedule_uploaded_upgrade("", ""), -1);
  EXPECT_EQ(schedule_uploaded_upgrade(root("/tmp/missing.bin").c_str(), nullptr), -1);
  EXPECT_EQ(schedule_uploaded_upgrade(root("/tmp").c_str(), nullptr), -1);
  const std::string display = upload("display", "V1.bin", "display");
  EXPECT_EQ(schedule_uploaded_upgrade(display.c_str(), root("/tmp/missing.bin").c_str()), -1);
  // A refused call moves nothing, not even its valid display file.
  EXPECT_TRUE(exists(display)) << "nothing recorded, nothing moved";

  set_status(1, ChargePointStatus::Charging);
  ASSERT_EQ(schedule_uploaded_upgrade(display.c_str(), nullptr), 0);
  const std::string board = upload("board", "b.bin", elf_image());
  write_file(board + ".sig", "its signature");
  // A second scheduling before the first ran replaces it: only folder 2 is left, holding the board
  // file and the .sig file next to it.
  ASSERT_EQ(schedule_uploaded_upgrade(nullptr, board.c_str()), 0);
  EXPECT_EQ(tree(root(kUploadHandOverFolder)), (std::vector<std::string>{"2", "2/board", "2/board/b.bin",
                                                                         "2/board/b.bin.sig"}));
  set_status(1, ChargePointStatus::Available);
  sd_upgrade_turn();
  // The replaced display upload is never carried out; only the board image is staged.
  EXPECT_TRUE(display_got().empty()) << "replaced";
  EXPECT_EQ(staged(), elf_image());
}

TEST_F(SdUpgradeTask, AnotherUpgradeHoldingTheFilesMakesTheCardWaitAndSaySoOnce) {
  insert({{"v0.1.3.98_OCPP.bin", elf_image()}});
  {
    // try_take returns an empty optional while another holder has the lock, as the next line
    // checks.
    std::optional<UpgradeLock> held = UpgradeLock::try_take("an OCPP firmware transfer");
    ASSERT_TRUE(held);
    EXPECT_FALSE(UpgradeLock::try_take("another"));
    turns(3);
    EXPECT_EQ(staged(), "");
    // While the lock is held the card only waits, and it tells so once across three turns.
    EXPECT_EQ(notices(), (std::vector<std::string>{"Carte SD inseree", "MAJ en attente: autre MAJ en cours"}));
    EXPECT_EQ(seen("The SD-card upgrade waits: the upgrade files are in use by an OCPP firmware transfer"), 1u);
  }
  // The lock is released when held leaves its scope, and the next turn stages the image.
  EXPECT_EQ(upgrade_lock_holder(), "");
  sd_upgrade_turn();
  EXPECT_EQ(staged(), elf_image());
}

TEST_F(SdUpgradeTask, ACardThatCannotBeMountedIsNeverSearched) {
  // A file where the card folder should be gives a device that fails to mount.
  write_file(root("/dev/mmcblk0p1"), "a device that does not mount");
  // An image placed on the bare mount point must not be found, since the card was never mounted.
  write_file(root("/mnt/sdCard/v0.1.3.98_OCPP.bin"), elf_image());  // on the bare mount point
  turns(3);
  EXPECT_EQ(seen("SDUpgradeTask mount failed"), 1u);
  EXPECT_EQ(seen("SD upgrade resolve result"), 0u);
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(notices(), std::vector<std::string>{"Echec montage carte SD"});
}

TEST_F(SdUpgradeTask, ACardUnmountedByAnotherUserIsMountedAgainNotSearchedAgain) {
  insert({{"notes.md", "nothing"}});
  sd_upgrade_turn();
  ASSERT_TRUE(sd_is_mounted());
  {
    std::unique_lock card = sd_card_lock();  // an export's turn
    // While the card lock is held, a turn leaves the card alone, so the unmount here is not undone
    // during that turn.
    sd_upgrade_turn();                       // the card is not touched meanwhile
    sd_umount();
  }
  EXPECT_FALSE(sd_is_mounted());
  sd_upgrade_turn();
  EXPECT_TRUE(sd_is_mounted());
  // The next turn mounts the card again but does not count a new mount and does not search it
  // again, because the card is unchanged.
  EXPECT_EQ(seen("SDUpgradeTask mouted"), 1u);
  EXPECT_EQ(seen("SD upgrade resolve result"), 1u);
}

// LogsTask sleeps until a card comes or goes, which the task tells it once
// per change.
TEST_F(SdUpgradeTask, ACardComingOrGoingWakesLogsTaskOnce) {
  const uint64_t before = LogsTaskWakeup().seen();
  turns(2);
  // Two turns with no card make no wake-up.
  EXPECT_EQ(LogsTaskWakeup().seen(), before) << "no card, nothing told";
  insert({{"notes.md", "nothing"}});
  turns(3);
  // Three turns with the card bring exactly one wake-up, and three after its removal bring one
  // more.
  EXPECT_EQ(LogsTaskWakeup().seen(), before + 1);
  remove_card();
  turns(3);
  EXPECT_EQ(LogsTaskWakeup().seen(), before + 2);
}

TEST_F(SdUpgradeTask, OnlyTheConfiguredGunsCount) {
  set_status(2, ChargePointStatus::Charging);
  // Gun 2 charging counts while it lies inside the configured connector count.
  EXPECT_FALSE(all_guns_idle());
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 1;
              return true;
            }),
            ConfigChange::Saved);
  // With one connector configured, gun 2 no longer counts.
  EXPECT_TRUE(all_guns_idle());
  ASSERT_EQ(change_configuration([](ConfigRecords& c) {
              c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = 0;
              return true;
            }),
            ConfigChange::Saved);
  // With zero connectors configured, gun 2's charging counts again.
  EXPECT_FALSE(all_guns_idle());
  // request_sd_upgrade only raises the flag; nothing else is checked here.
  EXPECT_EQ(request_sd_upgrade(), 0);
  EXPECT_TRUE(sd_upgrade_requested.load());
}

namespace {

// The voluntary context switches of the process's thread of that name.
// A line of the thread's /proc status after its label ("" when none).
std::string status_of(const std::string& name, const std::string& label) {
  // Threads are matched by their comm name, which the file ends with a newline. rfind(label, 0) ==
  // 0 is a starts-with test, and the rest of the line keeps its leading whitespace.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (testing_support::read_file(task.path().string() + "/comm") != name + "\n") continue;
    std::ifstream status(task.path().string() + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(label, 0) == 0) return line.substr(label.size());
    }
  }
  return "";
}

long wake_ups_of(const std::string& name) {
  const std::string count = status_of(name, "voluntary_ctxt_switches:");
  // std::stol skips the leading whitespace; -1 means no thread of that name was found.
  return count.empty() ? -1 : std::stol(count);
}

// The thread is blocked (in its sleep, once it says it rests).
bool sleeping(const std::string& name) { return status_of(name, "State:").find('S') != std::string::npos; }

}  // namespace

// With no card and nothing uploaded the task takes no turn at all; a card
// appearing in the slot and an upload handed over wake it at once.
TEST_F(SdUpgradeTask, AtRestTheTaskSleepsUntilACardOrAnUploadComes) {
  TaskHandle task;
  // This runs the real task thread, not single turns driven by the test.
  ASSERT_EQ(xTaskCreate(SDUpgradeTask, "SDUpgradeTask", nullptr, 0, &task), 0);
  ASSERT_TRUE(testing_support::wait_until([] { return sd_upgrade_at_rest() && sleeping("SDUpgradeTask"); }));
  const long before = wake_ups_of("SDUpgradeTask");
  ASSERT_GE(before, 0);
  // The voluntary switch count stays unchanged over 2.5 s only if the thread never woke up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(wake_ups_of("SDUpgradeTask"), before) << "no turn while at rest";

  const std::string display = upload("display", "V1.0.0.4_DISP.bin", "the running version");
  ASSERT_EQ(schedule_uploaded_upgrade(display.c_str(), nullptr), 0);
  EXPECT_TRUE(testing_support::wait_until([&] { return seen("SDUpgradeTask3") == 1; }));
  EXPECT_TRUE(testing_support::wait_until([] { return sd_upgrade_at_rest(); }));

  // The card appears whole, as the simulator puts it in the slot.
  write_file(root("/dev/.card/V1.0.0.5_DISP.bin"), "display");
  // The rename makes the whole card appear at once, so the task never sees a half-written card.
  fs::rename(root("/dev/.card"), root("/dev/mmcblk0p1"));
  EXPECT_TRUE(testing_support::wait_until([&] { return seen("SDUpgradeTask mouted") == 1; }));
  // A longer wait than the default for the display image to be delivered.
  EXPECT_TRUE(testing_support::wait_until([&] { return display_got().size() == 1; }, std::chrono::seconds(10)));
  // The thread is stopped before the fixture's tear-down resets the task.
  vTaskDelete(&task);
}
