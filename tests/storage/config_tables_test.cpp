/*
 * Checks the two column lists that describe STORAGE_File_Url_Table and OCPP_Configuration, and the
 * per-table functions that create them, fill them with defaults, load them and update them. Each
 * ConfigColumn carries a name, an SQL type, a secret flag and a field function. Given a view of
 * the records, that function returns a FieldRef with the field's kind, address and buffer size,
 * and a null field function marks a column with no stored field. The helpers find a column by name
 * and render its live field as text, so the tests can write SQL values straight into the tables,
 * load them and compare fields. Create, insert and update return 0 on success, while load returns
 * 1.
 */
#include "storage/config_tables.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>

#include "core/logger.h"
#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"

namespace {

using storage_test::StorageSandbox;

// Exact, case-sensitive name match over the list; returns nullptr when no column has that name.
const ConfigColumn* find_column(std::span<const ConfigColumn> list, const std::string& name) {
  for (const auto& column : list) {
    if (name == column.name) return &column;
  }
  return nullptr;
}

// A field's value as text: the text itself, or the number in decimal.
std::string field_text(const FieldRef& field) {
  // Text reads at most size bytes, so a text that fills its whole buffer without a terminating
  // zero still stops at the buffer's end; Bool shares the one-byte read of U8.
  switch (field.kind) {
    case FieldKind::Text:
      return std::string(static_cast<const char*>(field.data),
                         strnlen(static_cast<const char*>(field.data), field.size));
    case FieldKind::U8:
    case FieldKind::Bool:
      return std::to_string(*static_cast<const uint8_t*>(field.data));
    case FieldKind::U16:
      return std::to_string(*static_cast<const uint16_t*>(field.data));
    case FieldKind::U32:
      return std::to_string(*static_cast<const uint32_t*>(field.data));
  }
  // Reached only by a kind value outside the listed cases.
  return "?";
}

// Any table name other than kStorageTableName selects the OCPP list. An unknown column and a
// column without a field both give "(no field)".
std::string live_value(ConfigRecords& records, const char* table, const std::string& name) {
  auto list = std::string(table) == kStorageTableName ? storage_schema_columns
                                                      : OcppConfigurationColumns;
  const ConfigColumn* column = find_column(list, name);
  if (column == nullptr || column->field == nullptr) return "(no field)";
  return field_text(column->field(view_of(records)));
}

TEST(ConfigColumns, ListsMatchTheTables) {
  // The counts must match the created tables (95 and 58 columns). 54 storage columns have a field
  // and the other 41 are created but never written or read, while every OCPP column has one.
  ASSERT_EQ(storage_schema_columns.size(), 95u);
  ASSERT_EQ(OcppConfigurationColumns.size(), 58u);
  size_t stored = 0;
  for (const auto& column : storage_schema_columns) stored += column.field != nullptr;
  EXPECT_EQ(stored, 54u);
  for (const auto& column : OcppConfigurationColumns) EXPECT_NE(column.field, nullptr);

  // Positions are checked at both ends and at two inner places, so inserting or removing a column
  // before one of them shifts a checked name.
  EXPECT_STREQ(storage_schema_columns.front().name, "EndMark");
  EXPECT_STREQ(storage_schema_columns.back().name, "LogLevel");
  EXPECT_STREQ(OcppConfigurationColumns[0].name, "OCPP_Usability_status");
  EXPECT_STREQ(OcppConfigurationColumns[2].name, "OCPP_availability_1_Usability_status");
  EXPECT_STREQ(OcppConfigurationColumns[55].name, "LimitCurrentForCharger");
  EXPECT_STREQ(OcppConfigurationColumns.back().name, "LimitCurrentForConnectorB");
  // table_of maps each list back to the name of its table.
  EXPECT_EQ(table_of(storage_schema_columns), std::string(kStorageTableName));
  EXPECT_EQ(table_of(OcppConfigurationColumns), std::string(kOcppConfigurationTableName));
}

// Each stored field's kind agrees with its column's declared type, and no
// name appears twice: the lists drive every statement, so a mismatch here
// would corrupt what is stored.
TEST(ConfigColumns, FieldKindsAgreeWithTypes) {
  auto records = std::make_unique<ConfigRecords>();
  std::set<std::string> secrets;
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    std::set<std::string> seen;
    for (const auto& column : list) {
      // Names are compared in lower case because SQLite column names ignore case, so two names
      // differing only in case would collide in one table.
      std::string lower = column.name;
      for (auto& c : lower) c = static_cast<char>(tolower(c));
      EXPECT_TRUE(seen.insert(lower).second) << column.name;
      // Secrets are gathered from every column, stored or not, across both lists.
      if (column.secret) secrets.insert(column.name);
      // A column without a field has no kind to compare.
      if (column.field == nullptr) continue;
      FieldKind kind = column.field(view_of(*records)).kind;
      std::string type = column.type;
      if (type == "TEXT") {
        EXPECT_EQ(kind, FieldKind::Text) << column.name;
      } else if (type == "BOOLEAN") {
        EXPECT_EQ(kind, FieldKind::Bool) << column.name;
      } else {
        // Any type other than TEXT or BOOLEAN must be INTEGER, held in one, two or four bytes.
        EXPECT_EQ(type, "INTEGER") << column.name;
        EXPECT_TRUE(kind == FieldKind::U8 || kind == FieldKind::U16 || kind == FieldKind::U32)
            << column.name;
      }
    }
  }
  // Exactly these three columns are secret across both lists.
  EXPECT_EQ(secrets, (std::set<std::string>{"OpeartorPwd", "ChargePwd", "passwd"}));
}

// Opens its own connection to the sandbox database for each test. No tables exist at first, so
// each test creates what it needs.
class ConfigTables : public StorageSandbox {
 protected:
  void SetUp() override {
    StorageSandbox::SetUp();
    db_ = open_database(dbPath().c_str());
    ASSERT_TRUE(db_);
  }

  // Creates the tables first, then inserts one default row into each from records_; any nonzero
  // result stops the test.
  void create_with_defaults() {
    ASSERT_EQ(create_storage_table(db_.get()), 0);
    ASSERT_EQ(create_ocpp_configuration_table(db_.get()), 0);
    ASSERT_EQ(insert_storage_defaults(db_.get(), *records_), 0);
    ASSERT_EQ(insert_ocpp_configuration_defaults(db_.get(), *records_), 0);
  }

  // Resets records_ first so every checked field proves the load, and requires both loads to
  // return 1.
  void load_into_defaults() {
    reset_records();
    ASSERT_EQ(load_storage_table(db_.get(), *records_), 1);
    ASSERT_EQ(load_ocpp_configuration_table(db_.get(), *records_), 1);
  }

  SqliteDb db_;
};

TEST_F(ConfigTables, CreateAndInsertStoreTheDefaults) {
  testing::internal::CaptureStderr();
  create_with_defaults();
  std::string out = testing::internal::GetCapturedStderr();
  // Create and insert report on standard error, each line prefixed with " - ", and the insert
  // lists a default value it stores.
  EXPECT_NE(out.find(" - 订单表 OCPP_Configuration 创建成功！\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" - MeterValuesSampledData Energy.Active.Import.Register\n"), std::string::npos) << out;

  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('STORAGE_File_Url_Table')"), "95");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('OCPP_Configuration')"), "58");
  EXPECT_EQ(sql("SELECT count(*) FROM STORAGE_File_Url_Table"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM OCPP_Configuration"), "1");
  EXPECT_EQ(sql("SELECT ChargeId,MaxCurrent,GunNum,NetType,AuthenticationType,OpeartorPwd,"
                "MeterPoint IS NULL FROM STORAGE_File_Url_Table"),
            "ACTSRU-VANTIS|320|2|0|2|590318|1");
  EXPECT_EQ(sql("SELECT HeartbeatInterval,MeterValueSampleInterval,SupportedFileTransferProtocols,"
                "OCPP_Usability_status FROM OCPP_Configuration"),
            "1800|900|FTP, SFTP,HTTPS|1");
  // The connector 1 availability column is created NOT NULL.
  EXPECT_EQ(sql("SELECT \"notnull\" FROM pragma_table_info('OCPP_Configuration') "
                "WHERE name='OCPP_availability_1_Usability_status'"),
            "1");
  // QRqodePrefix holds a space before the default QR link.
  EXPECT_EQ(sql("SELECT QRqodePrefix, OcppURL, EndMark FROM STORAGE_File_Url_Table"),
            std::string(" ") + kDefaultQrLink + "|" + kDefaultOcppUrl + "|PARAMETER_STRUCT");
}

// One SQL value per column, and the field text that loading it must give.
struct LoadCase {
  const char* table;
  const char* column;
  const char* stored;  // SQL literal written into the column
  std::string loaded;  // the field afterwards
};

TEST_F(ConfigTables, LoadRule) {
  create_with_defaults();
  // For text, '0' and NULL keep the compiled-in default, and any other text, even '' or '00', is
  // copied. Integers keep their low bits: 258 = 256 + 2 gives a U8 of 2, 70000 - 65536 gives a U16
  // of 4464, and in a U32 -1 becomes 4294967295 and 4294967297 = 2^32 + 1 becomes 1. NULL or 'abc'
  // in an integer column reads 0, and a Bool reads any nonzero as 1.
  const LoadCase cases[] = {
      {kStorageTableName, "PileNum2", "'0'", "2"},         // "0" keeps the default
      {kStorageTableName, "ChargeId", "NULL", "ACTSRU-VANTIS"},  // NULL keeps it too
      {kStorageTableName, "DispVersion", "''", ""},        // an empty text is copied
      {kStorageTableName, "PileNum1", "'00'", "00"},
      {kStorageTableName, "IpAddr", "10", "10"},           // a number in a TEXT column
      {kStorageTableName, "GunNum", "258", "2"},           // low 8 bits
      {kStorageTableName, "ServerPort", "70000", "4464"},  // low 16 bits
      {kStorageTableName, "MaxCurrent", "160", "160"},
      {kStorageTableName, "OfflineChargePrice", "-1", "4294967295"},
      {kStorageTableName, "TimeZone", "NULL", "0"},        // NULL integer reads 0
      {kStorageTableName, "UseSetPara", "'abc'", "0"},
      {kStorageTableName, "Rfid_Mode_Enable", "1", "1"},
      {kStorageTableName, "QRqodeID1", "replace(hex(zeroblob(150)), '0', 'q')",
       std::string(254, 'q')},
      {kStorageTableName, "Sn", "'12345678901234567890'", "1234567890123456"},
      {kOcppConfigurationTableName, "AuthorizeRemoteTxRequests", "5", "1"},
      {kOcppConfigurationTableName, "LocalAuthorizeOffline", "0", "0"},
      {kOcppConfigurationTableName, "StopTransactionOnInvalidId", "NULL", "0"},
      {kOcppConfigurationTableName, "HeartbeatInterval", "4294967297", "1"},
      {kOcppConfigurationTableName, "PredefinedCardID", "'0'", "actsru"},
      {kOcppConfigurationTableName, "MeterValuesSampledData", "''", ""},
      {kOcppConfigurationTableName, "OCPP_availability_0_Usability_status", "0", "0"},
  };
  // All values are written before a single load. Text longer than its buffer is cut to size - 1:
  // the 300 'q's written to QRqodeID1 load as 254, and the 20 digits in Sn as 16.
  for (const auto& c : cases) {
    // The column name and the literal are spliced into the statement; both come from the table
    // above.
    ASSERT_EQ(sql(std::string("UPDATE ") + c.table + " SET " + c.column + "=" + c.stored), "")
        << c.column;
  }
  load_into_defaults();
  for (const auto& c : cases) EXPECT_EQ(live_value(*records_, c.table, c.column), c.loaded) << c.column;
  // The connector 0 availability column is read into connectorAvailability[0].
  EXPECT_EQ(Ocpp_Client.connectorAvailability[0], 0u);
}

// Columns without a field are skipped in both directions. The load leaves flag and keyASectorZero
// at their defaults, and the update leaves flag, keyASectorZero and MeterPoint as stored and
// SuperCardSet1 NULL, whatever the record holds.
TEST_F(ConfigTables, UnstoredFieldsAreNeitherWrittenNorRead) {
  create_with_defaults();
  ASSERT_EQ(sql("UPDATE STORAGE_File_Url_Table SET flag=5, keyASectorZero='k', MeterPoint=3"), "");
  load_into_defaults();
  EXPECT_EQ(ParameterConf.flag, 0);
  EXPECT_STREQ(ParameterConf.keyASectorZero, "");

  ParameterConf.flag = 7;
  ParameterConf.Module[1].ModuleCnt = 9;
  std::strcpy(ParameterConf.SuperCardSet1, "card");
  ASSERT_EQ(update_storage_table(db_.get(), *records_), 0);
  EXPECT_EQ(sql("SELECT flag, keyASectorZero, SuperCardSet1, MeterPoint FROM "
                "STORAGE_File_Url_Table"),
            "5|k|NULL|3");
}

// Texts with quotes, semicolons and SQL are stored and read back exactly in
// every text column of both tables, and change nothing else.
TEST_F(ConfigTables, HostileTextsRoundTripExactly) {
  create_with_defaults();
  const std::string hostile[] = {
      "x', OcppURL='ws://evil/",
      "'); DROP TABLE OCPP_Configuration; --",
      "a\"b;c'--",
      "%s%n%d' || (SELECT 1) || '",
  };
  size_t n = 0;
  for (auto list : {storage_schema_columns, OcppConfigurationColumns}) {
    for (const auto& column : list) {
      if (column.field == nullptr) continue;
      FieldRef field = column.field(view_of(*records_));
      if (field.kind != FieldKind::Text) continue;
      // Each text field gets the next hostile text in turn, cut to size - 1 so a terminating zero
      // still fits; the buffer is zeroed first so no old bytes follow the text.
      std::string value = hostile[n++ % std::size(hostile)].substr(0, field.size - 1);
      std::memset(field.data, 0, field.size);
      std::memcpy(field.data, value.data(), value.size());
    }
  }
  // ChargeId is set last so its stored value is known for the check below.
  std::strcpy(ParameterConf.ChargeId, "x', OcppURL='ws://evil/");
  ParameterConf.MaxCurrent = 123;
  Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 77;
  auto saved = std::make_unique<ConfigRecords>(*records_);

  ASSERT_EQ(update_storage_table(db_.get(), *records_), 0);
  ASSERT_EQ(update_ocpp_configuration_table(db_.get(), *records_), 0);
  // The update changed only the one existing row, and both tables are still there.
  EXPECT_EQ(sql("SELECT ChargeId, count(*) FROM STORAGE_File_Url_Table"),
            "x', OcppURL='ws://evil/|1");
  EXPECT_EQ(sql("SELECT count(*) FROM OCPP_Configuration"), "1");

  load_into_defaults();
  // A field-by-field match with the copy shows that every text was stored and read back unchanged.
  EXPECT_EQ(storage_test::first_difference(view_of(*records_), view_of(*saved)), "");
}

// Updating a table with no row returns 0 and still prints success; the only sign of the missing
// row is a warning in the log ring.
TEST_F(ConfigTables, UpdateOfAnEmptyTableStoresNothingAndWarns) {
  ASSERT_EQ(create_storage_table(db_.get()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(update_storage_table(db_.get(), *records_), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("StorageData configuration updated successfully."), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM STORAGE_File_Url_Table"), "0");
  // Sized for the whole ring: kLogRingLines lines of kLogLineSize bytes each.
  std::string lines(kLogRingLines * kLogLineSize, '\0');
  log_ring_dump(lines.data(), lines.size());
  EXPECT_NE(lines.find("STORAGE_File_Url_Table has no row"), std::string::npos);
}

// A stored column missing from the table makes the whole load fail with 0 and copy nothing, so
// ChargeId keeps its default instead of 'stored'.
TEST_F(ConfigTables, LoadWithAMissingStoredColumnKeepsTheRecord) {
  create_with_defaults();
  ASSERT_EQ(sql("UPDATE STORAGE_File_Url_Table SET ChargeId='stored';"
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN MaxCurrent"),
            "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_storage_table(db_.get(), *records_), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("查询数据失败: no such column: MaxCurrent\n"), std::string::npos);
  EXPECT_STREQ(ParameterConf.ChargeId, "ACTSRU-VANTIS");
}

// On an empty database both calls return SQLITE_ERROR, the SQLite code of the failed statement.
TEST_F(ConfigTables, FailuresReturnSqliteCodes) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(update_ocpp_configuration_table(db_.get(), *records_), SQLITE_ERROR);
  EXPECT_EQ(insert_storage_defaults(db_.get(), *records_), SQLITE_ERROR);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("SQL error: no such table: OCPP_Configuration\n"), std::string::npos);

  // A view that reaches no OCPP record fails instead of crashing.
  ASSERT_EQ(create_ocpp_configuration_table(db_.get()), 0);
  // Only the device record is set in this view; the OCPP record is left unset.
  ConfigView orphan;
  orphan.conf = &ParameterConf;
  EXPECT_NE(update_ocpp_configuration_table(db_.get(), orphan), 0);
}

}  // namespace
