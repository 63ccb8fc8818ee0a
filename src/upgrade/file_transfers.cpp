#include "upgrade/file_transfers.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/load_balance.h"
#include "core/bounded_queue.h"
#include "core/fifo_queue.h"
#include "core/gun_events.h"
#include "core/log_mask.h"
#include "core/logger.h"
#include "core/seam_slot.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "ocpp/enum_tables.h"
#include "ocpp/gun_channel.h"
#include "ocpp/json_ptr.h"
#include "ocpp/message_builders.h"
#include "ocpp/session.h"
#include "ocpp/session_state.h"
#include "ocpp/time_text.h"
#include "ocpp/websocket_queue.h"
#include "storage/configuration.h"
#include "upgrade/disp_ota.h"
#include "upgrade/diagnostics_archive.h"
#include "upgrade/transfer_engine.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_install.h"
#include "upgrade/upgrade_lock.h"

using std::chrono::steady_clock;

namespace {

constexpr auto kTurnPause = std::chrono::seconds(1);
// A request waiting for its date looks at the clock at least this often
// (the clock may be set meanwhile).
constexpr auto kLongestWait = std::chrono::seconds(60);
constexpr size_t kTimeTextMax = 29;
// What is sent before a restart gets this long to leave.
constexpr auto kSendDrainLimit = std::chrono::seconds(5);

SeamSlot<FileTransferSeams> g_seams("file transfers");
queue_t<std::unique_ptr<Curl_Msgs>> g_requests(kCurlQueueCapacity);
TaskWakeup g_wakeup;

// Guns the transfer made Inoperative (transfer thread only).
std::array<bool, kMaxOcppGuns + 1> g_held{};

// A GetDiagnostics waiting for its archive.
struct DiagnosticsRequest {
  OcppFramePtr call;  // id and action of the CALL to answer
  std::string location;
};
using DiagnosticsPtr = std::unique_ptr<DiagnosticsRequest>;
std::mutex g_archiverMutex;
BoundedQueue<DiagnosticsPtr>* g_archiverQueue = nullptr;  // while the archive thread runs

void answer_diagnostics(const ocpp_frame& call, const std::optional<std::string>& fileName) {
  JsonPtr payload(cJSON_CreateObject());
  if (payload && fileName) cJSON_AddStringToObject(payload.get(), "fileName", fileName->c_str());
  send_ocpp_frame_and_free(generateOCPPResponse(OCPP_CALLRESULT, call, nullptr, std::move(payload)));
}

void diagnostics_archive_task(void* argument) {
  auto* queue = static_cast<BoundedQueue<DiagnosticsPtr>*>(argument);
  DiagnosticsPtr request;
  while (queue->receive_until_stop(request, xTaskStopToken()) == 0) {
    answer_get_diagnostics(*request->call, request->location);
    request.reset();
  }
}

std::string cut(const std::string& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

// True while a transfer may report to the central system: logged in, or
// running without OCPP.
bool may_transfer() {
  return parameter_conf_snapshot().NetType == 0 || ocpp_session_state.load() == OCPP_RUNNING;
}

bool session_holds(const OCPP_CONNECTOR_STATE& gun) {
  const auto status = static_cast<ChargePointStatus>(gun.status);
  return isActiveChargingStatus(status) || (status == ChargePointStatus::Preparing && gun.sessionStarted != 0);
}

// False when the gun's request queue refused it (logged there).
bool set_availability(int gun, uint32_t availability) {
  return post_gun_request(gun, availability == 0 ? "transfer hold" : "transfer release",
                          [availability](int g) {
                            if (OCPP_CONNECTOR_STATE* state = gun_state(g)) state->availability = availability;
                          }) == 0;
}

// Holds every free gun Inoperative; true when no gun holds a session.
bool guns_free_for_transfer() {
  bool free = true;
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    const OCPP_CONNECTOR_STATE state = gun_state_snapshot(gun);
    if (session_holds(state)) {
      free = false;
      continue;
    }
    if (!g_held[gun] && state.availability == 1) {
      // A hold the gun did not take is no hold: the transfer waits for it.
      if (!set_availability(gun, 0)) {
        free = false;
        continue;
      }
      LOGI("Gun %d held Unavailable for a file transfer", gun);
      g_held[gun] = true;
    }
  }
  return free;
}

void set_bits(uint8_t kind, uint32_t bits) { GunEventSetBits(0, kind, bits); }

void remove_platform_file(const std::string& platformPath) {
  const std::string path = host::platform_path(platformPath);
  if (!path.empty()) ::unlink(path.c_str());
}

// Waits a little for what was sent to leave, then restarts the station.
void restart_for_staged_image() {
  LOGN("A board image is staged: the station restarts to install it");
  const auto limit = steady_clock::now() + kSendDrainLimit;
  while (webSocketSendPending() && steady_clock::now() < limit && !xTaskStopRequested()) vTaskDelay(100);
  vTaskDelay(1000);
  if (xTaskStopRequested()) return;
  g_seams.get()->reboot();
}

// The upgrade lock for a transfer that stages or sends an image; none
// (told once per wait) while an uploaded or SD-card upgrade holds it.
UpgradeWait g_upgradeWait("An OCPP firmware transfer");
std::optional<UpgradeLock> take_upgrade_lock() {
  std::optional<UpgradeLock> lock = UpgradeLock::try_take("an OCPP firmware transfer");
  if (lock) {
    g_upgradeWait.over();
  } else {
    g_upgradeWait.waiting();
  }
  return lock;
}

CurlTurn waited(steady_clock::time_point next) { return {CurlTurn::Did::Waited, next}; }
CurlTurn attempted() { return {CurlTurn::Did::Attempted, steady_clock::now() + kTurnPause}; }

// Stores one queued request in its table.
void store_request(const Curl_Msgs& request) {
  int rc = 1;
  if (const auto* d = std::get_if<DownloadConfig>(&request)) {
    rc = Downloaded_Firmware_Sqlite(*d);
  } else if (const auto* u = std::get_if<UploadConfig>(&request)) {
    rc = Update_File_Sqlite(*u);
  } else {
    rc = Downloaded_Firmware_Disp_Sqlite(std::get<DispDownloadConfig>(request));
  }
  if (rc != 0) LOGE("A file-transfer request of type %zu was lost: it could not be stored", request.index());
}

CurlTurn firmware_step(const DownloadConfig& request) {
  const int due = compare_time_strings(request.retrieveDate);
  if (due != 1) {
    reset_gun_update_flags();
    const std::optional<int64_t> at = local_time_of(request.retrieveDate.c_str());
    const std::time_t now = std::chrono::system_clock::to_time_t(ocpp_now());
    const auto wait = at ? std::chrono::seconds(*at - now + 1) : kLongestWait;
    return waited(steady_clock::now() + std::clamp<std::chrono::seconds>(wait, std::chrono::seconds(1), kLongestWait));
  }
  if (!may_transfer()) return waited(steady_clock::now() + kTurnPause);
  std::optional<UpgradeLock> lock = take_upgrade_lock();
  if (!lock) return waited(steady_clock::now() + kTurnPause);
  if (!guns_free_for_transfer()) return waited(steady_clock::now() + kTurnPause);

  const bool pack = is_ocpp_pack_url(request.location);
  const std::string destination = pack ? build_ocpp_pack_path(request.location) : kStagedImagePath;
  send_firmware_status(FirmwareStatus::Downloading);
  set_bits(GunEventBoardUpgrade, BOARD_FW_START);
  const bool downloaded = download_file(request.location, destination) == 0;
  bool installed = downloaded;
  bool staged = downloaded && !pack;
  if (downloaded && pack) {
    installed = process_downloaded_ocpp_pack(destination, &staged) == 0;
    remove_platform_file(destination);
  }
  Clear_Url_Table_Sqlite(TransferTable::Download);
  if (installed) {
    set_bits(GunEventBoardUpgrade, BOARD_FW_OK);
  } else {
    if (!downloaded) {
      LOGE("Download failed: %s", url_for_log(request.location).c_str());
    } else {
      LOGE("Downloaded pack process failed: %s", url_for_log(request.location).c_str());
    }
    set_bits(GunEventBoardUpgrade, BOARD_FW_FAIL);
    if (destination != kStagedImagePath) remove_platform_file(destination);
  }
  reset_gun_update_flags();
  lock.reset();
  if (staged) restart_for_staged_image();
  return attempted();
}

CurlTurn display_step(const DispDownloadConfig& request) {
  if (!may_transfer()) return waited(steady_clock::now() + kTurnPause);
  std::optional<UpgradeLock> lock = take_upgrade_lock();
  if (!lock) return waited(steady_clock::now() + kTurnPause);
  if (!guns_free_for_transfer()) return waited(steady_clock::now() + kTurnPause);
  send_firmware_status(FirmwareStatus::Downloading);
  if (download_file(request.location, kDisplayImagePath) == 0) {
    send_firmware_status(FirmwareStatus::Installing);
    const std::string version = cut(get_file_name(request.location), kTimeTextMax);
    LOGD("temp_disp_version:%s", version.c_str());
    const DispOtaResult sent = install_display_image(kDisplayImagePath, version, [](const char* path) {
      return g_seams.get()->Update_Disp_OTA(path) == 0 ? DispOtaResult::Done : DispOtaResult::Refused;
    });
    if (sent == DispOtaResult::Done) {
      send_firmware_status(FirmwareStatus::Installed);
      LOGD("upgrade success");
    } else {
      send_firmware_status(FirmwareStatus::InstallationFailed);
    }
  } else {
    LOGE("Download failed: %s", url_for_log(request.location).c_str());
  }
  reset_gun_update_flags();
  remove_platform_file(kDisplayImagePath);
  Clear_Url_Table_Sqlite(TransferTable::DisplayDownload);
  return attempted();
}

CurlTurn upload_step(const UploadConfig& request) {
  if (!may_transfer()) return waited(steady_clock::now() + kTurnPause);
  LOGI("Upload URL: %s", url_for_log(request.location).c_str());
  send_diagnostics_status(DiagnosticsStatus::Uploading);
  std::vector<std::string> sent;
  const bool uploaded = upload_directory(request.location, kUploadFolder, &sent) == 1;
  Clear_Url_Table_Sqlite(TransferTable::Upload);
  if (uploaded) {
    // What went is removed; an archive made meanwhile waits for the next.
    for (const std::string& path : sent) ::unlink(path.c_str());
  } else {
    LOGE("Upload failed: %s", url_for_log(encode_ftp_url(request.location)).c_str());
  }
  return attempted();
}

// The table's pending request, or none (also on a database error).
std::unique_ptr<Curl_Msgs> pending(TransferTable table) {
  std::unique_ptr<Curl_Msgs> request;
  if (Update_Firmware_is_table_empty(table, request) != 0) request.reset();
  return request;
}

}  // namespace

void wire_file_transfers(FileTransferSeams seams) { g_seams.wire(std::move(seams)); }

int SendCurlFrame(std::unique_ptr<Curl_Msgs> request) {
  if (!request) {
    LOGE("SendCurlFrame: NULL frame");
    return -1;
  }
  const int type = static_cast<int>(request->index());
  if (g_requests.push(std::move(request)) != 0) {
    LOGE("SendCurlFrame: enqueue failed, status = %d", type);
    return -1;
  }
  LOGD("SendCurlFrame: enqueue success, status = %d", type);
  g_wakeup.notify();
  return 0;
}

int sendDownloadFile(const std::string& location, int retries, int retryInterval, const std::string& retrieveDate) {
  if (location.empty()) {
    LOGE("sendDownloadFile: Invalid location parameter");
    return -1;
  }
  DownloadConfig request;
  request.retries = static_cast<uint32_t>(retries);
  request.retryInterval = static_cast<uint32_t>(retryInterval);
  request.retrieveDate = cut(retrieveDate, kTimeTextMax);
  request.location = location;
  return SendCurlFrame(std::make_unique<Curl_Msgs>(std::move(request)));
}

int sendDownloadDispFile(const std::string& location) {
  if (location.empty()) {
    LOGE("sendDownloadFile: Invalid location parameter");
    return -1;
  }
  DispDownloadConfig request;
  request.location = location;
  return SendCurlFrame(std::make_unique<Curl_Msgs>(std::move(request)));
}

int sendUploadFile(const std::string& location, int retries, int retryInterval, const std::string& startTime,
                   const std::string& stopTime) {
  if (location.empty() || startTime.size() > kTimeTextMax || stopTime.size() > kTimeTextMax) {
    LOGE("sendUploadFile: Invalid location or time parameter");
    return -1;
  }
  UploadConfig request;
  request.retries = static_cast<uint32_t>(retries);
  request.retryInterval = static_cast<uint32_t>(retryInterval);
  request.startTime = startTime;
  request.stopTime = stopTime;
  request.location = location;
  return SendCurlFrame(std::make_unique<Curl_Msgs>(std::move(request)));
}

void answer_get_diagnostics(const ocpp_frame& call, const std::string& location) {
  const std::optional<std::string> name =
      archive_logs_for_upload(archive_serial_number(), get_ocpp_timestamp().view());
  if (name && sendUploadFile(location, 0, 0, "", "") != 0) {
    LOGE("GetDiagnostics: the upload of %s was not taken", name->c_str());
    std::error_code ec;
    std::filesystem::remove(host::platform_path(std::string(kUploadFolder) + "/" + *name), ec);
    answer_diagnostics(call, std::nullopt);
    return;
  }
  answer_diagnostics(call, name);
}

void GetDiagnostics(const ocpp_frame& call, const std::string& location) {
  auto request = std::make_unique<DiagnosticsRequest>();
  request->call = std::make_unique<ocpp_frame>();
  request->call->messageCode = call.messageCode;
  request->call->messageID = call.messageID;
  request->call->action = call.action;
  request->location = location;
  {
    std::lock_guard lock(g_archiverMutex);
    if (g_archiverQueue != nullptr && g_archiverQueue->send(request, 0) == 0) return;
  }
  LOGE("GetDiagnostics %s: no archive can be made now (file transfers busy or not running)",
       call.messageID.c_str());
  answer_diagnostics(call, std::nullopt);
}

CurlTurn curl_handler_turn() {
  if (std::unique_ptr<Curl_Msgs> request = g_requests.pop()) {
    store_request(*request);
    return {CurlTurn::Did::Stored, steady_clock::now() + kTurnPause};
  }
  if (auto request = pending(TransferTable::Download)) return firmware_step(std::get<DownloadConfig>(*request));
  if (auto request = pending(TransferTable::DisplayDownload)) {
    return display_step(std::get<DispDownloadConfig>(*request));
  }
  reset_gun_update_flags();  // the request that held them is gone
  if (auto request = pending(TransferTable::Upload)) return upload_step(std::get<UploadConfig>(*request));
  return {};
}

void Curl_handler(void*) {
  transfer_engine_global_init();
  BoundedQueue<DiagnosticsPtr> archiverQueue(kDiagnosticsQueueCapacity);
  TaskHandle archiver;
  if (xTaskCreate(diagnostics_archive_task, "diagnostics_archive", &archiverQueue, 0, &archiver) == 0) {
    std::lock_guard lock(g_archiverMutex);
    g_archiverQueue = &archiverQueue;
  } else {
    LOGE("The diagnostics archive thread could not be started: GetDiagnostics answers without an archive");
  }
  while (!xTaskStopRequested()) {
    const uint64_t seen = g_wakeup.seen();
    const CurlTurn turn = curl_handler_turn();
    g_wakeup.wait(seen, turn.next.value_or(steady_clock::now() + std::chrono::hours(24 * 365)));
  }
  {
    std::lock_guard lock(g_archiverMutex);
    g_archiverQueue = nullptr;
  }
  archiverQueue.close();
  vTaskDelete(&archiver);
  reset_gun_update_flags();
}

int compare_time_strings(const std::string& text) {
  const std::optional<int64_t> read = local_time_of(text.c_str());
  if (!read) {
    LOGI("Error: Time string format is incorrect.");
    return -1;
  }
  const std::time_t at = *read;
  const std::time_t now = std::chrono::system_clock::to_time_t(ocpp_now());
  std::tm local{};
  localtime_r(&now, &local);
  char shown[32] = {};
  std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local);
  LOGI("Current time (time_t): %lld", static_cast<long long>(now));
  LOGI("Current time (local): %s", shown);
  LOGI("current_time  = %lld time_time_str = %lld", static_cast<long long>(now), static_cast<long long>(at));
  if (at < now) {
    LOGI("The time string is less than the current time.");
    return 1;
  }
  LOGI("The time string is not less than the current time.");
  return 0;
}

void reset_gun_update_flags() {
  for (int gun = 1; gun <= static_cast<int>(kMaxOcppGuns); ++gun) {
    // A release the gun did not take is posted again at the next call.
    if (!g_held[gun] || !set_availability(gun, 1)) continue;
    g_held[gun] = false;
    LOGI("Gun %d released after the file transfer", gun);
  }
}

int process_downloaded_ocpp_pack(const std::string& path, bool* staged) {
  bool boardStaged = false;
  const int rc = g_seams.get()->sd_upgrade_execute_pack_file(path, boardStaged);
  if (staged != nullptr) *staged = rc == 0 && boardStaged;
  if (rc < 0) {
    LOGE("Downloaded pack process failed, rc=%d file=%s", rc, path.c_str());
    send_firmware_status(FirmwareStatus::InstallationFailed);
    return -1;
  }
  if (rc == 1 || !boardStaged) send_firmware_status(FirmwareStatus::Installed);
  return 0;
}

void file_transfers_reset() {
  while (g_requests.pop()) {
  }
  g_held.fill(false);
}
