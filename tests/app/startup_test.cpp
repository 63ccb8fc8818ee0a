/*
 * Checks configured_gun_count. A GunNum of 1 or 2 is used as set, and any other value (0, 3, 8
 * here) falls back to 2 with a log line naming the refused value.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "storage/configuration.h"

TEST(Startup, GunCountOutsideOneOrTwoIsRefused) {
  const std::pair<uint8_t, uint8_t> cases[] = {{1, 1}, {2, 2}, {0, 2}, {3, 2}, {8, 2}};
  for (auto [configured, used] : cases) {
    change_configuration_unsaved([&](ConfigRecords& c) { c.ParameterConf.GunNum = configured; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(configured_gun_count(), used) << int(configured);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("GunNum " + std::to_string(configured) + " refused") != std::string::npos,
              configured != used)
        << log;
  }
}
