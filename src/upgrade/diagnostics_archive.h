// The diagnostics archive that a GetDiagnostics request uploads: a tar
// archive of the data folder "/var/ocpp_data" in "/var/Upload_log",
// named "Logs_<serial number>_<time>.tar".
//
// It is made by the station itself, without a shell or an outside
// program, and holds consistent files: every database is copied with
// SQLite's online backup while its writers go on (their "-wal", "-shm"
// and "-journal" files are covered by the copy and left out). Storage.db
// goes in as a copy with its secret columns blanked, Update_Firmware.db
// with the credentials of its locations removed; web_users.db (the
// console's password hashes) and any other file whose name begins with
// "Storage.db" or "web_users.db" stay out. Links and folders are not
// followed. The archive is written under a hidden name, read back and
// checked member by member, and only then given its name, so an upload
// never sends half an archive. Characters of the serial number other than
// letters, digits, ".", "_" and "-" become "_" in the name, so no text
// from outside names another folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kDiagnosticsDataFolder = "/var/ocpp_data";

// "Logs_<serial number>_<time>.tar", the serial number made safe.
std::string diagnostics_archive_name(std::string_view serialNumber, std::string_view time);

// Makes the archive of the data folder at archiveHostPath, staging the
// copies in stagingHostDir (made, emptied and removed again). True when
// the archive was written and checked; false leaves nothing behind.
bool make_data_folder_archive(const std::string& archiveHostPath, const std::string& stagingHostDir);

// Makes the diagnostics archive in the upload folder (made when missing).
// Its file name (without folder) when it was made and checked; none
// otherwise, with nothing left behind. Any thread; takes a while on a big
// data folder.
std::optional<std::string> archive_logs_for_upload(std::string_view serialNumber, std::string_view time);
