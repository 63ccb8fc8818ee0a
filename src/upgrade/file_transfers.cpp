#include "upgrade/file_transfers.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>

#include "charging/gun_requests.h"
#include "charging/gun_state.h"
#include "charging/load_balance.h"
#include "core/bounded_queue.h"
#include "core/iso8601_time.h"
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
#include "upgrade/upload_folder.h"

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
TaskWakeup g_wakeup;

// Guns the transfer made Inoperative (transfer thread only).
std::array<bool, kMaxOcppGuns + 1> g_held{};

// A GetDiagnostics waiting for its archive.
struct DiagnosticsRequest {
  OcppFramePtr call;  // id and action of the CALL to answer
  DiagnosticsAsk ask;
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
    answer_get_diagnostics(*request->call, request->ask);
    request.reset();
  }
}

int64_t now_seconds() { return static_cast<int64_t>(std::chrono::system_clock::to_time_t(ocpp_now())); }

// A date as a row keeps it: the instant the one reader reads, in UTC ("" for
// none); none for a text it cannot read.
std::optional<std::string> stored_date(const std::string& text) {
  if (text.empty()) return std::string();
  const std::optional<int64_t> when = parse_iso8601_time(text);
  if (!when) return std::nullopt;
  return std::string(format_ocpp_timestamp(host::WallClock::from_time_t(static_cast<std::time_t>(*when))).view());
}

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

// True when no gun holds a session; no gun is touched.
bool guns_free_for_transfer() {
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    if (session_holds(gun_state_snapshot(gun))) return false;
  }
  return true;
}

// Holds every Operative gun Inoperative while an attempt runs. False when
// a gun's request queue refused its hold: a hold the gun did not take is
// no hold, and the attempt waits for it.
bool hold_guns() {
  bool held = true;
  const int guns = static_cast<int>(gun_channel_count());
  for (int gun = 1; gun <= guns; ++gun) {
    if (g_held[gun] || gun_state_snapshot(gun).availability != 1) continue;
    if (!set_availability(gun, 0)) {
      held = false;
      continue;
    }
    LOGI("Gun %d held Unavailable for a file transfer", gun);
    g_held[gun] = true;
  }
  return held;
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

CurlTurn attempted() { return {CurlTurn::Did::Attempted, steady_clock::now() + kTurnPause}; }

// How an attempt ended: Failed transfers are tried again, a Refused image
// is not.
enum class Outcome { Done, Failed, Refused };

Outcome firmware_attempt(const DownloadConfig& request, bool& staged) {
  const bool pack = is_ocpp_pack_url(request.location);
  const std::string destination = pack ? build_ocpp_pack_path(request.location) : kStagedImagePath;
  send_firmware_status(FirmwareStatus::Downloading);
  set_bits(GunEventBoardUpgrade, BOARD_FW_START);
  const DownloadResult got = download_file(request.location, destination);
  Outcome outcome = got == DownloadResult::Done ? Outcome::Done
                    : got == DownloadResult::Failed ? Outcome::Failed
                                                    : Outcome::Refused;
  staged = got == DownloadResult::Done && !pack;
  if (got == DownloadResult::Done && pack) {
    if (process_downloaded_ocpp_pack(destination, &staged) != 0) outcome = Outcome::Refused;
    remove_platform_file(destination);
  }
  if (outcome == Outcome::Done) {
    set_bits(GunEventBoardUpgrade, BOARD_FW_OK);
    return outcome;
  }
  if (got != DownloadResult::Done) {
    LOGE("Download failed: %s", url_for_log(request.location).c_str());
  } else {
    LOGE("Downloaded pack process failed: %s", url_for_log(request.location).c_str());
  }
  set_bits(GunEventBoardUpgrade, BOARD_FW_FAIL);
  if (destination != kStagedImagePath) remove_platform_file(destination);
  return outcome;
}

Outcome display_attempt(const DispDownloadConfig& request) {
  send_firmware_status(FirmwareStatus::Downloading);
  const DownloadResult got = download_file(request.location, kDisplayImagePath);
  Outcome outcome = got == DownloadResult::Failed ? Outcome::Failed : Outcome::Refused;
  if (got == DownloadResult::Done) {
    send_firmware_status(FirmwareStatus::Installing);
    const std::string version = get_file_name(request.location).substr(0, kTimeTextMax);
    LOGD("temp_disp_version:%s", version.c_str());
    // The display update's own result, whatever it is, is what is logged.
    const DispOtaResult sent = install_display_image(kDisplayImagePath, version);
    if (sent == DispOtaResult::Done) {
      send_firmware_status(FirmwareStatus::Installed);
      LOGD("upgrade success");
      outcome = Outcome::Done;
    } else {
      send_firmware_status(FirmwareStatus::InstallationFailed);
    }
  } else {
    LOGE("Download failed: %s", url_for_log(request.location).c_str());
  }
  remove_platform_file(kDisplayImagePath);
  return outcome;
}

Outcome upload_attempt(const UploadConfig& request) {
  LOGI("Upload URL: %s", url_for_log(request.location).c_str());
  send_diagnostics_status(DiagnosticsStatus::Uploading);
  std::vector<std::string> sent;
  if (upload_directory(request.location, kUploadFolder, &sent) != 1) {
    LOGE("Upload failed: %s", url_for_log(request.location).c_str());
    return Outcome::Failed;
  }
  // What went is removed; an archive made meanwhile waits for the next.
  for (const std::string& path : sent) ::unlink(path.c_str());
  return Outcome::Done;
}

// The retries and interval of a stored row (the rule of file_transfers.h;
// a display request has none of its own).
uint32_t retries_of(const Curl_Msgs& request) {
  if (const auto* d = std::get_if<DownloadConfig>(&request)) return std::min(d->retries, kMaxTransferRetries);
  if (const auto* u = std::get_if<UploadConfig>(&request)) return std::min(u->retries, kMaxTransferRetries);
  return kDefaultTransferRetries;
}
uint32_t interval_of(const Curl_Msgs& request) {
  if (const auto* d = std::get_if<DownloadConfig>(&request)) return std::min(d->retryInterval, kMaxRetryIntervalS);
  if (const auto* u = std::get_if<UploadConfig>(&request)) return std::min(u->retryInterval, kMaxRetryIntervalS);
  return kDefaultRetryIntervalS;
}

// Ends a row that is not tried (again), with the failure it reports.
void give_up(TransferTable table, const StoredTransfer& row, const char* why) {
  LOGE("The %s request is given up: %s", transfer_table_name(table), why);
  clear_transfer(table, row.rowId);
  if (table == TransferTable::Upload) {
    send_diagnostics_status(DiagnosticsStatus::UploadFailed);
  } else {
    send_firmware_status(FirmwareStatus::DownloadFailed);
  }
}

// The row's attempt is over (it `ended` so) and its next one waits the
// retry interval from now: defer_transfer's result.
int defer_retry(TransferTable table, const StoredTransfer& row, uint32_t allowed, const char* ended) {
  const uint32_t interval = interval_of(row.request);
  LOGW("%s: attempt %u of %u %s; the next in %u s", transfer_table_name(table), row.attempts, allowed, ended,
       interval);
  return defer_transfer(table, row.rowId, now_seconds() + interval);
}

// What one row did this turn: attempted (or given up), or waits until
// `next`.
struct RowTurn {
  bool attempted = false;
  steady_clock::time_point next{};
};
RowTurn waits(std::chrono::seconds wait) {
  return {false, steady_clock::now() + std::clamp<std::chrono::seconds>(wait, std::chrono::seconds(0), kLongestWait)};
}

RowTurn row_turn(TransferTable table, StoredTransfer& row) {
  const uint32_t allowed = 1 + retries_of(row.request);
  const auto* firmware = std::get_if<DownloadConfig>(&row.request);
  const char* why = row.attempts >= allowed ? "its attempts are spent (the last one did not end)"
                    : firmware != nullptr && !parse_iso8601_time(firmware->retrieveDate)
                        ? "its retrieveDate cannot be read"
                        : nullptr;
  if (why != nullptr) {
    if (!may_transfer()) return waits(kTurnPause);  // the central system hears of it
    give_up(table, row, why);
    return {true};
  }
  // An attempt a restart or a stop cut short waits its interval from now,
  // as a failed one does, touching no gun meanwhile.
  if (row.running) {
    const int deferred = defer_retry(table, row, allowed, "did not end (the station restarted or stopped)");
    if (deferred == 0) return waits(std::chrono::seconds(0));  // replaced meanwhile: read it again
    if (deferred < 0) return waits(kLongestWait);
    return waits(std::chrono::seconds(interval_of(row.request)));
  }
  const int64_t now = now_seconds();
  if (firmware != nullptr && compare_time_strings(firmware->retrieveDate) == 0) {
    return waits(std::chrono::seconds(parse_iso8601_time(firmware->retrieveDate).value_or(now) - now + 1));
  }
  // A retry waits its interval; a time further ahead means the clock went back.
  if (row.notBefore > now && row.notBefore - now <= interval_of(row.request)) {
    return waits(std::chrono::seconds(row.notBefore - now));
  }
  if (!may_transfer()) return waits(kTurnPause);
  const bool image = table != TransferTable::Upload;
  std::optional<UpgradeLock> lock = image ? take_upgrade_lock() : std::nullopt;
  if (image && (!lock || !guns_free_for_transfer())) return waits(kTurnPause);
  if (image && !hold_guns()) {
    reset_gun_update_flags();
    return waits(kTurnPause);
  }
  const int counted = note_transfer_attempt(table, row.rowId);
  if (counted <= 0) reset_gun_update_flags();
  if (counted == 0) return waits(std::chrono::seconds(0));  // replaced meanwhile: read it again
  if (counted < 0) return waits(kLongestWait);                // an attempt that cannot be counted is not made
  ++row.attempts;
  LOGI("%s: attempt %u of %u", transfer_table_name(table), row.attempts, allowed);
  bool staged = false;
  Outcome outcome = Outcome::Failed;
  if (const auto* d = std::get_if<DownloadConfig>(&row.request)) {
    outcome = firmware_attempt(*d, staged);
  } else if (const auto* p = std::get_if<DispDownloadConfig>(&row.request)) {
    outcome = display_attempt(*p);
  } else {
    outcome = upload_attempt(std::get<UploadConfig>(row.request));
  }
  reset_gun_update_flags();
  if (outcome != Outcome::Done && xTaskStopRequested()) {
    // Cut short by the station's stop: the row stays marked running, and
    // the next start defers it (or gives it up) as after a restart.
    LOGW("%s: attempt %u of %u cut short by the station's stop", transfer_table_name(table), row.attempts, allowed);
  } else if (outcome == Outcome::Failed && row.attempts < allowed) {
    defer_retry(table, row, allowed, "failed");
  } else {
    clear_transfer(table, row.rowId);
  }
  lock.reset();
  if (staged) restart_for_staged_image();
  return {true};
}

}  // namespace

void wire_file_transfers(FileTransferSeams seams) { g_seams.wire(std::move(seams)); }

uint32_t transfer_retries(std::optional<int32_t> asked) {
  if (!asked) return kDefaultTransferRetries;
  return static_cast<uint32_t>(std::clamp<int64_t>(*asked, 0, kMaxTransferRetries));
}

uint32_t transfer_retry_interval(std::optional<int32_t> asked) {
  if (!asked) return kDefaultRetryIntervalS;
  return static_cast<uint32_t>(std::clamp<int64_t>(*asked, 0, kMaxRetryIntervalS));
}

int SendCurlFrame(std::unique_ptr<Curl_Msgs> request) {
  if (!request) {
    LOGE("SendCurlFrame: NULL frame");
    return -1;
  }
  const int type = static_cast<int>(request->index());
  int rc = 1;
  if (const auto* d = std::get_if<DownloadConfig>(request.get())) {
    rc = Downloaded_Firmware_Sqlite(*d);
  } else if (const auto* u = std::get_if<UploadConfig>(request.get())) {
    rc = Update_File_Sqlite(*u);
  } else {
    rc = Downloaded_Firmware_Disp_Sqlite(std::get<DispDownloadConfig>(*request));
  }
  if (rc != 0) {
    LOGE("SendCurlFrame: the request of type %d was not stored", type);
    return -1;
  }
  LOGD("SendCurlFrame: request of type %d stored", type);
  g_wakeup.notify();
  return 0;
}

int sendDownloadFile(const std::string& location, TransferRetries retries, const std::string& retrieveDate) {
  const std::optional<std::string> date = stored_date(retrieveDate);
  if (location.empty() || !date || date->empty()) {
    LOGE("sendDownloadFile: Invalid location parameter or retrieveDate");
    return -1;
  }
  DownloadConfig request;
  request.retries = transfer_retries(retries.retries);
  request.retryInterval = transfer_retry_interval(retries.retryInterval);
  request.retrieveDate = *date;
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

int sendUploadFile(const std::string& location, TransferRetries retries, const std::string& startTime,
                   const std::string& stopTime) {
  const std::optional<std::string> start = stored_date(startTime);
  const std::optional<std::string> stop = stored_date(stopTime);
  if (location.empty() || !start || !stop) {
    LOGE("sendUploadFile: Invalid location or time parameter");
    return -1;
  }
  UploadConfig request;
  request.retries = transfer_retries(retries.retries);
  request.retryInterval = transfer_retry_interval(retries.retryInterval);
  request.startTime = *start;
  request.stopTime = *stop;
  request.location = location;
  return SendCurlFrame(std::make_unique<Curl_Msgs>(std::move(request)));
}

void answer_get_diagnostics(const ocpp_frame& call, const DiagnosticsAsk& ask) {
  // Room first: the oldest archives go, and the file system must hold the new one.
  bound_upload_folder(kUploadKeepArchives - 1, kUploadKeepBytes);
  if (!room_for_diagnostics_archive(kUploadFreeReserve)) {
    answer_diagnostics(call, std::nullopt);
    return;
  }
  const std::optional<std::string> name =
      archive_logs_for_upload(archive_serial_number(), get_ocpp_timestamp().view());
  if (name) bound_upload_folder(kUploadKeepArchives, kUploadKeepBytes);
  if (name && sendUploadFile(ask.location, ask.retries, ask.startTime, ask.stopTime) != 0) {
    LOGE("GetDiagnostics: the upload of %s was not taken", name->c_str());
    std::error_code ec;
    std::filesystem::remove(host::platform_path(std::string(kUploadFolder) + "/" + *name), ec);
    answer_diagnostics(call, std::nullopt);
    return;
  }
  answer_diagnostics(call, name);
}

void GetDiagnostics(const ocpp_frame& call, const DiagnosticsAsk& ask) {
  auto request = std::make_unique<DiagnosticsRequest>();
  request->call = std::make_unique<ocpp_frame>();
  request->call->messageCode = call.messageCode;
  request->call->messageID = call.messageID;
  request->call->action = call.action;
  request->call->connection = call.connection;
  request->ask = ask;
  {
    std::lock_guard lock(g_archiverMutex);
    if (g_archiverQueue != nullptr && g_archiverQueue->send(request, 0) == 0) return;
  }
  LOGE("GetDiagnostics %s: no archive can be made now (file transfers busy or not running)",
       call.messageID.c_str());
  answer_diagnostics(call, std::nullopt);
}

CurlTurn curl_handler_turn() {
  // No attempt runs between turns: a release a gun's full queue refused is
  // posted again, and the turn comes back until every gun has taken it.
  reset_gun_update_flags();
  std::optional<steady_clock::time_point> next;
  if (std::find(g_held.begin(), g_held.end(), true) != g_held.end()) next = steady_clock::now() + kTurnPause;
  for (TransferTable table : {TransferTable::Download, TransferTable::DisplayDownload, TransferTable::Upload}) {
    StoredTransfer row;
    const int rc = pending_transfer(table, row);
    if (rc == 1) continue;
    const RowTurn turn = rc == 0 ? row_turn(table, row) : waits(kLongestWait);  // a database error: later
    if (turn.attempted) return attempted();
    if (!next || turn.next < *next) next = turn.next;
  }
  if (!next) return {};
  return {CurlTurn::Did::Waited, next};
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
  const std::optional<int64_t> read = parse_iso8601_time(text);
  if (!read) {
    LOGI("Error: Time string format is incorrect.");
    return -1;
  }
  const int64_t at = *read;
  const int64_t now = now_seconds();
  LOGI("Current time (time_t): %lld", static_cast<long long>(now));
  LOGI("Current time (UTC): %s", get_ocpp_timestamp().c_str());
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
  const int rc = sd_upgrade_execute_pack_file(path, boardStaged);
  if (staged != nullptr) *staged = rc == 0 && boardStaged;
  if (rc < 0) {
    LOGE("Downloaded pack process failed, rc=%d file=%s", rc, path.c_str());
    send_firmware_status(FirmwareStatus::InstallationFailed);
    return -1;
  }
  if (rc == 1 || !boardStaged) send_firmware_status(FirmwareStatus::Installed);
  return 0;
}

void file_transfers_reset() { g_held.fill(false); }
