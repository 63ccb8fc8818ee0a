/*
 * Starts a program in the background and owns it until destroyed. The target build forks, closes
 * descriptors above 2 in the child and execs the path. Its destructor sends SIGTERM, polls
 * running() every 20 ms through the grace time, then sends SIGKILL and waits, blocking. The host
 * build goes through run_command instead, and a zero status counts one pretended program until the
 * object is destroyed.
 */
#include "host/background_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace host {
namespace {

std::atomic<int> g_pretendRunning{0};

#ifndef STATION_HOST_BUILD
constexpr auto kStopGrace = std::chrono::seconds(3);

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char* path, char* const* args, const char* failText,
                             size_t failLength) {
  int max = static_cast<int>(sysconf(_SC_OPEN_MAX));
  for (int fd = 3; fd < max; ++fd) close(fd);
  execv(path, args);
  ssize_t written = write(STDOUT_FILENO, failText, failLength);
  (void)written;
  _exit(1);
}
#endif

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::string& path,
                                                            const CommandArgs& argv,
                                                            const SecretArgs& secret) {
  if (argv.empty()) return nullptr;
  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
#ifdef STATION_HOST_BUILD
  (void)path;
  // Recorded and answered by the program's stand-in; nothing is executed.
  if (run_command(argv, secret) == 0) {
    process->pid_ = 0;
    ++g_pretendRunning;
  } else {
    // A nonzero status makes a program that ended at once: running() is false and the destructor
    // leaves the count alone.
    process->reaped_ = true;
  }
#else
  (void)secret;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Built before the fork, so the child only writes an existing buffer and allocates nothing.
  std::string failText = argv[0] + " failed\n";
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) exec_child(path.c_str(), args.data(), failText.c_str(), failText.size());
  process->pid_ = pid;
#endif
  return process;
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
#ifdef STATION_HOST_BUILD
  return true;
#else
  int status = 0;
  pid_t result = waitpid(pid_, &status, WNOHANG);
  // ECHILD: no such child is left to wait for, so the program counts as ended.
  if (result == pid_ || (result < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
#endif
}

BackgroundProcess::~BackgroundProcess() {
  if (reaped_) return;
#ifdef STATION_HOST_BUILD
  --g_pretendRunning;
#else
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Retries only on EINTR, so the killed child is reaped and leaves no zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
#endif
}

int background_processes_running() { return g_pretendRunning.load(); }

}  // namespace host
