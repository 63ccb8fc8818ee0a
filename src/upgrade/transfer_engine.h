// The transfer engine: downloads (HTTP, HTTPS, FTP, FTPS) into the
// download folder and directory uploads (FTP, FTPS; HTTP and HTTPS as
// PUT) with libcurl, each blocking its calling thread until it ends.
//
// Every transfer:
// - goes to the location as libcurl's URL API took it apart
//   (net/transfer_location.h): credentials only to the host it names; a
//   location it cannot take apart is a failed transfer;
// - verifies TLS peers ("https://", "ftps://") and their host names
//   against the CA bundle the OCPP connection uses;
// - gives up after kConnectTimeoutS without a connection, when less than
//   kLowSpeedBytes a second moved for kLowSpeedTimeS seconds, and at its
//   overall deadline (transfer_deadline; a download's counts the size the
//   server announces, download_deadline): a slow server never holds the
//   thread for long;
// - counts any answer but a 2xx (HTTP) or a completion (FTP) as a failure
//   and keeps no byte of a redirection or an error;
// - follows no redirection, speaks no other protocol and never logs
//   credentials.
// A download is written to "<destination>.temp" and takes its name only
// once complete, its signature checked (image_signature.h) and, for the
// board image, its marker found; it is never larger than
// kMaxDownloadBytes. A download that fails or is refused leaves no file.
// libcurl's global state is set up once at start
// (transfer_engine_global_init), before any thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/time.h>
#include <vector>

#include "net/transfer_location.h"
#include "ocpp/enum_tables.h"

inline constexpr long kConnectTimeoutS = 30;
inline constexpr long kLowSpeedBytes = 1;
inline constexpr long kLowSpeedTimeS = 120;
// The board's flash is small: no download is larger.
inline constexpr uint64_t kMaxDownloadBytes = 64ull * 1024 * 1024;
// The slowest mean rate a transfer is given time for (a weak mobile link
// moves more): with the size cap, a download's deadline is 30 s + 2048 s.
inline constexpr uint64_t kMinTransferRate = 32 * 1024;  // bytes a second
// The CA bundle of every TLS peer (the OCPP connection's).
inline constexpr const char* kTransferCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";
// The application marker a board image holds.
inline constexpr const char* kApplicationMarker = "_OCPP";

// What a transfer allows; the defaults above unless a test narrows them.
struct TransferLimits {
  long connectTimeoutS = kConnectTimeoutS;
  long lowSpeedBytes = kLowSpeedBytes;
  long lowSpeedTimeS = kLowSpeedTimeS;
  uint64_t maxDownloadBytes = kMaxDownloadBytes;
  uint64_t minRate = kMinTransferRate;
};
TransferLimits transfer_limits();
void set_transfer_limits(const TransferLimits& limits);

// The overall deadline of a transfer that moves at most `bytes`: the
// connection time-out and the time those bytes take at the minimum rate
// (rounded up), never beyond the host build's bound for tests
// (host/transfer_deadline.h).
std::chrono::seconds transfer_deadline(uint64_t bytes);
// The overall deadline of a download of at most `maxBytes` whose server
// announced `announced` bytes (HTTP Content-Length, FTP SIZE; none when it
// announced nothing): the deadline of the smaller of the two, so never
// beyond that of maxBytes.
std::chrono::seconds download_deadline(std::optional<uint64_t> announced, uint64_t maxBytes);

// libcurl's global set-up, once per process before any transfer (start-up
// and tests). False when it failed (every transfer then fails).
bool transfer_engine_global_init();

// FirmwareStatusNotification / DiagnosticsStatusNotification of the
// station (logged at INFO): sent at once while the central system has
// accepted the log-in, and kept, the latest of each kind, until it
// answers (report_transfer_status, ocpp/session.h).
void send_firmware_status(FirmwareStatus status);
void send_diagnostics_status(DiagnosticsStatus status);

// The outcome of one fetch or upload.
struct TransferOutcome {
  bool ok = false;
  std::string error;  // libcurl's text, or ours; "" when ok
};

// Fetches the location into the file at a host path (created or emptied),
// bounded by maxBytes and by download_deadline: that of maxBytes, and
// once the server announces a size, that size's. No status
// notification. The file is left as it is on failure (the caller removes
// it).
TransferOutcome fetch_to_file(const TransferLocation& location, const std::string& hostPath, uint64_t maxBytes);
// Fetches the location into memory, bounded the same way; the text is
// empty after a failure.
TransferOutcome fetch_to_memory(const TransferLocation& location, std::string& body, uint64_t maxBytes);

// How a download ended.
enum class DownloadResult {
  Done = 0,     // the file stands under the destination name
  Failed = 1,   // the transfer failed (DownloadFailed)
  Refused = 2,  // downloaded, then refused: signature or marker (InstallationFailed)
};

// Downloads the URL to the destination (a platform path under the
// download folder). It reports Downloaded, then after one second
// Installing, and its own failures (DownloadFailed, InstallationFailed)
// with FirmwareStatusNotification; the caller sends Downloading. Whatever
// fails leaves no file: neither the destination nor its temporary file.
// Only a board image staged at kStagedImagePath leaves the UPdate_log
// marker; starting a download there removes a staged image and its marker.
DownloadResult download_file(const std::string& url, const std::string& destination);

// The progress of one directory upload.
struct UploadProgress {
  uint32_t total_files = 0;
  uint32_t completed_files = 0;
  uint64_t total_bytes = 0;
  uint64_t transferred_bytes = 0;
  timeval last_tick{};
  uint64_t last_bytes = 0;
  // Host paths of the files sent, in order.
  std::vector<std::string> sent;
};

// Adds the regular files below the directory (a host path) and their
// sizes; links and names beginning with '.' are left out.
void count_dir_files(const std::string& directory, UploadProgress& progress);

// Uploads every regular file below the directory (a platform path) to the
// URL followed by "/" and its percent-encoded path below the directory,
// logging its progress, within the deadline of the bytes it holds. It
// reports Uploaded or UploadFailed with DiagnosticsStatusNotification;
// the caller sends Uploading. 1 when every file went, 0 otherwise (the
// first failure ends the upload). Links and
// names beginning with '.' (files still being made) are not sent.
// `sent` (when given) receives the host paths of the files that went.
int upload_directory(const std::string& url, const std::string& directory,
                     std::vector<std::string>* sent = nullptr);

// Deletes everything below the directory (a host path), keeping it; a
// link is removed, never followed. Failures are printed and the walk goes
// on. The number of entries that could not be removed.
int remove_dir_contents(const std::string& directory);

// 1 when the file (a host path) holds the application marker, else 0.
int check_ocpp_marker(const std::string& hostPath);
