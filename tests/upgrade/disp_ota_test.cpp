// The display firmware update against the simulated display's update
// loader on "S8": the packets on the wire, images of every shape taken
// whole, the progress, a loader that stops answering midway, answers that
// are not examined, the checks made before the port is opened, and the
// display's update page while MonitorTask runs.
#include "support/kept_state.h"
#include "upgrade/disp_ota.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/gun_events.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "storage/config_columns.h"
#include "storage/config_store.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "support/test_support.h"
#include "ui/display/display_runtime.h"

using namespace std::chrono;
using testing_support::wait_until;

namespace {

constexpr const char* kImage = "/var/Download/app_disp";
constexpr const char* kEchecMaj = "4563686563204D414A";  // "Echec MAJ"

// An image of `size` bytes that differ from packet to packet.
std::vector<uint8_t> write_image(size_t size, const char* platformPath = kImage) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  std::ofstream out(host::platform_path(platformPath), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The fields of "display loader show".
std::map<std::string, std::string> fields(const std::string& shown) {
  std::map<std::string, std::string> out;
  std::istringstream in(shown);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

std::string crc_text(const std::vector<uint8_t>& bytes) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", crc16_modbus(bytes.data(), bytes.size()));
  return text;
}

TEST(DispOtaPacket, IndexesBigEndianDataThenTheCrcLowByteFirst) {
  std::vector<uint8_t> image(1025, 0x5A);
  std::vector<uint8_t> first = disp_ota_packet(0, 1, image.data(), 1024);
  std::vector<uint8_t> second = disp_ota_packet(1, 1, image.data() + 1024, 1);
  ASSERT_EQ(first.size(), 1036u);
  ASSERT_EQ(second.size(), 13u);
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 10),
            (std::vector<uint8_t>{0xAA, 0x55, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 10),
            (std::vector<uint8_t>{0xAA, 0x55, 0, 0, 0, 1, 0, 0, 0, 1}));
  for (const auto& packet : {first, second}) {
    uint16_t crc = crc16_modbus(packet.data(), packet.size() - 2);
    EXPECT_EQ(packet[packet.size() - 2], crc & 0xFF);
    EXPECT_EQ(packet[packet.size() - 1], crc >> 8);
  }
  std::vector<uint8_t> big = disp_ota_packet(0x01020304, 0xA0B0C0D0, image.data(), 1);
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 2, big.begin() + 10),
            (std::vector<uint8_t>{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));

  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ota_crc16_modbus(check, sizeof check), 0x4B37);
  EXPECT_EQ(ota_crc16_modbus(check, 0), 0xFFFF);
  EXPECT_EQ(ota_crc16(check, 0), 0);
  EXPECT_EQ(ota_crc16(check, sizeof check), 0x4B37);
}

TEST(DispOtaChecks, NoPathNoFileAnEmptyOrTooLargeFileNeverReachThePort) {
  testing_support::TempDir root;
  host::set_sandbox_root(root.path());
  std::filesystem::create_directories(root.path() + "/var/Download");
  testing_support::LogLines logs;
  // No simulator: the sandbox has no port, so a result other than
  // PortFailed shows the port was never opened.
  EXPECT_EQ(Update_Disp_OTA(nullptr), DispOtaResult::NoPath);
  EXPECT_EQ(Update_Disp_OTA(""), DispOtaResult::NoPath);
  EXPECT_EQ(Update_Disp_OTA("/var/Download/none"), DispOtaResult::CannotOpen);
  EXPECT_EQ(Update_Disp_OTA("/var/Download"), DispOtaResult::Empty) << "a folder is no image";
  write_image(0);
  EXPECT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Empty);
  EXPECT_EQ(logs.count("File is empty: /var/Download/app_disp"), 1u);
  std::filesystem::resize_file(host::platform_path(kImage), kDispOtaMaxImage + 1);
  EXPECT_EQ(Update_Disp_OTA(kImage), DispOtaResult::TooLarge);
  EXPECT_EQ(logs.count("UART initialization failed"), 0u);
  write_image(10);
  EXPECT_EQ(Update_Disp_OTA(kImage), DispOtaResult::PortFailed);
  EXPECT_EQ(logs.count("UART initialization failed"), 1u);
}

class DispOta : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptGunEvents keptEvents_;
  testing_support::KeptConfiguration keptConfiguration_;
  void SetUp() override {
    host::set_sandbox_root(root_.path());
    DispOtaProgress.store(0);
  }
  std::string sim(const std::string& command) { return sim_.command(command); }
  std::map<std::string, std::string> loader() { return fields(sim("display loader show")); }

  testing_support::TempDir root_;
  testing_support::Simulator sim_{root_.path()};
};

TEST_F(DispOta, ImagesOfEveryShapeReachTheLoaderWholeEachPacketOnce) {
  struct Case {
    size_t size;
    uint32_t packets;
  } cases[] = {{1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {5 * 1024 + 7, 6}};
  for (const Case& c : cases) {
    testing_support::LogLines logs;
    std::vector<uint8_t> image = write_image(c.size);
    uint64_t wireBefore = std::stoull(loader()["wire"]);
    ASSERT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Done) << c.size;
    auto shown = loader();
    EXPECT_EQ(shown["bytes"], std::to_string(c.size)) << c.size;
    EXPECT_EQ(shown["packets"], std::to_string(c.packets)) << c.size;
    EXPECT_EQ(shown["last"], std::to_string(c.packets - 1)) << c.size;
    EXPECT_EQ(shown["crc"], crc_text(image)) << "the image's check, " << c.size;
    EXPECT_EQ(shown["complete"], "1") << c.size;
    EXPECT_EQ(shown["bad"], "0") << c.size;
    // A packet goes again only when the loader left it unanswered for the
    // silence (a busy machine can keep the loader from answering in time).
    uint64_t resent = 0;
    for (const std::string& line : logs.lines()) {
      const size_t at = line.find("Timeout waiting for response for packet ");
      if (at == std::string::npos) continue;
      const uint32_t number = static_cast<uint32_t>(std::stoul(line.substr(at + 40)));
      resent += (number < c.packets ? kDispOtaChunk : c.size - kDispOtaChunk * (c.packets - 1)) + 12;  // numbered from 1
    }
    EXPECT_EQ(std::stoull(shown["wire"]) - wireBefore, c.size + 12 * c.packets + resent)
        << "no packet twice but one left unanswered, " << c.size;
    EXPECT_EQ(logs.count("OTA update completed successfully! Sent " + std::to_string(c.packets) + " packets"), 1u)
        << c.size;
    if (c.packets == 1) {
      EXPECT_EQ(logs.count("Progress: 0/0 packets (100%)"), 1u) << "a one-packet image shows 100";
    }
    EXPECT_EQ(DispOtaProgress.load(), 100) << c.size;
  }
}

TEST_F(DispOta, ProgressAfterTheFirstPacketEveryTenthAndTheLast) {
  write_image(20 * 1024 + 1);  // 21 packets, last index 20
  testing_support::LogLines logs;
  ASSERT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Done);
  EXPECT_EQ(logs.count("Progress: "), 3u);
  EXPECT_EQ(logs.count("Progress: 0/20 packets (0%)"), 1u);
  EXPECT_EQ(logs.count("Progress: 10/20 packets (50%)"), 1u);
  EXPECT_EQ(logs.count("Progress: 20/20 packets (100%)"), 1u);
  EXPECT_EQ(logs.count("Starting OTA update: file=/var/Download/app_disp, size=20481, total_packets=20"), 1u);
  EXPECT_EQ(DispOtaProgress.load(), 100);
}

TEST_F(DispOta, ALoaderThatFallsSilentFailsTheUpdateAndALaterOneStartsAgain) {
  std::vector<uint8_t> image = write_image(2 * 1024 + 1);  // 3 packets
  testing_support::LogLines logs;
  ASSERT_EQ(sim("display loader silent"), "ok");
  uint64_t wireBefore = std::stoull(loader()["wire"]);
  EXPECT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Unanswered);
  // Packet 1 once, then packet 2 three times.
  EXPECT_EQ(std::stoull(loader()["wire"]) - wireBefore, 1036u + 3 * 1036u);
  EXPECT_EQ(loader()["complete"], "0");
  EXPECT_EQ(logs.count("No response after 3 retries for packet 2"), 1u);
  EXPECT_EQ(logs.count("Failed to send packet 2 after 3 retries"), 1u);
  EXPECT_EQ(logs.count("OTA update failed at packet 2 with error: -6"), 1u);
  EXPECT_EQ(logs.count("completed successfully"), 0u);

  // The loader answers again: the next update starts from packet 0.
  ASSERT_EQ(sim("display loader answer"), "ok");
  ASSERT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Done);
  EXPECT_EQ(loader()["crc"], crc_text(image));
  EXPECT_EQ(loader()["bytes"], std::to_string(image.size()));
}

// The loader's answer is not examined: one whose every answer begins with
// 0x15 (a NAK to this simulated loader, an acknowledgement to another) is
// answered all the same, each packet sent once.
TEST_F(DispOta, AnyAnswerCountsWhateverItsBytes) {
  write_image(2 * 1024 + 1);  // packets of 1036, 1036 and 13 bytes
  testing_support::LogLines logs;
  ASSERT_EQ(sim("display loader refuse"), "ok");
  uint64_t wireBefore = std::stoull(loader()["wire"]);
  EXPECT_EQ(Update_Disp_OTA(kImage), DispOtaResult::Done);
  EXPECT_EQ(std::stoull(loader()["wire"]) - wireBefore, 1036u + 1036u + 13u);
  EXPECT_EQ(logs.count("Received response for packet "), 3u);
  EXPECT_EQ(logs.count("OTA update completed successfully! Sent 3 packets"), 1u);
  ASSERT_EQ(sim("display loader answer"), "ok");
}

// The result the sender gave is the one logged and returned.
TEST_F(DispOta, TheInstallLogsTheResultItGot) {
  testing_support::LogLines logs;
  const auto silent = [](const char*) { return DispOtaResult::Unanswered; };
  EXPECT_EQ(install_display_image(kImage, "V9.9_DISP.bin", silent), DispOtaResult::Unanswered);
  EXPECT_EQ(logs.count("display update failed (-6)"), 1u);
  for (uint32_t bit : {DISPLAY_FW_START, DISPLAY_FW_FAIL}) GunEventClearBits(0, GunEventDisplay, bit);
}

// MonitorTask on the simulated display while the image is installed.
class DisplayUpdatePage : public DispOta {
 protected:
  void SetUp() override {
    DispOta::SetUp();
    load_configuration_at_power_on();  // Storage.db as at a start
    ASSERT_EQ(xTaskCreate(MonitorTask, "MonitorTask", nullptr, 0, &task_), 0);
    ASSERT_TRUE(wait_for_page(kPageHome));
  }
  void TearDown() override {
    vTaskDelete(&task_);
    for (uint32_t bit : {DISPLAY_FW_START, DISPLAY_FW_RUNNING, DISPLAY_FW_OK, DISPLAY_FW_FAIL}) {
      GunEventClearBits(0, GunEventDisplay, bit);
    }
  }
  int page() {
    std::smatch m;
    std::string shown = sim("display show");
    return std::regex_search(shown, m, std::regex("\"page\":(\\d+)")) ? std::stoi(m[1]) : -1;
  }
  bool wait_for_page(uint32_t wanted, seconds deadline = seconds(10)) {
    return wait_until([&] { return page() == static_cast<int>(wanted); }, deadline);
  }
  // The progress words the display was sent at VP 0x2200 (0x3200 on the wire), in order.
  std::vector<int> progress_words() {
    std::vector<int> words;
    std::istringstream in(sim("display frames"));
    std::string item;
    const std::string prefix = "5AA507823200";
    while (in >> item) {
      std::string hex = item.substr(item.find(':') + 1);
      if (hex.rfind(prefix, 0) == 0) words.push_back(std::stoi(hex.substr(prefix.size(), 4), nullptr, 16));
    }
    return words;
  }
  std::string stored_disp_version() {
    SqliteDb db = open_database(host::platform_path(kStorageDbPath).c_str());
    SqliteStmt stmt = prepare_statement(db.get(), "SELECT DispVersion FROM STORAGE_File_Url_Table;");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return "none";
    const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
  }
  // Whether a frame the display received holds these bytes (hex).
  bool frames_hold(const std::string& hex) { return sim("display frames").find(hex) != std::string::npos; }
  std::string var(uint16_t vp) {
    char command[32];
    std::snprintf(command, sizeof command, "display var %04X", vp);
    return sim(command);
  }

  TaskHandle task_;
};

TEST_F(DisplayUpdatePage, AnInstalledImageShowsItsProgressThenSuccessAndSavesTheVersion) {
  write_image(20 * 1024 + 1);  // 21 packets: progress 0, 50, 100
  sim("display frames clear");
  ASSERT_EQ(install_display_image(kImage, "V2.0_DISP.bin"), DispOtaResult::Done);
  ASSERT_TRUE(wait_until([&] { return var(0x2080) == "\"MAJ reussie\""; }, seconds(5)));
  EXPECT_TRUE(frames_hold("5AA5098200845A010014")) << "the update page was shown";
  std::vector<int> words = progress_words();
  ASSERT_GE(words.size(), 2u) << sim("display frames");
  EXPECT_EQ(words.front(), 0);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end())) << testing::PrintToString(words);
  EXPECT_NE(std::find(words.begin(), words.end(), 50), words.end()) << testing::PrintToString(words);
  EXPECT_STREQ(parameter_conf_snapshot().DispVersion, "V2.0_DISP.bin");
  EXPECT_EQ(stored_disp_version(), "V2.0_DISP.bin");
  EXPECT_TRUE(wait_for_page(kPageHome)) << "the display comes back";
}

TEST_F(DisplayUpdatePage, AFailedUpdateSaysSoAndLeavesTheVersionAlone) {
  const std::string before = parameter_conf_snapshot().DispVersion;
  write_image(2 * 1024 + 1);
  for (const char* mode : {"silent"}) {
    ASSERT_EQ(sim(std::string("display loader ") + mode), "ok");
    sim("display frames clear");
    EXPECT_NE(install_display_image(kImage, "V9.9_DISP.bin"), DispOtaResult::Done) << mode;
    ASSERT_TRUE(wait_until([&] { return frames_hold(kEchecMaj); }, seconds(5))) << mode;
    EXPECT_EQ(parameter_conf_snapshot().DispVersion, before) << mode;
    EXPECT_EQ(stored_disp_version(), before) << "nothing saved, " << mode;
    EXPECT_EQ(GunEventWaitBits(0, GunEventDisplay, DISPLAY_FW_OK, 0, 0) & DISPLAY_FW_OK, 0u) << mode;
    EXPECT_TRUE(wait_for_page(kPageHome)) << "the display comes back, " << mode;
  }
}

}  // namespace
