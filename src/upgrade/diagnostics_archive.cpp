/*
 * Builds a tar of a data folder's regular files in sorted name order. Plain files go in as they
 * are, and SQLite stores go in as copies made in a private staging folder, with secrets blanked or
 * transfer locations redacted. After writing, the archive is read back and its names and sizes
 * checked; on any mismatch it is deleted. archive_logs_for_upload writes under a hidden partial
 * name and renames to the final name only once the archive is whole. The name helpers map serials
 * and times onto file-name-safe bytes.
 */
#include "upgrade/diagnostics_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/logger.h"
#include "host/sandbox.h"
#include "ocpp/session.h"
#include "storage/configuration.h"
#include "storage/store_copy.h"
#include "storage/store_file.h"
#include "storage/transfer_store.h"
#include "upgrade/tar_archive.h"
#include "upgrade/transfer_names.h"

namespace {

namespace fs = std::filesystem;

bool name_part_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One file of the archive: its member name and where its bytes are.
struct Member {
  std::string name;
  std::string source;
};

// How a file of the data folder goes into the archive.
enum class Treatment { LeaveOut, AsIs, Copy, CopyBlankingSecrets, CopyRedactingLocations };

Treatment treatment_of(const std::string& name, const std::string& hostPath) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (name.ends_with(suffix)) return Treatment::LeaveOut;  // the copy covers it
  }
  // The prefix match also catches that store's -wal files and any copies kept aside under longer
  // names.
  if (name.starts_with("web_users.db")) return Treatment::LeaveOut;
  // Read through SQLite: a live store is never opened past it.
  const FileHeader header = read_file_header(hostPath);
  if (header == FileHeader::Unreadable) {
    LOGW("%s left out of the archive: its header cannot be read", name.c_str());
    return Treatment::LeaveOut;
  }
  const bool database = header == FileHeader::Database;
  // Secrets go only as a copy they were taken out of (also of a file kept
  // aside as damaged).
  if (name.starts_with("Storage.db")) return database ? Treatment::CopyBlankingSecrets : Treatment::LeaveOut;
  if (name.starts_with("Update_Firmware.db")) {
    return database ? Treatment::CopyRedactingLocations : Treatment::LeaveOut;
  }
  // Any other database is copied through SQLite; non-database files are archived raw.
  return database ? Treatment::Copy : Treatment::AsIs;
}

// The members of the archive, copies staged in `staging`.
std::vector<Member> stage_members(const std::string& data, const std::string& staging, const DataFolderArchive& what) {
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder cannot be read, the error code leaves the loop empty, and the archive has no
  // members.
  for (const fs::directory_entry& entry : fs::directory_iterator(data, ec)) {
    const std::string name = entry.path().filename().string();
    if (!what.onlyFile.empty() && name != what.onlyFile) continue;
    // Symlinks are skipped, so every member is a real file inside the folder.
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) names.push_back(name);
  }
  // Sorting fixes the member order, which archive_holds depends on when it compares index by
  // index.
  std::sort(names.begin(), names.end());
  std::vector<Member> members;
  for (const std::string& name : names) {
    const std::string source = data + "/" + name;
    const Treatment how = treatment_of(name, source);
    if (how == Treatment::LeaveOut) continue;
    if (how == Treatment::AsIs) {
      members.push_back({what.memberPrefix + name, source});
      continue;
    }
    const std::string copy = staging + "/" + name;
    int rc = backup_database(source, copy);
    if (rc == 0 && how == Treatment::CopyBlankingSecrets) rc = blank_configuration_secrets(copy);
    if (rc == 0 && how == Treatment::CopyRedactingLocations) rc = redact_transfer_locations(copy);
    // A failed copy drops only that file; the archive is still made, except with onlyFile, where
    // the single-member check then fails.
    if (rc != 0) {
      LOGW("%s left out of the archive: its copy failed (SQLite %d)", name.c_str(), rc);
      fs::remove(copy, ec);
      continue;
    }
    members.push_back({what.memberPrefix + name, copy});
  }
  return members;
}

// True when the archive lists exactly the members, with their sizes.
bool archive_holds(const std::string& archive, const std::vector<Member>& members) {
  const std::optional<std::vector<TarMember>> listed = read_tar_members(archive);
  if (!listed || listed->size() != members.size()) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    std::error_code ec;
    // Sizes are read again now, so a raw member that changed after being added fails the check.
    const uintmax_t size = fs::file_size(members[i].source, ec);
    if (ec || (*listed)[i].name != members[i].name || (*listed)[i].size != size) return false;
  }
  return true;
}

}  // namespace

std::string file_name_part(std::string_view text) {
  std::string part;
  // Every byte other than an ASCII letter, digit, "_" or "-" becomes "_", including "."; "SN 01/A"
  // becomes "SN_01_A".
  for (char c : text) part += name_part_char(c) ? c : '_';
  return part;
}

std::string serial_number_part(std::string_view serialNumber) {
  std::string part = file_name_part(serialNumber);
  // Only empty input gives an empty part, since each byte maps to exactly one byte.
  return part.empty() ? kUnknownSerialNumber : part;
}

std::string file_time_part(std::string_view time) {
  std::string part;
  // Colons become dashes and dots stay, so "10:00:00.5" becomes "10-00-00.5".
  for (char c : time) part += c == ':' ? '-' : (name_part_char(c) || c == '.') ? c : '_';
  return part;
}

std::string archive_serial_number() {
  std::string serial = charge_point_serial_number();
  if (serial.empty()) {
    const PARAMETER_STRUCT conf = parameter_conf_snapshot();
    // strnlen caps the length at the array size, since ChargeId may fill it with no terminator.
    serial.assign(conf.ChargeId, strnlen(conf.ChargeId, sizeof conf.ChargeId));
  }
  return serial_number_part(serial);
}

std::string diagnostics_archive_name(std::string_view serialNumber, std::string_view time) {
  // For example, serial "AB-1" and time "10:00:00" give "Logs_AB-1_10-00-00.tar".
  return "Logs_" + serial_number_part(serialNumber) + "_" + file_time_part(time) + ".tar";
}

bool make_data_folder_archive(const std::string& archiveHostPath, const std::string& stagingHostDir,
                              const DataFolderArchive& what) {
  std::error_code ec;
  const std::string data = host::platform_path(what.folder);
  // Leftover staging is cleared first; if it survives, create_directories reports no new folder
  // and the archive is not made.
  fs::remove_all(stagingHostDir, ec);
  if (data.empty() || !fs::is_directory(data, ec) || !fs::create_directories(stagingHostDir, ec)) {
    LOGE("Archive %s not made: no data folder or staging folder", archiveHostPath.c_str());
    return false;
  }
  ::chmod(stagingHostDir.c_str(), 0700);
  const std::vector<Member> members = stage_members(data, stagingHostDir, what);
  TarWriter tar;
  bool made = tar.open(archiveHostPath);
  for (const Member& member : members) {
    if (!made) break;
    made = tar.add_file(member.name, member.source);
    if (!made) LOGE("Archive %s: %s could not be added", archiveHostPath.c_str(), member.name.c_str());
  }
  // finish runs even after a failed add so the writer is closed, and any failure before the check
  // still fails the whole archive.
  made = tar.finish() && made && archive_holds(archiveHostPath, members) &&
         (what.onlyFile.empty() || members.size() == 1);
  // Staging is removed on both outcomes; a failed archive is deleted as well.
  fs::remove_all(stagingHostDir, ec);
  if (!made) {
    LOGE("Archive %s not made", archiveHostPath.c_str());
    fs::remove(archiveHostPath, ec);
    return false;
  }
  LOGI("Archive %s made and checked: %zu files", archiveHostPath.c_str(), members.size());
  return true;
}

std::optional<std::string> archive_logs_for_upload(std::string_view serialNumber, std::string_view time) {
  // An empty serial is allowed (it becomes the unknown serial); only an empty time is rejected.
  if (time.empty()) {
    std::fprintf(stderr, "Invalid input parameters: folder, SN or timer is NULL.\n");
    return std::nullopt;
  }
  const std::string name = diagnostics_archive_name(serialNumber, time);
  const std::string folder = host::platform_path(kUploadFolder);
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string path = folder + "/" + name;
  // Hidden names: an upload running meanwhile sends neither.
  const std::string partial = folder + "/." + name + ".partial";
  LOGI("Compressing folder: %s -> %s", kDiagnosticsDataFolder, path.c_str());
  if (!make_data_folder_archive(partial, folder + "/.staging", {.memberPrefix = kDiagnosticsMemberPrefix, .onlyFile = ""})) {
    return std::nullopt;
  }
  // The rename stays inside one folder, so the final name appears only once the archive is whole;
  // the caller gets the name, not the path.
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    LOGE("Diagnostics archive %s could not be named", name.c_str());
    fs::remove(partial, ec);
    return std::nullopt;
  }
  return name;
}
