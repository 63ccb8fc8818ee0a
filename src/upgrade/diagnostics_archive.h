// The diagnostics archive that a GetDiagnostics request uploads: a tar
// archive of the files of the data folder "/var/ocpp_data" in
// "/var/Upload_log", its members named "var/ocpp_data/<file>", the archive
// "Logs_<serial number>_<time>.tar". The one maker of archives of the data
// folder: the SD-card export makes its archives with it too.
//
// It is made by the station itself, without a shell or an outside
// program, and holds consistent files: every database is copied with
// SQLite's online backup while its writers go on (their "-wal", "-shm"
// and "-journal" files are covered by the copy and left out). A file is
// told to be a database by its header, read through SQLite's file layer:
// no store is opened past SQLite, whose locks closing any other
// descriptor of the file would drop. Storage.db
// goes in as a copy with its secret columns blanked, Update_Firmware.db
// with the credentials of its locations removed; web_users.db (the
// console's password hashes) and any other file whose name begins with
// "Storage.db" or "web_users.db" stay out. Links and folders are not
// followed. The archive is written under a hidden name, read back and
// checked member by member, and only then given its name, so an upload
// never sends half an archive.
//
// File names: the serial number keeps only letters, digits, "_" and "-"
// (every other character becomes "_"), so no text from outside names
// another folder or reaches anything but a file name; an empty one is
// never used. The time keeps its "." and its ":" become "-" (FTP servers
// refuse ":" in a file name): Logs_ABC123_2024-05-01T12-00-00.000Z.tar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kDiagnosticsDataFolder = "/var/ocpp_data";

// What stands for a serial number that gives no character to a file name.
inline constexpr const char* kUnknownSerialNumber = "unknown";

// The text as a part of a file name: every character other than A-Z, a-z,
// 0-9, "_" and "-" becomes "_".
std::string file_name_part(std::string_view text);

// A serial number as a file-name part; kUnknownSerialNumber when it gives
// no character.
std::string serial_number_part(std::string_view serialNumber);

// A time text as a file-name part: ":" becomes "-", and every character
// other than A-Z, a-z, 0-9, "_", "-" and "." becomes "_".
std::string file_time_part(std::string_view time);

// The station's serial number as archive names carry it: the charge
// point's serial number (else the first 16 characters of Sn), else the
// charge-box id, as a file-name part; kUnknownSerialNumber when that is
// empty. Any thread.
std::string archive_serial_number();

// "Logs_<serial number>_<time>.tar": the serial number as a file-name part
// (kUnknownSerialNumber when empty), the time with "-" for ":" and "_" for
// anything but A-Z, a-z, 0-9, "_", "-" and ".".
std::string diagnostics_archive_name(std::string_view serialNumber, std::string_view time);

// What an archive of the data folder holds: its files (or one of them)
// under their names behind a prefix.
struct DataFolderArchive {
  // Before every member name: "var/ocpp_data/" in the diagnostics archive,
  // "./" for the folder's content at the top.
  std::string memberPrefix;
  // Only this file of the folder (e.g. "Orders.db"); empty: every file.
  std::string onlyFile;
  // The folder (a platform path).
  std::string folder = kDiagnosticsDataFolder;
};
inline constexpr const char* kDiagnosticsMemberPrefix = "var/ocpp_data/";

// Makes the archive of the data folder at archiveHostPath, staging the
// copies in stagingHostDir (made, emptied and removed again). True when
// the archive was written and checked (with `onlyFile`: and holds it);
// false leaves nothing behind.
bool make_data_folder_archive(const std::string& archiveHostPath, const std::string& stagingHostDir,
                              const DataFolderArchive& what = {});

// Makes the diagnostics archive in the upload folder (made when missing).
// Its file name (without folder) when it was made and checked; none
// otherwise, with nothing left behind (an empty time: "Invalid input
// parameters: folder, SN or timer is NULL." on standard error). Any
// thread; takes a while on a big data folder.
std::optional<std::string> archive_logs_for_upload(std::string_view serialNumber, std::string_view time);
