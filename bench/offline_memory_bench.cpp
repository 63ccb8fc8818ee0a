// Memory of the station offline: starts the simulator and the station on a
// fresh sandbox with OCPP on and its URL a closed loopback port (ws://), so
// that the connection thread fails round after round, and reads the
// station's private resident memory (/proc/<pid>/smaps_rollup) every
// second from the end of the warm-up to the end. It also watches the CA
// bundles the station could read: the sandbox's own and the machine's
// default one (SSL_CERT_FILE, pointed into the sandbox), neither of which
// a ws:// URL needs.
//
// Private memory is Private_Dirty + Private_Clean. Private_Clean is the
// pages of files (the program, the libraries) that no other process maps
// at that moment: it drops by megabytes while another program maps the
// same files and comes back when it ends, whatever the station does. What
// the station itself takes (heap, stacks, written data, the log ring) is
// Private_Dirty, and the growth is judged on it; both are printed.
//
//   build/bench/offline_memory_bench [SECONDS] [WARMUP_SECONDS]
//
// SECONDS (3600) is the whole run from the station's start; the warm-up
// (300) ends that long after the start, and never before the first
// attempt has failed. Run briefly (about 25 s): offline_memory_bench 25 0
//
// The log ring (kLogRingLines lines of kLogLineSize bytes, zero pages
// until a line is written into them) fills once: each new line may touch
// kLogLineSize bytes of it until the ring has come round. The benchmark
// counts the station's log lines (each is written to standard error and
// to the ring) and takes the pages they can have touched off the growth.
//
// Exits 1 when a CA bundle was opened, when the station ended, or, after a
// warm-up of kSettleSeconds or more, when the growth apart from the ring
// passes kBudgetBytes in any block (in the first minutes the station's
// first connection attempts still take memory for good: a brief run prints
// its growth without judging it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "../tests/support/loopback_socket.h"
#include "../tests/support/open_watch.h"
#include "bench_station.h"
#include "core/logger.h"
#include "proc_cpu.h"

using namespace std::chrono;

namespace {

constexpr long long kBudgetBytes = 32 * 1024;
constexpr int kSettleSeconds = 300;
constexpr long long kPageBytes = 4096;

// The station's log lines so far (standard error; each line starts with
// its date, "YYYY-MM-DD hh:mm:ss [").
long long log_lines(const std::string& log) {
  long long lines = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) break;
    if (end - start > 21 && log.compare(start + 19, 2, " [") == 0) ++lines;
    start = end + 1;
  }
  return lines;
}

// Bytes of the ring that `lines` log lines have written into, rounded up
// to whole pages.
long long ring_bytes(long long lines) {
  const long long bytes = std::min<long long>(lines, kLogRingLines) * static_cast<long long>(kLogLineSize);
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// Not ended (an ended child stays a zombie until the station's holder reaps it).
bool station_running(pid_t pid) {
  const std::string stat = bench::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 3600;
  const int warmupSeconds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (runSeconds <= 0 || warmupSeconds < 0 || warmupSeconds >= runSeconds) {
    std::fprintf(stderr, "usage: %s [SECONDS > WARMUP_SECONDS] [WARMUP_SECONDS]\n", argv[0]);
    return 2;
  }
  // The station's web console listens on a free loopback port.
  setenv("STATION_WEB_LISTEN", "127.0.0.1:0", 0);

  uint16_t port = 0;
  // Bound and never listening: every connection to the port is refused.
  const int portHolder = testing_support::loopback_socket(port, 0);
  bench::StationUnderTest station;
  if (portHolder < 0 || !station.start_simulator()) return 1;
  const std::string bundle = station.root() + "/etc/ssl/certs/ca-certificates.crt";
  const std::string machineBundle = station.root() + "/machine-ca-certificates.crt";
  std::ofstream(bundle) << "the sandbox's CA bundle\n";
  std::ofstream(machineBundle) << "the machine's CA bundle\n";
  setenv("SSL_CERT_FILE", machineBundle.c_str(), 1);  // the default OpenSSL would load
  testing_support::OpenWatch bundleOpens;
  if (!bundleOpens.watch(bundle) || !bundleOpens.watch(machineBundle)) {
    std::fprintf(stderr, "cannot watch the CA bundles\n");
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ocpp/";
  if (!station.configure({"NetType=1", "OcppURL=" + url, "ChargeId=BENCH"}) || !station.start_station()) return 1;
  const auto start = steady_clock::now();
  const pid_t pid = station.station();
  if (!station.wait_for_log("Connection failed: ", seconds(90))) {
    std::fprintf(stderr, "no attempt of the station failed against %s; its log:\n%s", url.c_str(),
                 station.station_log().c_str());
    return 1;
  }
  const auto firstFailure = steady_clock::now();
  std::printf("station offline against %s: first attempt failed %.1f s after the start\n", url.c_str(),
              duration<double>(firstFailure - start).count());
  std::this_thread::sleep_until(std::max(firstFailure, start + seconds(warmupSeconds)));

  // A reading of Private_Dirty a second, taken together in blocks (a
  // sixtieth of the window, at least a second). The lowest and the highest
  // reading of each block are set against those of the first block: the
  // memory of a station that builds and frees something every round swings
  // within the round, and a growth shows in both.
  struct Block {
    long long low = std::numeric_limits<long long>::max();
    long long high = 0;
  };
  const auto windowStart = steady_clock::now();
  const auto end = start + seconds(runSeconds);
  const auto blockLength = std::max<seconds>(seconds(1), duration_cast<seconds>(end - windowStart) / 60);
  std::printf("window from %.0f s to %d s after the start, blocks of %lld s\n",
              duration<double>(windowStart - start).count(), runSeconds,
              static_cast<long long>(blockLength.count()));
  std::printf("%8s %12s %12s %10s %16s %16s %12s\n", "seconds", "lowest KiB", "highest KiB", "ring B",
              "lowest growth B", "highest growth B", "private KiB");
  std::optional<Block> first;
  Block block;
  Block last;
  long long firstLines = 0;
  long long worst = 0;
  bool running = true;
  auto blockEnd = windowStart + blockLength;
  for (auto next = windowStart;; next += seconds(1)) {
    if (next > end) next = end;
    std::this_thread::sleep_until(next);
    running = station_running(pid);
    if (!running) break;
    const long long bytes = bench::smaps_rollup_bytes(pid, {"Private_Dirty:"});
    block.low = std::min(block.low, bytes);
    block.high = std::max(block.high, bytes);
    if (next < blockEnd && next < end) continue;
    const long long lines = log_lines(station.station_log());
    if (!first) {
      first = block;
      firstLines = lines;
    }
    // Ring pages the lines since the first block can have filled.
    const long long ring = ring_bytes(lines) - ring_bytes(firstLines);
    const long long lowGrowth = block.low - first->low - ring;
    const long long highGrowth = block.high - first->high - ring;
    worst = std::max({worst, lowGrowth, highGrowth});
    std::printf("%8.0f %12lld %12lld %10lld %16lld %16lld %12lld\n", duration<double>(next - start).count(),
                block.low / 1024, block.high / 1024, ring, lowGrowth, highGrowth,
                bench::private_memory_bytes(pid) / 1024);
    std::fflush(stdout);
    last = block;
    block = Block{};
    blockEnd += blockLength;
    if (next >= end) break;
  }
  const int opens = bundleOpens.opens();
  ::close(portHolder);

  if (first) {
    std::printf("Private_Dirty     %lld-%lld KiB in the first block, %lld-%lld KiB in the last\n", first->low / 1024,
                first->high / 1024, last.low / 1024, last.high / 1024);
  }
  const bool judged = warmupSeconds >= kSettleSeconds;
  std::printf("largest growth    %lld B apart from the log ring (budget %lld B): %s\n", worst, kBudgetBytes,
              !judged ? "not judged, warm-up too short" : worst <= kBudgetBytes ? "met" : "NOT met");
  std::printf("CA bundle opened  %d times\n", opens);
  if (!running) {
    std::fprintf(stderr, "the station ended; its log:\n%s", station.station_log().c_str());
    return 1;
  }
  return (!judged || worst <= kBudgetBytes) && opens == 0 ? 0 : 1;
}
