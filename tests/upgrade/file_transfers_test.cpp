#include "support/kept_state.h"
#include "upgrade/file_transfers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "core/crc16.h"
#include "core/gun_events.h"
#include "core/logger.h"
#include "core/station_version.h"
#include "core/task.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/ocpp_test_support.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "transfer_test_support.h"
#include "upgrade_test_support.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_lock.h"
#include "upgrade/upgrade_notices.h"
#include "upgrade/upgrade_seams.h"
#include "upgrade/upload_folder.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/disp_ota.h"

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
    seams.reboot = [this] { ++reboots_; };
    wire_file_transfers(seams);
    // The connection: takes every text queued for sending.
    connection_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        take_sent();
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

  // Moves the queued texts into sent_. A text is never between the queue
  // and sent_ while the lock is free, so the test thread sees every text
  // queued before it asks.
  void take_sent() {
    std::lock_guard lock(mutex_);
    while (OcppText text = webSocketDequeueSend()) sent_.push_back(*text);
  }

  // The status notifications sent so far, then forgotten.
  std::vector<std::string> statuses() {
    take_sent();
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

  // The image the simulated display's loader took last: its size and
  // check, as image_id gives them.
  std::string display_got() {
    const std::string shown = sim_.command("display loader show");
    std::smatch m;
    if (!std::regex_search(shown, m, std::regex("bytes=(\\d+) .*crc=([0-9A-F]{4}) complete=1"))) return "";
    return m[1].str() + ":" + m[2].str();
  }
  static std::string image_id(const std::string& bytes) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04X",
                  crc16_modbus(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return std::to_string(bytes.size()) + ":" + crc;
  }

  // The station's display and its update loader on "S8".
  testing_support::Simulator sim_{root_.path()};
  std::atomic<int> reboots_{0};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::jthread connection_;
};

// One attempt, no retry.
const TransferRetries kOnce{0, 0};

TEST_F(FileTransfers, ADueImageIsDownloadedOnceAfterItsRequestWasStoredAndTheStationRestarts) {
  FileServer http(FileServer::Kind::Http);
  http.put("a.bin", kImage);
  http.put("b.bin", kImage);
  // Two requests back to back: the second replaces the first, both stored at once.
  ASSERT_EQ(sendDownloadFile(http.url("/a.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  ASSERT_EQ(sendDownloadFile(http.url("/b.bin"), {2, 30}, "2020-01-01T00:00:00Z"), 0);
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

// Every RFC 3339 form is due at its instant: the clock and the date are
// read by the same reader.
TEST_F(FileTransfers, ARequestForLaterWaitsUntilItsDateWithoutTouchingAGun) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  // An hour after the fixed clock (12:34:56.789Z), written three ways.
  for (const char* later : {"2024-05-01T13:34:56.000Z", "2024-05-01T13:34:56Z", "2024-05-01T14:34:56+01:00"}) {
    SCOPED_TRACE(later);
    g_clockShift = 0;
    ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, later), 0);
    const CurlTurn waiting = curl_handler_turn();
    EXPECT_EQ(waiting.did, CurlTurn::Did::Waited);
    ASSERT_TRUE(waiting.next);
    EXPECT_LE(*waiting.next - std::chrono::steady_clock::now(), seconds(60)) << "the clock is looked at again";
    EXPECT_EQ(statuses(), std::vector<std::string>{});
    EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u);
    std::unique_ptr<Curl_Msgs> stored;
    ASSERT_EQ(Update_Firmware_is_table_empty(TransferTable::Download, stored), 0);
    EXPECT_EQ(std::get<DownloadConfig>(*stored).retrieveDate, "2024-05-01T13:34:56.000Z") << "kept in UTC";

    g_clockShift = 3600;  // the date itself is not due yet
    EXPECT_EQ(turn(), CurlTurn::Did::Waited);
    g_clockShift = 3601;
    EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
    EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
    gun_cycle(1);  // the guns held for the attempt are released
    gun_cycle(2);
  }
}

// The guns are held only while an attempt runs: never while a request
// waits, neither for its date nor for a charge to end.
TEST_F(FileTransfers, ADueTransferWaitsForAChargingGunWithoutHoldingTheOther) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  set_status(1, ChargePointStatus::Charging);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u) << "no gun touched while it waits";
  EXPECT_EQ(statuses(), std::vector<std::string>{});

  set_status(1, ChargePointStatus::Finishing);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
  EXPECT_EQ(pending_gun_requests(1), 2u) << "held for the attempt, then released";
  EXPECT_EQ(pending_gun_requests(2), 2u);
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
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  auto fill = [](int gun, uint32_t free) {
    while (pending_gun_requests(gun) + free < kGunRequestSlots) ASSERT_EQ(post_gun_request(gun, "busy", [](int) {}), 0);
  };
  testing_support::CapturedStderr capturedErr;
  fill(2, 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "gun 2 could not be held";
  gun_cycle(2);
  fill(2, 1);  // room for the hold, none for the release
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  capturedErr.take();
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
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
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
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(http.log(), std::vector<std::string>{});
  ocpp_session_state = OCPP_RUNNING;
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.NetType = 0; });
}

TEST_F(FileTransfers, AStoredRequestSurvivesARestartAndRunsOnce) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  file_transfers_reset();  // the process ends: only Update_Firmware.db remains
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(turn(), CurlTurn::Did::Nothing);
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /fw.bin"});
}

// A failed transfer is tried again after its interval, as often as the
// request allows, and each attempt is counted in the file before it runs:
// an attempt a restart cut short counts too.
TEST_F(FileTransfers, AttemptsAreBoundedByTheRequestsRetriesAcrossRestarts) {
  FileServer http(FileServer::Kind::Http);
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), {1, 30}, "2020-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
  EXPECT_EQ(rows("Downloaded_Url_Table"), 1) << "one retry left";
  const CurlTurn waiting = curl_handler_turn();
  EXPECT_EQ(waiting.did, CurlTurn::Did::Waited) << "the retry waits its interval";
  g_clockShift = 29;
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  g_clockShift = 30;
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
  EXPECT_EQ(rows("Downloaded_Url_Table"), 0) << "both attempts made";
  EXPECT_EQ(http.log(), (std::vector<std::string>{"GET /missing.bin", "GET /missing.bin"}));

  // An attempt that a restart cut short: counted, never run again beyond the bound.
  http.put("fw.bin", kImage);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2020-01-01T00:00:00.000Z"), 0);
  StoredTransfer row;
  ASSERT_EQ(pending_transfer(TransferTable::Download, row), 0);
  ASSERT_EQ(note_transfer_attempt(TransferTable::Download, row.rowId), 1);
  file_transfers_reset();
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.NetType = 1; });
  ocpp_session_state = OCPP_BOOTING;
  EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "given up once the central system can hear of it";
  ocpp_session_state = OCPP_RUNNING;
  change_configuration_unsaved([](ConfigRecords& c) { c.ParameterConf.NetType = 0; });
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"DownloadFailed"})) << "given up, and said so";
  EXPECT_EQ(rows("Downloaded_Url_Table"), 0);
  EXPECT_EQ(http.log().size(), 2u) << "nothing fetched again";
  EXPECT_EQ(turn(), CurlTurn::Did::Nothing);
}

// An attempt a restart cut short (counted and marked in the file, never
// ended) waits its retry interval from the restart, as a failed one does:
// nothing is fetched and no gun held meanwhile, and a second restart
// within the wait keeps the time the first one stored.
TEST_F(FileTransfers, AnAttemptARestartCutShortWaitsItsIntervalFromTheRestartHoldingNoGun) {
  FileServer http(FileServer::Kind::Http);
  ASSERT_EQ(sendDownloadFile(http.url("/missing.bin"), {1, 30}, "2020-01-01T00:00:00.000Z"), 0);
  StoredTransfer row;
  ASSERT_EQ(pending_transfer(TransferTable::Download, row), 0);
  ASSERT_EQ(note_transfer_attempt(TransferTable::Download, row.rowId), 1);  // the attempt starts...
  file_transfers_reset();  // ...and the process ends: only Update_Firmware.db remains
  g_clockShift = 100;      // the station starts again later
  const CurlTurn waiting = curl_handler_turn();
  EXPECT_EQ(waiting.did, CurlTurn::Did::Waited);
  ASSERT_TRUE(waiting.next);
  EXPECT_GT(*waiting.next - std::chrono::steady_clock::now(), seconds(25)) << "woken for its retry";
  g_clockShift = 110;
  file_transfers_reset();  // another restart within the wait
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  g_clockShift = 129;
  EXPECT_EQ(turn(), CurlTurn::Did::Waited);
  EXPECT_EQ(http.log(), std::vector<std::string>{}) << "nothing fetched while it waits";
  EXPECT_EQ(statuses(), std::vector<std::string>{});
  EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u) << "no gun held while it waits";

  g_clockShift = 130;
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
  EXPECT_EQ(http.log(), std::vector<std::string>{"GET /missing.bin"});
  EXPECT_EQ(rows("Downloaded_Url_Table"), 0) << "both attempts made";
  gun_cycle(1);
  gun_cycle(2);
}

// The station's stop cuts an attempt short: its row is left as it was,
// and the next start decides it as after a restart: a retry waits its
// interval, a last attempt is given up and said so.
TEST_F(FileTransfers, AnAttemptTheStationsStopCutShortIsDecidedAtTheNextStart) {
  FileServer http(FileServer::Kind::Http);
  TransferLimits limits = transfer_limits();
  limits.lowSpeedTimeS = 120;  // the slow server goes on until the stop
  set_transfer_limits(limits);
  struct Case {
    TransferRetries retries;
    std::vector<std::string> atTheNextStart;
    int rowsLeft;
  };
  const Case cases[] = {
      {{0, 30}, firmware({"DownloadFailed"}), 0},
      {{1, 30}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.retries.retries);
    g_clockShift = 0;
    http.put("fw.bin", kImage);
    const std::string query = "?retries=" + std::to_string(*c.retries.retries);
    ASSERT_EQ(sendDownloadFile(http.url("/slow/fw.bin" + query), c.retries, "2020-01-01T00:00:00.000Z"), 0);
    TaskHandle task;
    ASSERT_EQ(xTaskCreate(Curl_handler, "Curl_handler", nullptr, 0, &task), 0);
    const std::string fetched = "GET /slow/fw.bin" + query;
    ASSERT_TRUE(testing_support::wait_until([&] { return !http.log().empty() && http.log().back() == fetched; },
                                            seconds(20)));
    const auto asked = std::chrono::steady_clock::now();
    vTaskDelete(&task);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(10)) << "the stop ends the download";
    statuses();
    gun_cycle(1);  // held for the attempt, released at the stop
    gun_cycle(2);
    EXPECT_EQ(gun_state_snapshot(1).availability, 1u);
    StoredTransfer row;
    ASSERT_EQ(pending_transfer(TransferTable::Download, row), 0) << "the row stays for the next start";
    EXPECT_TRUE(row.running);
    EXPECT_EQ(row.attempts, 1u);

    file_transfers_reset();  // the next start
    fs::remove(http.root() + "/fw.bin");
    g_clockShift = 5;
    EXPECT_EQ(turn(), c.rowsLeft == 0 ? CurlTurn::Did::Attempted : CurlTurn::Did::Waited);
    EXPECT_EQ(statuses(), c.atTheNextStart);
    EXPECT_EQ(rows("Downloaded_Url_Table"), c.rowsLeft);
    EXPECT_EQ(pending_gun_requests(1) + pending_gun_requests(2), 0u) << "no gun held";
    if (c.rowsLeft == 0) continue;
    g_clockShift = 34;
    EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "30 s from the next start";
    g_clockShift = 35;
    EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
    EXPECT_EQ(statuses(), firmware({"Downloading", "DownloadFailed"}));
    EXPECT_EQ(http.log().back(), fetched);
    EXPECT_EQ(rows("Downloaded_Url_Table"), 0);
    gun_cycle(1);
    gun_cycle(2);
  }
}

TEST_F(FileTransfers, TheRetryRuleBoundsWhatARequestAsks) {
  EXPECT_EQ(transfer_retries(std::nullopt), kDefaultTransferRetries);
  EXPECT_EQ(transfer_retries(0), 0u);
  EXPECT_EQ(transfer_retries(3), 3u);
  EXPECT_EQ(transfer_retries(1000000), kMaxTransferRetries);
  EXPECT_EQ(transfer_retries(-1), 0u);
  EXPECT_EQ(transfer_retry_interval(std::nullopt), kDefaultRetryIntervalS);
  EXPECT_EQ(transfer_retry_interval(5), 5u);
  EXPECT_EQ(transfer_retry_interval(INT32_MAX), kMaxRetryIntervalS);
  EXPECT_EQ(transfer_retry_interval(-5), 0u);
}

// A firmware request that waits (its date ahead, a charge on) and an
// upload never hold each other back.
TEST_F(FileTransfers, AWaitingFirmwareRequestNeverHoldsBackAnUploadNorTheOtherWayRound) {
  FileServer http(FileServer::Kind::Http);
  http.put("fw.bin", kImage);
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  write_file(path(kUploadFolder) + "/Logs_a.tar", "an archive");
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2099-01-01T00:00:00Z"), 0);
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:p@ss"), kOnce, "", ""), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification Uploaded"}));
  EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "the firmware waits for 2099";

  // Now the other way round: an upload waiting for its retry, a due image.
  write_file(path(kUploadFolder) + "/Logs_b.tar", "another archive");
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:wrong"), {1, 600}, "", ""), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification UploadFailed"}));
  set_status(1, ChargePointStatus::Charging);
  ASSERT_EQ(sendDownloadFile(http.url("/fw.bin"), kOnce, "2020-01-01T00:00:00Z"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Waited) << "the image waits for the charge, the upload for its retry";
  set_status(1, ChargePointStatus::Available);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing"}));
}

// A row an earlier version stored with a date it could not read is given
// up: it jams nothing behind it.
TEST_F(FileTransfers, AStoredDateThatCannotBeReadIsGivenUpAndJamsNothing) {
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  {
    SqliteDb db = open_database(path(kUpdateFirmwareDbPath).c_str());
    ASSERT_EQ(execute_sql(db.get(), "CREATE TABLE Downloaded_Url_Table (Location TEXT NOT NULL, Retries INT NULL, "
                                    "Retry_Interval INT NULL, Time TEXT NOT NULL);"
                                    "INSERT INTO Downloaded_Url_Table VALUES ('http://h/fw.bin', 0, 0, "
                                    "'2026-02-30T10:00:00.000Z');"),
              0);
  }
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"DownloadFailed"}));
  EXPECT_EQ(log.count("its retrieveDate cannot be read"), 1u);
  EXPECT_EQ(rows("Downloaded_Url_Table"), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing", "Installing", "Installed"}));
}

TEST_F(FileTransfers, ADisplayImageGoesToTheDisplayAndItsNameBecomesTheDisplayVersion) {
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin?token=secret")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing", "Installing", "Installed"}));
  EXPECT_EQ(display_got(), image_id("display image"));
  EXPECT_STREQ(parameter_conf_snapshot().DispVersion, "V2.0_DISP.bin");
  EXPECT_FALSE(exists(path(kDisplayImagePath)));
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog));
  EXPECT_EQ(reboots_.load(), 0);

  // The display stays silent: its own result is logged, and an image the
  // display did not take is not downloaded again.
  testing_support::LogLines log;
  ASSERT_EQ(sim_.command("display loader silent"), "ok");
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), firmware({"Downloading", "Downloaded", "Installing", "Installing", "InstallationFailed"}));
  EXPECT_EQ(log.count("display update failed (-6)"), 1u);
  EXPECT_FALSE(exists(path(kDisplayImagePath)));
  EXPECT_EQ(rows("Downloaded_Disp_Url_Table"), 0);
  EXPECT_FALSE(marker_table_exists(TransferMarker::UpdateLog)) << "no Installed after the restart either";
  EXPECT_EQ(GunEventWaitBits(0, GunEventDisplay, DISPLAY_FW_FAIL, 0, 0) & DISPLAY_FW_FAIL, DISPLAY_FW_FAIL);
}

namespace {

// Holds the display update at its first packet's progress line until the
// test lets it go on, so that a request comes during the update whatever
// the machine's pace. Only the first image is held.
struct FirstPacketHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};
FirstPacketHold g_firstPacket;

void hold_at_first_packet(uint32_t, const char* line) {
  if (std::strstr(line, "Progress: 0/") == nullptr) return;
  std::unique_lock lock(g_firstPacket.mutex);
  if (g_firstPacket.reached) return;
  g_firstPacket.reached = true;
  g_firstPacket.changed.notify_all();
  g_firstPacket.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_firstPacket.released; });
}

struct ListenerGuard {
  explicit ListenerGuard(LogListener listener) { log_set_listener(listener); }
  ~ListenerGuard() { log_set_listener(nullptr); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
};

}  // namespace

// A request that comes while a transfer runs is stored at once, and the
// end of that transfer does not delete it.
TEST_F(FileTransfers, ARequestThatComesDuringATransferIsStoredAndRunsAfterIt) {
  FileServer http(FileServer::Kind::Http);
  // Four packets, held after the first.
  const std::string image = "display image" + std::string(3 * 1024, 'd');
  http.put("V2.0_DISP.bin", image);
  http.put("V3.0_DISP.bin", "newer image");
  std::string newer = http.url("/V3.0_DISP.bin");
  {
    std::lock_guard lock(g_firstPacket.mutex);
    g_firstPacket.reached = false;
    g_firstPacket.released = false;
  }
  const ListenerGuard listener(hold_at_first_packet);
  // The newer request comes once the display has taken the first packet.
  std::atomic<bool> asked{false};
  std::jthread requester([&] {
    {
      std::unique_lock lock(g_firstPacket.mutex);
      g_firstPacket.changed.wait_for(lock, std::chrono::seconds(30), [] { return g_firstPacket.reached; });
    }
    const std::string shown = sim_.command("display loader show");
    EXPECT_TRUE(shown.find("packets=1 ") != std::string::npos && shown.find("complete=0") != std::string::npos)
        << shown;
    EXPECT_EQ(sendDownloadDispFile(newer), 0);
    asked = true;
    {
      std::lock_guard lock(g_firstPacket.mutex);
      g_firstPacket.released = true;
    }
    g_firstPacket.changed.notify_all();
  });
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  requester.join();
  ASSERT_TRUE(asked.load()) << "asked during the display update";
  EXPECT_EQ(display_got(), image_id(image));
  EXPECT_EQ(rows("Downloaded_Disp_Url_Table"), 1) << "the newer request stays";
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(display_got(), image_id("newer image"));
  EXPECT_EQ(turn(), CurlTurn::Did::Nothing);
}

// An uploaded or SD-card upgrade holding the staging files and the display
// link: the transfer waits its turn, says so once, then runs.
TEST_F(FileTransfers, AnotherUpgradeHoldingTheFilesMakesATransferWaitItsTurn) {
  std::vector<std::string> notices;
  UpgradeSeams upgrades;
  upgrades.factory_defaults_restore = [] { return -1; };
  upgrades.show_notice = [&notices](const char* text) { notices.emplace_back(text); };
  wire_upgrades(upgrades);
  testing_support::LogLines log;
  FileServer http(FileServer::Kind::Http);
  http.put("V2.0_DISP.bin", "display image");
  ASSERT_EQ(sendDownloadDispFile(http.url("/V2.0_DISP.bin")), 0);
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
  EXPECT_EQ(display_got(), image_id("display image"));
}

TEST_F(FileTransfers, APackGoesToThePackInstallerAndIsRemovedAfterwards) {
  // The pack installer in the sandbox: the running board version as a
  // station has it, given back after the test.
  const std::string keptBoardVersion = BoardVersionText.get();
  BuildBoardVersionText(AppVersion, 20);
  FileServer http(FileServer::Kind::Http);
  struct Case {
    std::vector<upgrade_test::PackMember> members;
    int result;
    bool stages;
    std::vector<std::string> statuses;
    int reboots;
  };
  const std::string board = upgrade_test::elf_image();
  const Case cases[] = {
      {{{"v0.1.3.97_OCPP.bin", board}}, 1, false, firmware({"Downloading", "Downloaded", "Installing", "Installed"}), 0},
      {{{"v0.1.3.98_OCPP.bin", board}}, 0, true, firmware({"Downloading", "Downloaded", "Installing"}), 1},
      {{{"inner.tar", "an archive is no image"}}, -1, false,
       firmware({"Downloading", "Downloaded", "Installing", "InstallationFailed"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    testing_support::LogLines log;
    fs::remove(path(kStagedImagePath));
    upgrade_test::write_pack(path("/tmp/PACK_1.zip"), c.members, upgrade_test::PackFormat::Zip);
    http.put("PACK_1.zip", testing_support::read_file(path("/tmp/PACK_1.zip")));
    ASSERT_EQ(sendDownloadFile(http.url("/PACK_1.zip?x=1"), {}, "2020-01-01T00:00:00.000Z"), 0);
    EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
    EXPECT_EQ(statuses(), c.statuses);
    if (c.result < 0) {
      EXPECT_EQ(log.count("Downloaded pack process failed, rc=" + std::to_string(c.result) +
                          " file=/var/Download/ocpp_pack.zip"),
                1u);
    } else {
      EXPECT_EQ(log.count("OCPP package resolved: board_file=/tmp/sd_upgrade_unpack/" + c.members[0].name), 1u);
    }
    EXPECT_EQ(exists(path(kStagedImagePath)), c.stages);
    if (c.stages) {
      EXPECT_TRUE(marker_table_exists(TransferMarker::UpdateLog));
    }
    EXPECT_FALSE(exists(path("/var/Download/ocpp_pack.zip")));
    EXPECT_EQ(reboots_.load(), c.reboots);
    EXPECT_EQ(rows("Downloaded_Url_Table"), 0) << "a refused pack is not downloaded again";
  }
  BoardVersionText.set(keptBoardVersion);
}

TEST_F(FileTransfers, ADiagnosticsUploadSendsTheCollectedFilesAndRemovesOnlyThose) {
  FileServer ftp(FileServer::Kind::Ftp, {"--user", "diag:p@ss"});
  write_file(path(kUploadFolder) + "/Logs_old.tar", "an earlier archive");
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:wrong"), kOnce, "", ""), 0);
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification UploadFailed"}));
  EXPECT_TRUE(exists(path(kUploadFolder) + "/Logs_old.tar")) << "kept for the next upload";
  EXPECT_EQ(rows("Update_File_Url_Table"), 0);

  write_file(path(kUploadFolder) + "/Logs_new.tar", "the new archive");
  ASSERT_EQ(sendUploadFile(ftp.url("/up", "diag:p@ss"), kOnce, "2024-05-01T00:00:00+02:00", ""), 0);
  std::unique_ptr<Curl_Msgs> stored;
  ASSERT_EQ(Update_Firmware_is_table_empty(TransferTable::Upload, stored), 0);
  EXPECT_EQ(std::get<UploadConfig>(*stored).startTime, "2024-04-30T22:00:00.000Z");
  EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                  "DiagnosticsStatusNotification Uploaded"}));
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_old.tar"), "an earlier archive");
  EXPECT_EQ(testing_support::read_file(ftp.root() + "/up/Logs_new.tar"), "the new archive");
  EXPECT_TRUE(fs::is_directory(path(kUploadFolder)));
  EXPECT_TRUE(fs::is_empty(path(kUploadFolder)));
}

// A request the store cannot take is refused, so the central system hears
// of it, and never held in memory only.
TEST_F(FileTransfers, ARequestTheStoreCannotTakeIsRefused) {
  testing_support::LogLines log;
  ASSERT_EQ(sendDownloadDispFile("http://h/d.bin"), 0);
  {
    SqliteDb db = open_database(path(kUpdateFirmwareDbPath).c_str());
    ASSERT_EQ(execute_sql(db.get(), "CREATE TRIGGER refuse BEFORE INSERT ON Downloaded_Disp_Url_Table "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
  }
  EXPECT_EQ(sendDownloadDispFile("http://h/e.bin"), -1);
  EXPECT_EQ(log.count("SendCurlFrame: the request of type 2 was not stored"), 1u);
  std::unique_ptr<Curl_Msgs> kept;
  ASSERT_EQ(Update_Firmware_is_table_empty(TransferTable::DisplayDownload, kept), 0);
  EXPECT_EQ(std::get<DispDownloadConfig>(*kept).location, "http://h/d.bin") << "the earlier one stays";
  EXPECT_EQ(sendDownloadFile("", kOnce, "2020-01-01T00:00:00Z"), -1);
  EXPECT_EQ(sendDownloadFile("http://h/fw.bin", kOnce, "2020-02-30T00:00:00Z"), -1);
  EXPECT_EQ(log.count("sendDownloadFile: Invalid location parameter or retrieveDate"), 2u);
}

// Forty GetDiagnostics whose uploads all fail: the upload folder keeps the
// newest archives within its bound.
TEST_F(FileTransfers, FailedDiagnosticsUploadsLeaveTheUploadFolderWithinItsBound) {
  for (int i = 0; i < 40; ++i) {
    g_clockShift = i;  // a new archive name each time
    ocpp_frame call;
    call.messageCode = OCPP_CALL;
    call.messageID = "g" + std::to_string(i);
    call.action = "GetDiagnostics";
    answer_get_diagnostics(call, {"ftp://127.0.0.1:1/up", {0, 0}});
    EXPECT_EQ(turn(), CurlTurn::Did::Attempted);
  }
  statuses();
  size_t files = 0;
  uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(path(kUploadFolder))) {
    ++files;
    bytes += entry.file_size();
  }
  EXPECT_EQ(files, kUploadKeepArchives);
  EXPECT_LE(bytes, kUploadKeepBytes);
  EXPECT_TRUE(exists(path(kUploadFolder) + "/Logs_" + archive_serial_number() + "_2024-05-01T12-35-35.789Z.tar"))
      << "the newest stays";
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
      {"2024-05-01T13:34:55+01:00", 1},
      {"2024-05-01T12:34:56Z", 0},
      {"2024-02-30T00:00:00Z", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const auto& [text, due] : cases) EXPECT_EQ(compare_time_strings(text), due) << text;
  set_ocpp_clock(nullptr);
}

}  // namespace
