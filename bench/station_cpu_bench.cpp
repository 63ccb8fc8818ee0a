// CPU use of the idle station: starts the simulator and the station on a
// fresh sandbox, waits until the coprocessor poll runs, then measures the
// station's time on a CPU over a window (30 s by default) from the
// scheduler's accounting in /proc/<pid>/task/*/schedstat, and counts its
// threads.
//
//   build/bench/station_cpu_bench [SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_cpu.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Starts argv with stdout and stderr into `logPath`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath,
            const std::string& env = "") {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_text(const std::string& path, const std::string& text, seconds deadline) {
  auto end = steady_clock::now() + deadline;
  while (steady_clock::now() < end) {
    if (read_all(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

int thread_count(pid_t pid) {
  std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int windowSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (windowSeconds <= 0) windowSeconds = 30;
  // The station's web console listens on a free loopback port.
  setenv("STATION_WEB_LISTEN", "127.0.0.1:0", 0);
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::string station = (build / "station").string();
  std::string simulator = (build / "station-sim").string();
  if (!fs::exists(station) || !fs::exists(simulator)) {
    std::fprintf(stderr, "build the station and station-sim first (%s)\n", build.c_str());
    return 2;
  }

  std::string pattern = (fs::temp_directory_path() / "station-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  fs::path work(pattern);
  std::string root = (work / "root").string();
  std::string simLog = (work / "sim.log").string();
  std::string stationLog = (work / "station.log").string();

  pid_t sim = spawn({simulator, "--root", root}, simLog);
  if (!wait_for_text(simLog, "ready\n", seconds(10))) {
    std::fprintf(stderr, "the simulator did not start:\n%s", read_all(simLog).c_str());
    stop(sim);
    return 1;
  }
  std::string env = "STATION_ROOT=" + root;
  pid_t target = spawn({station}, stationLog, env);
  int result = 0;
  if (!wait_for_text(stationLog, "At32Timer started successfully", seconds(30))) {
    std::fprintf(stderr, "the station did not start:\n%s", read_all(stationLog).c_str());
    result = 1;
  } else {
    std::this_thread::sleep_for(seconds(3));  // let start-up settle
    auto threadsBefore = bench::thread_cpu_ns(target);
    long long before = bench::process_cpu_ns(target);
    long long simBefore = bench::process_cpu_ns(sim);
    auto start = steady_clock::now();
    std::this_thread::sleep_for(seconds(windowSeconds));
    double elapsedNs = duration<double, std::nano>(steady_clock::now() - start).count();
    double percent = 100.0 * static_cast<double>(bench::process_cpu_ns(target) - before) / elapsedNs;
    double simPercent = 100.0 * static_cast<double>(bench::process_cpu_ns(sim) - simBefore) / elapsedNs;
    std::printf("window            %.1f s\n", elapsedNs / 1e9);
    std::printf("station CPU       %.2f %% of one core\n", percent);
    std::printf("station threads   %d\n", thread_count(target));
    std::printf("simulator CPU     %.2f %% of one core\n", simPercent);
    std::printf("per thread (%% of one core):\n");
    for (const auto& [name, ns] : bench::thread_cpu_ns(target)) {
      long long earlier = 0;
      for (const auto& [nameBefore, nsBefore] : threadsBefore) {
        if (nameBefore == name) earlier = nsBefore;
      }
      std::printf("  %-16s %.2f\n", name.c_str(), 100.0 * static_cast<double>(ns - earlier) / elapsedNs);
    }
    std::printf("goal              under 2 %%: %s\n", percent < 2.0 ? "met" : "NOT met");
  }
  stop(target);
  stop(sim);
  std::error_code ec;
  fs::remove_all(work, ec);
  return result;
}
