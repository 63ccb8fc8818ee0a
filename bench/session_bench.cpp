// The OCPP session seen from the central system: a real station process on
// a simulated board connects to a small WebSocket central system in this
// program, which answers its log-in and then
//   1. sends CALLs that the station answers itself, one at a time, CALLS of
//      each action (GetConfiguration of every key, ClearCache,
//      GetLocalListVersion, DataTransfer "price", and those that write a
//      database: SendLocalList Full of 20 entries and Differential of one
//      (added or updated),
//      ChangeConfiguration and DataTransfer "qrcode", each changing a
//      value, SetChargingProfile of a TxDefaultProfile, stored in place
//      of the one of its stack level, and ClearChargingProfile of a
//      profile set just before, untimed), and
//      times each from the moment the CALL is written to the socket to the
//      moment its answer is read back;
//   2. sends GUN_CALLS RemoteStopTransaction for transactionId 0, which no
//      transaction holds: the session hands it to gun 1 (an idle gun holds
//      0) and the gun thread answers "Rejected". Each is sent after a
//      random pause of up to one gun cycle, so the calls fall anywhere in
//      the gun's cycle, as a central system's would;
//      with each kind it prints its slowest 1 % of calls and how much of
//      their time the station's OCPP threads (ocpp_client, ocpp_handler,
//      ocpp_writer) spent on a CPU and runnable but waiting for one, and
//      this program's thread waiting for one (schedstat, summed over the
//      threads, which partly overlap; a wait is counted when the thread
//      gets a CPU, so one begun before a call can fall into it): what is
//      left of a call's time is spent asleep (a sync, a lock, a wake-up);
//   3. leaves the connection idle and measures the station's CPU use;
//   4. times 300 bare 4 KiB writes each followed by fdatasync in the
//      station's folder: the price the machine charges at that moment for
//      the one sync that a durable commit needs (write-ahead log, synced).
// Usage: session_bench [CALLS] [IDLE_SECONDS] [GUN_CALLS]
//        (defaults 1000, 10 and 300)
// The station, station-sim and station-config programs are taken from the
// build folder that holds this program's folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

std::string idTagInfo(int i) {
  return R"({"idTag":"BENCH)" + std::to_string(i) + R"(","idTagInfo":{"status":"Accepted","expiryDate":"2099-01-01T00:00:00Z"}})";
}

// A full list of 20 entries; version i + 1, entries changing with i.
std::string full_list(int i) {
  std::string list;
  for (int n = 0; n < 20; ++n) list += (n > 0 ? "," : "") + idTagInfo(i * 20 + n);
  return R"({"listVersion":)" + std::to_string(i + 1) + R"(,"updateType":"Full","localAuthorizationList":[)" +
         list + "]}";
}

// A TxDefaultProfile of the whole station of one to three periods, at
// stack level 0 or 1 by i. The station keeps MaxChargingProfilesInstalled
// profiles (2 at the factory, left so): from the third call on, each one
// replaces the installed profile of its stack level, as a central system
// updates its default profile, and its answer waits for that one commit.
std::string tx_default_profile(int id, int i) {
  std::string periods;
  for (int n = 0; n <= i % 3; ++n) {
    periods += (n > 0 ? "," : "") + std::string(R"({"startPeriod":)") + std::to_string(n * 3600) +
               R"(,"limit":)" + std::to_string(16 + n) + "}";
  }
  return R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":)" + std::to_string(id) +
         R"(,"stackLevel":)" + std::to_string(i % 2) +
         R"(,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":)"
         R"({"chargingRateUnit":"A","chargingSchedulePeriod":[)" + periods + "]}}}";
}

// One entry added to the list or updated (ten idTags in turn, so the list
// stays within LocalAuthListMaxLength), whose version is then `base` + i + 1.
std::string differential(int base, int i) {
  return R"({"listVersion":)" + std::to_string(base + i + 1) +
         R"(,"updateType":"Differential","localAuthorizationList":[)" + idTagInfo(100000 + i % 10) + "]}";
}

// Latencies of `count` 4 KiB writes each followed by fdatasync, in a file
// of the folder; empty when the file cannot be made.
std::vector<double> sync_latencies(const std::string& folder, int count) {
  std::vector<double> latencies;
  const std::string path = folder + "/sync-price";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return latencies;
  std::vector<char> page(4096, 'x');
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 16) * 4096) < 0 || ::fdatasync(fd) != 0) break;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  std::sort(latencies.begin(), latencies.end());
  return latencies;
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
    const char* name;
    const char* action;
    std::function<std::string(int)> payload;  // of the i-th call
    int count;
    bool byGun;          // answered by a gun thread: sent at a random point of its cycle
    const char* expect;  // text the answer must hold
    std::vector<double> latencies;  // of each call in order, microseconds
    // A CALL sent and answered, untimed, before each timed one.
    const char* setupAction = nullptr;
    std::function<std::string(int)> setupPayload;
    // Of each call in order, microseconds: the station's OCPP threads on a
    // CPU and waiting for one, this program's thread waiting for one.
    std::vector<double> stationCpu = {};
    std::vector<double> stationWaits = {};
    std::vector<double> ownWaits = {};
  };
  auto fixed = [](const char* text) { return [text](int) { return std::string(text); }; };
  std::vector<Timed> timed = {
      {"GetConfiguration", "GetConfiguration", fixed("{}"), calls, false, "configurationKey", {}, nullptr, {}},
      {"ClearCache", "ClearCache", fixed("{}"), calls, false, "Accepted", {}, nullptr, {}},
      {"GetLocalListVersion", "GetLocalListVersion", fixed("{}"), calls, false, "listVersion", {}, nullptr, {}},
      {"DataTransfer price", "DataTransfer", fixed(R"({"vendorId":"price","data":"1.25"})"), calls, false,
       "status", {}, nullptr, {}},
      {"SendLocalList Full 20", "SendLocalList", full_list, calls, false, R"("status":"Accepted")", {}, nullptr, {}},
      {"SendLocalList Diff 1", "SendLocalList", [calls](int i) { return differential(calls, i); }, calls, false,
       R"("status":"Accepted")", {}, nullptr, {}},
      {"ChangeConfiguration", "ChangeConfiguration",
       [](int i) { return R"({"key":"ConnectionTimeOut","value":")" + std::to_string(60 + i % 2) + R"("})"; },
       calls, false, R"("status":"Accepted")", {}, nullptr, {}},
      {"DataTransfer qrcode", "DataTransfer",
       [](int i) { return R"({"vendorId":"qrcode","data":"https://pay.example/)" + std::to_string(i) + R"("})"; },
       calls, false, R"("status":"Accepted")", {}, nullptr, {}},
      {"SetChargingProfile", "SetChargingProfile", [](int i) { return tx_default_profile(1000 + i, i); }, calls,
       false, R"("status":"Accepted")", {}, nullptr, {}},
      {"ClearChargingProfile", "ClearChargingProfile",
       [](int i) { return R"({"id":)" + std::to_string(5000 + i) + "}"; }, calls, false, R"("status":"Accepted")", {},
       "SetChargingProfile", [](int i) { return tx_default_profile(5000 + i, i); }},
      {"RemoteStopTransaction", "RemoteStopTransaction", fixed(R"({"transactionId":0})"), gunCalls, true,
       R"("status":"Rejected")", {}, nullptr, {}},
  };
  const bench::ThreadTimes stationTimes(station.station(), {"ocpp_client", "ocpp_handler", "ocpp_writer"});
  const bench::ThreadTimes ownTimes = bench::ThreadTimes::calling_thread();
  if (stationTimes.threads() != 3) {
    std::fprintf(stderr, "the station has %zu of its threads ocpp_client, ocpp_handler and ocpp_writer\n",
                 stationTimes.threads());
    return 1;
  }
  int serial = 0;
  std::mt19937 random(20);
  std::uniform_int_distribution<int> pauseMs(0, 100);
  for (Timed& t : timed) {
    for (int i = 0; i < t.count; ++i) {
      if (t.byGun) cs.serve_until([] { return false; }, std::chrono::milliseconds(pauseMs(random)), 1);
      if (t.setupAction != nullptr) {
        std::string setup = std::string("bench-setup-") + std::to_string(serial++);
        cs.send_timed_call(setup, t.setupAction, t.setupPayload(i));
        if (!cs.serve_until([&] { return cs.answered(); }, std::chrono::seconds(5))) {
          std::fprintf(stderr, "no answer to %s\n", setup.c_str());
          return 1;
        }
      }
      std::string id = std::string("bench-") + t.action + "-" + std::to_string(serial++);
      const bench::ThreadTimes::Ns stationBefore = stationTimes.now();
      const bench::ThreadTimes::Ns ownBefore = ownTimes.now();
      cs.send_timed_call(id, t.action, t.payload(i));
      if (!cs.serve_until([&] { return cs.answered(); }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "no answer to %s\n", id.c_str());
        return 1;
      }
      if (cs.answer_text().find(t.expect) == std::string::npos) {
        std::fprintf(stderr, "unexpected answer to %s: %s\n", id.c_str(), cs.answer_text().c_str());
        return 1;
      }
      t.latencies.push_back(cs.answer_micros());
      const bench::ThreadTimes::Ns stationAfter = stationTimes.now();
      t.stationCpu.push_back(static_cast<double>(stationAfter.onCpu - stationBefore.onCpu) / 1e3);
      t.stationWaits.push_back(static_cast<double>(stationAfter.waited - stationBefore.waited) / 1e3);
      t.ownWaits.push_back(static_cast<double>(ownTimes.now().waited - ownBefore.waited) / 1e3);
    }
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
    std::vector<double> l = t.latencies;
    std::sort(l.begin(), l.end());
    std::printf("  %-22s min %.0f us  median %.0f us  p95 %.0f us  p99 %.0f us  max %.0f us\n", t.name,
                l.front(), percentile(l, 0.5), percentile(l, 0.95), percentile(l, 0.99), l.back());
  }
  const std::vector<double> syncs = sync_latencies(station.root(), 300);
  if (!syncs.empty()) {
    std::printf("  %-22s min %.0f us  median %.0f us  p95 %.0f us  p99 %.0f us  max %.0f us  (the machine's price of one sync, %zu)\n",
                "bare write+fdatasync", syncs.front(), percentile(syncs, 0.5), percentile(syncs, 0.95),
                percentile(syncs, 0.99), syncs.back(), syncs.size());
  }
  std::printf("The slowest 1 %% of each kind: the station's %zu OCPP threads on a CPU and waiting for one, this\n"
              "program waiting for one (in brackets the same over every call):\n",
              stationTimes.threads());
  for (const Timed& t : timed) {
    std::vector<size_t> order(t.latencies.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.latencies[a] > t.latencies[b]; });
    const size_t slowest = std::max<size_t>(1, order.size() / 100);
    auto mean = [&order](const std::vector<double>& values, size_t count) {
      double sum = 0;
      for (size_t n = 0; n < count; ++n) sum += values[order[n]];
      return sum / static_cast<double>(count);
    };
    std::printf("  %-22s %zu of %.0f us: on a CPU %.0f us (%.0f), waiting %.0f us (%.0f); this program waiting %.0f us (%.0f)\n",
                t.name, slowest, mean(t.latencies, slowest), mean(t.stationCpu, slowest),
                mean(t.stationCpu, order.size()), mean(t.stationWaits, slowest), mean(t.stationWaits, order.size()),
                mean(t.ownWaits, slowest), mean(t.ownWaits, order.size()));
  }
  std::printf("Station CPU while connected and idle: %.2f %% of one core (%.2f s CPU over %.1f s)\n",
              100.0 * cpu / wall, cpu, wall);
  std::printf("  of which the session thread (ocpp_handler): %.2f %% (%.2f s)\n", 100.0 * session / wall,
              session);
  return 0;
}
