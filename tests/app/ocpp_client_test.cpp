/*
 * Tests the OCPP client's start-up steps without starting the client: connector ids derived from
 * the pile numbers, the runtime defaults that make the station operative, filling a gun channel's
 * queues, and the refusal of a gun count other than one or two. The fixture clears the gun
 * channels before and after each test. It puts back the configuration snapshot taken when the
 * fixture was built, so a changed pile number or gun count does not carry over into later tests.
 */
#include "app/ocpp_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charging/gun_state.h"
#include "storage/configuration.h"

namespace {

// Changes only the in-memory configuration; snprintf cuts each number to the field's size and
// always terminates it.
void set_pile_numbers(const char* first, const char* second) {
  change_configuration_unsaved([&](ConfigRecords& c) {
    std::snprintf(c.ParameterConf.PileNum1, sizeof c.ParameterConf.PileNum1, "%s", first);
    std::snprintf(c.ParameterConf.PileNum2, sizeof c.ParameterConf.PileNum2, "%s", second);
  });
}

// The client not started (no gun channels); the configuration the test
// changes is given back afterwards.
class OcppClientStart : public testing::Test {
 protected:
  void SetUp() override { init_gun_channels(0, nullptr, false); }
  void TearDown() override {
    change_configuration_unsaved([this](ConfigRecords& c) { c = saved_; });
    init_gun_channels(0, nullptr, false);
  }
  // Taken in the constructor, before SetUp runs, so TearDown restores the configuration the test
  // found.
  const ConfigRecords saved_ = configuration_snapshot();
};

}  // namespace

TEST_F(OcppClientStart, ConnectorIdsComeFromThePileNumbersAndAreDistinct) {
  struct Case {
    const char* pile1;
    const char* pile2;
    uint32_t id1;
    uint32_t id2;
  };
  // Each row gives pile 1, pile 2 and the expected ids. Equal numbers give the second gun the next
  // id (1/1 gives 1 and 2). At 999999999 the first id is lowered instead. A non-numeric first
  // number gives 0xFFFFFFFF, empty numbers give 0 and 1, and 1000000005 is expected as 5.
  const std::vector<Case> cases = {
      {"1", "2", 1, 2},
      {"1", "1", 1, 2},
      {"999999999", "999999999", 999999998, 999999999},
      {"7", "3", 7, 3},
      {"A1", "2", 0xFFFFFFFF, 2},
      {"", "", 0, 1},
      {"1000000005", "5", 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pile1) + "/" + c.pile2);
    set_pile_numbers(c.pile1, c.pile2);
    // Zeroed so that an id left unwritten shows as 0.
    uint32_t ids[kMaxOcppGuns] = {};
    init_connector_ids(ids);
    EXPECT_EQ(ids[0], c.id1);
    EXPECT_EQ(ids[1], c.id2);
  }
}

TEST_F(OcppClientStart, TheStationAlwaysStartsOperative) {
  // The usability status and every stored availability start at 0, and each gun's state at
  // availability 0, status 7 and last status 2, so each value the defaults set is seen to change.
  change_configuration_unsaved([](ConfigRecords& c) {
    c.Ocpp_Client.OCPP_Usability_status = 0;
    for (uint32_t& availability : c.Ocpp_Client.connectorAvailability) availability = 0;
  });
  for (int gun = 1; gun <= 2; ++gun) {
    OCPP_CONNECTOR_STATE* connector = gun_state(gun);
    ASSERT_NE(connector, nullptr);
    connector->availability = 0;
    connector->status = 7;
    connector->lastStatus = 2;
    // Published so that the snapshot read later also starts from these values.
    publish_gun_state(gun);
  }
  init_ocpp_runtime_defaults();
  const OCPP_CLIENT client = ocpp_client_snapshot();
  EXPECT_EQ(client.OCPP_Usability_status, 1u);
  for (uint32_t availability : client.connectorAvailability) EXPECT_EQ(availability, 1u);
  for (int gun = 1; gun <= 2; ++gun) {
    const OCPP_CONNECTOR_STATE connector = gun_state_snapshot(gun);
    EXPECT_EQ(connector.availability, 1u);
    EXPECT_EQ(connector.status, 0u);
    EXPECT_EQ(connector.lastStatus, 9u);
    // Both the published snapshot and the live gun state must show status 0.
    EXPECT_EQ(gun_state(gun)->status, 0u);
  }
}

TEST_F(OcppClientStart, GunQueuesAreFilledForGunsOneAndTwoOnly) {
  ocpp_gun_channel channel;
  // A text left in the send queue must be gone after init_gun_queues.
  channel.send_queue.push(GunText{std::make_unique<std::string>("left over")});
  EXPECT_EQ(init_gun_queues(&channel, 2, 42), 0);
  EXPECT_EQ(channel.gunId, 2u);
  EXPECT_EQ(channel.connectorId, 42u);
  EXPECT_TRUE(channel.send_queue.is_empty());
  // Stderr is captured only to keep any log of the refusals out of the test output.
  testing::internal::CaptureStderr();
  // Gun 3, gun 0 and a null channel are each refused with -1.
  EXPECT_EQ(init_gun_queues(&channel, 3, 1), -1);
  EXPECT_EQ(init_gun_queues(&channel, 0, 1), -1);
  EXPECT_EQ(init_gun_queues(nullptr, 1, 1), -1);
  testing::internal::GetCapturedStderr();
}

TEST_F(OcppClientStart, AGunCountOtherThanOneOrTwoIsRefused) {
  // Each of 9, 3 and 0 must make Ocpp_Client_main return 1, log an ERR line naming the count, and
  // create no gun thread or channel.
  for (uint32_t count : {9u, 3u, 0u}) {
    SCOPED_TRACE(count);
    change_configuration_unsaved(
        [&](ConfigRecords& c) { c.Ocpp_Client.DEFAULT_CONFIG.NumberOfConnectors = count; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(Ocpp_Client_main(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERR]"), std::string::npos) << err;
    EXPECT_NE(err.find("Maximum supported gun count is 2, current configuration is " +
                       std::to_string(count) + ", limit exceeded"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Thread created successfully for gun"), std::string::npos);
    EXPECT_EQ(gun_channel_count(), 0u);
  }
}
