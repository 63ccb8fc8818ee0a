#include "core/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(LogThrottle, FirstAtOnceThenOnePerIntervalWithTheCountLeftOut) {
  LogThrottle hourly(std::chrono::hours(1));
  uint64_t skipped = 99;
  ASSERT_TRUE(hourly.allow(skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(hourly.allow(skipped));

  LogThrottle always(std::chrono::milliseconds(0));
  ASSERT_TRUE(always.allow(skipped));
  ASSERT_TRUE(always.allow(skipped));
  EXPECT_EQ(skipped, 0u);
}
