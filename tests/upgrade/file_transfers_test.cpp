#include "support/kept_state.h"
#include "upgrade/file_transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "core/gun_events.h"
#include "core/task.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/ocpp_test_support.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "transfer_test_support.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_lock.h"
#include "upgrade/upgrade_seams.h"

using namespace transfer_test;
using std::chrono::seconds;

namespace {

const std::string kImage = "ELF..." + std::string(1000, 'x') + "_OCPP" + std::string(100, 'y');

std::atomic<int64_t> g_clockShift{0};  // seconds added to the fixed clock
host::WallClock::time_point shifted_now() { return ocpp_test::fixed_now() + seconds(g_clockShift.load()); }

class FileTransfers : public TransferSandbox {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  void SetUp() override {
    TransferSandbox::SetUp();
    ocpp_test::set_time_zone("UTC");
    g_clockShift = 0;
    set_ocpp_clock(shifted_now);
    GunEventGroupInit();
    init_gun_states();
    clear_gun_requests();
    const uint32_t ids[kMaxOcppGuns] = {1, 2};
    init_gun_channels(2, ids, true);
    file_transfers_reset();
    ASSERT_EQ(load_configuration_at_power_on(), 0);  // Storage.db, as the station has it
    FileTransferSeams seams;
    seams.Update_Disp_OTA = [this](const std::string& p) {
      displayGot_ = testing_support::read_file(path(p));
      return displayResult_;
    };
    seams.sd_upgrade_execute_pack_file = [this](const std::string& p, bool& staged) {
      packGot_ = p;
      staged = packStages_;
      if (packStages_) create_rename_log_table();
      return packResult_;
    };
    seams.reboot = [this] { ++reboots_; };
    wire_file_transfers(seams);
    // The connection: takes every text queued for sending.
    connection_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        while (OcppText text = webSocketDequeueSend()) {
          std::lock_guard lock(mutex_);
          sent_.push_back(*text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    connection_ = {};
    set_ocpp_clock(nullptr);
    file_transfers_reset();
    TransferSandbox::TearDown();
  }

  // The status notifications sent so far, then forgotten.
  std::vector<std::string> statuses() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the connection's last pass
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& text : sent_) {
      if (std::string status = status_of(text); !status.empty()) out.push_back(status);
    }
    sent_.clear();
    return out;
  }

  // A gun cycle: the requests posted to the gun applied, the record published.
  static void gun_cycle(int gun) {
    apply_gun_requests(gun);
    publish_gun_state(gun);
  }
  static void set_status(int gun, ChargePointStatus status) {
    gun_state(gun)->status = static_cast<uint32_t>(status);
    publish_gun_state(gun);
  }

  static int rows(const char* table) {
    SqliteDb db = open_database(host::platform_path(kUpdateFirmwareDbPath).c_str());
    SqliteStmt stmt = prepare_statement(db.get(), (std::string("SELECT COUNT(*) FROM ") + table).c_str());
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : -1;
  }

  static CurlTurn::Did turn() { return curl_handler_turn().did; }

  int displayResult_ = 0;
  std::string displayGot_;
  int packResult_ = 0;
  bool packStages_ = false;
  std::string packGot_;
  std::atomic<int> reboots_{0};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::jthread connection_;
};

TEST_F(FileTransfers, ADueImageIsDownloadedOnceAfterItsRequestWasStoredAndTheStationRestarts) {
  FileServer http(FileServer::Kind::Http);
  http.put("a.bin", kImage);
  http.put("b.bin", kImage);
  // Two requests back to back: the second replaces the first.
  ASSERT_EQ(sendDownloadFile(http.url("/a.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  ASSERT_EQ(sendDownloadFile(http.url("/b.bin"), 2, 30, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(rows("Downloaded_Url_Table"), 1);
  EXPECT_EQ(statuses(), std::vector<std::string>{}) << "storing starts no transfer";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_GE(std::chrono::steady_clock::now() - before, seconds(1)) << "Downloaded, then Installing a second later";
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /b.bin"});
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
  EXPECT_EQ(testing_support::read_file(path(kStagedImagePath)), kImage);
  EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog));
  EXPECT_EQ(rows("Downloaded_Url_Table"), 0);
  EXPECT_EQ(reboots_.load(), 1);
  EXPECT_EQ(GunEventWaitBits(0, GunEventBoardUpgrade, BOARD_FW_START, 0, 0) & (BOARD_FW_START | BOARD_FW_OK),
            BOARD_FW_START | BOARD_FW_OK);
  EXPECT_EQ(turn(), CurlTurn::Did::Nothing);
}

TEST_F(FileTransfers, ARequestForLaterWaitsUntilItsDateWithoutTouchingAGun) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  const std::string later = "2024-05-01T13:34:56.000Z";  // an hour after the fixed clock
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), 0, 0, later), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  const CurlTurn waiting = curl_handler_turn();
  EXPECT_EQ(waiting.did, CurlTurn::Did::Waited);
  ASSERT_TRUE(waiting.next);
  EXPECT_LE(*waiting.next - std::chrono::steady_clock::now(), seconds(60)) << "the clock is looked at again";
  EXPECT_EQ(statuses(), std::vector<std::string>{});
  EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u);
  std::unique_ptr<Curl_Msgs> stored;
  ASSERT_EQ(Update_Firmware_is_table_empty(TransferTable::Download, stored), 0);
  EXPECT_EQ(std::get<DownloadConfig>(*stored).retrieveDate, later);

  g_clockShift = 3600;  // the date itself is not due yet
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  g_clockShift = 3601;
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
}

TEST_F(FileTransfers, ADueTransferWaitsForAChargingGunWhileTheOtherIsHeldUnavailable) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  set_status(1, ChargePointStatus::Charging);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  gun_cycle(1);
  gun_cycle(2);
  EXPECT_EQ(gun_state_snapshot(1).availability, 1u) << "the charging gun is left alone";
  EXPECT_EQ(gun_state_snapshot(2).availability, 0u) << "the free gun takes no new charge";
  EXPECT_EQ(statuses(), std::vector<std::string>{});

  set_status(1, ChargePointStatus::Finishing);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
  gun_cycle(1);
  gun_cycle(2);
  EXPECT_EQ(gun_state_snapshot(1).availability, 1u);
  EXPECT_EQ(gun_state_snapshot(2).availability, 1u) << "every held gun gets its availability back";
}

// A hold or a release that a gun's full request queue refuses is posted
// again at the next turn: a gun is never counted held without being so,
// and never left Unavailable.
TEST_F(FileTransfers, AHoldOrReleaseAGunCouldNotTakeIsPostedAgain) {
  FileServer http(FileServer::Kind::Http);
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  auto fill = [](int gun, uint32_t free) {
    while (pending_gun_requests(gun) + free < kGunRequestSlots) ASSERT_EQ(post_gun_request(gun, "busy", [](int) {}), 0);
  };
  testing::internal::CaptureStderr();
  fill(2, 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "gun 2 could not be held";
  gun_cycle(2);
  fill(2, 1);  // room for the hold, none for the release
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
  gun_cycle(1);
  gun_cycle(2);
  EXPECT_EQ(gun_state_snapshot(1).availability, 1u);
  EXPECT_EQ(gun_state_snapshot(2).availability, 0u) << "held; its release was refused";
  turn();
  gun_cycle(2);
  EXPECT_EQ(gun_state_snapshot(2).availability, 1u) << "released at the next turn";
}

TEST_F(FileTransfers, AGunTheCentralSystemSetInoperativeStaysSoAfterTheTransfer) {
  FileServer http(FileServer::Kind::Http);
  gun_state(2)->availability = 0;
  publish_gun_state(2);
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
  gun_cycle(1);
  gun_cycle(2);
  EXPECT_EQ(gun_state_snapshot(1).availability, 1u);
  EXPECT_EQ(gun_state_snapshot(2).availability, 0u);
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "a failed download is never reported installed";
  EXPECT_EQ(reboots_.load(), 0);
  EXPECT_EQ(GunEventWaitBits(0, GunEventBoardUpgrade, BOARD_FW_FAIL, 0, 0) & BOARD_FW_FAIL, BOARD_FW_FAIL);
}

TEST_F(FileTransfers, NoTransferStartsBeforeTheStationIsLoggedIn) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.NetType = 1; });
  ocpp_session_state = OCPP_BOOTING;
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(http.log(), std::vector<std::string>{});
  ocpp_session_state = OCPP_RUNNING;
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.NetType = 0; });
}

TEST_F(FileTransfers, AStoredRequestSurvivesARestartAndRunsOnce) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  file_transfers_reset();  // the process ends: only Update_Firmware.db remains
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(turn(), CurlTurn::Did::Nothing);
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /fw.bin"});
}

TEST_F(FileTransfers, ADisplayImageGoesToTheDisplayAndItsNameBecomesTheDisplayVersion) {
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin?token=secret")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing", "Installing", "Installed"}));
  EXPECT_EQ(displayGot_, "display image");
  EXPECT_STREQ(parameter_conf_snapshot().DispVersion, "V2.0_DISP.bin");
  EXPECT_FALSE(exists(path(kDisplayImagePath)));
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));
  EXPECT_EQ(reboots_.load(), 0);

  // The display refuses it.
  displayResult_ = -1;
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing", "Installing", "InstallationFailed"}));
  EXPECT_FALSE(exists(path(kDisplayImagePath)));
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "no Installed after the restart either";
  EXPECT_EQ(GunEventWaitBits(0, GunEventDisplay, DISPLAY_FW_FAIL, 0, 0) & DISPLAY_FW_FAIL, DISPLAY_FW_FAIL);
}

// An uploaded or SD-card upgrade holding the staging files and the display
// link: the transfer waits its turn, says so once, then runs.
TEST_F(FileTransfers, AnotherUpgradeHoldingTheFilesMakesATransferWaitItsTurn) {
  std::vector<std::string> notices;
  UpgradeSeams upgrades;
  upgrades.Update_Disp_OTA = [](const std::string&) { return -1; };
  upgrades.factory_defaults_restore = [] { return -1; };
  upgrades.show_notice = [&notices](const char* text) { notices.emplace_back(text); };
  wire_upgrades(upgrades);
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  {
    std::optional<UpgradeLock> held = UpgradeLock::try_take("the SD-card upgrade");
    ASSERT_TRUE(held);
    EXPECT_EQ(turn(), CurlTurn::Did::Waited);
    EXPECT_EQ(turn(), CurlTurn::Did::Waited);
    EXPECT_TRUE(http.log().empty());
    EXPECT_EQ(statuses(), std::vector<std::string>{});
    EXPECT_EQ(log.count("An OCPP firmware transfer waits: the upgrade files are in use by the SD-card upgrade"), 1u);
    EXPECT_EQ(notices, std::vector<std::string>{"MAJ en attente: autre MAJ en cours"});
  }
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(displayGot_, "display image");
}

TEST_F(FileTransfers, APackGoesToThePackInstallerAndIsRemovedAfterwards) {
  FileServer http(FileServer::Kind::Http);
  http.put("PACK_1.zip", "pack bytes");
  struct Case {
    int result;
    bool stages;
    std::vector<std::string> statuses;
    int reboots;
  };
  const Case cases[] = {
      {1, false, firmware({"Downloading", "Downloaded", "Installing", "Installed"}), 0},
      {0, true, firmware({"Downloading", "Downloaded", "Installing"}), 1},
      {-2, false, firmware({"Downloading", "Downloaded", "Installing", "InstallationFailed"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    packResult_ = c.result;
    packStages_ = c.stages;
    ASSERT_EQ(sendDownloadFile(http.url("/PACK_1.zip?x=1"), 0, 0, "2020-01-01T00:00:00.000Z"), 0);
    EXPECT_EQ(turn(), CurlTurn::Did::Stored);
    EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
    EXPECT_EQ(statuses(), c.statuses);
    EXPECT_EQ(packGot_, "/var/Download/ocpp_pack.zip");
    EXPECT_FALSE(exists(path("/var/Download/ocpp_pack.zip")));
    EXPECT_EQ(reboots_.load(), c.reboots);
  }
}

TEST_F(FileTransfers, ADiagnosticsUploadSendsTheCollectedFilesAndRemovesOnlyThose) {
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  write_file(path(kUploadFolder) + "/Logs_old.tar", "an earlier archive");
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:wrong"), 0, 0, "", ""), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification UploadFailed"}));
  EXPECT_TRUE(exists(path(kUploadFolder) + "/Logs_old.tar")) << "kept for the next upload";
  EXPECT_EQ(rows("Update_File_Url_Table"), 0);

  write_file(path(kUploadFolder) + "/Logs_new.tar", "the new archive");
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:p@ss"), 0, 0, "", ""), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Stored);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification Uploaded"}));
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_old.tar"), "an earlier archive");
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_new.tar"), "the new archive");
  EXPECT_TRUE(fs::is_directory(path(kUploadFolder)));
  EXPECT_TRUE(fs::is_empty(path(kUploadFolder)));
}

TEST_F(FileTransfers, TheQueueIsBoundedAndRefusesEmptyLocations) {
  testing_support::LogLines log;
  for (uint32_t i = 0; i < kCurlQueueCapacity; ++i) EXPECT_EQ(sendDownloadDispFile("http://h/d.bin"), 0);
  EXPECT_EQ(sendDownloadDispFile("http://h/d.bin"), -1);
  EXPECT_EQ(log.count("SendCurlFrame: enqueue failed, status = 2"), 1u);
  EXPECT_EQ(sendDownloadFile("", 0, 0, ""), -1);
  EXPECT_EQ(log.count("sendDownloadFile: Invalid location parameter"), 1u);
}

TEST_F(FileTransfers, TheThreadSleepsUntilARequestComesAndStopsAtOnce) {
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  TaskHandle task;
  ASSERT_EQ(xTaskCreate(Curl_handler, "Curl_handler", nullptr, 0, &task), 0);
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  std::vector<std::string> seen;
  EXPECT_TRUE(testing_support::wait_until(
      [&] {
        for (const std::string& s : statuses()) seen.push_back(s);
        return seen.size() >= 5;
      },
      seconds(20)));
  EXPECT_EQ(seen, firmware({"Downloading", "Downloaded", "Installing", "Installing", "Installed"}));
  // The thread sleeps until its next request, which never comes: only the
  // stop's wake-up ends it (a deadline that holds on a loaded machine).
  const auto asked = std::chrono::steady_clock::now();
  vTaskDelete(&task);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(10));
}

TEST(TransferDates, ADateIsDueOnlyOnceItsSecondHasPassed) {
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone;
  ocpp_test::set_time_zone("UTC");
  set_ocpp_clock(ocpp_test::fixed_now);  // 2024-05-01T12:34:56.789Z
  const std::pair<const char*, int> cases[] = {
      {"2024-05-01T12:34:55.999Z", 1},
      {"2024-05-01T12:34:56.000Z", 0},  // the current second
      {"2024-05-01T12:34:57.000Z", 0},
      {"2020-01-01T00:00:00.000Z", 1},
      {"2099-01-01T00:00:00.000+02:00", 0},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto& [text, due] : cases) EXPECT_EQ(compare_time_strings(text), due) << text;
  set_ocpp_clock(nullptr);
}

}  // namespace
