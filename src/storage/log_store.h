// Daily log tables of "/var/ocpp_data/Logs.db": one table per local day,
// "log_YYYY_MM_DD" (id, timestamp set by SQLite in UTC, log text). After
// each insert the tables dated more than 7 days away from today are
// dropped; tables whose names carry no date stay. Written by Sqlite3KTask
// from the storage queue.
#pragma once

#include <sqlite3.h>

#include <ctime>
#include <string>

inline constexpr const char* kLogsDbPath = "/var/ocpp_data/Logs.db";
inline constexpr int kLogKeepDays = 7;

// "log_%04d_%02d_%02d" of the local date of `now`.
std::string get_log_table_name(std::time_t now);

// Stores the text (bound, stored exactly) in the table of the local day of
// `now`, then drops old tables. 0 (a failed insert is printed and still
// gives 0), or -1 when the file cannot be opened. Any thread.
int store_log_message_at(const char* text, std::time_t now, const char* platformPath = kLogsDbPath);

// The same with the station's time and file.
int store_log_message(const char* text);

// Drops every "log_YYYY_MM_DD" table whose local midnight lies more than
// kLogKeepDays whole days before or after `now`.
void delete_old_log_tables(sqlite3* db, std::time_t now);
