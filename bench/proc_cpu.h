// CPU time of a running process and of its threads, from the scheduler's
// own accounting in /proc/<pid>/task/*/schedstat: nanoseconds, exact,
// unlike the tick-sampled utime and stime of /proc/<pid>/stat.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

inline std::string read_proc_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sum of the named fields of /proc/<pid>/smaps_rollup ("Private_Dirty:")
// in bytes; 0 when unreadable.
inline long long smaps_rollup_bytes(pid_t pid, std::initializer_list<std::string_view> fields) {
  std::istringstream lines(read_proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  long long kb = 0;
  while (std::getline(lines, line)) {
    for (std::string_view field : fields) {
      if (line.starts_with(field)) kb += std::atoll(line.c_str() + field.size());
    }
  }
  return kb * 1024;
}

// Private resident memory of a process in bytes (Private_Clean +
// Private_Dirty of /proc/<pid>/smaps_rollup; 0 when unreadable).
inline long long private_memory_bytes(pid_t pid) {
  return smaps_rollup_bytes(pid, {"Private_Clean:", "Private_Dirty:"});
}

struct ThreadCpu {
  pid_t tid = 0;
  std::string name;
  long long ns = 0;    // on a CPU so far
  long long runs = 0;  // times it was put on a CPU: its wake-ups, and its returns after a preemption
  long long preempted = 0;  // times it was taken off a CPU while it could still run
};

// The count of involuntary context switches in /proc/.../status (0 when unreadable).
inline long long preemptions_in(const std::string& status) {
  const std::string key = "nonvoluntary_ctxt_switches:";
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + key.size());
}

// Every live thread of the process, in task order.
inline std::vector<ThreadCpu> thread_cpu(pid_t pid) {
  std::vector<ThreadCpu> threads;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadCpu thread;
    thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    thread.name = read_proc_text(task.path() / "comm");
    if (!thread.name.empty() && thread.name.back() == '\n') thread.name.pop_back();
    std::istringstream fields(read_proc_text(task.path() / "schedstat"));
    long long waited = 0;
    thread.preempted = preemptions_in(read_proc_text(task.path() / "status"));
    if (fields >> thread.ns >> waited >> thread.runs) threads.push_back(thread);
  }
  std::sort(threads.begin(), threads.end(), [](const ThreadCpu& a, const ThreadCpu& b) { return a.tid < b.tid; });
  return threads;
}

// The sum over the live threads; with `name`, over the threads of that name.
inline long long process_cpu_ns(pid_t pid, const std::string& name = "") {
  long long total = 0;
  for (const ThreadCpu& thread : thread_cpu(pid)) {
    if (name.empty() || thread.name == name) total += thread.ns;
  }
  return total;
}

// Nanoseconds and runs of each thread between two readings, matched by
// thread id (threads share names); a thread born in between counts from 0.
inline std::vector<ThreadCpu> thread_cpu_since(const std::vector<ThreadCpu>& before,
                                               const std::vector<ThreadCpu>& after) {
  std::map<pid_t, ThreadCpu> earlier;
  for (const ThreadCpu& t : before) earlier[t.tid] = t;
  std::vector<ThreadCpu> spent;
  for (ThreadCpu t : after) {
    if (auto it = earlier.find(t.tid); it != earlier.end()) {
      t.ns -= it->second.ns;
      t.runs -= it->second.runs;
      t.preempted -= it->second.preempted;
    }
    spent.push_back(t);
  }
  return spent;
}

// The time a set of threads spent on a CPU and runnable but waiting for
// one (the first two fields of their schedstat), summed: read before and
// after a span in which they work, what they computed and what the
// machine's other work kept them from computing.
class ThreadTimes {
 public:
  struct Ns {
    long long onCpu = 0;
    long long waited = 0;
  };

  // The threads of `pid` named in `names`.
  ThreadTimes(pid_t pid, const std::vector<std::string>& names) {
    for (const ThreadCpu& t : thread_cpu(pid)) {
      if (std::find(names.begin(), names.end(), t.name) != names.end()) {
        paths_.push_back("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t.tid) + "/schedstat");
      }
    }
  }
  // The calling thread alone.
  static ThreadTimes calling_thread() {
    ThreadTimes times;
    times.paths_.push_back("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/schedstat");
    return times;
  }

  size_t threads() const { return paths_.size(); }

  // So far, all the threads together.
  Ns now() const {
    Ns total;
    for (const std::string& path : paths_) {
      std::istringstream fields(read_proc_text(path));
      Ns thread;
      if (fields >> thread.onCpu >> thread.waited) {
        total.onCpu += thread.onCpu;
        total.waited += thread.waited;
      }
    }
    return total;
  }

 private:
  ThreadTimes() = default;

  std::vector<std::string> paths_;
};

// A bare thread that only sleeps, waking every `periodMs` on an absolute
// clock: what one wake-up costs on this machine at this moment, measured
// over the same window as the station (on a loaded shared machine the cost
// of a wake-up grows several times over; the work done in it hardly).
class ReferenceWaker {
 public:
  explicit ReferenceWaker(int periodMs) : periodMs_(periodMs), thread_([this] { run(); }) {}
  ~ReferenceWaker() {
    stop_ = true;
    thread_.join();
  }
  ReferenceWaker(const ReferenceWaker&) = delete;
  ReferenceWaker& operator=(const ReferenceWaker&) = delete;

  // The thread's counters now (ns on a CPU, runs).
  ThreadCpu now() const {
    ThreadCpu t;
    while (tid_.load() == 0) std::this_thread::yield();
    t.tid = tid_.load();
    std::istringstream fields(
        read_proc_text("/proc/self/task/" + std::to_string(t.tid) + "/schedstat"));
    long long waited = 0;
    fields >> t.ns >> waited >> t.runs;
    return t;
  }

 private:
  void run() {
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop_) {
      next.tv_nsec += periodMs_ * 1000000L;
      if (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

  int periodMs_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace bench
