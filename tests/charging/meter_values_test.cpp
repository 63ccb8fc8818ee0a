// The sampledValues of each measurand, built from one meter sample.
#include "charging/meter_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fixed reading that every case starts from. The expected texts show each field's scale, e.g.
// current 16020 reads "16.020 A" (thousandths), voltage 23012 reads "230.12 V" (hundredths),
// temperature -55 reads "-5.500 Celsius" (tenths).
OcppMeterSample sample() {
  OcppMeterSample s;
  s.powerActiveImport = 73456;   // 7.3456 kW
  s.powerActiveExport = 1200;
  s.voltage[0] = 23012;
  s.voltage[1] = 23100;
  s.voltage[2] = 22950;
  s.current[0] = 16020;
  s.current[1] = 15980;
  // A zero phase current is still reported: bits 14 and 15 expect an "0.000 A L3" row.
  s.current[2] = 0;
  s.currentOffered = 16;
  s.powerFactor = 985;
  s.frequency = 50010;
  s.powerReactiveImport = 5000;
  s.powerReactiveExport = 250;
  s.energyActiveImport = 9876;
  s.energyReactiveImport = 1500;
  s.energyActiveExport = 12;
  s.energyReactiveExport = 3;
  s.temperature = -55;
  // Only with this flag set are the register measurands (bits 0 to 3, in kWh and kvarh) reported;
  // the offline test clears it.
  s.energyValid = true;
  return s;
}

// "value unit phase location" of each sampledValue of one measurand.
std::vector<std::string> rows(const OcppMeterSample& s, int bit) {
  // The mask has exactly one bit set, so every sampledValue built must name the measurand
  // Measurand[bit], which the loop checks.
  JsonPtr object = createMeterValueSampledValues(s, ReadingContext::SamplePeriodic, 1u << bit,
                                                 "2026-03-10T08:00:00.000Z");
  // EXPECT rather than ASSERT: with a null object the cJSON lookups give null, the loop runs zero
  // times and the case fails again on its empty row list.
  EXPECT_NE(object, nullptr);
  std::vector<std::string> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(object.get(), "sampledValue")) {
    // Absent or non-string keys read as "-", which is how a measurand without a phase shows, e.g.
    // "0.012 kWh - Outlet".
    auto text = [&](const char* key) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
      return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("-");
    };
    EXPECT_EQ(text("measurand"), Measurand[static_cast<size_t>(bit)]);
    EXPECT_EQ(text("context"), "Sample.Periodic");
    EXPECT_EQ(text("format"), "Raw");
    out.push_back(text("value") + " " + text("unit") + " " + text("phase") + " " + text("location"));
  }
  return out;
}

// Bits 4, 7 and 25 expect no sampledValue at all, so an empty row list is the wanted result for
// them.
TEST(MeterValues, EveryMeasurandWithItsValueUnitPhaseAndLocation) {
  using V = std::vector<std::string>;
  const struct {
    int bit;
    V want;
  } table[] = {
      {0, {"0.012 kWh - Outlet"}},
      {1, {"9.876 kWh - Inlet"}},
      {2, {"0.003 kvarh - Outlet"}},
      {3, {"1.500 kvarh - Inlet"}},
      {4, {}},
      {7, {}},
      {8, {"0.120 kW - Outlet"}},
      {9, {"7.346 kW - Inlet"}},
      {10, {"11.050 kW - Outlet"}},  // three live phases: 690.62 V x 16 A
      {11, {"0.025 kvar - Outlet"}},
      {12, {"0.500 kvar - Inlet"}},
      {13, {"98.500 Percent - Inlet"}},
      {14, {"16.020 A L1 Inlet", "15.980 A L2 Inlet", "0.000 A L3 Inlet"}},
      {15, {"16.020 A L1 Outlet", "15.980 A L2 Outlet", "0.000 A L3 Outlet"}},
      {16, {"16.000 A - Outlet"}},
      {17, {"230.12 V L1 Inlet", "231.00 V L2 Inlet", "229.50 V L3 Inlet"}},
      {18, {"50.010 Hz - Inlet"}},
      {19, {"-5.500 Celsius - Cable"}},
      {20, {"0.000 Percent - EV"}},
      {21, {"0.000 Percent - EV"}},
      {25, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.bit);
    // A fresh sample() for each row, so no case sees another's changes.
    EXPECT_EQ(rows(sample(), row.bit), row.want);
  }
}

TEST(MeterValues, PowerOfferedOnOnePhaseAndTheOrderOfAMask) {
  OcppMeterSample s = sample();
  // With L2 at 5 V and L3 at 0 V, only L1 counts, so the expected value is 230.12 V x 16 A =
  // 3681.92 W, shown as "3.682 kW".
  s.voltage[1] = 500;  // 5 V: one live phase only
  s.voltage[2] = 0;
  EXPECT_EQ(rows(s, 10), (std::vector<std::string>{"3.682 kW - Outlet"}));

  // The bits are written as 17, 1, 16, yet the expected order is bit 1, then 16, then 17: the
  // output follows the bit order, and Voltage appears once per phase.
  JsonPtr object = createMeterValueSampledValues(sample(), ReadingContext::TransactionEnd,
                                                 (1u << 17) | (1u << 1) | (1u << 16), "2026-03-10T08:00:00.000Z");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(object.get(), "timestamp")->valuestring, "2026-03-10T08:00:00.000Z");
  std::vector<std::string> order;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(object.get(), "sampledValue")) {
    order.push_back(cJSON_GetObjectItemCaseSensitive(item, "measurand")->valuestring);
    // The context follows the ReadingContext argument, here TransactionEnd as "Transaction.End".
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(item, "context")->valuestring, "Transaction.End");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Energy.Active.Import.Register", "Current.Offered", "Voltage", "Voltage",
                                             "Voltage"}));
}

// An offline meter's registers are no reading: they are left out, the
// other measurands stay.
TEST(MeterValues, AnOfflineMetersRegistersAreLeftOut) {
  OcppMeterSample s = sample();
  s.energyValid = false;
  for (int bit : {0, 1, 2, 3}) EXPECT_TRUE(rows(s, bit).empty()) << bit;
  // Current.Offered does not depend on energyValid, so it stays.
  EXPECT_EQ(rows(s, 16), (std::vector<std::string>{"16.000 A - Outlet"}));
}

TEST(MeterValues, LocationTexts) {
  EXPECT_STREQ(get_location_string(kLocationCable), "Cable");
  EXPECT_STREQ(get_location_string(kLocationEv), "EV");
  EXPECT_STREQ(get_location_string(kLocationInlet), "Inlet");
  EXPECT_STREQ(get_location_string(kLocationOutlet), "Outlet");
  // A location of 0 falls back to "Outlet", the same text as kLocationOutlet.
  EXPECT_STREQ(get_location_string(0), "Outlet");
}

}  // namespace
