// Every builder, the printer and the parser under a cJSON allocator that
// fails after n allocations, for every n until the work succeeds: nothing
// crashes, failures give nothing, and every cJSON block is released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ocpp/message_builders.h"
#include "ocpp_test_support.h"
#include "support/kept_state.h"

namespace {

long g_budget = -1;  // allocations left before failing; -1 = no limit
long g_live = 0;     // blocks handed out and not yet released

void* counted_malloc(size_t size) {
  if (g_budget == 0) return nullptr;
  if (g_budget > 0) --g_budget;
  void* block = std::malloc(size);
  if (block != nullptr) ++g_live;
  return block;
}

void counted_free(void* block) {
  if (block != nullptr) --g_live;
  std::free(block);
}

JsonPtr meter_value() {
  return JsonPtr(cJSON_Parse(
      R"([{"timestamp":"2024-05-01T12:34:56.789Z","sampledValue":[{"value":"1","unit":"Wh"}]}])"));
}

class AllocationFailure : public testing::Test {
 protected:
  // Process-wide state, given back after the test.
  testing_support::KeptTimeZone keptZone_;
  void SetUp() override {
    ocpp_test::set_time_zone("UTC0");
    set_ocpp_clock(ocpp_test::fixed_now);
    cJSON_Hooks hooks{counted_malloc, counted_free};
    cJSON_InitHooks(&hooks);
  }
  void TearDown() override {
    cJSON_InitHooks(nullptr);
    set_ocpp_clock(nullptr);
  }

  // Runs work with budgets 0, 1, 2, ... until it succeeds with budget to
  // spare; checks that no cJSON block outlives any run.
  static void exhaust(const char* name, const std::function<bool()>& work) {
    for (long budget = 0; budget < 10000; ++budget) {
      g_live = 0;
      g_budget = budget;
      const bool done = work();
      const long left = g_budget;
      g_budget = -1;
      ASSERT_EQ(g_live, 0) << name << " leaked with budget " << budget;
      if (budget == 0) {
        ASSERT_FALSE(done) << name << " worked without cJSON memory";
      }
      if (done && left > 0) return;
    }
    FAIL() << name << " never succeeded";
  }
};

// Builds and prints one frame; true when both worked.
bool build_and_print(const std::function<OcppFramePtr()>& build) {
  OcppFramePtr frame = build();
  return frame && generate_ocpp_json_string(frame.get()).has_value();
}

TEST_F(AllocationFailure, EveryBuilderAndItsPrint) {
  BootNotificationFields boot;
  boot.firmwareVersion = "v0.0.1.3.97_OCPP";
  boot.iccid = "8986";
  boot.imsi = "4600";
  const std::vector<std::pair<const char*, std::function<OcppFramePtr()>>> builders = {
      {"Heartbeat", [] { return generateOCPPHeartbeat(0); }},
      {"BootNotification", [&] { return generateOCPPBootNotification(0, boot); }},
      {"Authorize", [] { return generateOCPPAuthorizeMessage(0, "TAG"); }},
      {"StatusNotification",
       [] {
         return generateOCPPStatusNotification(1, 1, ChargePointStatus::Charging,
                                               ChargePointErrorCode::NoError);
       }},
      {"StartTransaction",
       [] { return generateOCPPStartTransaction(1, 1, "TAG", 5, 17, nullptr); }},
      {"StopTransaction",
       [] {
         return generateOCPPStopTransaction(1, 17, 9, "TAG", StopReason::Local, nullptr,
                                            meter_value());
       }},
      {"MeterValues", [] { return generateOCPPMeterValues(1, 1, 17, meter_value()); }},
      {"FirmwareStatusNotification",
       [] { return generateFirmwareStatusNotification(0, FirmwareStatus::Installed); }},
      {"DiagnosticsStatusNotification",
       [] { return generateDiagnosticsStatusNotification(0, DiagnosticsStatus::Idle); }},
      {"DataTransfer", [] { return generateOCPPDataTransfer(1, "V", "M", "D"); }},
      {"CallResult",
       [] {
         ocpp_frame request;
         request.messageID = "abc";
         return generateOCPPResponse(3, request, "Accepted", nullptr);
       }},
      {"CallResultWithPayload",
       [] {
         ocpp_frame request;
         request.messageID = "abc";
         return generateOCPPResponse(3, request, nullptr, meter_value());
       }},
      {"CallError",
       [] {
         ocpp_frame request;
         request.messageID = "abc";
         return generateOCPPResponse(4, request, nullptr, nullptr);
       }},
  };
  testing::internal::CaptureStdout();  // the StopTransaction timer lines
  for (const auto& [name, build] : builders) {
    exhaust(name, [&build] { return build_and_print(build); });
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(AllocationFailure, Parse) {
  for (
      const char* text :
      {R"([2,"abc","StatusNotification",{"connectorId":1,"status":"Available","x":[1,{"y":null}]}])",
       R"([3,"abc",{"status":"Accepted"}])", R"([4,"abc","NotImplemented","",{}])"}) {
    exhaust(text, [text] { return parseOCPPFrameFromJSON(text) != nullptr; });
  }
}

}  // namespace
