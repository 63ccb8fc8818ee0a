#include "storage/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "storage/config_store.h"
#include "storage/sqlite_helpers.h"
#include "storage_fixture.h"
#include "support/test_support.h"

namespace {

using storage_test::StorageSandbox;

class Configuration : public StorageSandbox {
 protected:
  void SetUp() override {
    StorageSandbox::SetUp();
    change_configuration_unsaved([](ConfigRecords& c) { c = ConfigRecords{}; });
    quiet([] { ASSERT_EQ(load_configuration_at_power_on(), 0); });
  }

  // Runs fn with the store's prints on standard output kept out of the log.
  static void quiet(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    testing::internal::GetCapturedStdout();
  }

  static ConfigChange set_max_current(uint32_t value) {
    ConfigChange result{};
    quiet([&] {
      result = change_configuration([&](ConfigRecords& c) {
        c.ParameterConf.MaxCurrent = value;
        return true;
      });
    });
    return result;
  }
};

TEST_F(Configuration, PowerOnLoadIsWhatReadersSee) {
  ASSERT_EQ(sql("UPDATE STORAGE_File_Url_Table SET ChargeId='CP-7'; "
                "UPDATE OCPP_Configuration SET HeartbeatInterval=45"),
            "");
  quiet([] { ASSERT_EQ(load_configuration_at_power_on(), 0); });
  EXPECT_STREQ(parameter_conf_snapshot().ChargeId, "CP-7");
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 45u);
  EXPECT_EQ(configuration_snapshot().Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval, 45u);
}

TEST_F(Configuration, ASavedChangeIsStoredAndSeen) {
  EXPECT_EQ(set_max_current(160), ConfigChange::Saved);
  EXPECT_EQ(parameter_conf_snapshot().MaxCurrent, 160u);
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "160");
}

TEST_F(Configuration, ARefusedChangeChangesAndWritesNothing) {
  ConfigChange result{};
  quiet([&] {
    result = change_configuration([](ConfigRecords& c) {
      c.ParameterConf.MaxCurrent = 1;
      return false;
    });
  });
  EXPECT_EQ(result, ConfigChange::Refused);
  EXPECT_EQ(parameter_conf_snapshot().MaxCurrent, 320u);
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "320");
}

TEST_F(Configuration, AFailedSaveKeepsTheOldValues) {
  std::filesystem::remove_all(dataFolder());
  EXPECT_EQ(set_max_current(160), ConfigChange::NotSaved);
  EXPECT_EQ(parameter_conf_snapshot().MaxCurrent, 320u);
}

// A change stores only the fields it set: a value set unsaved (the
// BootNotification's Heartbeat interval) stays out of Storage.db when
// another field is saved, and a field the change sets is stored even when
// it held an unsaved value.
TEST_F(Configuration, ASaveWritesOnlyWhatItsChangeSet) {
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 300; });
  EXPECT_EQ(set_max_current(160), ConfigChange::Saved);
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "160");
  EXPECT_EQ(sql("SELECT HeartbeatInterval FROM OCPP_Configuration"), "1800");
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 300u);

  ConfigChange result{};
  quiet([&] {
    result = change_configuration([](ConfigRecords& c) {
      c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 60;
      return true;
    });
  });
  EXPECT_EQ(result, ConfigChange::Saved);
  EXPECT_EQ(sql("SELECT HeartbeatInterval FROM OCPP_Configuration"), "60");
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "160");
}

// Readers are served from the snapshot while a save waits for Storage.db,
// and see the old values until the save has succeeded.
TEST_F(Configuration, ReadersNeitherWaitForASaveNorSeeItBeforeItIsStored) {
  SqliteDb holder = open_database(dbPath().c_str());
  ASSERT_EQ(execute_sql(holder.get(), "BEGIN EXCLUSIVE;"), 0);
  std::atomic<bool> editing{false};
  std::atomic<bool> done{false};
  ConfigChange result{};
  testing::internal::CaptureStdout();
  std::thread saver([&] {
    result = change_configuration([&](ConfigRecords& c) {
      c.ParameterConf.MaxCurrent = 160;
      editing = true;
      return true;
    });
    done = true;
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return editing.load(); }));
  uint64_t reads = 0;
  bool sawNew = false;
  while (!done && reads < 1000) {
    sawNew = sawNew || parameter_conf_snapshot().MaxCurrent != 320u;
    ++reads;
  }
  EXPECT_FALSE(done) << "a thousand reads took as long as the save";
  EXPECT_FALSE(sawNew);
  // An unsaved value set meanwhile survives the save that publishes.
  change_configuration_unsaved([](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 10; });
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 10u);
  execute_sql(holder.get(), "COMMIT;");
  saver.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, ConfigChange::Saved);
  EXPECT_EQ(parameter_conf_snapshot().MaxCurrent, 160u);
  EXPECT_EQ(ocpp_client_snapshot().DEFAULT_CONFIG.HeartbeatInterval, 10u);
  EXPECT_EQ(sql("SELECT MaxCurrent FROM STORAGE_File_Url_Table"), "160");
  EXPECT_EQ(sql("SELECT HeartbeatInterval FROM OCPP_Configuration"), "1800");  // not saved
}

// Two threads change different settings at once; after a restart both
// changes are there: each change edits a copy of what the one before it
// saved.
TEST_F(Configuration, ConcurrentChangesKeepEachOthersValues) {
  constexpr uint32_t kRounds = 10;
  auto changer = [](std::function<void(ConfigRecords&, uint32_t)> change) {
    for (uint32_t i = 1; i <= kRounds; ++i) {
      EXPECT_EQ(change_configuration([&](ConfigRecords& c) {
                  change(c, i);
                  return true;
                }),
                ConfigChange::Saved);
    }
  };
  testing::internal::CaptureStdout();
  std::thread a(changer, [](ConfigRecords& c, uint32_t i) { c.ParameterConf.MaxCurrent = 100 + i; });
  std::thread b(changer, [](ConfigRecords& c, uint32_t i) {
    c.Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval = 1000 + i;
  });
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(load_configuration_at_power_on(*records_), 0);
  EXPECT_EQ(ParameterConf.MaxCurrent, 100 + kRounds);
  EXPECT_EQ(Ocpp_Client.DEFAULT_CONFIG.HeartbeatInterval, 1000 + kRounds);
}

}  // namespace
