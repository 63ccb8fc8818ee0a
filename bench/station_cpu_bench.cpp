// CPU use of the idle station: starts the simulator and the station on a
// fresh sandbox, connected over OCPP to a small central system in this
// program (both guns idle, every task running), waits until the session
// runs, then measures the station's time on a CPU over a window (30 s by
// default) from the scheduler's accounting in /proc/<pid>/task/*/schedstat,
// as a whole and per thread (with its private resident memory and its
// thread count at the end), with the runs of each thread (its wake-ups,
// and its returns to a CPU after a preemption, counted apart). A bare
// thread in this program, waking 100 times a second and doing nothing
// else, is measured over the same window: its cost per wake-up shows what
// the machine's load does to every wake-up of the station.
//
//   build/bench/station_cpu_bench [SECONDS] [--offline | --boot-refused]
//
// --offline leaves OCPP off (NetType 0), as the station runs without a
// central system. --boot-refused has the central system answer every
// BootNotification Rejected with an interval of 10 s: the station stays
// logging in, and the window also counts its BootNotifications and the
// lines it wrote meanwhile.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_central_system.h"
#include "bench_station.h"
#include "proc_cpu.h"

using namespace std::chrono;

namespace {

constexpr double kBudgetPercent = 0.5;
constexpr int kRefusedBootInterval = 10;

int thread_count(pid_t pid) { return static_cast<int>(bench::thread_cpu(pid).size()); }

}  // namespace

int main(int argc, char** argv) {
  int windowSeconds = 30;
  bool offline = false;
  bool refused = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offline") == 0) {
      offline = true;
    } else if (std::strcmp(argv[i], "--boot-refused") == 0) {
      refused = true;
    } else if (std::atoi(argv[i]) > 0) {
      windowSeconds = std::atoi(argv[i]);
    }
  }
  // The station's web console listens on a free loopback port.
  setenv("STATION_WEB_LISTEN", "127.0.0.1:0", 0);

  bench::CentralSystem cs;
  if (refused) cs.refuse_boot(kRefusedBootInterval);
  bench::StationUnderTest station;
  if (cs.port() == 0 || !station.start_simulator()) return 1;
  std::vector<std::string> fields = {"NetType=0"};
  if (!offline) {
    fields = {"NetType=1", "OcppURL=ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp/", "ChargeId=BENCH"};
  }
  if (!station.configure(fields) || !station.start_station()) return 1;
  bool started = offline   ? station.wait_for_log("At32Timer started successfully", seconds(30))
                 : refused ? cs.serve_until([&] { return cs.boots() >= 1; }, seconds(90), 50)
                           : cs.serve_until([&] { return cs.running(); }, seconds(90), 50);
  if (!started) {
    std::fprintf(stderr, "the station did not start%s; its log:\n%s", offline ? "" : " its OCPP session",
                 station.station_log().c_str());
    return 1;
  }
  // Start-up settles (the status report, the first Heartbeat's answer).
  cs.serve_until([] { return false; }, seconds(3), 100);
  const int bootsBefore = cs.boots();
  const long linesBefore = station.printed_lines();

  const pid_t pid = station.station();
  bench::ReferenceWaker reference(10);
  bench::ThreadCpu referenceBefore = reference.now();
  auto threadsBefore = bench::thread_cpu(pid);
  long long before = bench::process_cpu_ns(pid);
  long long simBefore = bench::process_cpu_ns(station.simulator());
  auto start = steady_clock::now();
  cs.serve_until([] { return false; }, seconds(windowSeconds), 100);
  double elapsedNs = duration<double, std::nano>(steady_clock::now() - start).count();
  auto threads = bench::thread_cpu_since(threadsBefore, bench::thread_cpu(pid));
  bench::ThreadCpu referenceAfter = reference.now();
  double percent = 100.0 * static_cast<double>(bench::process_cpu_ns(pid) - before) / elapsedNs;
  double simPercent =
      100.0 * static_cast<double>(bench::process_cpu_ns(station.simulator()) - simBefore) / elapsedNs;

  std::printf("window            %.1f s, OCPP %s\n", elapsedNs / 1e9,
              offline ? "off" : refused ? "connected, BootNotification refused (interval 10 s)" : "connected");
  std::printf("station CPU       %.3f %% of one core\n", percent);
  std::printf("station threads   %d\n", thread_count(pid));
  const long long privateBytes = bench::private_memory_bytes(pid);
  std::printf("station private   %.2f MB resident (%lld KiB, smaps_rollup)\n", static_cast<double>(privateBytes) / 1e6,
              privateBytes / 1024);
  std::printf("simulator CPU     %.2f %% of one core\n", simPercent);
  std::printf("per thread            %% of one core   runs/s  of them preempted/s\n");
  for (const bench::ThreadCpu& t : threads) {
    std::printf("  %-16s %10.3f %10.1f %10.1f\n", t.name.c_str(), 100.0 * static_cast<double>(t.ns) / elapsedNs,
                static_cast<double>(t.runs) * 1e9 / elapsedNs, static_cast<double>(t.preempted) * 1e9 / elapsedNs);
  }
  long long runs = 0;
  long long preempted = 0;
  for (const bench::ThreadCpu& t : threads) {
    runs += t.runs;
    preempted += t.preempted;
  }
  double referenceRuns = static_cast<double>(referenceAfter.runs - referenceBefore.runs);
  double wakeUs = referenceRuns > 0 ? static_cast<double>(referenceAfter.ns - referenceBefore.ns) / 1e3 / referenceRuns : 0;
  std::printf("station wake-ups  %.1f a second, of which %.1f returns after a preemption\n",
              static_cast<double>(runs) * 1e9 / elapsedNs, static_cast<double>(preempted) * 1e9 / elapsedNs);
  std::printf("reference thread  %.3f %% of one core waking %.1f times a second: %.1f us a wake-up\n",
              100.0 * static_cast<double>(referenceAfter.ns - referenceBefore.ns) / elapsedNs,
              referenceRuns * 1e9 / elapsedNs, wakeUs);
  std::printf("station's wake-ups at the reference cost  %.3f %% of one core\n",
              static_cast<double>(runs) * wakeUs * 1e3 * 100.0 / elapsedNs);
  for (const bench::ThreadCpu& t : threads) {
    if (t.name != "ocpp_handler") continue;
    std::printf("session thread    %.1f wake-ups a second (ocpp_handler, runs less returns after a preemption)\n",
                static_cast<double>(t.runs - t.preempted) * 1e9 / elapsedNs);
  }
  if (refused) {
    const int boots = cs.boots() - bootsBefore;
    const long lines = station.printed_lines() - linesBefore;
    std::printf("refused log-in    %d BootNotifications, %ld lines written (%.1f a BootNotification)\n", boots,
                lines, boots > 0 ? static_cast<double>(lines) / boots : 0.0);
  }
  std::printf("goal              at most %.1f %%: %s\n", kBudgetPercent,
              percent <= kBudgetPercent ? "met" : "NOT met");
  return 0;
}
