#include "support/kept_state.h"
#include "upgrade/diagnostics_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ocpp/ocpp_test_support.h"
#include "storage/config_store.h"
#include "storage/configuration.h"
#include "storage/sqlite_helpers.h"
#include "storage/transfer_store.h"
#include "transfer_test_support.h"
#include "upgrade/file_transfers.h"
#include "upgrade/tar_archive.h"
#include "upgrade/transfer_names.h"

using namespace transfer_test;

namespace {

class DiagnosticsArchive : public TransferSandbox {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  void SetUp() override {
    TransferSandbox::SetUp();
    ocpp_test::set_time_zone("UTC");
    set_ocpp_clock(ocpp_test::fixed_now);
    file_transfers_reset();
  }
  void TearDown() override {
    set_ocpp_clock(nullptr);
    file_transfers_reset();
    TransferSandbox::TearDown();
  }

  static std::string data(const std::string& name) { return path("/var/ocpp_data/" + name); }

  // The station's data folder: Storage.db holding its passwords, a busy
  // Orders.db, the console's users, a pending FTP upload, files of all kinds.
  void fill_data_folder() {
    ConfigRecords records;
    std::snprintf(records.ParameterConf.OpeartorPwd, sizeof records.ParameterConf.OpeartorPwd, "op-secret-1");
    std::snprintf(records.ParameterConf.ChargePwd, sizeof records.ParameterConf.ChargePwd, "charge-secret-2");
    std::snprintf(records.ParameterConf.passwd, sizeof records.ParameterConf.passwd, "apn-secret-3");
    std::snprintf(records.ParameterConf.Sn, sizeof records.ParameterConf.Sn, "ABC123");
    ASSERT_EQ(load_configuration_at_power_on(records), 0);
    change_configuration_unsaved([](ConfigRecords& c) {
      std::snprintf(c.ParameterConf.Sn, sizeof c.ParameterConf.Sn, "ABC123");
    });
    fs::copy_file(data("Storage.db"), data("Storage.db.damaged-2024-05-01_12-00-00"));
    write_file(data("Storage.db-journal"), "op-secret-1 in a journal");
    write_file(data("web_users.db"), "console password hashes");
    write_file(data("notes.txt"), "plain notes");
    ::symlink("/etc/hostname", data("link.txt").c_str());
    ASSERT_EQ(Update_File_Sqlite({0, 0, "", "", "ftp://diag:ftp-secret-4@127.0.0.1:2121/up"}), 0);

    orders_ = open_database(data("Orders.db").c_str());
    ASSERT_EQ(execute_sql(orders_.get(), "PRAGMA journal_mode=WAL; CREATE TABLE Order_Table (n INTEGER);"
                                         "INSERT INTO Order_Table VALUES (1), (2);"),
              0);
    // A writer in the middle of its transaction while the archive is made.
    ASSERT_EQ(execute_sql(orders_.get(), "BEGIN; INSERT INTO Order_Table VALUES (3);"), 0);
  }

  // Unpacks the archive with the system's tar into a folder of its own.
  std::string unpack(const std::string& archive) {
    const std::string out = root_.path() + "/unpacked";
    fs::create_directories(out);
    testing_support::ChildProcess tar({"/usr/bin/tar", "-xf", archive, "-C", out});
    EXPECT_EQ(tar.wait(), 0) << tar.err();
    return out;
  }

  static ocpp_frame get_diagnostics_call(const char* id) {
    ocpp_frame call;
    call.messageCode = OCPP_CALL;
    call.messageID = id;
    call.action = "GetDiagnostics";
    return call;
  }

  SqliteDb orders_;
};

TEST_F(DiagnosticsArchive, TheArchiveHoldsConsistentCopiesAndNoSecret) {
  fill_data_folder();
  const std::optional<std::string> name = archive_logs_for_upload("ABC123", "2024-05-01T12:00:00.000Z");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Logs_ABC123_2024-05-01T12-00-00.000Z.tar");
  const std::string archive = path(kUploadFolder) + "/" + *name;

  const std::optional<std::vector<TarMember>> members = read_tar_members(archive);
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const TarMember& m : *members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"var/ocpp_data/Orders.db", "var/ocpp_data/Storage.db",
                                             "var/ocpp_data/Storage.db.damaged-2024-05-01_12-00-00",
                                             "var/ocpp_data/Update_Firmware.db", "var/ocpp_data/notes.txt"}));

  const std::string bytes = testing_support::read_file(archive);
  for (const char* secret : {"op-secret-1", "charge-secret-2", "apn-secret-3", "ftp-secret-4", "hashes"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }

  const std::string out = unpack(archive) + "/var/ocpp_data";
  for (const char* db : {"Orders.db", "Storage.db", "Update_Firmware.db"}) {
    SqliteDb copy = open_database((out + "/" + db).c_str());
    SqliteStmt check = prepare_statement(copy.get(), "PRAGMA integrity_check;");
    ASSERT_TRUE(check && sqlite3_step(check.get()) == SQLITE_ROW) << db;
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0)), "ok") << db;
  }
  SqliteDb copy = open_database((out + "/Orders.db").c_str());
  SqliteStmt count = prepare_statement(copy.get(), "SELECT COUNT(*) FROM Order_Table;");
  ASSERT_TRUE(count && sqlite3_step(count.get()) == SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 2) << "the committed rows, not the open transaction's";
  SqliteDb storage = open_database((out + "/Storage.db").c_str());
  ASSERT_NE(storage, nullptr);
  SqliteStmt sn = prepare_statement(storage.get(), "SELECT Sn, OpeartorPwd FROM STORAGE_File_Url_Table;");
  ASSERT_TRUE(sn && sqlite3_step(sn.get()) == SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(sn.get(), 0)), "ABC123");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(sn.get(), 1)), "");

  // Nothing else is left in the upload folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(path(kUploadFolder))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{*name});
}

TEST_F(DiagnosticsArchive, GetDiagnosticsIsAnsweredWithTheNameOnlyOnceTheUploadIsTaken) {
  fill_data_folder();
  const ocpp_frame call = get_diagnostics_call("g1");
  answer_get_diagnostics(call, {"ftp://diag:p@ss@127.0.0.1:2121/up"});
  OcppText answer = webSocketDequeueSend();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, R"([3,"g1",{"fileName":"Logs_ABC123_2024-05-01T12-34-56.789Z.tar"}])");
  std::unique_ptr<Curl_Msgs> upload;
  ASSERT_EQ(Update_Firmware_is_table_empty(TransferTable::Upload, upload), 0);
  EXPECT_EQ(std::get<UploadConfig>(*upload).location, "ftp://diag:p@ss@127.0.0.1:2121/up");
}

TEST_F(DiagnosticsArchive, NoFileIsNamedWhenTheArchiveCannotBeMade) {
  fs::remove_all(path("/var/ocpp_data"));
  const ocpp_frame call = get_diagnostics_call("g2");
  answer_get_diagnostics(call, {"http://h/up"});
  OcppText answer = webSocketDequeueSend();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, R"([3,"g2",{}])");
  EXPECT_TRUE(fs::is_empty(path(kUploadFolder)));
  EXPECT_NE(curl_handler_turn().did, CurlTurn::Did::Attempted) << "no upload queued";
}

TEST_F(DiagnosticsArchive, GetDiagnosticsOfAStationWithoutSerialNumberNamesItsChargeBoxId) {
  const ConfigRecords before = configuration_snapshot();
  change_configuration_unsaved([](ConfigRecords& c) {
    c.ParameterConf.Sn[0] = '\0';
    c.Ocpp_Client.chargePointSerialNumber[0] = '\0';
    std::snprintf(c.ParameterConf.ChargeId, sizeof c.ParameterConf.ChargeId, "CP 7");
  });
  answer_get_diagnostics(get_diagnostics_call("g3"), {"ftp://127.0.0.1/up"});
  OcppText answer = webSocketDequeueSend();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, R"([3,"g3",{"fileName":"Logs_CP_7_2024-05-01T12-34-56.789Z.tar"}])");
  EXPECT_TRUE(exists(path(kUploadFolder) + "/Logs_CP_7_2024-05-01T12-34-56.789Z.tar"));
  change_configuration_unsaved([&](ConfigRecords& c) { c = before; });
}

// The export's archives come from the same maker: the orders alone, or the
// folder's content at the top of the archive.
TEST_F(DiagnosticsArchive, OneMakerServesTheFolderAtTheTopAndASingleFile) {
  fill_data_folder();
  const std::string orders = root_.path() + "/Orders.tar";
  ASSERT_TRUE(make_data_folder_archive(orders, root_.path() + "/staging", {.memberPrefix = "", .onlyFile = "Orders.db"}));
  std::optional<std::vector<TarMember>> members = read_tar_members(orders);
  ASSERT_TRUE(members && members->size() == 1u);
  EXPECT_EQ((*members)[0].name, "Orders.db");
  const std::string out = unpack(orders);
  SqliteDb copy = open_database((out + "/Orders.db").c_str());
  SqliteStmt count = prepare_statement(copy.get(), "SELECT COUNT(*) FROM Order_Table;");
  ASSERT_TRUE(count && sqlite3_step(count.get()) == SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 2);

  const std::string logs = root_.path() + "/Logs.tar";
  ASSERT_TRUE(make_data_folder_archive(logs, root_.path() + "/staging", {.memberPrefix = "./", .onlyFile = ""}));
  members = read_tar_members(logs);
  ASSERT_TRUE(members);
  std::vector<std::string> names;
  for (const TarMember& m : *members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"./Orders.db", "./Storage.db", "./Storage.db.damaged-2024-05-01_12-00-00",
                                             "./Update_Firmware.db", "./notes.txt"}));
  EXPECT_FALSE(exists(root_.path() + "/staging"));

  EXPECT_FALSE(make_data_folder_archive(root_.path() + "/none.tar", root_.path() + "/staging",
                                        {.memberPrefix = "", .onlyFile = "missing.db"}));
  EXPECT_FALSE(exists(root_.path() + "/none.tar")) << "nothing left behind";
}

// Every file of the data folder is read through SQLite only, so the
// station's own connections keep their locks on the stores while an
// archive is made: a store in WAL mode held open, one in the middle of a
// write, and a store file still empty. (Closing any other descriptor of
// such a file drops them, and another process may then remove the log a
// connection still writes.)
TEST_F(DiagnosticsArchive, MakingAnArchiveKeepsTheLocksOfTheStationsConnections) {
  struct Case {
    const char* name;
    std::function<bool()> make;
  };
  const std::string staging = root_.path() + "/staging";
  const auto folder = [&](const char* archive, DataFolderArchive what) {
    return [&, archive, what] { return make_data_folder_archive(root_.path() + archive, staging, what); };
  };
  const Case cases[] = {
      {"the diagnostics archive",
       [] { return archive_logs_for_upload("ABC123", "2024-05-01T12:00:00.000Z").has_value(); }},
      {"the data folder's export", folder("/Logs.tar", {.memberPrefix = "./", .onlyFile = ""})},
      {"the orders' export", folder("/Orders.tar", {.memberPrefix = "", .onlyFile = "Orders.db"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"charging.db", "Orders.db", "Logs.db"}) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(data(std::string(name) + suffix));
    }
    // Opened before any lock is taken; closed only after the connections.
    testing_support::LockProbe charging(data("charging.db"));
    testing_support::LockProbe orders(data("Orders.db"));
    testing_support::LockProbe logs(data("Logs.db"));
    ASSERT_TRUE(charging.open() && orders.open() && logs.open());
    SqliteDb walStore = open_database(data("charging.db").c_str());
    ASSERT_EQ(execute_sql(walStore.get(), "PRAGMA journal_mode=WAL; CREATE TABLE p (n INTEGER);"), 0);
    SqliteDb writer = open_database(data("Orders.db").c_str());
    ASSERT_EQ(execute_sql(writer.get(), "CREATE TABLE Order_Table (n INTEGER); BEGIN IMMEDIATE;"
                                        "INSERT INTO Order_Table VALUES (1);"),
              0);
    SqliteDb empty = open_database(data("Logs.db").c_str());
    ASSERT_EQ(execute_sql(empty.get(), "BEGIN IMMEDIATE;"), 0);
    ASSERT_EQ(fs::file_size(data("Logs.db")), 0u);
    const auto held = [&] {
      EXPECT_TRUE(charging.write_lock_conflicts(testing_support::kSqliteSharedByte)) << "charging.db";
      EXPECT_TRUE(orders.write_lock_conflicts(testing_support::kSqliteReservedByte)) << "Orders.db";
      EXPECT_TRUE(logs.write_lock_conflicts(testing_support::kSqliteReservedByte)) << "Logs.db";
    };
    held();
    ASSERT_TRUE(c.make());
    held();
    EXPECT_EQ(execute_sql(writer.get(), "COMMIT;"), 0);
    EXPECT_EQ(execute_sql(empty.get(), "COMMIT;"), 0);
  }
}

TEST(DiagnosticsArchiveName, FileNamePartsNameNoOtherFolderAndNoColon) {
  struct Case {
    const char* serial;
    const char* time;
    const char* name;
  };
  for (const Case& c : {
           Case{"ABC123", "2024-05-01T12:00:00.000Z", "Logs_ABC123_2024-05-01T12-00-00.000Z.tar"},
           Case{"x;reboot;/../a", "2024-05-01T12:34:56.789Z", "Logs_x_reboot_____a_2024-05-01T12-34-56.789Z.tar"},
           Case{"a;touch /tmp/pwn", "t", "Logs_a_touch__tmp_pwn_t.tar"},
           Case{"ABC 1", "a/b\\c", "Logs_ABC_1_a_b_c.tar"},
           Case{"", "2024-05-01T12:00:00.000Z", "Logs_unknown_2024-05-01T12-00-00.000Z.tar"},
           Case{"S.N", "..", "Logs_S_N_...tar"},
       }) {
    EXPECT_EQ(diagnostics_archive_name(c.serial, c.time), c.name) << c.serial;
  }
}

TEST_F(DiagnosticsArchive, AnArchiveWithoutATimeIsNotMade) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(archive_logs_for_upload("ABC123", ""), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid input parameters: folder, SN or timer is NULL.\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(path(kUploadFolder)));
}

TEST(TarArchive, ADamagedOrCutArchiveIsNoArchive) {
  testing_support::TempDir dir;
  const std::string file = dir.path() + "/member";
  write_file(file, "hello");
  TarWriter tar;
  ASSERT_TRUE(tar.open(dir.path() + "/a.tar"));
  ASSERT_TRUE(tar.add_file("member", file));
  EXPECT_FALSE(tar.add_file("../escape", file)) << "a member name never climbs";
  std::string bytes;
  {
    TarWriter good;
    ASSERT_TRUE(good.open(dir.path() + "/b.tar"));
    ASSERT_TRUE(good.add_file("member", file));
    ASSERT_TRUE(good.finish());
    bytes = testing_support::read_file(dir.path() + "/b.tar");
  }
  const std::optional<std::vector<TarMember>> members = read_tar_members(dir.path() + "/b.tar");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "member");
  EXPECT_EQ((*members)[0].size, 5u);
  write_file(dir.path() + "/cut.tar", bytes.substr(0, 1024));
  EXPECT_FALSE(read_tar_members(dir.path() + "/cut.tar"));
  std::string damaged = bytes;
  damaged[3] ^= 1;
  write_file(dir.path() + "/damaged.tar", damaged);
  EXPECT_FALSE(read_tar_members(dir.path() + "/damaged.tar"));
}

}  // namespace
