#include "core/station_version.h"

#include <gtest/gtest.h>

TEST(StationVersion, BoardVersionText) {
  BuildBoardVersionText(AppVersion, 20);
  EXPECT_EQ(BoardVersionText.get(), "v0.0.1.3.97_OCPP");
}

TEST(StationVersion, AStagedVersionIsCutToTheTextsSize) {
  BuildBoardVersionText("0.1.3.98_OCPP_with_a_very_long_tail", 30);
  EXPECT_EQ(BoardVersionText.get(), "v0.0.1.3.98_OCPP_with_a_very_");
  BuildBoardVersionText(AppVersion, 20);
}
