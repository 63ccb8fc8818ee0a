// The OCPP session seen from the central system: a real station process on
// a simulated board connects to a small WebSocket central system in this
// program, which answers its log-in and then
//   1. sends CALLs that the station answers itself, one at a time, CALLS of
//      each action (GetConfiguration of every key, ClearCache,
//      GetLocalListVersion, DataTransfer), and times each from the moment
//      the CALL is written to the socket to the moment its answer is read
//      back;
//   2. sends GUN_CALLS RemoteStopTransaction for transactionId 0, which no
//      transaction holds: the session hands it to gun 1 (an idle gun holds
//      0) and the gun thread answers "Rejected". Each is sent after a
//      random pause of up to one gun cycle, so the calls fall anywhere in
//      the gun's cycle, as a central system's would;
//   3. leaves the connection idle and measures the station's CPU use.
// Usage: session_bench [CALLS] [IDLE_SECONDS] [GUN_CALLS]
//        (defaults 1000, 10 and 300)
// The station, station-sim and station-config programs are taken from the
// build folder that holds this program's folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_central_system.h"
#include "bench_station.h"
#include "proc_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(pid_t pid, const std::string& thread = "") {
  return static_cast<double>(bench::process_cpu_ns(pid, thread)) / 1e9;
}

double percentile(const std::vector<double>& sorted, double p) {
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int gunCalls = argc > 3 ? std::atoi(argv[3]) : 300;
  // The station's web console listens on a free loopback port.
  setenv("STATION_WEB_LISTEN", "127.0.0.1:0", 0);
  if (calls < 1 || idleSeconds < 1 || gunCalls < 1) {
    std::fprintf(stderr, "usage: session_bench [CALLS] [IDLE_SECONDS] [GUN_CALLS]\n");
    return 2;
  }
  bench::CentralSystem cs;
  bench::StationUnderTest station;
  if (cs.port() == 0 || !station.start_simulator()) return 1;
  if (!station.configure({"NetType=1", "OcppURL=ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp/",
                          "ChargeId=BENCH"}) ||
      !station.start_station()) {
    return 1;
  }
  if (!cs.serve_until([&] { return cs.running(); }, std::chrono::seconds(90), 50)) {
    std::fprintf(stderr, "the station did not reach its running session; its log:\n%s",
                 station.station_log().c_str());
    return 1;
  }

  struct Timed {
    const char* action;
    const char* payload;
    int count;
    bool byGun;          // answered by a gun thread: sent at a random point of its cycle
    const char* expect;  // text the answer must hold
    std::vector<double> latencies;
  };
  std::vector<Timed> timed = {
      {"GetConfiguration", "{}", calls, false, "configurationKey", {}},
      {"ClearCache", "{}", calls, false, "Accepted", {}},
      {"GetLocalListVersion", "{}", calls, false, "listVersion", {}},
      {"DataTransfer", R"({"vendorId":"price","data":"1.25"})", calls, false, "status", {}},
      {"RemoteStopTransaction", R"({"transactionId":0})", gunCalls, true, R"("status":"Rejected")", {}},
  };
  std::mt19937 random(20);
  std::uniform_int_distribution<int> pauseMs(0, 100);
  for (Timed& t : timed) {
    for (int i = 0; i < t.count; ++i) {
      if (t.byGun) cs.serve_until([] { return false; }, std::chrono::milliseconds(pauseMs(random)), 1);
      std::string id = std::string("bench-") + t.action + "-" + std::to_string(i);
      cs.send_timed_call(id, t.action, t.payload);
      if (!cs.serve_until([&] { return cs.answered(); }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "no answer to %s\n", id.c_str());
        return 1;
      }
      if (cs.answer_text().find(t.expect) == std::string::npos) {
        std::fprintf(stderr, "unexpected answer to %s: %s\n", id.c_str(), cs.answer_text().c_str());
        return 1;
      }
      t.latencies.push_back(cs.answer_micros());
    }
    std::sort(t.latencies.begin(), t.latencies.end());
  }

  const pid_t pid = station.station();
  double cpuBefore = cpu_seconds(pid);
  double sessionBefore = cpu_seconds(pid, "ocpp_handler");
  auto idleStart = Clock::now();
  cs.serve_until([] { return false; }, std::chrono::seconds(idleSeconds), 100);
  double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
  double cpu = cpu_seconds(pid) - cpuBefore;
  double session = cpu_seconds(pid, "ocpp_handler") - sessionBefore;

  std::printf("CALL in, answer out, loopback (the station's own: %d calls each; gun 1's: %d):\n", calls,
              gunCalls);
  for (const Timed& t : timed) {
    const std::vector<double>& l = t.latencies;
    std::printf("  %-22s min %.0f us  median %.0f us  p95 %.0f us  p99 %.0f us  max %.0f us\n", t.action,
                l.front(), percentile(l, 0.5), percentile(l, 0.95), percentile(l, 0.99), l.back());
  }
  std::printf("Station CPU while connected and idle: %.2f %% of one core (%.2f s CPU over %.1f s)\n",
              100.0 * cpu / wall, cpu, wall);
  std::printf("  of which the session thread (ocpp_handler): %.2f %% (%.2f s)\n", 100.0 * session / wall,
              session);
  return 0;
}
