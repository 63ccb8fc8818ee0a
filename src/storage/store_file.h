// Opening a store's database file, with damaged files kept aside.
//
// Every store opens its file through open_store_file. The first open of a
// file in this process runs SQLite's quick check over the whole file; every
// later open reads its header. A file that is not a database, is malformed
// or whose header cannot be read is never written over: it is renamed to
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

#include <string>

#include "storage/sqlite_helpers.h"

struct StoreFileOptions {
  // Create the file readable by its owner only (files that hold secrets).
  bool privateFile = false;
  // What a fresh file means for the station, for the log ("the
  // configuration starts from the defaults"); none = nothing more said.
  const char* freshMeaning = nullptr;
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

// Forgets which files were checked in this process (tests).
void reset_store_file_checks();
