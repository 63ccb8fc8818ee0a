// The file-transfer bookkeeping in "/var/ocpp_data/Update_Firmware.db":
// one pending request per kind of transfer, each the single row of its
// table, so a transfer asked for before a restart runs after it; and the
// marker tables whose existence alone tells the next start what happened.
//
//   Downloaded_Url_Table       firmware download (type 1): Location,
//                              Retries, Retry_Interval, Time (retrieveDate)
//   Downloaded_Disp_Url_Table  display-firmware download (type 2): Location
//   Update_File_Url_Table      diagnostics upload (type 0): Location,
//                              Retries, Retry_Interval, startTime, stopTime
//   UPdate_log                 a board image was staged; the session reports
//                              "Installed" after the next accepted
//                              BootNotification and drops it once the
//                              central system answers (or a newer
//                              firmware status replaces the report)
//   Board_Upgrade_Success      a board image was staged (the upgrade code's)
//
// Every request table also counts the attempts started on its row
// (Attempts), holds the earliest next one (Not_Before, station-clock
// seconds) and marks an attempt started and not yet ended (Running: one
// that a restart or a stop cut short stays marked), columns added to a
// file of an earlier layout when it is opened. A new row takes a row id
// above every earlier one, so the row a transfer works on is never
// mistaken for a newer request that replaced it meanwhile.
//
// Locations may carry FTP credentials, so the file is created readable by
// its owner only (0600); log lines show locations without them. Every
// value is bound, and a new request replaces the old one of its kind in
// one transaction, so a failure keeps the old request.
//
// Every call opens the file (open_store_file), works and closes it, on its
// own connection: requests are stored by the threads that take them (the
// OCPP writer, the diagnostics archive thread) and read, counted and
// deleted by the transfer thread; markers are made there and dropped by
// the session thread (or by the thread whose newer status replaced the
// report).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

inline constexpr const char* kUpdateFirmwareDbPath = "/var/ocpp_data/Update_Firmware.db";

// Type 1: a firmware download (UpdateFirmware).
struct DownloadConfig {
  uint32_t retries = 0;
  uint32_t retryInterval = 0;  // seconds
  std::string retrieveDate;    // at most 29 characters; "" when absent
  std::string location;
};

// Type 2: a display-firmware download (DataTransfer "Disp_Update").
struct DispDownloadConfig {
  uint32_t reserved = 0;
  std::string location;
};

// Type 0: a diagnostics upload (GetDiagnostics).
struct UploadConfig {
  uint32_t retries = 0;
  uint32_t retryInterval = 0;
  std::string startTime;  // "" when absent
  std::string stopTime;
  std::string location;
};

// A transfer request; the alternative's index is its type (0, 1, 2).
using Curl_Msgs = std::variant<UploadConfig, DownloadConfig, DispDownloadConfig>;

// The retries and the retry interval (seconds) a request asks for; none
// where it gives none.
struct TransferRetries {
  std::optional<int32_t> retries;
  std::optional<int32_t> retryInterval;
};

// A stored request and its bookkeeping.
struct StoredTransfer {
  int64_t rowId = 0;
  uint32_t attempts = 0;   // attempts started on it so far
  int64_t notBefore = 0;   // station-clock seconds; 0: at once
  bool running = false;    // an attempt started on it has not ended
  Curl_Msgs request;
};

// The three request tables, by the type of request they hold.
enum class TransferTable : uint32_t {
  Upload = 0,           // Update_File_Url_Table
  Download = 1,         // Downloaded_Url_Table
  DisplayDownload = 2,  // Downloaded_Disp_Url_Table
};
const char* transfer_table_name(TransferTable table);

// Store a request, replacing the table's earlier one: 0 stored; 1 when the
// table cannot be created, emptied or written (the earlier request then
// stays); -1 when the file cannot be opened.
int Downloaded_Firmware_Sqlite(const DownloadConfig& request);
int Downloaded_Firmware_Disp_Sqlite(const DispDownloadConfig& request);
int Update_File_Sqlite(const UploadConfig& request);

// The table's pending request: 1 when it has none (a missing table is
// created); 0 with the request rebuilt from its row into `request`; -1 on
// any error (`request` is left empty).
int Update_Firmware_is_table_empty(TransferTable table, std::unique_ptr<Curl_Msgs>& request);

// The table's pending request with its bookkeeping, as
// Update_Firmware_is_table_empty gives it: 1 none, 0 read, -1 error.
int pending_transfer(TransferTable table, StoredTransfer& out);

// One more attempt counted on the row and marked running, before it
// starts (so an attempt cut short by a restart counts too and is known
// after it) / the row's attempt over (no longer running) and its next one
// not before `notBefore`: 1 when the row was changed, 0 when it is gone (a
// newer request replaced it), -1 on failure (logged).
int note_transfer_attempt(TransferTable table, int64_t rowId);
int defer_transfer(TransferTable table, int64_t rowId, int64_t notBefore);

// Deletes the row (a newer request stays): 0, 1 when the delete failed,
// -1 when the file cannot be opened.
int clear_transfer(TransferTable table, int64_t rowId);

// Deletes the table's rows: 0, 1 when the delete failed, -1 when the file
// cannot be opened.
int Clear_Url_Table_Sqlite(TransferTable table);

// The marker tables.
enum class TransferMarker { UpdateLog, BoardUpgradeSuccess };

// Creates the marker ("UPdate_log table is ready"); false (logged at ERR)
// when it could not be made.
bool create_marker_table(TransferMarker marker);
// Drops the marker: 0 when it existed and was dropped; 1 when it did not
// exist or on any error.
int drop_marker_table(TransferMarker marker);
// True when the marker exists.
bool marker_table_exists(TransferMarker marker);

// UPdate_log under its own name (upgrade/upgrade_notices.h creates it and
// shows the outcome on the display).
int drop_rename_log_table();

// In a copy of the file (a host path) that leaves the station, every
// stored location shown without its user information, the old texts not
// kept in the file's free pages. SQLITE_OK or SQLite's code.
int redact_transfer_locations(const std::string& hostPath);
