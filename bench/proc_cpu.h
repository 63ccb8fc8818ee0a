// CPU time of a running process and of its threads, from the scheduler's
// own accounting in /proc/<pid>/task/*/schedstat: nanoseconds, exact,
// unlike the tick-sampled utime and stime of /proc/<pid>/stat.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline std::string read_proc_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nanoseconds on a CPU so far of each live thread, with its name.
inline std::vector<std::pair<std::string, long long>> thread_cpu_ns(pid_t pid) {
  std::vector<std::pair<std::string, long long>> threads;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_proc_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream fields(read_proc_text(task.path() / "schedstat"));
    long long ns = 0;
    if (fields >> ns) threads.emplace_back(name, ns);
  }
  return threads;
}

// The sum over the live threads; with `name`, over the threads of that name.
inline long long process_cpu_ns(pid_t pid, const std::string& name = "") {
  long long total = 0;
  for (const auto& [threadName, ns] : thread_cpu_ns(pid)) {
    if (name.empty() || threadName == name) total += ns;
  }
  return total;
}

}  // namespace bench
