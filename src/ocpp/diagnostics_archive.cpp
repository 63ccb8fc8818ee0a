/*
 * Builds the diagnostics archive's name and writes the archive with tar, run from an argument
 * vector, from the data folder into the upload folder; the name is returned only when a file was
 * produced.
 */
#include "ocpp/diagnostics_archive.h"

#include <filesystem>
#include <system_error>

#include "core/logger.h"
#include "host/command_runner.h"
#include "host/sandbox.h"

namespace {

bool safe_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string diagnostics_archive_name(std::string_view serialNumber, std::string_view time) {
  std::string name = "Logs_";
  for (char c : serialNumber) {
    // A "." right after another "." becomes "_", so ".." never appears: "a..b" gives "a._b". A
    // first "." is kept, since it follows the "_" of "Logs_".
    name += safe_name_char(c) && !(c == '.' && name.back() == '.') ? c : '_';
  }
  name += '_';
  // The time text's ":" are kept; anything that could name a folder is not.
  for (char c : time) name += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  name += ".tar";
  return name;
}

std::optional<std::string> archive_logs_for_upload(std::string_view serialNumber, std::string_view time) {
  namespace fs = std::filesystem;
  const std::string name = diagnostics_archive_name(serialNumber, time);
  const std::string folder = host::platform_path(kUploadLogFolder);
  const std::string data = host::platform_path(kDiagnosticsDataFolder);
  // An empty path from platform_path stops here, before tar runs.
  if (folder.empty() || data.empty()) {
    LOGE("Diagnostics archive %s not made: no data folder", name.c_str());
    return std::nullopt;
  }
  std::error_code ec;
  // A failure here is not checked on its own: tar then fails, and that is caught below.
  fs::create_directories(folder, ec);
  const std::string path = folder + "/" + name;
  LOGI("Compressing folder: %s -> %s", kDiagnosticsDataFolder, path.c_str());
  // With -C and ".", paths in the archive are relative to the data folder; the patterns also leave
  // out any file whose name begins with Storage.db or web_users.db.
  const int status = host::run_command({"tar", "-cf", path, "-C", data, "--exclude=Storage.db*",
                                        "--exclude=web_users.db*", "."});
  // 1: a file changed while it was read; the archive is whole all the same.
  const bool made = (status == 0 || status == 1) && fs::is_regular_file(path, ec);
  if (!made) {
    LOGE("Diagnostics archive %s not made (tar: %d)", name.c_str(), status);
    fs::remove(path, ec);
    return std::nullopt;
  }
  if (status == 1) LOGW("Diagnostics archive %s: a file changed while it was archived", name.c_str());
  return name;
}
