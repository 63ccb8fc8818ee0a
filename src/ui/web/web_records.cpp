#include "ui/web/web_records.h"

#include <sqlite3.h>

#include "storage/sqlite_helpers.h"
#include "ui/web/web_json.h"

namespace web {
namespace {

// Opens an existing file for reading only: a missing file stays missing.
SqliteDb open_for_reading(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

bool is_null(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL;
}

double integer_or(sqlite3_stmt* stmt, int column, double absent) {
  return is_null(stmt, column) ? absent : static_cast<double>(sqlite3_column_int64(stmt, column));
}

const char* text_or_empty(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// {"type":type, member:[...]} with one object per row of the query, run
// on the table when it exists.
template <class AddRow>
JsonPtr read_rows(const char* type, const char* member, const std::string& path, const char* table,
                  const char* query, AddRow add_row) {
  JsonPtr answer = make_typed(type);
  cJSON* array = answer ? cJSON_AddArrayToObject(answer.get(), member) : nullptr;
  if (array == nullptr) return nullptr;
  SqliteDb db = open_for_reading(path);
  if (!db || table_exists(db.get(), table) != 1) return answer;
  SqliteStmt stmt = prepare_statement(db.get(), query);
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    JsonPtr row(cJSON_CreateObject());
    if (!row) break;
    add_row(row.get(), stmt.get());
    json_append(array, std::move(row));
  }
  return answer;
}

}  // namespace

JsonPtr build_orders_data(const std::string& hostPath, const char* stationId) {
  return read_rows("orders_data", "orders", hostPath, "Order_Table",
            "SELECT orderNum, gunNum, cardId, startTime, endTime, chargeTime, chargeWatt, "
            "chargeCost, payFlag, stopReason FROM Order_Table ORDER BY rowid DESC LIMIT 20;",
            [stationId](cJSON* row, sqlite3_stmt* stmt) {
              cJSON_AddNumberToObject(row, "orderNo", integer_or(stmt, 0, 0));
              json_add_string(row, "stationId", stationId);
              cJSON_AddNumberToObject(row, "gun", integer_or(stmt, 1, -1));
              json_add_string(row, "cardId", text_or_empty(stmt, 2));
              json_add_string(row, "startTime", text_or_empty(stmt, 3));
              json_add_string(row, "endTime", text_or_empty(stmt, 4));
              cJSON_AddNumberToObject(row, "duration", integer_or(stmt, 5, 0));
              cJSON_AddNumberToObject(row, "energy", integer_or(stmt, 6, 0));
              cJSON_AddNumberToObject(row, "chargeCost", integer_or(stmt, 7, 0));
              bool paid = !is_null(stmt, 8) && sqlite3_column_int64(stmt, 8) == 1;
              json_add_string(row, "status", paid ? "Paid" : "Unpaid");
              cJSON_AddNumberToObject(row, "payFlag", integer_or(stmt, 8, -1));
              cJSON_AddNumberToObject(row, "stopReason", integer_or(stmt, 9, -1));
            });
}

JsonPtr build_faults_data(const std::string& hostPath, const char* stationId) {
  return read_rows("faults_data", "faults", hostPath, "Error_Record_Table",
            "SELECT gunNum, startTime, errorCode, errorDescription FROM Error_Record_Table "
            "ORDER BY rowid DESC LIMIT 20;",
            [stationId](cJSON* row, sqlite3_stmt* stmt) {
              cJSON_AddNumberToObject(row, "code", integer_or(stmt, 2, 0));
              json_add_string(row, "stationId", stationId);
              json_add_string(row, "description", text_or_empty(stmt, 3));
              json_add_string(row, "time", text_or_empty(stmt, 1));
              json_add_string(row, "level", "Fault");
              cJSON_AddNumberToObject(row, "gun", integer_or(stmt, 0, 0));
            });
}

}  // namespace web
