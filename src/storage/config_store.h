// Storage.db at power-on and on every save: creating missing tables,
// bringing their columns in line with this version's column lists, loading
// the stored row over the compiled-in defaults (or storing the defaults
// as the first row), and saving both configuration records.
//
// These work on the records they are given and take no lock; the
// station's own configuration is loaded, read and changed through
// configuration.h.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <span>

#include "storage/config_columns.h"
#include "storage/config_tables.h"

inline constexpr const char* kDataFolder = "/var/ocpp_data";
inline constexpr const char* kStorageDbPath = "/var/ocpp_data/Storage.db";

// Opens Storage.db, creates missing tables, migrates OCPP_Configuration and
// then STORAGE_File_Url_Table, then loads or inserts each table's row.
// 0 after the whole sequence; 1 when the file cannot be opened; SQLite's
// code when a missing table cannot be created. The records keep what they
// held for everything that was not loaded.
int load_configuration_at_power_on(ConfigRecords& records);

// Loads the table's row when it has one (1 loaded, 0 failed), else inserts
// the record's values (0 or SQLite's code); 0 when it cannot be counted.
int init_storage_table(sqlite3* db, ConfigRecords& records);
int init_ocpp_configuration_table(sqlite3* db, ConfigRecords& records);

// Brings the columns of `table` in line with `list`: a column of another
// type is dropped and added back, a missing one is added and filled from
// the record; columns the list does not name are left alone. 0, or SQLite's
// code of the first failure, which ends the table's migration.
int sync_table_columns(sqlite3* db, const char* table, std::span<const ConfigColumn> list,
                       ConfigRecords& records);

// Writes entry `index` of `list` from the record into every row. 0, SQLite's
// code on failure, or -1 for a column that has no stored field.
int update_column_from_config(sqlite3* db, size_t index, std::span<const ConfigColumn> list,
                              ConfigRecords& records);

// Writes both records into both tables in one synced commit, on the
// saves' own connection (kept open, busy time-out 2 s; saves wait for one
// another); with `only`, just the columns it keeps (the others keep what
// Storage.db holds). A table whose update fails keeps its row while the
// other is saved. 1 when both updates succeeded, else 0.
int save_storage_data(const ConfigRecords& records, const ColumnFilter& only = {});
