// The bound of the upload folder "/var/Upload_log", where diagnostics
// archives wait for their upload: an archive goes once uploaded
// (file_transfers.h), a failed upload leaves it for the next one, and the
// folder never holds more than the newest kUploadKeepArchives archives
// within kUploadKeepBytes (the newest always stays). A new archive is made
// only while the file system has room for it and its copies with
// kUploadFreeReserve to spare, so the station's databases never run out
// of room for it.
//
// Files with hidden names (an archive being made, its staging folder) are
// left alone. Any thread; the diagnostics archive thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kUploadKeepArchives = 4;
inline constexpr uint64_t kUploadKeepBytes = 8ull * 1024 * 1024;
inline constexpr uint64_t kUploadFreeReserve = 4ull * 1024 * 1024;

// Removes the oldest files (by modification time, then name) of the upload
// folder until at most `keep` remain and they hold at most `bytes`; the
// newest file stays whatever its size. Each removal is logged.
void bound_upload_folder(size_t keep, uint64_t bytes);

// True when the upload folder's file system has room for a diagnostics
// archive: twice the size of the data folder's files (the copies and the
// archive) and `reserve`. False is logged (ERR).
bool room_for_diagnostics_archive(uint64_t reserve);
