#include "core/station_version.h"

#include <gtest/gtest.h>

TEST(StationVersion, BoardVersionText) {
  BuildBoardVersionText(AppVersion, 20);
  EXPECT_STREQ(BoardVersionText, "v0.0.1.3.97_OCPP");
}
