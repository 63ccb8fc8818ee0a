// The simulator and the station on a fresh sandbox under /tmp, for the
// benchmarks. The programs come from the build folder that holds the
// benchmark's own folder (build/bench/..).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// spawn copies each entry of the current environment from here, so a variable set with setenv
// before a spawn reaches the child.
extern char** environ;

namespace bench {

// An unreadable or missing file gives an empty string, which wait_for treats as text not there
// yet.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StationUnderTest {
 public:
  StationUnderTest() {
    // For a benchmark at build/bench/session_bench, the two parent_path calls give build, where
    // station, station-sim and station-config are looked for.
    build_ = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "station-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; when it fails root_ stays empty, so start_simulator
    // refuses to run and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~StationUnderTest() {
    // Both children are stopped and reaped before the sandbox they write into is removed; errors
    // of remove_all are ignored.
    stop(station_);
    stop(sim_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  StationUnderTest(const StationUnderTest&) = delete;
  StationUnderTest& operator=(const StationUnderTest&) = delete;

  // Starts the simulator and waits for its "ready"; false (printed) on failure.
  bool start_simulator() {
    if (root_.empty() || !std::filesystem::exists(build_ / "station")) {
      std::fprintf(stderr, "build the station, station-sim and station-config first (%s)\n", build_.c_str());
      return false;
    }
    // The simulator writes into the sandbox files, and wait_for polls sim.out for its "ready".
    sim_ = spawn({(build_ / "station-sim").string(), "--root", root_}, root_ + "/sim.out", root_ + "/sim.err");
    if (!wait_for(root_ + "/sim.out", "ready", std::chrono::seconds(10))) {
      std::fprintf(stderr, "the simulator did not start: %s\n", read_file(root_ + "/sim.err").c_str());
      return false;
    }
    return true;
  }

  // Sets configuration fields by name (station-config); false on failure.
  bool configure(const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {(build_ / "station-config").string(), "--root", root_};
    argv.insert(argv.end(), fields.begin(), fields.end());
    pid_t config = spawn(argv, root_ + "/config.out", root_ + "/config.err");
    int status = -1;
    // config <= 0 catches a failed spawn (-1); any nonzero status, an exit code or a signal,
    // counts as failure.
    if (config <= 0 || waitpid(config, &status, 0) != config || status != 0) {
      std::fprintf(stderr, "station-config failed: %s\n", read_file(root_ + "/config.err").c_str());
      return false;
    }
    return true;
  }

  bool start_station() {
    // The station gets no arguments; its sandbox is passed as STATION_ROOT, added after the
    // inherited environment.
    station_ = spawn({(build_ / "station").string()}, root_ + "/station.out", root_ + "/station.err",
                     {"STATION_ROOT=" + root_});
    return station_ > 0;
  }

  // Waits until the station's log (standard error) holds text.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    return wait_for(root_ + "/station.err", text, limit);
  }

  pid_t station() const { return station_; }
  pid_t simulator() const { return sim_; }
  const std::string& root() const { return root_; }
  std::string station_log() const { return read_file(root_ + "/station.err"); }
  // The lines the station has written so far, printed and logged.
  long printed_lines() const {
    long lines = 0;
    for (const char* name : {"/station.out", "/station.err"}) {
      // Only newline characters are counted, so a last line still being written is left out.
      for (char c : read_file(root_ + name)) lines += c == '\n' ? 1 : 0;
    }
    return lines;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                     const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are truncated on each spawn, so restarting a program overwrites its earlier
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    // envText keeps copies that must not change while envp points into their buffers, until
    // posix_spawn has returned.
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a full path; a failure returns -1.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static bool wait_for(const std::string& path, const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The whole file is reread every 50 ms: a 10 s limit gives about 200 reads.
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static void stop(pid_t pid) {
    // A pid of -1 (never started) or 0 is skipped.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // After SIGTERM the child gets 100 polls of 50 ms, about 5 s, to end; then SIGKILL and a
    // blocking waitpid, so no zombie remains.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  std::filesystem::path build_;
  std::string root_;
  // Both pids stay -1 until started, which stop and the destructor rely on.
  pid_t sim_ = -1;
  pid_t station_ = -1;
};

}  // namespace bench
