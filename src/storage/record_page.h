// A page of a table's newest rows (newest first), as the record pages of
// the display and the console read them: the file opened for reading only
// (a missing file or table is an empty page; nothing is created), the
// count and the rows read in one read transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3_stmt;

enum class PageRead : uint8_t {
  Read,         // counted (when asked) and the rows read
  Unreadable,   // the file exists but cannot be opened
  CountFailed,  // the count failed: no rows
  RowsFailed,   // counted, but the rows' query failed
};

struct PageQuery {
  int limit = 0;
  // Given: the table's rows are counted first and this picks the offset of
  // the first row from the count; none reads no rows. Empty: no count,
  // the newest `limit` rows.
  std::function<std::optional<int>(int total)> offsetFor;
  // Failures pass without a word (the console's lists); otherwise a failed
  // open or query prints on standard error, as the display's pages do.
  bool quiet = false;
};

template <class Row>
struct RecordPage {
  PageRead read = PageRead::Read;
  int total = 0;  // the count (0 when not counted, or no file or table)
  std::vector<Row> rows;
};

// Runs the page on `table` of the file at a host path; `onRow` takes each
// result row of "SELECT <columns> ...". Used by the stores' page readers.
PageRead read_newest_rows(const std::string& hostPath, const char* table, const char* columns,
                          const PageQuery& query, int& total, const std::function<void(sqlite3_stmt*)>& onRow);

// The current row's column as none when NULL.
std::optional<int64_t> page_int_column(sqlite3_stmt* stmt, int column);
std::optional<std::string> page_text_column(sqlite3_stmt* stmt, int column);
