// Parsing and printing of OCPP-J frames the station handles often: a
// MeterValues CALL with one meterValue of seven sampled values, and a
// GetConfiguration answer of 50 keys. Each frame is read and printed once
// before the timing starts: one the station refuses ends the program with
// exit status 1 rather than timing a refusal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ocpp/json_ptr.h"
#include "ocpp/ocpp_frame.h"

namespace {

std::string meter_values_text() {
  std::string values;
  const char* measurands[] = {"Energy.Active.Import.Register", "Power.Offered", "Power.Active.Import",
                              "Current.Import", "Current.Offered", "Voltage", "Temperature"};
  for (const char* m : measurands) {
    if (!values.empty()) values += ',';
    values += std::string(R"({"value":"1234.5","context":"Sample.Periodic","format":"Raw","measurand":")") +
              m + R"(","location":"Outlet","unit":"Wh"})";
  }
  return R"([2,"7f3a9c2e-1b4d-4e8f-9a0b-5c6d7e8f9a01","MeterValues",{"connectorId":1,"transactionId":42,)"
         R"("meterValue":[{"timestamp":"2026-12-12T14:30:00.000Z","sampledValue":[)" +
         values + "]}]}]";
}

std::string get_configuration_text() {
  std::string keys;
  for (int i = 0; i < 50; ++i) {
    if (!keys.empty()) keys += ',';
    keys += R"({"key":"ConfigurationKey)" + std::to_string(i) +
            R"(","readonly":false,"value":"Energy.Active.Import.Register, Power.Offered"})";
  }
  return R"([3,"7f3a9c2e-1b4d-4e8f-9a0b-5c6d7e8f9a00",{"configurationKey":[)" + keys +
         R"(],"unknownKey":[]}])";
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    OcppFramePtr frame = parseOCPPFrameFromJSON(text.c_str());
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void print(benchmark::State& state, const std::string& text) {
  OcppFramePtr frame = parseOCPPFrameFromJSON(text.c_str());
  for (auto _ : state) {
    auto printed = generate_ocpp_json_string(frame.get());
    benchmark::DoNotOptimize(printed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseMeterValues(benchmark::State& state) { parse(state, meter_values_text()); }
void BM_PrintMeterValues(benchmark::State& state) { print(state, meter_values_text()); }
void BM_ParseGetConfiguration50(benchmark::State& state) { parse(state, get_configuration_text()); }
void BM_PrintGetConfiguration50(benchmark::State& state) { print(state, get_configuration_text()); }

BENCHMARK(BM_ParseMeterValues);
BENCHMARK(BM_PrintMeterValues);
BENCHMARK(BM_ParseGetConfiguration50);
BENCHMARK(BM_PrintGetConfiguration50);

// The frame read back and printed again; false (printed) when either fails.
bool reads_and_prints(const char* name, const std::string& text) {
  OcppFramePtr frame = parseOCPPFrameFromJSON(text.c_str());
  if (frame && generate_ocpp_json_string(frame.get())) return true;
  std::fprintf(stderr, "the %s frame is %s\n", name, frame ? "not printed" : "refused");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!reads_and_prints("MeterValues", meter_values_text()) ||
      !reads_and_prints("GetConfiguration answer", get_configuration_text())) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
