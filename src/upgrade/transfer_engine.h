// The transfer engine: downloads (HTTP, HTTPS, FTP, FTPS) into the
// download folder and directory uploads (FTP, FTPS; HTTP and HTTPS as
// PUT) with libcurl, each blocking its calling thread until it ends.
//
// Every transfer:
// - verifies TLS peers ("https://", "ftps://") and their host names
//   against the CA bundle the OCPP connection uses;
// - gives up after kConnectTimeoutS without a connection, and when less
//   than kLowSpeedBytes a second moved for kLowSpeedTimeS seconds (a
//   stalled server never holds the thread for ever);
// - counts an HTTP error status as a failure, never as a file;
// - follows no redirection and speaks no other protocol;
// - reads credentials of "ftp://" and "ftps://" URLs up to their last '@'
//   (encode_ftp_url) and never logs them.
// A download is written to "<destination>.temp" and takes its name only
// once complete, its signature checked (image_signature.h) and, for the
// board image, its marker found; it is never larger than
// kMaxDownloadBytes. libcurl's global state is set up once at start
// (transfer_engine_global_init), before any thread uses it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

#include "ocpp/enum_tables.h"

inline constexpr long kConnectTimeoutS = 30;
inline constexpr long kLowSpeedBytes = 1;
inline constexpr long kLowSpeedTimeS = 120;
// The board's flash is small: no download is larger.
inline constexpr uint64_t kMaxDownloadBytes = 64ull * 1024 * 1024;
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
};
TransferLimits transfer_limits();
void set_transfer_limits(const TransferLimits& limits);

// libcurl's global set-up, once per process before any transfer (start-up
// and tests). False when it failed (every transfer then fails).
bool transfer_engine_global_init();

// FirmwareStatusNotification / DiagnosticsStatusNotification of the
// station, sent at once and not resent (logged at INFO).
void send_firmware_status(FirmwareStatus status);
void send_diagnostics_status(DiagnosticsStatus status);

// The outcome of one fetch or upload.
struct TransferOutcome {
  bool ok = false;
  std::string error;  // libcurl's text, or ours; "" when ok
};

// Fetches the URL into the file at a host path (created or emptied),
// bounded by maxBytes. No status notification. The file is left as it is
// on failure (the caller removes it).
TransferOutcome fetch_to_file(const std::string& url, const std::string& hostPath, uint64_t maxBytes);
// Fetches the URL into memory, bounded by maxBytes.
TransferOutcome fetch_to_memory(const std::string& url, std::string& body, uint64_t maxBytes);

// Downloads the URL to the destination (a platform path under the
// download folder). It reports Downloaded, then after one second
// Installing, and its own failures (DownloadFailed, InstallationFailed)
// with FirmwareStatusNotification; the caller sends Downloading. 0 when
// the file stands under the destination name, 1 otherwise. Only a board
// image staged at kStagedImagePath leaves the UPdate_log marker; starting
// a download there removes a staged image and its marker.
int download_file(const std::string& url, const std::string& destination);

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
// logging its progress. It reports Uploaded or UploadFailed with
// DiagnosticsStatusNotification; the caller sends Uploading. 1 when every
// file went, 0 otherwise (the first failure ends the upload). Links and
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
