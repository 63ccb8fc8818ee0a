// CPU use of the idle station: starts the simulator and the station on a
// fresh sandbox, waits until the coprocessor poll runs, then measures the
// station's user + system time over a window (30 s by default) from
// /proc/<pid>/stat, and counts its threads.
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

// utime + stime of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Clock ticks used so far by each thread of a process, by thread name.
std::vector<std::pair<std::string, long long>> thread_ticks(pid_t pid) {
  std::vector<std::pair<std::string, long long>> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_all((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14 || n == 15) ticks += std::stoll(field);
    }
    threads.emplace_back(name, ticks);
  }
  return threads;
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
    long long ticksPerSecond = sysconf(_SC_CLK_TCK);
    auto threadsBefore = thread_ticks(target);
    long long before = cpu_ticks(target);
    long long simBefore = cpu_ticks(sim);
    auto start = steady_clock::now();
    std::this_thread::sleep_for(seconds(windowSeconds));
    double elapsed = duration<double>(steady_clock::now() - start).count();
    long long used = cpu_ticks(target) - before;
    long long simUsed = cpu_ticks(sim) - simBefore;
    double percent = 100.0 * used / ticksPerSecond / elapsed;
    double simPercent = 100.0 * simUsed / ticksPerSecond / elapsed;
    std::printf("window            %.1f s\n", elapsed);
    std::printf("station CPU       %.2f %% of one core (%lld ticks at %lld/s)\n", percent, used,
                ticksPerSecond);
    std::printf("station threads   %d\n", thread_count(target));
    std::printf("simulator CPU     %.2f %% of one core\n", simPercent);
    std::printf("per thread (%% of one core):\n");
    for (const auto& [name, ticks] : thread_ticks(target)) {
      long long earlier = 0;
      for (const auto& [nameBefore, ticksBefore] : threadsBefore) {
        if (nameBefore == name) earlier = ticksBefore;
      }
      std::printf("  %-16s %.2f\n", name.c_str(), 100.0 * (ticks - earlier) / ticksPerSecond / elapsed);
    }
    std::printf("goal              under 2 %%: %s\n", percent < 2.0 ? "met" : "NOT met");
  }
  stop(target);
  stop(sim);
  std::error_code ec;
  fs::remove_all(work, ec);
  return result;
}
