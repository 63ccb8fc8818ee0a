// The OCPP 1.6 enumerations that the station stores and exchanges as small
// integer indexes. The indexes are a stored format (orders, fault records,
// connector state) and never change; the texts are the standard's and are
// sent exactly.
//
// An index read back from storage may lie outside its table: every lookup
// checks it and answers nullptr (or -1 for a reverse lookup) instead of
// reading outside the table.
#pragma once

#include <array>
#include <cstddef>

// StatusNotification status; stored in the connector state.
enum class ChargePointStatus : int {
  Available = 0,
  Preparing = 1,
  Charging = 2,
  SuspendedEVSE = 3,
  SuspendedEV = 4,
  Finishing = 5,
  Reserved = 6,
  Unavailable = 7,
  Faulted = 8,
  None = 9,  // no status sent yet; has no text
};
inline constexpr std::array<const char*, 9> kChargePointStatusTexts = {
    "Available", "Preparing", "Charging",    "SuspendedEVSE", "SuspendedEV",
    "Finishing", "Reserved",  "Unavailable", "Faulted",
};

// StatusNotification errorCode; stored in fault records.
enum class ChargePointErrorCode : int {
  ConnectorLockFailure = 0,
  EVCommunicationError = 1,
  GroundFailure = 2,
  HighTemperature = 3,
  InternalError = 4,
  LocalListConflict = 5,
  NoError = 6,
  OtherError = 7,
  OverCurrentFailure = 8,
  PowerMeterFailure = 9,
  PowerSwitchFailure = 10,
  ReaderFailure = 11,
  ResetFailure = 12,
  UnderVoltage = 13,
  OverVoltage = 14,
  WeakSignal = 15,
};
inline constexpr std::array<const char*, 16> kChargePointErrorCodeTexts = {
    "ConnectorLockFailure",
    "EVCommunicationError",
    "GroundFailure",
    "HighTemperature",
    "InternalError",
    "LocalListConflict",
    "NoError",
    "OtherError",
    "OverCurrentFailure",
    "PowerMeterFailure",
    "PowerSwitchFailure",
    "ReaderFailure",
    "ResetFailure",
    "UnderVoltage",
    "OverVoltage",
    "WeakSignal",
};

// StopTransaction reason; stored in orders.
enum class StopReason : int {
  EmergencyStop = 0,
  EVDisconnected = 1,
  HardReset = 2,
  Local = 3,
  Other = 4,
  PowerLoss = 5,
  Reboot = 6,
  Remote = 7,
  SoftReset = 8,
  UnlockCommand = 9,
  DeAuthorized = 10,
};
inline constexpr std::array<const char*, 11> kStopReasonTexts = {
    "EmergencyStop", "EVDisconnected", "HardReset", "Local",         "Other",        "PowerLoss",
    "Reboot",        "Remote",         "SoftReset", "UnlockCommand", "DeAuthorized",
};

// FirmwareStatusNotification status.
enum class FirmwareStatus : int {
  Downloaded = 0,
  DownloadFailed = 1,
  Downloading = 2,
  Idle = 3,
  InstallationFailed = 4,
  Installing = 5,
  Installed = 6,
};
inline constexpr std::array<const char*, 7> kFirmwareStatusTexts = {
    "Downloaded",         "DownloadFailed", "Downloading", "Idle",
    "InstallationFailed", "Installing",     "Installed",
};

// DiagnosticsStatusNotification status.
enum class DiagnosticsStatus : int {
  Uploaded = 0,
  UploadFailed = 1,
  Uploading = 2,
  Idle = 3,
};
inline constexpr std::array<const char*, 4> kDiagnosticsStatusTexts = {
    "Uploaded",
    "UploadFailed",
    "Uploading",
    "Idle",
};

// idTagInfo status of Authorize, StartTransaction and StopTransaction
// answers, the local list and the authorization cache. Index 0 is unused.
enum class AuthorizationStatus : int {
  Unknown = -1,  // a missing, empty or unknown text
  Accepted = 1,
  Blocked = 2,
  Expired = 3,
  Invalid = 4,
  ConcurrentTx = 5,
};
inline constexpr std::array<const char*, 6> kAuthorizationStatusTexts = {
    nullptr, "Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx",
};

// The text of an index, or nullptr for an index outside the table (for
// ChargePointStatus: None and above).
const char* charge_point_status_text(int index);
const char* charge_point_error_code_text(int index);
const char* stop_reason_text(int index);
const char* firmware_status_text(int index);
const char* diagnostics_status_text(int index);
const char* authorization_status_text(int index);  // nullptr for 0 too

inline const char* charge_point_status_text(ChargePointStatus v) {
  return charge_point_status_text(static_cast<int>(v));
}
inline const char* charge_point_error_code_text(ChargePointErrorCode v) {
  return charge_point_error_code_text(static_cast<int>(v));
}
inline const char* stop_reason_text(StopReason v) { return stop_reason_text(static_cast<int>(v)); }
inline const char* firmware_status_text(FirmwareStatus v) {
  return firmware_status_text(static_cast<int>(v));
}
inline const char* diagnostics_status_text(DiagnosticsStatus v) {
  return diagnostics_status_text(static_cast<int>(v));
}
inline const char* authorization_status_text(AuthorizationStatus v) {
  return authorization_status_text(static_cast<int>(v));
}

// The StopReason index of a text compared exactly (case included), or -1
// for a missing or unknown text.
int getStopReasonIndex(const char* text);

// The AuthorizationStatus index (1 to 5) of a text compared exactly, or -1
// for a missing, empty or unknown text.
int getAuthorizationStatusIndex(const char* text);
