// The configuration load as the real station runs it at start-up, on a
// sandbox made by the simulator. Each start costs the residual-current
// self-test (about 6 s), so there are only two.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "storage_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Simulator;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr auto kStartDeadline = std::chrono::seconds(30);

bool printed(const ChildProcess& station, const std::string& text) {
  return station.out().find(text) != std::string::npos;
}

TEST(StationConfiguration, FirstStartCreatesStorageAndPrintsTheSettings) {
  TempDir root;
  Simulator sim(root.path());
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  ASSERT_TRUE(wait_until([&] { return printed(station, "ParameterConf.QRqodeID2="); },
                         kStartDeadline))
      << station.out() << station.err();
  std::string out = station.out();
  size_t selfTest = out.find("1 gunid BLeak");
  size_t version = out.find(
      "versionNum=0.1.3.97_OCPP\nParameterConf.sn=\nParameterConf.QRqodeID1=1\n"
      "ParameterConf.QRqodeID2=2\n");
  ASSERT_NE(selfTest, std::string::npos) << out;
  ASSERT_NE(version, std::string::npos) << out;
  EXPECT_LT(selfTest, version);
  EXPECT_EQ(out.find('\r'), std::string::npos) << "whole lines: " << out;
  // The tables' creation is a trace, below the factory level.
  EXPECT_EQ(station.err().find("创建成功"), std::string::npos) << station.err();
  EXPECT_TRUE(station.running());
  station.stop(SIGTERM);

  std::string db = root.path() + "/var/ocpp_data/Storage.db";
  EXPECT_EQ(storage_test::sql(db,
                              "SELECT (SELECT count(*) FROM STORAGE_File_Url_Table),"
                              "(SELECT count(*) FROM OCPP_Configuration),"
                              "(SELECT count(*) FROM pragma_table_info('STORAGE_File_Url_Table')),"
                              "(SELECT count(*) FROM pragma_table_info('OCPP_Configuration'))"),
            "1|1|95|58");
}

TEST(StationConfiguration, MissingDataFolderKeepsTheStationRunning) {
  TempDir root;
  Simulator sim(root.path());
  std::filesystem::remove_all(root.path() + "/var/ocpp_data");
  ChildProcess station({STATION_BIN}, {"STATION_ROOT=" + root.path()});
  ASSERT_TRUE(wait_until([&] { return printed(station, "ParameterConf.QRqodeID2=2\n"); },
                         kStartDeadline))
      << station.out() << station.err();
  // Standard error is collected apart from standard output: wait for it too.
  EXPECT_TRUE(wait_until([&] {
    return station.err().find("无法打开数据库: unable to open database file\n") != std::string::npos;
  })) << station.err();
  EXPECT_NE(station.out().find("versionNum=0.1.3.97_OCPP\n"), std::string::npos);
  // Still up a moment later, and nothing was created.
  EXPECT_FALSE(wait_until([&] { return !station.running(); }, std::chrono::milliseconds(500)));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/ocpp_data"));
  station.stop(SIGTERM);
}

}  // namespace
