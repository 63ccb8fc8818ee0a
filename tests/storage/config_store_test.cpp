/*
 * Drives the power-on load and the save of the two configuration tables against a sandboxed
 * Storage.db, then checks both the printed messages and the rows they leave. Each test goes
 * through power_on, which resets the records to their compiled-in values before loading, and save,
 * which writes the current records; both capture standard output and standard error into out_. A
 * later power_on therefore proves what an earlier start or a save stored, because nothing loaded
 * before survives the reset. Migration, file modes, broken folders, partial saves, saving a copy
 * and waiting on a locked database are all checked through that same pair of calls.
 */
#include "storage/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "storage/config_tables.h"
#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"
#include "support/test_support.h"

namespace {

using storage_test::StorageSandbox;

// True when part occurs anywhere in text; an empty part always matches.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Changes made through ParameterConf and Ocpp_Client are what save_storage_data(*records_) writes,
// so in these tests they name fields of records_.
class ConfigStore : public StorageSandbox {
 protected:
  // A power-on in this process: records back at their compiled-in values,
  // then the load. Returns its result and keeps what it printed and logged
  // (out_), and what it logged (err_).
  int power_on() {
    // Without the reset, a load that fails or finds no row would leave the previous step's values
    // in place, and comparisons with the defaults or with a saved copy would prove nothing.
    reset_records();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = load_configuration_at_power_on(*records_);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    // Standard error is appended after standard output, so out_ loses their interleaving; checks
    // that need standard error alone use err_.
    out_ += err_;
    return rc;
  }

  // Returns save_storage_data's result: 1 when both tables were written, 0 when the database could
  // not be opened or either table failed, as the tests below expect. It does not touch err_, which
  // keeps what the last power_on captured.
  int save() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = save_storage_data(*records_);
    out_ = testing::internal::GetCapturedStdout();
    out_ += testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string out_;
  std::string err_;
};

// The first start in an empty folder creates both tables with one row each and adds no columns;
// the later start only loads the row.
TEST_F(ConfigStore, FirstStartCreatesThenLaterStartsLoad) {
  ASSERT_EQ(power_on(), 0);
  EXPECT_TRUE(contains(out_, "上电查询配置数据"));
  EXPECT_TRUE(contains(out_, "数据为空，插入系统默认值..."));
  EXPECT_TRUE(contains(out_, "数据为空，插入OCPP默认值..."));
  EXPECT_TRUE(contains(out_, "订单表 OCPP_Configuration 创建成功！"));
  EXPECT_FALSE(contains(out_, "Added column"));
  // 95 and 58 are the lengths of storage_schema_columns and OcppConfigurationColumns, so each
  // entry of a list becomes one table column.
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('STORAGE_File_Url_Table')"), "95");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('OCPP_Configuration')"), "58");
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM STORAGE_File_Url_Table),"
                "(SELECT count(*) FROM OCPP_Configuration)"),
            "1|1");
  // MeterPoint has no stored field, so the created row leaves it NULL.
  EXPECT_EQ(sql("SELECT ChargeId,MaxCurrent,GunNum,NetType,AuthenticationType,OpeartorPwd,"
                "MeterPoint IS NULL FROM STORAGE_File_Url_Table"),
            "ACTSRU-VANTIS|320|2|0|2|590318|1");
  EXPECT_EQ(sql("SELECT HeartbeatInterval,MeterValueSampleInterval,SupportedFileTransferProtocols,"
                "OCPP_Usability_status FROM OCPP_Configuration"),
            "1800|900|FTP, SFTP,HTTPS|1");
  // Loading the freshly inserted defaults changes no field of the records.
  EXPECT_EQ(storage_test::difference_from_defaults(*records_), "");

  // Change settings of both records, save, and start again.
  std::strcpy(ParameterConf.ChargeId, "x', OcppURL='ws://evil/");
  std::strcpy(ParameterConf.Sn, "SN-0001");
  ParameterConf.MaxCurrent = 160;
  ParameterConf.Authentication_Method.Rfid_Mode_Enable = 1;
  Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
  Ocpp_Client.DEFAULT_CONFIG.LocalPreAuthorize = 1;
  std::strcpy(Ocpp_Client.DEFAULT_CONFIG.MeterValuesSampledData, "Voltage");
  // Saved into the OCPP_availability_1_Usability_status column, which is read back after the save.
  Ocpp_Client.connectorAvailability[1] = 0;
  ASSERT_EQ(save(), 1);
  EXPECT_TRUE(contains(out_, "保存 StorageData 成功！"));
  EXPECT_TRUE(contains(out_, "保存 OCPP_Configuration 成功！"));
  EXPECT_EQ(sql("SELECT ChargeId, OcppURL FROM STORAGE_File_Url_Table"),
            std::string("x', OcppURL='ws://evil/|") + kDefaultOcppUrl);
  EXPECT_EQ(sql("SELECT OCPP_availability_1_Usability_status FROM OCPP_Configuration"), "0");
  // Copy taken before the restart; power_on resets records_, so equality afterwards means every
  // stored field came back from Storage.db.
  auto saved = std::make_unique<ConfigRecords>(*records_);

  ASSERT_EQ(power_on(), 0);
  EXPECT_TRUE(contains(out_, "已有数据，提取并填充结构体..."));
  EXPECT_FALSE(contains(out_, "数据为空"));
  EXPECT_EQ(storage_test::first_difference(view_of(*records_), view_of(*saved)), "");
  EXPECT_STREQ(ParameterConf.ChargeId, "x', OcppURL='ws://evil/");
  EXPECT_EQ(Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval, 60u);
  // Neither the save nor the second start adds a second row.
  EXPECT_EQ(sql("SELECT count(*) FROM STORAGE_File_Url_Table"), "1");
}

// The folder starts at mode 0755; after the start the folder must be 0700 and the database file
// 0600.
TEST_F(ConfigStore, StorageFileIsOwnerOnly) {
  ASSERT_EQ(chmod(dataFolder().c_str(), 0755), 0);
  ASSERT_EQ(power_on(), 0);
  struct stat st {};
  ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dataFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A Storage.db of an older version: columns missing, one of another type,
// one declared in lower case, and one that no list names.
TEST_F(ConfigStore, OlderTablesAreMigratedBeforeTheLoad) {
  // The first start builds current tables, and the SQL below then turns them into the older layout
  // before the second start.
  ASSERT_EQ(power_on(), 0);
  ASSERT_EQ(sql("UPDATE OCPP_Configuration SET HeartbeatInterval=60;"
                "ALTER TABLE OCPP_Configuration DROP COLUMN LimitCurrentForConnectorB;"
                "ALTER TABLE OCPP_Configuration DROP COLUMN ResumeAfterPowerLoss;"
                "ALTER TABLE OCPP_Configuration DROP COLUMN AuthenticationFirst;"
                "ALTER TABLE OCPP_Configuration ADD COLUMN AuthenticationFirst boolean;"
                "UPDATE OCPP_Configuration SET AuthenticationFirst=0;"
                "UPDATE STORAGE_File_Url_Table SET ChargeId='kept', OfflineServicePrice=55;"
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN MaxCurrent;"
                "ALTER TABLE STORAGE_File_Url_Table ADD COLUMN MaxCurrent TEXT;"
                "UPDATE STORAGE_File_Url_Table SET MaxCurrent='160';"
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN GunNum;"
                "ALTER TABLE STORAGE_File_Url_Table ADD COLUMN GunNum integer;"
                "UPDATE STORAGE_File_Url_Table SET GunNum=1;"
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN MeterPoint;"
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN passwd;"
                "ALTER TABLE STORAGE_File_Url_Table ADD COLUMN Foo TEXT;"
                "UPDATE STORAGE_File_Url_Table SET Foo='bar';"),
            "");

  // The second start has to repair the columns before it loads. Each expected line below is
  // searched for on its own, so their order is not checked.
  ASSERT_EQ(power_on(), 0);
  // Missing columns are added and filled from the record's compiled-in value
  // (LimitCurrentForConnectorB becomes 32, ResumeAfterPowerLoss 0). MaxCurrent, found as TEXT, is
  // dropped and added back as INTEGER, so its stored '160' is lost and 320 is filled in.
  // MeterPoint is added but has no field to fill from, hence the failure line. passwd is filled
  // through a bound parameter.
  const char* printed[] = {
      "Added column: LimitCurrentForConnectorB INTEGER\n",
      "updata column sql:UPDATE OCPP_Configuration SET LimitCurrentForConnectorB =32;\n",
      "column date update successfully.\n",
      "Column data updated successfully\n",
      "Added column: ResumeAfterPowerLoss BOOLEAN\n",
      "colType: TEXT \n",
      "Drop sql: ALTER TABLE STORAGE_File_Url_Table DROP COLUMN MaxCurrent; \n",
      "Dropped column: MaxCurrent \n",
      "Added column: MaxCurrent INTEGER\n",
      "Added column: MeterPoint INTEGER\n",
      "Failed to update the column data: ",
      "Added column: passwd TEXT\n",
      "updata column sql:UPDATE STORAGE_File_Url_Table SET passwd =?;\n",
  };
  for (const char* line : printed) EXPECT_TRUE(contains(out_, line)) << line;
  // The value filled into the secret passwd column is bound and never printed.
  EXPECT_FALSE(contains(out_, "vuzuza"));
  // GunNum is declared in lower case as integer and is not dropped, and AuthenticationFirst,
  // declared as boolean, goes unmentioned, so the type check ignores case.
  EXPECT_FALSE(contains(out_, "Dropped column: GunNum"));
  EXPECT_FALSE(contains(out_, "AuthenticationFirst"));
  // Foo is in no column list and is never named or touched.
  EXPECT_FALSE(contains(out_, "Foo"));

  EXPECT_EQ(sql("SELECT LimitCurrentForConnectorB, HeartbeatInterval, ResumeAfterPowerLoss "
                "FROM OCPP_Configuration"),
            "32|60|0");
  // Columns that were not dropped keep their stored values; only the added ones take the record's
  // defaults, and MeterPoint stays NULL.
  EXPECT_EQ(sql("SELECT MaxCurrent, typeof(MaxCurrent), GunNum, MeterPoint, passwd, Foo, ChargeId, "
                "OfflineServicePrice FROM STORAGE_File_Url_Table"),
            "320|integer|1|NULL|vuzuza|bar|kept|55");
  EXPECT_EQ(sql("SELECT type, (SELECT AuthenticationFirst FROM OCPP_Configuration) "
                "FROM pragma_table_info('OCPP_Configuration') WHERE name='AuthenticationFirst'"),
            "boolean|0");
  // The load runs on the repaired table, so the records carry the kept values (GunNum 1, ChargeId
  // "kept", price 55) and the filled ones (MaxCurrent 320).
  EXPECT_EQ(Ocpp_Client.DEFAULT_CONFIG.AuthenticationFirst, 0);
  EXPECT_EQ(Ocpp_Client.DEFAULT_CONFIG.LimitCurrentForConnectorB, 32u);
  EXPECT_EQ(Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval, 60u);
  EXPECT_EQ(ParameterConf.MaxCurrent, 320u);
  EXPECT_EQ(ParameterConf.GunNum, 1);
  EXPECT_EQ(ParameterConf.OfflineServicePrice, 55u);
  EXPECT_STREQ(ParameterConf.ChargeId, "kept");

  // A third start finds everything in order.
  ASSERT_EQ(power_on(), 0);
  // A table that is already in order is left unchanged, and the unknown Foo column still holds its
  // value.
  EXPECT_FALSE(contains(out_, "Added column"));
  EXPECT_FALSE(contains(out_, "Dropped column"));
  EXPECT_EQ(sql("SELECT Foo FROM STORAGE_File_Url_Table"), "bar");
}

// Even when a column has to be added first, a table with no row gets the default row inserted, and
// only one.
TEST_F(ConfigStore, EmptyExistingTableGetsTheDefaults) {
  ASSERT_EQ(power_on(), 0);
  ASSERT_EQ(sql("DELETE FROM STORAGE_File_Url_Table; "
                "ALTER TABLE STORAGE_File_Url_Table DROP COLUMN ChargeId;"),
            "");
  ASSERT_EQ(power_on(), 0);
  EXPECT_TRUE(contains(out_, "Added column: ChargeId TEXT"));
  EXPECT_TRUE(contains(out_, "数据为空，插入系统默认值..."));
  EXPECT_EQ(sql("SELECT count(*), ChargeId FROM STORAGE_File_Url_Table"), "1|ACTSRU-VANTIS");
}

// update_column_from_config returns -1 for a column without a stored field, for a list that is not
// one of the two table lists even when it holds a stored column, and for an index past the end of
// the list.
TEST_F(ConfigStore, FillOfAColumnNeedsAStoredField) {
  ASSERT_EQ(power_on(), 0);
  SqliteDb db = open_database(dbPath().c_str());
  // Index of MeterPoint, a column with no field, is found by name so the test does not depend on
  // the order of the list.
  size_t meterPoint = 0;
  while (std::string(storage_schema_columns[meterPoint].name) != "MeterPoint") ++meterPoint;
  EXPECT_EQ(update_column_from_config(db.get(), meterPoint, storage_schema_columns, *records_), -1);
  // Same first column, but held in a one-element array of its own.
  std::array<ConfigColumn, 1> foreign{storage_schema_columns[0]};
  EXPECT_EQ(update_column_from_config(db.get(), 0, foreign, *records_), -1);
  EXPECT_EQ(update_column_from_config(db.get(), 999, storage_schema_columns, *records_), -1);
}

// One way to break the data folder, the result the start must return and a part of the message it
// must write on standard error.
struct BrokenStart {
  const char* name;
  std::function<void(const std::string& folder)> breakIt;
  int result;
  const char* error;  // on standard error
};

// Whatever is wrong with the data folder, the start goes on with the
// compiled-in records and says why.
TEST_F(ConfigStore, BrokenDataFolderLeavesTheDefaults) {
  // Both cases leave no directory where the database should be, so opening fails and power_on
  // returns 1.
  const BrokenStart cases[] = {
      {"missing folder", [](const std::string& f) { std::filesystem::remove_all(f); }, 1,
       "无法打开数据库: unable to open database file\n"},
      {"folder is a file",
       [](const std::string& f) {
         std::filesystem::remove_all(f);
         std::ofstream(f) << "x";
       },
       1, "无法打开数据库: unable to open database file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh, empty folder, so the damage from the previous case does not
    // carry over.
    std::filesystem::remove_all(dataFolder());
    std::filesystem::create_directories(dataFolder());
    c.breakIt(dataFolder());
    EXPECT_EQ(power_on(), c.result);
    EXPECT_TRUE(contains(out_, "上电查询配置数据"));
    EXPECT_TRUE(contains(err_, c.error)) << err_;
    // The failed start keeps the compiled-in records, and a save afterwards fails too and returns
    // 0.
    EXPECT_EQ(storage_test::difference_from_defaults(*records_), "");
    EXPECT_EQ(save(), 0);
  }
}

// The save does not create the data folder: with the folder gone it fails, reports that it cannot
// open the database and leaves no folder behind.
TEST_F(ConfigStore, SaveWithoutTheDatabaseFails) {
  std::filesystem::remove_all(dataFolder());
  EXPECT_EQ(save(), 0);
  EXPECT_TRUE(contains(out_, "无法打开数据库！"));
  EXPECT_FALSE(std::filesystem::exists(dataFolder()));
}

// Each table is saved on its own: the missing OCPP table makes the save return 0, yet the
// device-settings row is still written.
TEST_F(ConfigStore, SaveReportsEachTable) {
  ASSERT_EQ(power_on(), 0);
  ASSERT_EQ(sql("DROP TABLE OCPP_Configuration"), "");
  ParameterConf.MaxCurrent = 100;
  EXPECT_EQ(save(), 0);
  EXPECT_TRUE(contains(out_, "保存 StorageData 成功！"));
  EXPECT_TRUE(contains(out_, "保存 OCPP_Configuration 失败：no such table: OCPP_Configuration\n"));
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "100");
}

// A copy of the records (as a change edits one) saves its own device
// settings and its own OCPP values.
TEST_F(ConfigStore, SavingACopyWritesItsOwnValues) {
  ASSERT_EQ(power_on(), 0);
  auto copy = std::make_unique<ConfigRecords>(*records_);
  std::strcpy(copy->ParameterConf.ChargeId, "FROM-COPY");
  copy->Ocpp_Client.DEFAULT_CONFIG.MeterValueSampleInterval = 15;
  testing::internal::CaptureStdout();
  // save_storage_data writes the records it is given, not the fixture's records_, for both tables.
  EXPECT_EQ(save_storage_data(*copy), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sql("SELECT ChargeId FROM STORAGE_File_Url_Table"), "FROM-COPY");
  EXPECT_EQ(sql("SELECT MeterValueSampleInterval FROM OCPP_Configuration"), "15");
}

// Another connection holds an exclusive lock, and the save has to wait in its busy time-out
// instead of failing.
TEST_F(ConfigStore, SaveWaitsForAnotherWriter) {
  ASSERT_EQ(power_on(), 0);
  SqliteDb holder = open_database(dbPath().c_str());
  ASSERT_EQ(execute_sql(holder.get(), "BEGIN EXCLUSIVE;"), 0);
  // Committed once the save waits in its busy time-out.
  const pid_t saver = gettid();
  std::atomic<bool> releasedWhileWaiting{false};
  std::jthread release([&] {
    // Records whether the saver was seen blocked. The commit follows either way, so the save can
    // finish, and the flag tells a real wait apart from a timed-out watch.
    releasedWhileWaiting = testing_support::wait_until_blocked(saver);
    execute_sql(holder.get(), "COMMIT;");
  });
  Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
  EXPECT_EQ(save(), 1);
  // Joined before the flag is read; the std::jthread would also join when it goes out of scope,
  // but its result is needed here.
  release.join();
  EXPECT_TRUE(releasedWhileWaiting.load()) << "the save waited for the lock";
  EXPECT_EQ(sql("SELECT HeartbeatInterval FROM OCPP_Configuration"), "60");
}

}  // namespace
