// The OCPP file transfers: a firmware download (UpdateFirmware), a
// display-firmware download (DataTransfer "Disp_Update") and a diagnostics
// upload (GetDiagnostics), carried out one at a time by the transfer
// thread Curl_handler and reported with FirmwareStatusNotification and
// DiagnosticsStatusNotification.
//
// The session's request handlers hand a request over (sendDownloadFile,
// sendDownloadDispFile, sendUploadFile) onto a bounded queue. Each turn of
// Curl_handler does at most one thing, in this order: stores one queued
// request as the single row of its table in Update_Firmware.db
// (transfer_store.h; a newer request of a kind replaces the older, and the
// row survives a restart), or tries the firmware row, or the display row,
// or the upload row. A row is deleted after its attempt, whatever the
// outcome; retries and retry intervals are kept but not used.
//
// - A firmware row waits for its retrieveDate (compare_time_strings).
// - A transfer starts only while the station is logged in to its central
//   system (OCPP running), or always when OCPP is off, so that its status
//   notifications reach the central system.
// - Firmware and display attempts wait for every gun to be free of a
//   session (Charging, SuspendedEVSE, SuspendedEV, or Preparing with its
//   session begun). Meanwhile, and during the transfer, the other guns are
//   held Inoperative (Unavailable), so no charge starts; afterwards each
//   held gun gets back the availability it had before.
// - A board image is staged as "/var/Download/app" only once its signature
//   and its marker were checked; the station then restarts to install it
//   and reports "Installed" after the next accepted BootNotification (the
//   UPdate_log marker). A downloaded pack goes to the pack installer, a
//   display image to the display update (file_transfer_seams.h).
//
// The thread wakes only for work: when a request is queued, at a pending
// request's retrieveDate (at least once a minute while one waits), and
// once a second while a due request waits for a gun or for the log-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ocpp/ocpp_frame.h"
#include "storage/transfer_store.h"
#include "upgrade/file_transfer_seams.h"

// Requests waiting to be stored; a full queue refuses the request (the
// handler answers the central system so).
inline constexpr uint32_t kCurlQueueCapacity = 8;
// GetDiagnostics requests waiting for their archive.
inline constexpr uint32_t kDiagnosticsQueueCapacity = 2;

// Hand-overs from the request handlers (session thread): 0 when queued,
// -1 when refused (logged).
int sendDownloadFile(const std::string& location, int retries, int retryInterval, const std::string& retrieveDate);
int sendDownloadDispFile(const std::string& location);
int sendUploadFile(const std::string& location, int retries, int retryInterval, const std::string& startTime,
                   const std::string& stopTime);
// Queues a request: 0, or -1 ("SendCurlFrame: enqueue failed, status = %d").
int SendCurlFrame(std::unique_ptr<Curl_Msgs> request);

// GetDiagnostics after its location was checked: the diagnostics archive
// is made on a thread of its own, checked, its upload queued, and only
// then the CALL is answered with its file name ({} when no archive could
// be made or its upload was refused). Session thread; returns at once.
void GetDiagnostics(const ocpp_frame& call, const std::string& location);

// The transfer thread's body (its argument is not used); runs until its
// task is asked to stop.
void Curl_handler(void* argument);

// One turn of Curl_handler (tests drive it directly): when the next turn
// is due (none: when something new is queued).
struct CurlTurn {
  enum class Did { Stored, Attempted, Waited, Nothing } did = Did::Nothing;
  std::optional<std::chrono::steady_clock::time_point> next;
};
CurlTurn curl_handler_turn();

// Makes, checks and answers one GetDiagnostics (the archive thread's work;
// tests call it directly).
void answer_get_diagnostics(const ocpp_frame& call, const std::string& location);

// 1 when the time of the text has passed, 0 when it has not (a time equal
// to the current second has not), -1 when it cannot be read. The date and
// time to the second are read as the station's local time, as its clock is
// set; a fraction and a zone are ignored.
int compare_time_strings(const std::string& text);

// Gives every gun held for a transfer its availability back.
void reset_gun_update_flags();

// Installs a downloaded pack (a platform path) and reports the outcome:
// 0 or -1; `staged` tells whether it staged a board image.
int process_downloaded_ocpp_pack(const std::string& path, bool* staged = nullptr);

// Tests: the queue emptied and no gun held.
void file_transfers_reset();
