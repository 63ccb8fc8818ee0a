// The OCPP file transfers: a firmware download (UpdateFirmware), a
// display-firmware download (DataTransfer "Disp_Update") and a diagnostics
// upload (GetDiagnostics), carried out one at a time by the transfer
// thread Curl_handler and reported with FirmwareStatusNotification and
// DiagnosticsStatusNotification, the last of each kind kept until the
// central system answers it (report_transfer_status, ocpp/session.h).
//
// The thread that takes a request (the OCPP writer, the diagnostics
// archive thread) stores it at once as the single row of its table in
// Update_Firmware.db (transfer_store.h; a newer request of a kind replaces
// the older, and the row survives a restart), then wakes Curl_handler.
// Each turn of Curl_handler looks at the firmware, the display and the
// upload row in this order and attempts the first one that is ready; a
// row that waits (for its date, its retry, the log-in, a gun, the upgrade
// lock) never holds back the others.
//
// - A firmware row waits for its retrieveDate (read by the one date
//   reader, core/iso8601_time.h; the current second is not yet due). A
//   row whose date cannot be read is given up at once.
// - A transfer starts only while the station is logged in to its central
//   system (OCPP running), or always when OCPP is off, so that its status
//   notifications reach the central system.
// - Firmware and display attempts wait, touching no gun, for every gun to
//   be free of a session (Charging, SuspendedEVSE, SuspendedEV, or
//   Preparing with its session begun). Only while the attempt runs are the
//   guns held Inoperative (Unavailable), so no charge starts; afterwards
//   each held gun gets back the availability it had before.
// - Attempts are bounded across restarts: an attempt is counted in its row
//   before it starts. A row is tried 1 + retries times (retries as the
//   request gives them, at most kMaxTransferRetries; kDefaultTransferRetries
//   when it gives none; a display request always the default), the next
//   attempt after a failed transfer retryInterval seconds later (as given,
//   at most kMaxRetryIntervalS; kDefaultRetryIntervalS when none). An
//   attempt that a restart or the station's stop cut short stays marked in
//   its row: the next start counts its interval from then, as after a
//   failure, and holds no gun while it waits. A row whose attempts are
//   spent when it is read (the last one was cut short) is given up with
//   DownloadFailed / UploadFailed. An image
//   that was downloaded but refused (signature, marker, pack installer,
//   display) is not tried again. The row is deleted once done or given up.
// - A board image is staged as "/var/Download/app" only once its signature
//   and its marker were checked; the station then restarts to install it
//   and reports "Installed" after the next accepted BootNotification (the
//   UPdate_log marker, dropped once the central system answers it). A downloaded pack goes to the pack installer, a
//   display image to the display update (file_transfer_seams.h).
// - GetDiagnostics keeps "/var/Upload_log" bounded (upload_folder.h).
//
// The thread wakes only for work: when a request is stored, at a pending
// row's date or retry (at least once a minute while one waits), and once a
// second while a due row waits for a gun, the log-in or the upgrade lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ocpp/ocpp_frame.h"
#include "ocpp/station_handler_seams.h"  // DiagnosticsAsk
#include "storage/transfer_store.h"
#include "upgrade/file_transfer_seams.h"

// The retry rule (see above).
inline constexpr uint32_t kDefaultTransferRetries = 1;
inline constexpr uint32_t kMaxTransferRetries = 5;
inline constexpr uint32_t kDefaultRetryIntervalS = 60;
inline constexpr uint32_t kMaxRetryIntervalS = 24 * 3600;
// GetDiagnostics requests waiting for their archive.
inline constexpr uint32_t kDiagnosticsQueueCapacity = 2;

// The retries and interval a row is stored with: the rule above applied to
// what the request asks.
uint32_t transfer_retries(std::optional<int32_t> asked);
uint32_t transfer_retry_interval(std::optional<int32_t> asked);

// Hand-overs from the request handlers (OCPP writer, diagnostics archive
// thread): 0 when stored, -1 when refused (logged). A request the store
// could not take is refused, never held in memory only.
int sendDownloadFile(const std::string& location, TransferRetries retries, const std::string& retrieveDate);
int sendDownloadDispFile(const std::string& location);
int sendUploadFile(const std::string& location, TransferRetries retries, const std::string& startTime,
                   const std::string& stopTime);
// Stores a request and wakes the transfer thread: 0, or -1
// ("SendCurlFrame: the request of type %d was not stored").
int SendCurlFrame(std::unique_ptr<Curl_Msgs> request);

// GetDiagnostics after its location and dates were checked: the
// diagnostics archive is made on a thread of its own, checked, its upload
// stored, and only then the CALL is answered with its file name ({} when
// no archive could be made or its upload was refused), on the connection
// it came on. Session thread; returns at once.
void GetDiagnostics(const ocpp_frame& call, const DiagnosticsAsk& ask);

// The transfer thread's body (its argument is not used); runs until its
// task is asked to stop.
void Curl_handler(void* argument);

// One turn of Curl_handler (tests drive it directly): when the next turn
// is due (none: when something new is stored). Attempted also for a row
// given up.
struct CurlTurn {
  enum class Did { Attempted, Waited, Nothing } did = Did::Nothing;
  std::optional<std::chrono::steady_clock::time_point> next;
};
CurlTurn curl_handler_turn();

// Makes, checks and answers one GetDiagnostics (the archive thread's work;
// tests call it directly).
void answer_get_diagnostics(const ocpp_frame& call, const DiagnosticsAsk& ask);

// 1 when the time of the text has passed, 0 when it has not (a time equal
// to the current second has not), -1 when it cannot be read (the one date
// reader, core/iso8601_time.h).
int compare_time_strings(const std::string& text);

// Gives every gun held for a transfer its availability back.
void reset_gun_update_flags();

// Installs a downloaded pack (a platform path) and reports the outcome:
// 0 or -1; `staged` tells whether it staged a board image.
int process_downloaded_ocpp_pack(const std::string& path, bool* staged = nullptr);

// Tests: no gun held.
void file_transfers_reset();
