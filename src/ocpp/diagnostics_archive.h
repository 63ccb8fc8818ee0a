// The diagnostics archive that a GetDiagnostics request uploads: a tar
// archive of the data folder "/var/ocpp_data" in "/var/Upload_log", named
// "Logs_<serial number>_<time>.tar".
//
// The archive leaves out the files that hold passwords (Storage.db, with
// the modem, display and console settings, and web_users.db), and tar runs
// from an argument vector, never through a shell. Characters of the serial
// number other than letters, digits, ".", "_" and "-" become "_" in the
// name, so no text from outside names another folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kUploadLogFolder = "/var/Upload_log";
inline constexpr const char* kDiagnosticsDataFolder = "/var/ocpp_data";

// "Logs_<serial number>_<time>.tar", the serial number made safe.
std::string diagnostics_archive_name(std::string_view serialNumber, std::string_view time);

// Writes the archive (the folder is made when missing). Its file name
// (without folder) when tar succeeded and the file is there; none
// otherwise, with nothing left behind. Any thread; takes seconds on a big
// data folder.
std::optional<std::string> archive_logs_for_upload(std::string_view serialNumber, std::string_view time);
