// Helpers shared by the tests: temporary sandboxes, waiting on a condition
// with a deadline, child processes with captured output, the simulator.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Polls pred until it holds or the deadline passes; returns pred().
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Checks a cadence that a busy machine may disturb now and then (a thread
// held up past a period shifts it): the median gap between the times
// (in ms) must be `period` within `tolerance`/3, and at least 70 % of the
// gaps within `tolerance`.
testing::AssertionResult keeps_cadence(const std::vector<long long>& atMs, long long period,
                                       long long tolerance);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with its standard output and error collected by threads.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();  // SIGKILL and reap if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  // Sends a signal; waits for the exit and returns its status (exit code,
  // or 128 + signal) or -1 when it did not end within the deadline.
  int stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the exit without signalling.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool running();

 private:
  void collect(int fd, std::string& sink);
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
};

// The simulator on its own sandbox root, ready when constructed.
class Simulator {
 public:
  explicit Simulator(const std::string& root);
  ~Simulator();
  // Sends one control command and returns the answer line.
  std::string command(const std::string& line);
  ChildProcess& process() { return process_; }

 private:
  std::string root_;
  ChildProcess process_;
};

// Sends one command to the simulator of a sandbox root.
std::string sim_command(const std::string& root, const std::string& line);

std::string read_file(const std::string& path);

// Bytes as upper-case hex pairs separated by blanks ("01 03 40 00").
std::string hex_bytes(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
