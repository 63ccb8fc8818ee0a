// Fault records: one row per fault occurrence in Error_Record_Table of
// "/var/ocpp_data/error_record.db", at most 1001 rows (the oldest goes
// first). Written by Sqlite3KTask from the storage queue; read by the
// record pages, the web console and the export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/record_page.h"

inline constexpr const char* kErrorRecordDbPath = "/var/ocpp_data/error_record.db";
// Above this many rows each insert deletes the oldest row first.
inline constexpr int kErrorRecordKeep = 1000;

// One fault occurrence; the layout is kept (82 bytes) because it travels
// whole through the storage queue.
#pragma pack(push, 1)
struct Error_Record {
  uint8_t gunNum = 0;  // 0 for the station, else the gun's connectorId
  char startTime[30] = {};  // OCPP time text
  uint8_t errCode = 0;  // ChargePointErrorCode index
  char errorDescription[50] = {};  // text of the fault table row
};
#pragma pack(pop)
static_assert(sizeof(Error_Record) == 82, "Error_Record travels as 82 bytes");

struct ErrorRecordRow {
  int64_t rowid = 0;
  int gunNum = 0;
  std::string startTime;
  int errorCode = 0;
  std::string errorDescription;
};

// Creates the table when missing, trims it and inserts the record, every
// value bound (texts are stored exactly as given). 0; SQLITE_CANTOPEN when
// the file cannot be opened; SQLite's code of a failed create or insert.
// Any thread.
int insert_error_record(const Error_Record& record,
                        const char* platformPath = kErrorRecordDbPath);

// The same for the station's file; 1 (not SQLITE_CANTOPEN) when it cannot
// be opened.
int insertErrorRecord(const Error_Record& record);

// Every row in rowid order; empty when there is no file or table.
std::vector<ErrorRecordRow> read_error_records(const char* platformPath = kErrorRecordDbPath);

// One row of Error_Record_Table as the record pages show it; none = NULL.
struct ErrorRecordPageRow {
  std::optional<int64_t> gunNum;
  std::optional<std::string> startTime;
  std::optional<int64_t> errorCode;
  std::optional<std::string> errorDescription;
};

// A page of the newest fault records in the file at a host path
// (record_page.h). Any thread.
RecordPage<ErrorRecordPageRow> read_error_record_page(const std::string& hostPath, const PageQuery& query);
