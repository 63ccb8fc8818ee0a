// Opening a store's database file, with damaged files kept aside.
//
// Every store opens its file through open_store_file. The first open of a
// file in this process runs SQLite's quick check over the whole file; every
// later open reads its header. A file that is not a database, is malformed
// or whose header cannot be read (with mustHoldData: an empty file, or one
// that cannot be opened) is never written over: it is renamed to
// "<name>.damaged-YYYY-MM-DD_HH-MM-SS" (its "-wal", "-shm" and "-journal"
// files beside it under the same name), logged at ERR, and a fresh file is
// opened in its place, which the log says too.
//
// A store whose statement fails with a damage code (SQLITE_CORRUPT,
// SQLITE_NOTADB) hands the code to note_store_result; the next open of that
// file then checks it whole again and moves it aside when it is damaged.
//
// Any thread; each call opens its own connection (busy time-out as in
// open_database). Moving a file aside is serialised process-wide.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "storage/sqlite_helpers.h"

// How a store's commits reach the storage medium.
enum class StoreJournal {
  // SQLite's default: a rollback journal, every commit synced.
  Rollback,
  // Write-ahead log, every commit synced: a commit that returned survives
  // a power loss; one sync per commit.
  WalDurable,
  // Write-ahead log synced only at its checkpoints: a power loss may undo
  // the last commits (never half of one). For what can be rebuilt.
  WalRelaxed,
};

struct StoreFileOptions {
  // Create the file readable by its owner only (files that hold secrets).
  bool privateFile = false;
  // What a fresh file means for the station, for the log ("the
  // configuration starts from the defaults"); none = nothing more said.
  const char* freshMeaning = nullptr;
  // Used by StoreConnection (open_store_file leaves the file's mode alone).
  StoreJournal journal = StoreJournal::Rollback;
  // The file always holds data once made (the configuration): an empty
  // file, or one that exists but cannot be opened for reading, counts as
  // damaged too.
  bool mustHoldData = false;
};

// Opens the store file at a platform path ("/var/ocpp_data/Orders.db").
// None when it cannot be opened at all (printed by open_database).
SqliteDb open_store_file(const char* platformPath, const StoreFileOptions& options = {});

// Marks the file for a whole check at its next open when rc (SQLite's
// primary or extended code) says the file is damaged. Returns rc.
int note_store_result(const char* platformPath, int rc);

// True for the codes that mean a damaged file.
bool is_damage_code(int rc);

// The name a damaged file is kept under: "<path>.damaged-<local time as
// YYYY-MM-DD_HH-MM-SS>", with "-2", "-3", ... added when that name is taken.
std::string damaged_file_name(const std::string& hostPath);

// What the header of a file in the data folder says, read through SQLite's
// file layer: opening the file with a descriptor of one's own and closing
// it would drop every lock this process's connections hold on it, and
// another process could then remove the log a connection still writes.
enum class FileHeader {
  Database,     // an SQLite database (an empty file is one too)
  NotDatabase,  // another kind of file
  Unreadable,   // missing, not a regular file, or its header cannot be read
};
FileHeader read_file_header(const std::string& hostPath);

// Forgets which files were checked in this process (tests).
void reset_store_file_checks();

// A store's connection kept open between its operations, so an operation
// neither opens the file nor reads its layout again. Not locked itself:
// its store serialises every use under its own mutex.
//
// Each use() reads the file's header, as every open does (through the
// connection's own file handle: opening the file once more would drop this
// process's locks on it), and opens the file again (open_store_file) when
// the sandbox path changed, the file was removed or replaced, its header
// is damaged, or a damage code was noted since: a damaged file is still
// kept aside and a fresh one started before the operation runs. After each
// open the journal mode is set and `setup` (the layout check) runs once.
class StoreConnection {
 public:
  // Runs once on each newly opened connection; SQLITE_OK or SQLite's code
  // (the connection is then closed and use() gives none).
  using Setup = std::function<int(sqlite3* db)>;

  explicit StoreConnection(std::string platformPath, StoreFileOptions options = {}, Setup setup = {});

  // The open connection, or none when the file cannot be opened or set up.
  sqlite3* use();

  // Hands rc (a statement's result) to the damaged-file check: after a
  // damage code the next use() opens the file again and checks it whole.
  // The connection stays usable until then. Returns rc.
  int note(int rc);

  // Closes the connection; the next use() opens the file again.
  void close();

  const std::string& platform_path() const { return platformPath_; }

 private:
  std::string platformPath_;
  StoreFileOptions options_;
  Setup setup_;
  SqliteDb db_;
  std::string hostPath_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
