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
//                              BootNotification and drops it
//   Board_Upgrade_Success      a board image was staged (the upgrade code's)
//
// Locations may carry FTP credentials, so the file is created readable by
// its owner only (0600); log lines show locations without them. Every
// value is bound, and a new request replaces the old one of its kind in
// one transaction, so a failure keeps the old request.
//
// Every call opens the file (open_store_file), works and closes it. The
// request tables are used by the transfer thread only; markers are made
// there and dropped by the session thread, each on its own connection.
#pragma once

#include <cstdint>
#include <memory>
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

// UPdate_log under its own names.
bool create_rename_log_table();
int drop_rename_log_table();

// In a copy of the file (a host path) that leaves the station, every
// stored location shown without its user information, the old texts not
// kept in the file's free pages. SQLITE_OK or SQLite's code.
int redact_transfer_locations(const std::string& hostPath);
