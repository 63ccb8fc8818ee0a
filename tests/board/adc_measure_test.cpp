// Control-pilot bands, cable coding with its debounce, PT1000 conversion
// and the pass rhythm of the analog task.
#include "board/adc_measure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/at32_link.h"
#include "core/gun_events.h"
#include "host/sandbox.h"
#include "support/test_support.h"

namespace {

// Feeds raw control-pilot samples to gun 0 and returns CpValue after each.
std::vector<uint32_t> classify(const std::vector<int32_t>& volts100) {
  // Records CpValue after every sample, so a test can see the exact sample at which a level is
  // confirmed, and not only the final level.
  std::vector<uint32_t> levels;
  for (int32_t v : volts100) {
    CP_StateClassify(0, v);
    levels.push_back(Adcdata.CpValue[0].load());
  }
  return levels;
}

class Adc : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_board();
    host::set_sandbox_root(root_.path());
    std::filesystem::create_directories(dir());
    // Every channel file from 0 to 7 exists and reads 0 before ADC_Init, so each test starts from
    // the same readings.
    for (int channel = 0; channel < 8; ++channel) set_raw(channel, 0);
    ADC_Init();
  }
  void TearDown() override {
    // Clears the wakeup bit on both guns, so a bit set by one test cannot freeze measurement in
    // the next.
    for (uint8_t gun = 0; gun < 2; ++gun) GunEventClearBits(gun, GunEventSession, SESSION_WAKEUP);
    testing_support::reset_board();
  }
  std::string dir() const { return root_.path() + "/sys/bus/iio/devices/iio:device0"; }
  // Writes the raw reading the board's analog reader will see for this channel; the truncation
  // replaces the whole old value, so writing 509 after 4095 leaves no stray digit.
  void set_raw(int channel, int raw) {
    std::ofstream(dir() + "/in_voltage" + std::to_string(channel) + "_raw", std::ios::trunc)
        << raw << "\n";
  }
  testing_support::TempDir root_;
};

}  // namespace

TEST_F(Adc, RawPilotReadingsMapToLevels) {
  struct Case {
    uint32_t raw;
    int32_t volts100;
    uint32_t level;
  };
  // Raw 3600, 2669 and 1738 sit 931 apart, each step worth 3 V; raw 3134 gives 10.49 V, which lies
  // between the 9 V and 12 V bands and so maps to level 0.
  const Case cases[] = {
      {3600, 1200, 12}, {2669, 900, 9}, {1738, 600, 6}, {3134, 1049, 0}, {0, 40, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CP_RawToVolts100(c.raw), c.volts100) << c.raw;
    // Four calls, because a level is confirmed only after four samples in its band.
    for (int i = 0; i < 4; ++i) CP_StateClassify(0, CP_RawToVolts100(c.raw));
    EXPECT_EQ(Adcdata.CpValue[0].load(), c.level) << c.raw;
    // GunCpLevelCopy must agree with CpValue once a level is confirmed.
    EXPECT_EQ(GunCpLevelCopy[0].load(), c.level) << c.raw;
  }
}

TEST_F(Adc, ALevelNeedsFourSamplesInItsBand) {
  EXPECT_EQ(Adcdata.CpValue[0].load(), kCpValuePreset);
  struct Case {
    const char* name;
    std::vector<int32_t> samples;
    std::vector<uint32_t> levels;
  };
  // The 1200 in each expected vector is the value CpValue holds until a level is confirmed. The
  // cases show the bands: 500 to 750 for 6 V and 800 to 1020 for 9 V, while 1099 and 1351 fall
  // outside the 12 V band and count as invalid.
  const Case cases[] = {
      {"a 9 V sample sets the 6 V count back",
       {600, 600, 900, 600, 600, 600},
       {1200, 1200, 1200, 1200, 1200, 6}},
      {"confirmed again every fourth sample",
       {600, 600, 600, 600, 600, 600, 600, 600},
       {1200, 1200, 1200, 6, 6, 6, 6, 6}},
      {"between the bands is invalid", {770, 770, 770, 770}, {1200, 1200, 1200, 0}},
      {"band edges",
       {500, 750, 500, 750, 1020, 800, 1020, 800},
       {1200, 1200, 1200, 6, 6, 6, 6, 9}},
      {"just outside the 12 V band", {1351, 1099, 1351, 1099, 1100}, {1200, 1200, 1200, 0, 0}},
  };
  for (const auto& c : cases) {
    // Each case re-initialises the task, so counts and levels from the case before do not carry
    // over.
    ADC_Init();
    EXPECT_EQ(classify(c.samples), c.levels) << c.name;
  }
}

TEST_F(Adc, CableCodingOfTheProximityPilot) {
  struct Case {
    uint32_t mean;
    uint32_t coding;
  };
  // A mean between the bands, such as 2055, gives coding 0. A mean of 2800 or more gives 10, the
  // open-line coding, and means at or below 300 give 0.
  const Case cases[] = {
      {2316, 130}, {1773, 200}, {935, 320}, {509, 640}, {2055, 0},  // 1000 ohms
      {3103, 10},  {3500, 10},  {4095, 10}, {2800, 10},             // 3000 ohms and open lines
      {0, 0},      {300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PP_Classify(c.mean), c.coding) << c.mean;
}

TEST_F(Adc, CableCodingIsDebounced) {
  PP_Debounce(0, 320);  // the first change from the start value counts at once
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 320u);
  // Nine agreeing measurements are not enough; the tenth one confirms the change.
  for (int i = 0; i < 9; ++i) PP_Debounce(0, 130);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 320u);
  PP_Debounce(0, 130);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 130u);
  // A single agreeing measurement starts the count again.
  for (int i = 0; i < 9; ++i) PP_Debounce(0, 10);
  PP_Debounce(0, 130);
  // After the reset by the single 130, another nine 10s are still one short of confirming 10.
  for (int i = 0; i < 9; ++i) PP_Debounce(0, 10);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 130u);
}

TEST_F(Adc, ProximityPilotMeanDropsTheExtremes) {
  // Every sample of the file is the same, so after the extremes are dropped the mean stays 935,
  // which classifies as 320.
  set_raw(6, 935);
  PP_Detect(0);
  EXPECT_EQ(Adcdata.ppValue[0].load(), 320u);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 320u);
  set_raw(7, 4095);
  PP_Detect(1);
  EXPECT_EQ(Adcdata.ppValue[1].load(), 10u);
}

TEST_F(Adc, Pt1000Temperatures) {
  struct Case {
    uint32_t raw;
    int32_t tenths;
  };
  const Case cases[] = {
      {2466, 0}, {2541, 248}, {0, 0}, {4095, 0},  // 5 V and above: open sensor
      {2200, -684},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(Temp_Pt1000Convert(3.3f, c.raw), c.tenths, 1) << c.raw;
  }
  // Channel 3 feeds gun 0 and channel 2 feeds gun 1, as the expected temperatures show.
  set_raw(3, 2541);
  set_raw(2, 2466);
  Temp_Measure(0);
  Temp_Measure(1);
  EXPECT_NEAR(Adcdata.temperature[0].load(), 248, 1);
  EXPECT_NEAR(Adcdata.temperature[1].load(), 0, 1);
}

TEST_F(Adc, WakeupFreezesOnlyThatGun) {
  AT32_RegImage.read[kAt32RegCpAdcGun0].store(2669);
  AT32_RegImage.read[kAt32RegCpAdcGun1].store(2669);
  set_raw(6, 509);
  set_raw(7, 509);
  GunEventSetBits(0, GunEventSession, SESSION_WAKEUP);
  // Twenty-two passes are enough for gun 1 to confirm both levels. Gun 0 stays at its start values
  // for as long as its wakeup bit is set.
  for (int pass = 0; pass < 22; ++pass) ADC_Poll();
  EXPECT_EQ(Adcdata.CpValue[0].load(), kCpValuePreset);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 0u);
  EXPECT_EQ(Adcdata.CpValue[1].load(), 9u);
  EXPECT_EQ(Adcdata.ppConfirmed[1].load(), 640u);
  GunEventClearBits(0, GunEventSession, SESSION_WAKEUP);
  // Once the bit is cleared, eleven passes are enough for gun 0 to catch up.
  for (int pass = 0; pass < 11; ++pass) ADC_Poll();
  EXPECT_EQ(Adcdata.CpValue[0].load(), 9u);
  EXPECT_EQ(Adcdata.ppConfirmed[0].load(), 640u);
}

namespace {
std::vector<int> g_plugIns;
void record_plug_in(uint8_t gun) { g_plugIns.push_back(gun); }
}  // namespace

TEST_F(Adc, PlugInEdgesWakeTheDisplayOnce) {
  ADC_SetPlugInHandler(record_plug_in);
  ADC_SetGunCount(1);  // a one-gun station measures gun 0 only
  set_raw(6, 4095);    // no cable
  AT32_RegImage.read[kAt32RegCpAdcGun0].store(3600);
  AT32_RegImage.read[kAt32RegCpAdcGun1].store(2669);
  // A pilot at 12 V is not a plug-in, so the handler must not be called.
  for (int pass = 0; pass < 22; ++pass) ADC_Poll();
  EXPECT_TRUE(g_plugIns.empty());
  AT32_RegImage.read[kAt32RegCpAdcGun0].store(2669);
  for (int pass = 0; pass < 22; ++pass) ADC_Poll();
  EXPECT_EQ(g_plugIns, std::vector<int>{0});
  AT32_RegImage.read[kAt32RegCpAdcGun0].store(1738);  // 9 V to 6 V is no new plug-in
  for (int pass = 0; pass < 22; ++pass) ADC_Poll();
  EXPECT_EQ(g_plugIns, std::vector<int>{0});
  // Gun 1 is not measured, even though its register shows 9 V.
  EXPECT_EQ(Adcdata.CpValue[1].load(), kCpValuePreset);
  // Removes the handler, so later tests never call record_plug_in.
  ADC_SetPlugInHandler(nullptr);
}
