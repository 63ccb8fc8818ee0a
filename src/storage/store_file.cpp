#include "storage/store_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "host/sandbox.h"
#include "host/wall_clock.h"
#include "core/logger.h"

namespace {

// Host paths checked whole in this process, under the lock that also
// serialises moving files aside.
class CheckedFiles {
 public:
  bool contains(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }
  void insert(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }
  // Runs `work` on the paths with the lock held throughout.
  template <class Work>
  auto locked(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(paths_);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};
CheckedFiles g_checked;

constexpr size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes

enum class Health { Sound, Damaged, Unknown };

struct Verdict {
  Health health = Health::Unknown;
  std::string reason;
  bool readError = false;  // damaged because the header could not be read
};

// With mustHoldData a file whose pages cannot be read is damaged too.
Verdict verdict_of_code(sqlite3* db, int rc, bool mustHoldData) {
  if (is_damage_code(rc) || (mustHoldData && (rc & 0xff) == SQLITE_IOERR)) {
    return {Health::Damaged, sqlite3_errmsg(db)};
  }
  return {Health::Unknown, sqlite3_errmsg(db)};  // locked, out of memory, ...
}

// Reads the header of a file opened through SQLite's file layer.
Verdict read_header(sqlite3_file* file, bool mustHoldData) {
  char header[kHeaderSize] = {};
  errno = 0;
  int rc = file->pMethods->xRead(file, header, sizeof header, 0);
  int error = errno;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = -1;
    errno = 0;
    rc = file->pMethods->xFileSize(file, &size);
    error = errno;
    if (rc == SQLITE_OK && size == 0) {
      // An empty file is an empty database, unless the store's file always holds data.
      if (mustHoldData) return {Health::Damaged, "the file is empty"};
      return {Health::Sound, {}};
    }
    if (rc == SQLITE_OK) return {Health::Damaged, "file is not a database"};
  }
  if (rc != SQLITE_OK) {
    return {Health::Damaged,
            std::string("header cannot be read: ") + (error != 0 ? std::strerror(error) : sqlite3_errstr(rc)), true};
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return {Health::Damaged, "file is not a database"};
  return {Health::Sound, {}};
}

// Closes a file opened through SQLite's file layer and frees its handle.
struct VfsFileClose {
  void operator()(sqlite3_file* file) const {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    sqlite3_free(file);
  }
};
using VfsFile = std::unique_ptr<sqlite3_file, VfsFileClose>;

// Reads the file's header without a connection, which could otherwise tidy
// away the journal files of a file it cannot read. The file is opened
// through SQLite's file layer, not with a descriptor of our own: closing
// that would drop every lock this process's connections hold on the file,
// whereas SQLite keeps its descriptor open until they release them.
Verdict check_header(const std::string& hostPath, bool mustHoldData) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) {
    // No such file (also when the folder is missing or is no folder).
    if (errno == ENOENT || errno == ENOTDIR) return {Health::Sound, std::strerror(errno)};
    if (mustHoldData) return {Health::Damaged, std::string("the file cannot be read: ") + std::strerror(errno)};
    return {Health::Unknown, std::strerror(errno)};
  }
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return {Health::Unknown, "no file layer"};
  VfsFile file(static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile)));
  if (!file) return {Health::Unknown, sqlite3_errstr(SQLITE_NOMEM)};
  std::memset(file.get(), 0, static_cast<size_t>(vfs->szOsFile));
  errno = 0;
  int rc = vfs->xOpen(vfs, hostPath.c_str(), file.get(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, nullptr);
  int error = errno;
  if (rc != SQLITE_OK) {
    if (::stat(hostPath.c_str(), &st) != 0 && errno == ENOENT) return {Health::Sound, {}};  // removed since
    std::string reason = error != 0 ? std::strerror(error) : sqlite3_errstr(rc);
    if (mustHoldData) return {Health::Damaged, "the file cannot be read: " + reason};
    return {Health::Unknown, reason};
  }
  return read_header(file.get(), mustHoldData);
}

// SQLite's quick check of every page.
Verdict check_pages(sqlite3* db, bool mustHoldData) {
  int rc = SQLITE_OK;
  SqliteStmt stmt = prepare_statement(db, "PRAGMA quick_check(1);", &rc);
  if (!stmt) return verdict_of_code(db, sqlite3_extended_errcode(db), mustHoldData);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return verdict_of_code(db, sqlite3_extended_errcode(db), mustHoldData);
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  std::string result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  if (result != "ok") return {Health::Damaged, result};
  return {Health::Sound, {}};
}

SqliteDb open_plain(const std::string& hostPath, const StoreFileOptions& options) {
  return options.privateFile ? open_private_database(hostPath.c_str())
                             : open_database(hostPath.c_str());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Called with the checked paths' lock held. The file is checked again
// first: another thread may have moved it aside already.
SqliteDb recover(const std::string& hostPath, const char* platformPath, const StoreFileOptions& options,
                 std::set<std::string>& checked) {
  Verdict verdict = check_header(hostPath, options.mustHoldData);
  SqliteDb db;
  if (verdict.health != Health::Damaged) {
    db = open_plain(hostPath, options);
    if (!db) return db;
    verdict = check_pages(db.get(), options.mustHoldData);
    if (verdict.health == Health::Sound) checked.insert(hostPath);
    if (verdict.health != Health::Damaged) return db;
    db.reset();
  }

  std::string aside = damaged_file_name(hostPath);
  if (::rename(hostPath.c_str(), aside.c_str()) != 0) {
    LOGE("%s is damaged (%s) and cannot be kept aside as %s: %s; it is left as it is",
         platformPath, verdict.reason.c_str(), base_name(aside).c_str(), std::strerror(errno));
    return nullptr;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string from = hostPath + suffix;
    if (exists(from) && ::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      LOGE("cannot keep %s%s aside: %s", platformPath, suffix, std::strerror(errno));
    }
  }
  LOGE("%s is damaged (%s): kept as %s, a fresh one is started", platformPath,
       verdict.reason.c_str(), base_name(aside).c_str());
  db = open_plain(hostPath, options);
  if (!db) return db;
  checked.insert(hostPath);
  if (options.freshMeaning != nullptr) {
    LOGW("%s is a fresh file: %s", platformPath, options.freshMeaning);
  } else {
    LOGW("%s is a fresh file", platformPath);
  }
  return db;
}

}  // namespace

bool is_damage_code(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string damaged_file_name(const std::string& hostPath) {
  std::time_t now = host::station_time();
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  std::string name = hostPath + ".damaged-" + stamp;
  std::string candidate = name;
  for (int n = 2; exists(candidate); ++n) candidate = name + "-" + std::to_string(n);
  return candidate;
}

SqliteDb open_store_file(const char* platformPath, const StoreFileOptions& options) {
  std::string hostPath = host::platform_path(platformPath != nullptr ? platformPath : "");
  const bool whole = !g_checked.contains(hostPath);
  if (check_header(hostPath, options.mustHoldData).health != Health::Damaged) {
    SqliteDb db = open_plain(hostPath, options);
    if (!db || !whole) return db;
    Verdict verdict = check_pages(db.get(), options.mustHoldData);
    if (verdict.health == Health::Sound) g_checked.insert(hostPath);
    if (verdict.health != Health::Damaged) return db;
  }
  return g_checked.locked(
      [&](std::set<std::string>& checked) { return recover(hostPath, platformPath, options, checked); });
}

int note_store_result(const char* platformPath, int rc) {
  if (is_damage_code(rc)) {
    std::string hostPath = host::platform_path(platformPath != nullptr ? platformPath : "");
    g_checked.erase(hostPath);
  }
  return rc;
}

FileHeader read_file_header(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileHeader::Unreadable;
  const Verdict verdict = check_header(hostPath, false);
  switch (verdict.health) {
    case Health::Sound:
      return FileHeader::Database;
    case Health::Damaged:
      return verdict.readError ? FileHeader::Unreadable : FileHeader::NotDatabase;
    default:
      return FileHeader::Unreadable;
  }
}

void reset_store_file_checks() {
  g_checked.clear();
}

namespace {

// Sets the journal of a newly opened connection. A file that cannot be
// switched to its log (another connection holds it) stays as it is, with
// every commit synced.
void set_journal(sqlite3* db, StoreJournal journal) {
  if (journal == StoreJournal::Rollback) return;
  bool wal = false;
  SqliteStmt stmt = prepare_statement(db, "PRAGMA journal_mode=WAL;");
  if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(stmt.get(), 0);
    wal = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  }
  stmt.reset();
  const bool relaxed = wal && journal == StoreJournal::WalRelaxed;
  sqlite3_exec(db, relaxed ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;", nullptr, nullptr,
               nullptr);
}

// Reads the header of an open connection's file through SQLite's own file
// handle: opening and closing the file once more would drop the locks
// this process holds on it, and another process could then checkpoint
// and remove the log that this connection still writes.
bool header_sound(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return false;
  }
  return read_header(file, false).health == Health::Sound;
}

}  // namespace

StoreConnection::StoreConnection(std::string platformPath, StoreFileOptions options, Setup setup)
    : platformPath_(std::move(platformPath)), options_(options), setup_(std::move(setup)) {}

sqlite3* StoreConnection::use() {
  std::string hostPath = host::platform_path(platformPath_);
  if (db_) {
    struct stat st {};
    const bool checked = g_checked.contains(hostPath);
    const bool same = hostPath == hostPath_ && ::stat(hostPath.c_str(), &st) == 0 && st.st_dev == device_ &&
                      st.st_ino == inode_;
    const bool sound = same && header_sound(db_.get());
    if (same && checked && sound) return db_.get();
    // A file that may be damaged is not written into on closing: its log
    // stays beside it and goes aside with it. (SQLite itself leaves a file
    // that was moved or removed alone.)
    if (same) sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
  }
  db_ = open_store_file(platformPath_.c_str(), options_);
  if (!db_) return nullptr;
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) {
    close();
    return nullptr;
  }
  hostPath_ = hostPath;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  set_journal(db_.get(), options_.journal);
  if (setup_ && note(setup_(db_.get())) != SQLITE_OK) {
    close();
    return nullptr;
  }
  return db_.get();
}

int StoreConnection::note(int rc) {
  if (rc == SQLITE_OK || !db_) return rc;
  int code = sqlite3_extended_errcode(db_.get());
  if (!is_damage_code(code)) code = rc;
  note_store_result(platformPath_.c_str(), code);
  return rc;
}

void StoreConnection::close() {
  db_.reset();
  hostPath_.clear();
}
