/*
 * Carries the station's file transfers through libcurl. fetch runs one download into a Sink,
 * either a file or a string, bounded by a byte limit and by deadlines derived from the shared
 * TransferLimits. fetch_to_file and fetch_to_memory wrap fetch, and download_file uses them to
 * stage a firmware image as "<dest>.temp", check its signature and, for the board image, its
 * application marker, then rename it into place while sending FirmwareStatus notifications.
 * upload_directory counts a tree, then sends each regular file through one curl handle under one
 * overall deadline and reports DiagnosticsStatus. The limits are read and replaced under a mutex
 * from any thread.
 */
#include "upgrade/transfer_engine.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/log_mask.h"
#include "core/logger.h"
#include "core/task.h"
#include "host/sandbox.h"
#include "host/transfer_deadline.h"
#include "ocpp/message_builders.h"
#include "ocpp/session.h"
#include "storage/transfer_store.h"
#include "upgrade/image_signature.h"
#include "upgrade/transfer_names.h"
#include "upgrade/upgrade_notices.h"

namespace {

// Guards g_limits; readers take a copy through transfer_limits so a whole transfer uses one
// consistent set.
std::mutex g_limitsMutex;
TransferLimits g_limits;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

constexpr double kMegabyte = 1048576.0;

// Where a download's bytes go: a file or a text, never more than `max`,
// and nothing of an answer that is no success.
struct Sink {
  std::FILE* file = nullptr;
  std::string* memory = nullptr;
  // Bytes accepted so far; with `max` it decides tooLarge before anything of a chunk is stored.
  uint64_t written = 0;
  uint64_t max = 0;
  bool tooLarge = false;
  CURL* curl = nullptr;
  // Set by fetch for every non-FTP location; only then is the status checked per chunk.
  bool http = false;
  long refusedStatus = 0;  // the status of an HTTP answer that is no success
  // The size the server announced, and the deadline it gives (from the
  // transfer's start); set by the progress hook.
  std::chrono::steady_clock::time_point started{};
  // Fixed by the first positive total the progress hook sees, never changed afterwards.
  std::optional<uint64_t> announced;
  std::chrono::steady_clock::time_point end{};
  bool pastDeadline = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// libcurl's write hook: a short count ends the transfer.
size_t write_data(char* bytes, size_t size, size_t count, void* data) {
  auto* sink = static_cast<Sink*>(data);
  const size_t length = size * count;
  // Checking the status on every chunk keeps an error page's body out of the file or text.
  // Returning 0 makes libcurl abort with a write error, which fetch reports through refusedStatus
  // instead.
  if (sink->http) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) {
      sink->refusedStatus = status;
      return 0;
    }
  }
  // With max 1000 and 900 written, a 200-byte chunk is refused whole and nothing of it is stored.
  if (sink->written + length > sink->max) {
    sink->tooLarge = true;
    return 0;
  }
  if (sink->file != nullptr) {
    // A short write aborts the transfer; fetch then reports libcurl's own write error.
    if (std::fwrite(bytes, 1, length, sink->file) != length) return 0;
  } else {
    sink->memory->append(bytes, length);
  }
  sink->written += length;
  // libcurl always passes size 1, so count equals the byte length it expects back.
  return count;
}

// libcurl's progress hook of a fetch (at least once a second): a stop of
// the calling task ends the transfer, and so does the deadline of the
// size the server announced, once it announced one.
int fetch_progress(void* data, curl_off_t announced, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (xTaskStopRequested()) return 1;
  auto* sink = static_cast<Sink*>(data);
  // The deadline counts from `started`: with a 10 s connect time-out and a minimum rate of 1000
  // B/s, 50000 announced bytes give 10 + 50 = 60 s.
  if (announced > 0 && !sink->announced) {
    sink->announced = static_cast<uint64_t>(announced);
    const std::chrono::seconds deadline = download_deadline(sink->announced, sink->max);
    sink->end = sink->started + deadline;
    LOGI("The server announces %llu bytes: the transfer's deadline is %lld s",
         static_cast<unsigned long long>(*sink->announced), static_cast<long long>(deadline.count()));
  }
  if (sink->announced && std::chrono::steady_clock::now() >= sink->end) {
    sink->pastDeadline = true;
    return 1;
  }
  return 0;
}

double seconds_between(const timeval& from, const timeval& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_usec - from.tv_usec) / 1e6;
}

void log_progress(const UploadProgress& progress, uint64_t done) {
  // An empty upload (no bytes) counts as complete.
  const double percent =
      progress.total_bytes == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(progress.total_bytes);
  LOGI("📁 handled: %u/%u | 📦 progress: %.1f%%", progress.completed_files, progress.total_files, percent);
}

// libcurl's progress hook of an upload: a speed and a progress line at
// most once a second; a stop of the calling task ends the upload.
int progress_callback(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadedNow) {
  auto* progress = static_cast<UploadProgress*>(data);
  // uploadedNow counts only the current file, so adding the bytes of the files already sent gives
  // the overall progress.
  const uint64_t done = progress->transferred_bytes + static_cast<uint64_t>(std::max<curl_off_t>(uploadedNow, 0));
  timeval now{};
  gettimeofday(&now, nullptr);
  const double elapsed = seconds_between(progress->last_tick, now);
  if (elapsed > 1.0) {
    // std::min keeps the difference from wrapping when done is below last_bytes.
    LOGI(" Speed: %.2f MB/s", static_cast<double>(done - std::min(done, progress->last_bytes)) / elapsed / kMegabyte);
    log_progress(*progress, done);
    progress->last_bytes = done;
    progress->last_tick = now;
  }
  return xTaskStopRequested() ? 1 : 0;
}

// What every transfer sets: time-outs, protocols, TLS checks, errors.
void apply_common_options(CURL* curl, char* errorBuffer) {
  // One copy of the limits, so a concurrent change cannot mix old and new values within this
  // handle.
  const TransferLimits limits = transfer_limits();
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Credentials are not sent on to another host, and with FOLLOWLOCATION off no redirect is
  // followed at all.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutS);
  // A transfer slower than lowSpeedBytes per second for lowSpeedTimeS seconds is aborted.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // With FAILONERROR, an HTTP status of 400 or more already fails inside libcurl.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string bundle = host::platform_path(kTransferCaBundlePath);
  curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());  // copied by libcurl
  // Without a CA directory, only the platform's bundle decides which servers are trusted.
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

// The time left until `end` for CURLOPT_TIMEOUT_MS (at least 1 ms).
long milliseconds_until(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // libcurl reads a time-out of 0 as no limit, so a deadline already passed still gets 1 ms.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// Why a performed transfer failed; "" when it succeeded: libcurl's own
// outcome, then the answer's status (2xx for HTTP, a completion for FTP).
std::string failure_of(CURL* curl, CURLcode rc, const char* errorBuffer) {
  // The error buffer holds libcurl's detailed message when it wrote one, which is more specific
  // than the generic text for the code. For FTP the response code is the last reply, whose 2xx
  // completions count as success.
  if (rc != CURLE_OK) return errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) return "the server answered " + std::to_string(status);
  return "";
}

TransferOutcome fetch(const TransferLocation& location, Sink& sink) {
  CurlPtr curl(curl_easy_init());
  if (!curl) return {false, "CURL initialization failed"};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  apply_common_options(curl.get(), errorBuffer);
  // A ceiling for the largest allowed file, in force from the start. The progress hook can end the
  // transfer sooner once the server announces a size.
  const long timeoutMs =
      static_cast<long>(std::chrono::milliseconds(download_deadline(std::nullopt, sink.max)).count());
  sink.curl = curl.get();
  sink.http = !location.is_ftp();
  curl_easy_setopt(curl.get(), CURLOPT_CURLU, location.handle());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  // Lets libcurl refuse at once when the server announces more than the limit.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, fetch_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
  // The transfer-info hook is only called with progress on.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  sink.started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl.get());
  // The reasons the hooks recorded come first: in those cases rc only reports a write error or an
  // abort.
  if (sink.refusedStatus != 0) return {false, "the server answered " + std::to_string(sink.refusedStatus)};
  if (sink.pastDeadline) {
    return {false, "the " + std::to_string(*sink.announced) + " bytes announced did not come within their deadline"};
  }
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return {false, "the file is larger than the limit of " + std::to_string(sink.max) + " bytes"};
  }
  std::string failure = failure_of(curl.get(), rc, errorBuffer);
  return {failure.empty(), failure};
}

// The destination, when it is a file directly in the download folder.
bool in_download_folder(const std::string& destination) {
  // The normalized path's parent must equal the folder exactly, so "sub/x" or "../x" below it are
  // refused. A trailing slash leaves an empty file name, which is refused too.
  const std::filesystem::path path = std::filesystem::path(destination).lexically_normal();
  return path.parent_path() == kDownloadFolder && path.filename() != "" && path.filename() != "..";
}

void remove_file(const std::string& hostPath) {
  if (!hostPath.empty()) ::unlink(hostPath.c_str());
}

// Closes the file with its bytes on the storage medium; false on failure.
bool close_synced(FilePtr file) {
  // fclose runs whether or not flushing succeeded; both must succeed.
  const bool flushed = std::fflush(file.get()) == 0 && ::fsync(fileno(file.get())) == 0;
  return std::fclose(file.release()) == 0 && flushed;
}

// The origin check of a completed download; false when it is refused.
bool signature_accepted(const TransferLocation& location, const std::string& hostTemp) {
  // Without configured keys, the check runs with an empty signature and only an Unchecked result
  // accepts the image.
  if (trusted_key_setting() == KeySetting::None) {
    return check_image_signature(hostTemp, "") == SignatureCheck::Unchecked;
  }
  std::string signature;
  const std::optional<TransferLocation> sigLocation = signature_location(location);
  const TransferOutcome fetched = sigLocation ? fetch_to_memory(*sigLocation, signature, kSignatureMaxBytes)
                                              : TransferOutcome{false, "no location for it"};
  if (!fetched.ok) {
    LOGE("The signature of %s could not be fetched: %s", location.for_log().c_str(), fetched.error.c_str());
    // A failed fetch still leads to the check, with an empty signature, and only a Verified result
    // accepts the image.
    signature.clear();
  }
  return check_image_signature(hostTemp, signature) == SignatureCheck::Verified;
}

// A directory upload: one handle, one overall deadline.
struct Upload {
  // One handle is reused for every file, so its options (upload mode, hooks, TLS) are set once.
  CURL* curl;
  const char* errorBuffer;
  std::chrono::steady_clock::time_point end;
};

// Uploads the files below hostDir to the location's path followed by
// their percent-encoded names.
int upload_dir(const Upload& upload, const std::string& hostDir, const TransferLocation& base,
               const std::string& remotePath, UploadProgress& progress) {
  DIR* dir = ::opendir(hostDir.c_str());
  if (dir == nullptr) {
    LOGI("Failed to open directory: %s", hostDir.c_str());
    return -1;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    // Names starting with a dot are skipped, hidden files included, exactly as count_below skips
    // them, so the totals match.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Sorting gives a fixed upload order whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string local = hostDir + "/" + name;
    const std::string path = remotePath + "/" + url_encode(name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither directory nor regular file and is
    // skipped below.
    if (::lstat(local.c_str(), &st) != 0) {
      LOGI("Failed to get file status: %s", local.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A failure anywhere below stops the whole upload.
      if (upload_dir(upload, local, base, path, progress) != 0) return -1;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const int fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FilePtr file(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
    if (!file) {
      if (fd >= 0) ::close(fd);
      LOGI("Failed to open file: %s", local.c_str());
      // An unreadable file is skipped without failing the upload, though it stays in the totals.
      continue;
    }
    const std::optional<TransferLocation> remote = base.with_path(path);
    if (!remote) {
      LOGI("Upload failed: no location for %s", name.c_str());
      return -1;
    }
    LOGI("remote_path : %s", remote->for_log().c_str());
    // Each file gets only what remains of the shared deadline.
    const long timeoutMs = milliseconds_until(upload.end);
    curl_easy_setopt(upload.curl, CURLOPT_CURLU, remote->handle());
    curl_easy_setopt(upload.curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // With no read function set, libcurl reads the upload from this FILE with fread.
    curl_easy_setopt(upload.curl, CURLOPT_READDATA, file.get());
    curl_easy_setopt(upload.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    const CURLcode rc = curl_easy_perform(upload.curl);
    // The handle must not keep pointing at `remote`'s URL handle once `remote` is destroyed.
    curl_easy_setopt(upload.curl, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));  // `remote` ends here
    const std::string failure = failure_of(upload.curl, rc, upload.errorBuffer);
    if (!failure.empty()) {
      LOGI("Upload failed: %s", failure.c_str());
      return -1;
    }
    ++progress.completed_files;
    progress.transferred_bytes += static_cast<uint64_t>(st.st_size);
    // Host paths of completed files; the caller receives them even when a later file fails.
    progress.sent.push_back(local);
    log_progress(progress, progress.transferred_bytes);
  }
  return 0;
}

void count_below(const std::string& directory, UploadProgress& progress) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      count_below(path, progress);
    } else if (S_ISREG(st.st_mode)) {
      ++progress.total_files;
      progress.total_bytes += static_cast<uint64_t>(st.st_size);
    }
  }
}

}  // namespace

TransferLimits transfer_limits() {
  std::lock_guard lock(g_limitsMutex);
  return g_limits;
}

void set_transfer_limits(const TransferLimits& limits) {
  std::lock_guard lock(g_limitsMutex);
  g_limits = limits;
}

std::chrono::seconds transfer_deadline(uint64_t bytes) {
  const TransferLimits limits = transfer_limits();
  // A rate of at least 1 avoids division by zero. The division rounds up: 2500 bytes at 1000 B/s
  // with a 10 s connect time-out give 10 + 3 = 13 s.
  const uint64_t rate = std::max<uint64_t>(limits.minRate, 1);
  auto deadline = std::chrono::seconds(limits.connectTimeoutS + static_cast<long>((bytes + rate - 1) / rate));
  // A platform bound, when it has one, caps the deadline.
  if (const std::optional<long> bound = host::transfer_deadline_bound_s()) {
    deadline = std::min(deadline, std::chrono::seconds(*bound));
  }
  return deadline;
}

std::chrono::seconds download_deadline(std::optional<uint64_t> announced, uint64_t maxBytes) {
  // An announced size above the limit counts as the limit, and no announcement counts as the limit
  // too.
  return transfer_deadline(std::min(announced.value_or(maxBytes), maxBytes));
}

bool transfer_engine_global_init() {
  // The static runs curl_global_init once per process, even with concurrent callers; later calls
  // only repeat the stored result.
  static const bool ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  if (!ok) LOGE("libcurl could not be set up: every file transfer will fail");
  return ok;
}

void send_firmware_status(FirmwareStatus status) {
  LOGI("FirmwareStatusNotification %s", firmware_status_text(status));
  report_transfer_status(generateFirmwareStatusNotification(0, status));
}

void send_diagnostics_status(DiagnosticsStatus status) {
  LOGI("DiagnosticsStatusNotification %s", diagnostics_status_text(status));
  report_transfer_status(generateDiagnosticsStatusNotification(0, status));
}

TransferOutcome fetch_to_file(const TransferLocation& location, const std::string& hostPath, uint64_t maxBytes) {
  // "wb" truncates whatever lay at the path.
  FilePtr file(std::fopen(hostPath.c_str(), "wb"));
  if (!file) return {false, std::string("cannot write ") + hostPath + ": " + std::strerror(errno)};
  Sink sink;
  sink.file = file.get();
  sink.max = maxBytes;
  TransferOutcome outcome = fetch(location, sink);
  // A write failure at close only replaces a success; a failed transfer keeps its own reason.
  if (!close_synced(std::move(file)) && outcome.ok) outcome = {false, "the file could not be written"};
  return outcome;
}

TransferOutcome fetch_to_memory(const TransferLocation& location, std::string& body, uint64_t maxBytes) {
  body.clear();
  Sink sink;
  sink.memory = &body;
  sink.max = maxBytes;
  TransferOutcome outcome = fetch(location, sink);
  // A failed fetch leaves no partial body behind.
  if (!outcome.ok) body.clear();
  return outcome;
}

DownloadResult download_file(const std::string& url, const std::string& destination) {
  // A destination outside the download folder leaves hostDest empty, which refuses the download.
  const std::string hostDest = in_download_folder(destination) ? host::platform_path(destination) : "";
  if (hostDest.empty()) {
    LOGE("Download refused: %s is no file of %s", destination.c_str(), kDownloadFolder);
    send_firmware_status(FirmwareStatus::DownloadFailed);
    return DownloadResult::Failed;
  }
  const std::string hostTemp = hostDest + ".temp";
  // The stale temporary file and the old destination are removed first, so a failed download
  // leaves neither.
  remove_file(hostTemp);
  remove_file(hostDest);
  const bool boardImage = destination == kStagedImagePath;
  // The staged image is gone: so is the report that it was installed.
  if (boardImage && marker_table_exists(TransferMarker::UpdateLog)) drop_rename_log_table();

  const std::optional<TransferLocation> location = TransferLocation::parse(url);
  if (!location) {
    LOGI("Unsupported URL protocol: %s", url_for_log(url).c_str());
    send_firmware_status(FirmwareStatus::DownloadFailed);
    return DownloadResult::Failed;
  }
  const std::string name = location->last_segment();
  // An empty last segment passes; only a name that would climb out of its folder is refused.
  if (!name.empty() && name_would_climb(name)) {
    LOGE("Download refused: the file name of %s would leave its folder", location->for_log().c_str());
    send_firmware_status(FirmwareStatus::DownloadFailed);
    return DownloadResult::Failed;
  }
  std::error_code ec;
  std::filesystem::create_directories(host::platform_path(kDownloadFolder), ec);
  LOGI("encoded_url:%s", location->for_log().c_str());
  const TransferOutcome outcome = fetch_to_file(*location, hostTemp, transfer_limits().maxDownloadBytes);
  if (!outcome.ok) {
    // "cannot write" is the prefix fetch_to_file gives its own open failure, which tells it apart
    // from a transfer error.
    if (outcome.error.starts_with("cannot write")) {
      LOGE("Failed to open temporary file for writing: %s", outcome.error.c_str());
    } else {
      LOGI("curl_easy_perform() failed: %s", outcome.error.c_str());
    }
    remove_file(hostTemp);
    send_firmware_status(FirmwareStatus::DownloadFailed);
    return DownloadResult::Failed;
  }
  send_firmware_status(FirmwareStatus::Downloaded);
  vTaskDelay(1000);
  send_firmware_status(FirmwareStatus::Installing);

  // The signature and the marker are checked on the temporary file, so a refused image never
  // appears under the destination name.
  if (!signature_accepted(*location, hostTemp)) {
    remove_file(hostTemp);
    send_firmware_status(FirmwareStatus::InstallationFailed);
    return DownloadResult::Refused;
  }
  if (boardImage) {
    // check_ocpp_marker returns 1 only when the marker text occurs somewhere in the file.
    const int result = check_ocpp_marker(hostTemp);
    LOGD("result:%d", result);
    if (result != 1) {
      LOGE("The image holds no application marker %s: not installed", kApplicationMarker);
      remove_file(hostTemp);
      send_firmware_status(FirmwareStatus::InstallationFailed);
      return DownloadResult::Refused;
    }
  }
  // The rename stays within one folder, so the image appears at the destination whole or not at
  // all.
  if (std::rename(hostTemp.c_str(), hostDest.c_str()) != 0) {
    LOGE("Failed to rename temporary file: %s", std::strerror(errno));
    remove_file(hostTemp);
    send_firmware_status(FirmwareStatus::DownloadFailed);
    return DownloadResult::Failed;
  }
  if (std::filesystem::exists(hostDest, ec)) {
    LOGD("Rename success: new file exists!");
  } else {
    LOGD("Rename failed: new file not found!");
  }
  // The log table is created only here, after the rename; it pairs with its removal above when a
  // new board download starts.
  if (boardImage) create_rename_log_table();
  LOGI("Download completed successfully.");
  return DownloadResult::Done;
}

void count_dir_files(const std::string& directory, UploadProgress& progress) { count_below(directory, progress); }

int upload_directory(const std::string& url, const std::string& directory, std::vector<std::string>* sent) {
  const std::string hostDir = host::platform_path(directory);
  UploadProgress progress;
  // The totals are counted before anything is sent; they drive the percentages and the overall
  // deadline.
  count_dir_files(hostDir, progress);
  // The first speed line comes a second after this starting point.
  gettimeofday(&progress.last_tick, nullptr);
  const std::optional<TransferLocation> location = TransferLocation::parse(url);
  if (!location) {
    LOGI("Unsupported URL protocol: %s", url_for_log(url).c_str());
    send_diagnostics_status(DiagnosticsStatus::UploadFailed);
    // This function returns 1 on success and 0 on every failure, each failure after a
    // DiagnosticsStatus UploadFailed.
    return 0;
  }
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    LOGI("CURL initialization failed");
    send_diagnostics_status(DiagnosticsStatus::UploadFailed);
    return 0;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  apply_common_options(curl.get(), errorBuffer);
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  // Missing remote folders are created, with one retry when creating one fails.
  curl_easy_setopt(curl.get(), CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  LOGI("Starting directory upload: %s", directory.c_str());
  LOGI("📦 total file bytes: %u | total size: %.2f MB", progress.total_files,
       static_cast<double>(progress.total_bytes) / kMegabyte);
  std::string base = location->path();
  while (base.ends_with('/')) base.pop_back();
  const Upload upload{curl.get(), errorBuffer,
                      std::chrono::steady_clock::now() + transfer_deadline(progress.total_bytes)};
  // An empty host directory counts as a failed upload.
  const int rc = hostDir.empty() ? -1 : upload_dir(upload, hostDir, *location, base, progress);
  if (sent != nullptr) *sent = progress.sent;
  if (rc != 0) {
    send_diagnostics_status(DiagnosticsStatus::UploadFailed);
    return 0;
  }
  LOGI("✅ upload successfully━━━━━━━━━━━━━━━━━━━━━━━━• completed_files: %u• transferred: %.2f MB",
       progress.completed_files, static_cast<double>(progress.transferred_bytes) / kMegabyte);
  send_diagnostics_status(DiagnosticsStatus::Uploaded);
  return 1;
}

int remove_dir_contents(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    std::perror("opendir");
    // A folder that cannot be opened counts as one failure; the function returns the count of
    // failed removals.
    return 1;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  int failures = 0;
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    struct stat st {};
    // lstat means a symbolic link is unlinked itself, never followed into its target.
    if (::lstat(path.c_str(), &st) != 0) {
      std::perror("stat");
      ++failures;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      failures += remove_dir_contents(path);
      // A subfolder is emptied first, then removed; the given folder itself stays.
      if (::rmdir(path.c_str()) != 0) {
        std::perror("rmdir");
        ++failures;
      }
    } else if (::unlink(path.c_str()) != 0) {
      std::perror("unlink");
      ++failures;
    }
  }
  return failures;
}

int check_ocpp_marker(const std::string& hostPath) {
  FilePtr file(std::fopen(hostPath.c_str(), "rb"));
  if (!file) {
    std::perror("无法打开文件");
    // A file that cannot be opened reads as holding no marker.
    return 0;
  }
  const std::string_view marker = kApplicationMarker;
  std::string window;  // the last bytes of the previous chunk, then the chunk
  std::vector<char> chunk(64 * 1024);
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0;) {
    window.append(chunk.data(), n);
    if (window.find(marker) != std::string::npos) return 1;
    // Keeping the last marker.size() - 1 bytes finds a marker split across two chunks: for a
    // 10-byte marker, 9 bytes carry over into the next search.
    window.erase(0, window.size() - std::min(window.size(), marker.size() - 1));
  }
  return 0;
}
