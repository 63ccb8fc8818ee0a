// The two configuration tables of Storage.db: STORAGE_File_Url_Table
// (ParameterConf) and OCPP_Configuration (the DEFAULT_CONFIG and the
// stored availability values of Ocpp_Client).
// Each operation works on a connection its caller opened; every value is
// bound, never written into the SQL text.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <span>

#include "storage/config_columns.h"

// CREATE TABLE IF NOT EXISTS with all 95 columns. 0, or SQLite's code
// after "SQL 执行错误: %s\n" on standard error.
int create_storage_table(sqlite3* db);
// The same for the 58 columns; prints "订单表 OCPP_Configuration 创建成功！"
// on success, "SQL error: %s\n" on failure.
int create_ocpp_configuration_table(sqlite3* db);

// Insert one row of the record's stored fields. 0, or SQLite's code after
// "SQL error: %s\n".
int insert_storage_defaults(sqlite3* db, ConfigRecords& records);
int insert_ocpp_configuration_defaults(sqlite3* db, ConfigRecords& records);

// Which stored columns a write takes: those for which it returns true
// (empty: every stored column).
using ColumnFilter = std::function<bool(const ConfigColumn& column)>;

// Write the stored fields into every row (an empty table stays empty and
// logs a warning); with `only`, just the columns it keeps (none: no
// statement at all). 0, or SQLite's code after "SQL error: %s\n".
int update_storage_table(sqlite3* db, ConfigRecords& records);
int update_ocpp_configuration_table(sqlite3* db, ConfigRecords& records);
int update_storage_table(sqlite3* db, const ConfigView& view, const ColumnFilter& only = {});
int update_ocpp_configuration_table(sqlite3* db, const ConfigView& view, const ColumnFilter& only = {});

// Read the first row into the record by the load rule. 1 (also without a
// row), or 0 after "查询数据失败: %s\n" on standard error.
int load_storage_table(sqlite3* db, ConfigRecords& records);
int load_ocpp_configuration_table(sqlite3* db, ConfigRecords& records);

// Binds one field as parameter `index`: texts up to their terminator
// within the field, u8/u16 as unsigned, u32 as signed 32-bit, flags 0/1.
int bind_field(sqlite3_stmt* stmt, int index, const FieldRef& field);

// The load rule for result column `column`: a TEXT that is NULL or exactly
// "0" keeps the field, any other text is copied (cut to the field); a
// number keeps the low bits of SQLite's 32-bit value; a flag becomes 0/1.
void load_field(sqlite3_stmt* stmt, int column, const FieldRef& field);

// True when the view reaches every record the list's fields live in.
bool view_covers(const ConfigView& view, std::span<const ConfigColumn> list);
